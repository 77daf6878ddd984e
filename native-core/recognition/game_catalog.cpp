#include "native-core/recognition/game_catalog.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>
#include <shared_mutex>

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

std::expected<Payload, std::string> parse_payload(std::string_view text) {
  namespace json = common::json;
  const auto unreadable = std::unexpected(std::string("Catalog format not recognized."));
  const auto document = json::parse(text, {.max_bytes = kMaxDocumentBytes});
  if (!document || !document->is_object()) return unreadable;
  const auto version = json::get_u8(*document, "version");
  auto source = json::get_string(*document, "source");
  const auto fetched_at = json::get_u64(*document, "fetchedAt");
  auto attribution = json::get_string(*document, "attribution");
  const auto entries = json::get_array(*document, "entries");
  if (!version || !source || !fetched_at || !attribution || !entries) return unreadable;

  Payload payload{*version, std::move(*source), *fetched_at, std::move(*attribution), {}, {}};
  payload.entries.reserve((*entries)->size());
  for (const json::Value& value : **entries) {
    const json::Array* fields = value.as_array();
    if (!fields || fields->size() != 4) return unreadable;
    const std::string* platform_name = (*fields)[0].as_string();
    const std::string* name = (*fields)[1].as_string();
    const std::string* title = (*fields)[2].as_string();
    const std::string* kind_name = (*fields)[3].as_string();
    const auto platform = platform_name ? read_platform(*platform_name) : std::nullopt;
    const auto kind = kind_name ? read_kind(*kind_name) : std::nullopt;
    if (!platform || !name || !title || !kind) return unreadable;
    payload.entries.push_back({*platform, *name, *title, *kind});
  }

  // "aliases" may be left out; when present it must be a list of [title, [names...]].
  if (document->find("aliases")) {
    const auto aliases = json::get_array(*document, "aliases");
    if (!aliases) return unreadable;
    for (const json::Value& value : **aliases) {
      const json::Array* group = value.as_array();
      if (!group || group->size() != 2) return unreadable;
      const std::string* title = (*group)[0].as_string();
      auto names = json::to_strings((*group)[1]);
      if (!title || !names) return unreadable;
      payload.aliases.push_back({*title, std::move(*names)});
    }
  }
  return payload;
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

std::optional<std::string> normalize_title(std::string_view text) {
  if (text.size() > kMaxTitleBytes || !clean_text(text)) return std::nullopt;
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
  if (letters < kMinLetters) return std::nullopt;
  if (std::find(kGenericWords.begin(), kGenericWords.end(), words) != kGenericWords.end()) {
    return std::nullopt;
  }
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
  std::sort(game_titles.begin(), game_titles.end());
  game_titles.erase(std::unique(game_titles.begin(), game_titles.end()), game_titles.end());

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
  index.titles_.reserve(game_titles.size() + payload.aliases.size() * 2);

  const auto add = [&index](const std::string& key, std::string_view title) {
    auto& list = index.titles_[key];
    if (std::find(list.begin(), list.end(), title) == list.end()) list.emplace_back(title);
  };
  for (std::string_view title : game_titles) {
    if (auto key = normalize_title(title)) add(*key, title);
  }
  for (const AliasGroup& group : payload.aliases) {
    if (!std::binary_search(game_titles.begin(), game_titles.end(),
                            std::string_view(group.title))) {
      continue;
    }
    const std::size_t used = std::min(group.names.size(), kAliasNamesUsed);
    for (std::size_t i = 0; i < used; ++i) {
      if (auto key = normalize_title(group.names[i])) add(*key, group.title);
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
