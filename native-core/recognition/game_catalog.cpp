#include "native-core/recognition/game_catalog.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "platform/common/json.hpp"
#include "platform/common/log.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::game_catalog {

namespace unicode = common::unicode;

namespace {

constexpr std::size_t kMaxTitleBytes = 160;
constexpr std::size_t kMaxNameBytes = 260;
constexpr std::size_t kAliasNamesUsed = 10;
constexpr std::size_t kMinLetters = 3;

constexpr std::array<std::string_view, 27> kGenericWords{
    "app",   "application", "beta",    "client", "demo",    "editor",   "engine",
    "game",  "game client", "games",   "helper", "host",    "launcher", "main",
    "play",  "player",      "runtime", "server", "service", "setup",    "start",
    "steam", "test",        "unity",   "unreal", "update",  "updater"};

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Valid UTF-8 without control characters.
bool clean_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    const auto d = unicode::decode_at(text, i);
    if (!d.valid || is_control(d.scalar)) return false;
    i += d.length;
  }
  return true;
}

bool lower_case(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii)
    return std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return unicode::to_lower(text) == text;
}

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct Installed {
  std::shared_mutex mutex;
  std::shared_ptr<const Index> index;
};

Installed& installed() {
  static Installed slot;
  return slot;
}

struct StorageError {
  std::shared_mutex mutex;
  std::optional<std::string> text;
};

StorageError& storage_error() {
  static StorageError slot;
  return slot;
}

std::shared_ptr<const Index> current_index() {
  Installed& slot = installed();
  std::shared_lock lock(slot.mutex);
  return slot.index;
}

}  // namespace

std::string_view platform_text(Platform platform) {
  return platform == Platform::Windows ? "windows" : "macos";
}

std::string_view kind_text(Kind kind) {
  return kind == Kind::Game ? "game" : "launcher";
}

std::optional<Platform> read_platform(std::string_view text) {
  if (text == "windows") return Platform::Windows;
  if (text == "macos") return Platform::Macos;
  return std::nullopt;
}

std::optional<Kind> read_kind(std::string_view text) {
  if (text == "game") return Kind::Game;
  if (text == "launcher") return Kind::Launcher;
  return std::nullopt;
}

namespace {

// Reads the document as it streams by, straight into a Payload: a catalogue holds a hundred
// thousand small arrays, and a value tree of them costs more than the payload itself.
class PayloadReader final : public common::json::Events {
 public:
  bool scalar(common::json::Value&& value) override {
    switch (top()) {
      case Context::kRoot:
        return member_value(std::move(value));
      case Context::kEntry:
      case Context::kNames:
      case Context::kGroup:
        return string_element(std::move(value));
      case Context::kSkip:
        return true;
      default:
        return false;  // the document, an entry list or an entry is not a scalar
    }
  }

  bool key(std::string&& name) override {
    if (top() == Context::kSkip) return true;
    member_ = name == "version"       ? Member::kVersion
              : name == "source"      ? Member::kSource
              : name == "fetchedAt"   ? Member::kFetchedAt
              : name == "attribution" ? Member::kAttribution
              : name == "entries"     ? Member::kEntries
              : name == "aliases"     ? Member::kAliases
                                      : Member::kUnknown;
    return true;
  }

  bool begin_object() override {
    if (stack_.empty()) return push(Context::kRoot);
    if (top() == Context::kSkip || (top() == Context::kRoot && member_ == Member::kUnknown)) {
      return push(Context::kSkip);
    }
    return false;
  }
  bool end_object() override { return pop(); }

  bool begin_array() override {
    switch (top()) {
      case Context::kRoot:
        if (member_ == Member::kEntries) return seen(have_entries_) && push(Context::kEntries);
        if (member_ == Member::kAliases) return seen(have_aliases_) && push(Context::kAliases);
        return member_ == Member::kUnknown && push(Context::kSkip);
      case Context::kEntries:
        strings_.clear();
        return push(Context::kEntry);
      case Context::kAliases:
        strings_.clear();
        return push(Context::kGroup);
      case Context::kGroup:
        // [title, [names...]]: the names list must come second.
        if (strings_.size() != 1 || names_open_) return false;
        names_open_ = true;
        return push(Context::kNames);
      case Context::kSkip:
        return push(Context::kSkip);
      default:
        return false;
    }
  }

