/*
 * Keeps a map from pause key to end time and answers whether a request must still wait.
 * Pauses::load reads the JSON file once and decides through persist_ whether later saves may
 * replace it. After that the map in memory is what counts: record changes it and has save rewrite
 * the whole file, while active only looks up keys. The caller passes in the current time as Unix
 * seconds; no clock is read here.
 */
#include "native-core/recognition/decisions/recognition_pauses.hpp"

#include <iostream>
#include <limits>

#include "native-core/recognition/decisions/temporary_name.hpp"
#include "platform/common/files.hpp"
#include "platform/common/json.hpp"
#include "platform/common/log.hpp"
#include "platform/common/sha256.hpp"

namespace corvane::recognition_pauses {

namespace files = common::files;

namespace {

// Far larger than 64 pauses can take; a bigger file is not ours.
constexpr std::size_t kMaxFileBytes = 65'536;

// Stops at the largest value instead of wrapping, since a wrapped sum would be small and make
// record refuse valid end times.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

std::optional<std::string> key(bool global, const std::optional<std::string>& account,
                               bool background) {
  const std::string breadth = background ? "background" : "all";
  if (global) return "global:" + breadth;
  if (!account) return std::nullopt;
  return "account:" + breadth + ":" + common::sha256_hex(*account);
}

std::filesystem::path path_beside(const std::filesystem::path& database) {
  return database.parent_path() / kFileName;
}

std::string serialize(const std::map<std::string, uint64_t>& pauses) {
  common::json::Writer writer;
  writer.begin_object().key("version").u64(1).key("pauses").begin_object();
  for (const auto& [name, until] : pauses) writer.key(name).u64(until);
  return writer.end_object().end_object().take();
}

std::optional<std::map<std::string, uint64_t>> parse(std::string_view text) {
  namespace json = common::json;
  const auto document = json::parse(text, {.max_bytes = kMaxFileBytes});
  if (!document || !json::expect_exact_members(*document, {"version", "pauses"})) {
    return std::nullopt;
  }
  const auto version = json::get_u64(*document, "version");
  const auto pauses = json::get_object(*document, "pauses");
  if (!version || *version != 1 || !pauses) return std::nullopt;
  std::map<std::string, uint64_t> out;
  for (const json::Member& member : *(*pauses)->as_object()) {
    const auto until = member.value.as_u64();
    if (!until) return std::nullopt;
    // Names are not compared with the forms key builds, so an unknown name is kept and counts
    // towards kMaxPauses.
    out.emplace(member.key, *until);
  }
  return out;
}

Pauses Pauses::load(std::optional<std::filesystem::path> path) {
  Pauses loaded;
  loaded.path_ = std::move(path);
  // persist_ stays true without a path; the test of path_ in record is what prevents saving.
  if (!loaded.path_) return loaded;
  const auto text = files::read_bounded(*loaded.path_, kMaxFileBytes);
  if (!text) {
    loaded.persist_ = text.error().code == files::FileErrc::kNotFound;
    return loaded;
  }
  auto pauses = parse(*text);
  if (!pauses || pauses->size() > kMaxPauses) {
    loaded.persist_ = false;
    return loaded;
  }
  loaded.pauses_ = std::move(*pauses);
  return loaded;
}

std::optional<uint64_t> Pauses::active(const std::optional<std::string>& account, bool background,
                                       uint64_t now) const {
  std::optional<uint64_t> latest;
  const auto consider = [&](const std::optional<std::string>& name) {
    if (!name) return;
    const auto it = pauses_.find(*name);
    if (it != pauses_.end() && it->second > now && (!latest || it->second > *latest)) {
      latest = it->second;
    }
  };
  // Pauses for all requests bind background ones too, but not the reverse, so a foreground request
  // checks two keys and a background one four.
  consider(key(true, account, false));
  consider(key(false, account, false));
  if (background) {
    consider(key(true, account, true));
    consider(key(false, account, true));
  }
  return latest;
}

void Pauses::record(bool global, const std::optional<std::string>& account, bool background,
                    uint64_t until, uint64_t now) {
  const auto name = key(global, account, background);
  if (!name) return;
  // With now at 1'700'000'000, the last end accepted is 1'700'086'520.
  if (until <= now || until > saturating_add(now, kMaxPauseSeconds)) return;
  // Expired entries go first so that they don't take up room in the size check below.
  std::erase_if(pauses_, [now](const auto& entry) { return entry.second <= now; });
  // Looked up after the erase, which may have removed this very entry.
  const auto existing = pauses_.find(*name);
  if (existing == pauses_.end() && pauses_.size() >= kMaxPauses) return;
  if (existing != pauses_.end() && existing->second == until) return;
  // The new end replaces the old one even when it is earlier.
  pauses_[*name] = until;
  if (persist_ && path_) save();
}

void Pauses::save() const {
  // A file without a parent directory is silently not written.
  if (path_->parent_path().empty()) return;
  const auto temporary = recognition_store::temporary_name();
  // Without a temporary name nothing is written, and that counts as a failed save.
  const bool saved =
      temporary &&
      files::write_private_file(*path_, serialize(pauses_), {.temp_name = *temporary}).has_value();
  if (!saved) log::line(kSaveFailed);
}

}  // namespace corvane::recognition_pauses
