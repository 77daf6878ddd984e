#include "native-app/updates/feed_origin.hpp"

#include <regex.h>

#include <algorithm>
#include <charconv>
#include <ranges>
#include <string>

#include "native-app/updates/manifest.hpp"

namespace corvane::updates {
namespace {

// The C library's matcher runs a pattern as an automaton; std::regex recurses once a character
// and overflows the stack on a long argument.
class Pattern {
 public:
  explicit Pattern(const char* pattern)
      : compiled_(::regcomp(&regex_, pattern, REG_EXTENDED | REG_NOSUB) == 0) {}
  ~Pattern() {
    if (compiled_) ::regfree(&regex_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // A pattern that did not compile matches nothing.
  bool matches(const std::string& text) const {
    return compiled_ && ::regexec(&regex_, text.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t regex_{};
  bool compiled_;
};

}  // namespace

const char* const kFeedOriginRule = CORVANE_ORIGIN_RULE;

// The patterns and bounds are the build's (cmake/feed_origin.cmake), so that the tool signs for
// and the updater fetches from what a build takes: bytes that are not UTF-8 would be signed as
// another URL than the one built (the JSON writer replaces them), a path would be served where
// the updater never looks, a longer host would make a feed larger than the updater reads, a
// host no resolver looks up (an empty label, one longer than DNS carries or with a hyphen at an
// end) is one no updater reaches, a host of numbers alone in any form but an IPv4 address as the
// URL parser writes it back is fetched from another host than the one written, and a port
// outside 1 to 65535 is one no updater can connect to.
bool valid_feed_origin(std::string_view origin) {
  static const Pattern pattern(CORVANE_ORIGIN_PATTERN);
  static const Pattern numeric(CORVANE_ORIGIN_NUMERIC_HOST_PATTERN);
  static const Pattern ipv4(CORVANE_ORIGIN_IPV4_PATTERN);
  constexpr std::string_view kScheme = "https://";
  // Matched only up to the longest origin the rule allows: "https://", the host and its final
  // dot, ":65535".
  if (origin.size() > kScheme.size() + CORVANE_ORIGIN_MAX_HOST_BYTES + 1 + 6 ||
      origin.find('\0') != std::string_view::npos || !pattern.matches(std::string(origin))) {
    return false;
  }
  const std::string_view authority = origin.substr(kScheme.size());
  const std::size_t colon = std::min(authority.find(':'), authority.size());
  const std::string_view host = authority.substr(0, colon);
  const std::string_view name = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  if (name.size() > CORVANE_ORIGIN_MAX_HOST_BYTES) return false;
  // The pattern leaves labels of letters, digits and inner hyphens; DNS carries 63 bytes of one.
  for (const auto label : std::views::split(name, '.')) {
    if (std::ranges::distance(label) > CORVANE_ORIGIN_MAX_LABEL_BYTES) return false;
  }
  if (numeric.matches(std::string(host)) && !ipv4.matches(std::string(host))) return false;
  if (colon < authority.size()) {
    // The pattern leaves only digits, the first not 0; one too large for the type overflows.
    const std::string_view digits = authority.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc{} || end != digits.data() + digits.size() ||
        port > CORVANE_ORIGIN_MAX_PORT) {
      return false;
    }
  }
  return valid_transport_url(std::string(origin) + "/", false);
}

}  // namespace corvane::updates