  bool end_array() override {
    const Context closing = top();
    if (!pop()) return false;
    if (closing == Context::kEntry) return finish_entry();
    if (closing == Context::kGroup) return finish_group();
    return true;
  }

  std::optional<Payload> take() {
    if (!done_ || !version_ || !source_ || !fetched_at_ || !attribution_ || !have_entries_) {
      return std::nullopt;
    }
    payload_.version = *version_;
    payload_.source = std::move(*source_);
    payload_.fetched_at = *fetched_at_;
    payload_.attribution = std::move(*attribution_);
    return std::move(payload_);
  }

 private:
  enum class Context : uint8_t { kNone, kRoot, kEntries, kEntry, kAliases, kGroup, kNames, kSkip };
  enum class Member : uint8_t {
    kVersion,
    kSource,
    kFetchedAt,
    kAttribution,
    kEntries,
    kAliases,
    kUnknown
  };

  Context top() const { return stack_.empty() ? Context::kNone : stack_.back(); }
  bool push(Context context) {
    if (done_) return false;
    stack_.push_back(context);
    return true;
  }
  bool pop() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }
  static bool seen(bool& flag) {
    flag = true;
    return true;
  }

  bool member_value(common::json::Value&& value) {
    switch (member_) {
      case Member::kVersion:
        version_ = value.as_u8();
        return version_.has_value();
      case Member::kFetchedAt:
        fetched_at_ = value.as_u64();
        return fetched_at_.has_value();
      case Member::kSource:
      case Member::kAttribution: {
        std::string* text = value.as_string();
        if (!text) return false;
        (member_ == Member::kSource ? source_ : attribution_) = std::move(*text);
        return true;
      }
      case Member::kEntries:
      case Member::kAliases:
        return false;  // lists, never scalars (null included)
      case Member::kUnknown:
        return true;
    }
    return false;
  }

  bool string_element(common::json::Value&& value) {
    std::string* text = value.as_string();
    if (!text) return false;
    if (top() == Context::kNames) {
      names_.push_back(std::move(*text));
      return true;
    }
    if (top() == Context::kGroup && strings_.size() != 0) return false;
    strings_.push_back(std::move(*text));
    return true;
  }

  bool finish_entry() {
    if (strings_.size() != 4) return false;
    const auto platform = read_platform(strings_[0]);
    const auto kind = read_kind(strings_[3]);
    if (!platform || !kind) return false;
    payload_.entries.push_back({*platform, std::move(strings_[1]), std::move(strings_[2]), *kind});
    return true;
  }

  bool finish_group() {
    if (strings_.size() != 1 || !names_open_) return false;
    payload_.aliases.push_back({std::move(strings_[0]), std::move(names_)});
    names_.clear();
    names_open_ = false;
    return true;
  }

  std::vector<Context> stack_;
  Member member_ = Member::kUnknown;
  bool done_ = false;
  bool have_entries_ = false;
  bool have_aliases_ = false;
  std::optional<uint8_t> version_;
  std::optional<std::string> source_;
  std::optional<uint64_t> fetched_at_;
  std::optional<std::string> attribution_;
  std::vector<std::string> strings_;
  std::vector<std::string> names_;
  bool names_open_ = false;
  Payload payload_;
};

}  // namespace

std::expected<Payload, std::string> parse_payload(std::string_view text) {
  PayloadReader reader;
  const auto read = common::json::parse_events(text, reader, {.max_bytes = kMaxDocumentBytes});
  auto payload = read ? reader.take() : std::nullopt;
  if (!payload) return std::unexpected(std::string("Catalog format not recognized."));
  return std::move(*payload);
}

std::string to_json(const Payload& payload) {
  common::json::Writer writer;
  writer.begin_object()
      .key("version")
      .u64(payload.version)
      .key("source")
      .string(payload.source)
      .key("fetchedAt")
      .u64(payload.fetched_at)
      .key("attribution")
      .string(payload.attribution)
      .key("entries")
      .begin_array();
  for (const Entry& e : payload.entries) {
    writer.begin_array()
        .string(platform_text(e.platform))
        .string(e.name)
        .string(e.title)
        .string(kind_text(e.kind))
        .end_array();
  }
  writer.end_array().key("aliases").begin_array();
  for (const AliasGroup& group : payload.aliases) {
    writer.begin_array().string(group.title).begin_array();
    for (const std::string& name : group.names) writer.string(name);
    writer.end_array().end_array();
  }
  return writer.end_array().end_object().take();
}

