/*
 * Turns a flat JSON object of texts into a map sorted by key, and logs and aborts on other input,
 * so a caller does not get a partial dictionary.
 */
#include "native-ui/resources/dictionary.hpp"

#include <cstdlib>

#include "platform/common/json.hpp"
#include "platform/common/log.hpp"

namespace corvane::resources::detail {

std::map<std::string, std::string, std::less<>> parse_dictionary(std::string_view bytes) {
  constexpr std::string_view kInvalid = "generated native locale JSON must be valid";
  // The limit is the input's own size, so length alone cannot get a document refused.
  const auto doc = common::json::parse(
      bytes, {.max_bytes = bytes.size(), .duplicates = common::json::DuplicateKeys::kKeepLast});
  if (!doc || !doc->is_object()) {
    log::line(kInvalid);
    std::abort();
  }
  std::map<std::string, std::string, std::less<>> dictionary;
  for (const common::json::Member& member : *doc->as_object()) {
    const std::string* text = member.value.as_string();
    if (!text) {
      log::line(kInvalid);
      std::abort();
    }
    // emplace keeps an entry that is already there, so the rule that the last text wins rests on
    // kKeepLast above.
    dictionary.emplace(member.key, *text);
  }
  return dictionary;
}

}  // namespace corvane::resources::detail