namespace {

bool is_generic(std::string_view words) {
  return std::find(kGenericWords.begin(), kGenericWords.end(), words) != kGenericWords.end();
}

// Most titles are plain ASCII: no marks to drop, one-byte case mapping, and the space as the only
// white space that survives the control check.
std::optional<std::string> normalize_ascii_title(std::string_view text) {
  std::string words;
  words.reserve(text.size());
  std::size_t letters = 0;
  bool pending_space = false;
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c == ' ') {
      pending_space = !words.empty();
      continue;
    }
    if (pending_space) {
      words.push_back(' ');
      pending_space = false;
    }
    const bool upper = c >= 'A' && c <= 'Z';
    if (upper || (c >= 'a' && c <= 'z')) ++letters;
    words.push_back(upper ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  if (letters < kMinLetters || is_generic(words)) return std::nullopt;
  return words;
}

}  // namespace

std::optional<std::string> normalize_title(std::string_view text) {
  if (text.size() > kMaxTitleBytes) return std::nullopt;
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return normalize_ascii_title(text);
  }
  if (!clean_text(text)) return std::nullopt;
  // Lower-case each character on its own (no context-dependent forms), without the marks.
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode_at(text, i);
    const std::string_view piece = text.substr(i, d.length);
    i += d.length;
    if (d.scalar == U'\u00A9' || d.scalar == U'\u00AE' || d.scalar == U'\u2122') continue;
    if (d.scalar < 0x80) {
      const char c = static_cast<char>(d.scalar);
      lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      lowered += unicode::to_lower(piece);
    }
  }
  std::string words = unicode::collapse_white_space(lowered);
  std::size_t letters = 0;
  for (std::size_t i = 0; i < words.size() && letters < kMinLetters;) {
    const auto d = unicode::decode_at(words, i);
    if (unicode::is_alphabetic(d.scalar)) ++letters;
    i += d.length;
  }
  if (letters < kMinLetters || is_generic(words)) return std::nullopt;
  return words;
}

std::optional<std::string> match_target(Platform platform, std::string_view path) {
  if (!unicode::is_valid_utf8(path)) return std::nullopt;
  std::string target = unicode::to_lower(path);
  std::replace(target.begin(), target.end(), '\\', '/');
  if (platform == Platform::Windows) return target;
  static constexpr std::string_view kBundleExecutable = ".app/contents/macos/";
  const std::size_t at = target.find(kBundleExecutable);
  if (at == std::string::npos) return std::nullopt;
  target.resize(at + 4);
  return target;
}

std::optional<Index> Index::build(const Payload& payload) {
  if (payload.version != 1) return std::nullopt;
  Index index;
  std::size_t appended = 0;
  std::vector<std::string_view> game_titles;
  for (auto& map : index.targets_) map.reserve(payload.entries.size());
  for (const Entry& entry : payload.entries) {
    const std::string_view name = entry.name;
    const std::string_view title = entry.title;
    if (name.empty() || name.size() > kMaxNameBytes || title.empty() ||
        title.size() > kMaxTitleBytes || !clean_text(name) || !clean_text(title) ||
        name.starts_with('/') || name.starts_with('>') ||
        name.find("..") != std::string_view::npos || !lower_case(name)) {
      continue;
    }
    auto& map = index.targets_[static_cast<std::size_t>(entry.platform)];
    const std::string_view file = file_name(name);
    auto it = map.find(file);
    if (it == map.end()) it = map.emplace(std::string(file), Bucket{}).first;
    it->second.targets.push_back({entry.name, entry.title, entry.kind});
    ++appended;
    if (entry.kind == Kind::Game) game_titles.push_back(title);
  }
  if (appended == 0) return std::nullopt;
  // Which title a key's list names first is never observable (a list answers only when it holds
  // one title), so distinct titles need no sorting.
  std::unordered_set<std::string_view> distinct_titles(game_titles.begin(), game_titles.end());

  std::vector<std::pair<std::string_view, Kind>> pairs;
  for (auto& map : index.targets_) {
    for (auto& [file, bucket] : map) {
      pairs.clear();
      for (const Target& t : bucket.targets) pairs.emplace_back(t.title, t.kind);
      std::sort(pairs.begin(), pairs.end());
      bucket.distinct =
          static_cast<std::size_t>(std::unique(pairs.begin(), pairs.end()) - pairs.begin());
    }
  }
  index.titles_.reserve(distinct_titles.size() + payload.aliases.size() * 2);

  // Adding a title must not cost more as its key's list grows (many spellings of one title all
  // normalise to one key): short lists are searched, long ones get a set of their own.
  constexpr std::size_t kSearched = 8;
  std::unordered_map<const void*, std::unordered_set<std::string>> long_lists;
  const auto add = [&](std::string&& key, std::string_view title) {
    auto& list = index.titles_.try_emplace(std::move(key)).first->second;
    if (list.size() < kSearched) {
      if (std::find(list.begin(), list.end(), title) != list.end()) return;
    } else {
      auto& present = long_lists[&list];
      if (present.empty()) present.insert(list.begin(), list.end());
      if (!present.emplace(title).second) return;
    }
    list.emplace_back(title);
  };
  // Distinct titles cannot repeat under one key.
  for (std::string_view title : distinct_titles) {
    if (auto key = normalize_title(title)) {
      index.titles_.try_emplace(std::move(*key)).first->second.emplace_back(title);
    }
  }
  for (const AliasGroup& group : payload.aliases) {
    if (!distinct_titles.contains(group.title)) continue;
    const std::size_t used = std::min(group.names.size(), kAliasNamesUsed);
    for (std::size_t i = 0; i < used; ++i) {
      if (auto key = normalize_title(group.names[i])) add(std::move(*key), group.title);
    }
  }
  return index;
}

std::optional<Match> Index::lookup(Platform platform, std::string_view path) const {
  const auto& map = targets_[static_cast<std::size_t>(platform)];
  const auto it = map.find(file_name(path));
  if (it == map.end()) return std::nullopt;
  const Bucket& bucket = it->second;
  const Target* best = nullptr;
  bool ambiguous = false;
  for (const Target& t : bucket.targets) {
    const std::string_view name = t.name;
    const bool matches = (path == name || (path.size() > name.size() && path.ends_with(name) &&
                                           path[path.size() - name.size() - 1] == '/')) &&
                         (name.find('/') != std::string_view::npos || bucket.distinct < 2);
    if (!matches) continue;
    if (!best || name.size() > best->name.size()) {
      best = &t;
      ambiguous = false;
    } else if (name.size() == best->name.size() &&
               (t.title != best->title || t.kind != best->kind)) {
      ambiguous = true;
    }
  }
  if (!best || ambiguous) return std::nullopt;
  return Match{best->title, best->kind};
}

std::optional<std::string> Index::unique_title(std::string_view text) const {
  const auto key = normalize_title(text);
  if (!key) return std::nullopt;
  const auto it = titles_.find(*key);
  if (it == titles_.end() || it->second.size() != 1) return std::nullopt;
  return it->second.front();
}

void install(Index index) {
  auto next = std::make_shared<const Index>(std::move(index));
  std::shared_ptr<const Index> previous;
  {
    Installed& slot = installed();
    std::unique_lock lock(slot.mutex);
    previous = std::exchange(slot.index, std::move(next));
  }
  // The old index is released here, outside the lock, unless a reader still holds it.
}

std::optional<Match> lookup_path(std::string_view path) {
  const auto index = current_index();
  if (!index) return std::nullopt;
  const auto target = match_target(Platform::Macos, path);
  if (!target) return std::nullopt;
  return index->lookup(Platform::Macos, *target);
}

std::optional<std::string> unique_game_title(std::string_view text) {
  const auto index = current_index();
  if (!index) return std::nullopt;
  return index->unique_title(text);
}

void report_storage(const std::expected<void, std::string>& result) {
  if (!result) log::line("Game catalog persistence: " + result.error());
  StorageError& slot = storage_error();
  std::unique_lock lock(slot.mutex);
  if (result) {
    slot.text.reset();
  } else {
    slot.text = result.error();
  }
}

std::optional<std::string> persistence_error() {
  StorageError& slot = storage_error();
  std::shared_lock lock(slot.mutex);
  return slot.text;
}

}  // namespace corvane::game_catalog
