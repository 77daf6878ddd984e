/*
 * Turns a JSON catalogue into an index that answers two questions: which title a program's path
 * belongs to, and which single game title a text stands for. The JSON is read as events and handed
 * to a sink piece by piece; one sink collects a plain Payload, the other builds the index
 * directly. The index keeps its texts in one string, and its rows refer to them by offset and are
 * found through open-addressed hash tables. Catalog publishes a finished index through a shared
 * pointer, so readers keep the one they took while another is installed.
 */
#include "native-core/recognition/game_catalog.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "platform/common/enum_table.hpp"
#include "platform/common/json.hpp"
#include "platform/common/log.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::game_catalog {

namespace unicode = common::unicode;

namespace {

// Both limits count UTF-8 bytes, not characters.
constexpr std::size_t kMaxTitleBytes = 160;
constexpr std::size_t kMaxNameBytes = 260;
constexpr std::size_t kAliasNamesUsed = 10;
constexpr std::size_t kMinLetters = 3;

// Compared with the whole normalized title, so these must be lower case with single spaces.
// "Launcher" is refused as a key, while "Game Launcher Pro" passes.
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

// The ASCII branch gives its answer without building a lower-cased copy; other text has to equal
// its own lower-case form.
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

}  // namespace

namespace {

struct PlatformText {
  Platform platform;
  std::string_view text;
};
constexpr PlatformText kPlatformTexts[] = {{Platform::Windows, "windows"},
                                           {Platform::Macos, "macos"}};
static_assert(common::in_enum_order(kPlatformTexts, &PlatformText::platform, kPlatformCount));

struct KindText {
  Kind kind;
  std::string_view text;
};
constexpr KindText kKindTexts[] = {{Kind::Game, "game"}, {Kind::Launcher, "launcher"}};
static_assert(common::in_enum_order(kKindTexts, &KindText::kind, kKindCount));

}  // namespace

std::string_view platform_text(Platform platform) {
  return common::entry(kPlatformTexts, platform).text;
}

std::string_view kind_text(Kind kind) {
  return common::entry(kKindTexts, kind).text;
}

std::optional<Platform> read_platform(std::string_view text) {
  const PlatformText* row = common::find_row(kPlatformTexts, &PlatformText::text, text);
  if (!row) return std::nullopt;
  return row->platform;
}

// The comparison is exact; an unknown word gives nothing, which makes the reader refuse the
// document.
std::optional<Kind> read_kind(std::string_view text) {
  const KindText* row = common::find_row(kKindTexts, &KindText::text, text);
  if (!row) return std::nullopt;
  return row->kind;
}

namespace {

// Reads the document as it streams by, handing entries and alias groups to a sink as they
// arrive: a catalogue holds a hundred thousand small arrays, and a value tree of them costs more
// than what is built from it.
class DocumentReader final : public common::json::Events {
 public:
  explicit DocumentReader(DocumentSink& sink) : sink_(sink) {}

  // As in the other handlers, false refuses the document. Numbers, booleans and nulls are accepted
  // only as members of the root or inside a skipped value.
  bool scalar(common::json::Value&& value) override {
    switch (top()) {
      case Context::kRoot:
        return member_value(value);
      case Context::kSkip:
        return true;
      default:
        return false;  // only strings inside entries and groups; no scalar is a list
    }
  }

  bool string(std::string_view text) override {
    switch (top()) {
      case Context::kRoot:
        return member_text(text);
      case Context::kEntry:
        return entry_field(text);
      case Context::kGroup:
        if (have_title_) return false;  // [title, [names...]]: one title, first
        have_title_ = true;
        sink_.group(text);
        return true;
      case Context::kNames:
        sink_.name(text);
        return true;
      case Context::kSkip:
        return true;
      default:
        return false;
    }
  }

  bool key(std::string&& name) override {
    // Names inside a skipped value have no effect, so an unknown member may hold its own "version"
    // or "entries".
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
    // Each level nested in an unknown member pushes its own kSkip, so the closing events pop back
    // to the root in step.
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
        // The field count and the two group flags below are shared by successive arrays, so each
        // opening resets them.
        fields_ = 0;
        return push(Context::kEntry);
      case Context::kAliases:
        have_title_ = names_open_ = false;
        return push(Context::kGroup);
      case Context::kGroup:
        // [title, [names...]]: the names list must come second.
        if (!have_title_ || names_open_) return false;
        names_open_ = true;
        return push(Context::kNames);
      case Context::kSkip:
        return push(Context::kSkip);
      default:
        return false;
    }
  }

  bool end_array() override {
    // Read before pop, which removes the context that the length checks below depend on.
    const Context closing = top();
    if (!pop()) return false;
    // An entry of three texts is refused here; a fifth text is already refused by entry_field.
    if (closing == Context::kEntry) return fields_ == 4;
    if (closing == Context::kGroup) return have_title_ && names_open_;
    return true;
  }

  // The header once the whole document was read.
  std::optional<Header> take() {
    // The alias list may be absent, but the entries list must be present, even if empty. Moving
    // the texts out below means this can serve only once.
    if (!done_ || !version_ || !source_ || !fetched_at_ || !attribution_ || !have_entries_) {
      return std::nullopt;
    }
    return Header{*version_, std::move(*source_), *fetched_at_, std::move(*attribution_)};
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
    // Once the root has closed, a second top-level value is refused.
    if (done_) return false;
    stack_.push_back(context);
    return true;
  }
  bool pop() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }
  // The result is always true; it lets the callers set the flag within their && expression. A
  // repeated list is therefore accepted and its items are added to the earlier ones.
  static bool seen(bool& flag) {
    flag = true;
    return true;
  }

  // A number, boolean or null as a member of the document.
  bool member_value(const common::json::Value& value) {
    switch (member_) {
      case Member::kVersion:
        version_ = value.as_u8();
        return version_.has_value();
      case Member::kFetchedAt:
        fetched_at_ = value.as_u64();
        return fetched_at_.has_value();
      case Member::kUnknown:
        return true;
      default:
        return false;  // texts and lists (null included)
    }
  }

  bool member_text(std::string_view text) {
    switch (member_) {
      case Member::kSource:
        source_ = std::string(text);
        return true;
      case Member::kAttribution:
        attribution_ = std::string(text);
        return true;
      case Member::kUnknown:
        return true;
      default:
        return false;
    }
  }

  // [platform, name, title, kind]: name and title wait in reused buffers for the kind.
  bool entry_field(std::string_view text) {
    // The increment happens on each text, so the count stands at 4 after the kind, the value
    // end_array asks for.
    switch (fields_++) {
      case 0: {
        const auto platform = read_platform(text);
        if (platform) platform_ = *platform;
        return platform.has_value();
      }
      case 1:
        name_.assign(text);
        return true;
      case 2:
        title_.assign(text);
        return true;
      case 3: {
        const auto kind = read_kind(text);
        // The sink gets views of buffers that the next entry overwrites, so it has to copy what it
        // keeps.
        if (kind) sink_.entry(platform_, name_, title_, *kind);
        return kind.has_value();
      }
      default:
        return false;
    }
  }

  DocumentSink& sink_;
  std::vector<Context> stack_;
  Member member_ = Member::kUnknown;
  bool done_ = false;
  bool have_entries_ = false;
  bool have_aliases_ = false;
  std::optional<uint8_t> version_;
  std::optional<std::string> source_;
  std::optional<uint64_t> fetched_at_;
  std::optional<std::string> attribution_;
  std::size_t fields_ = 0;
  Platform platform_ = Platform::Windows;
  std::string name_;
  std::string title_;
  bool have_title_ = false;
  bool names_open_ = false;
};

// Fills a Payload's lists.
struct PayloadSink final : DocumentSink {
  void entry(Platform platform, std::string_view name, std::string_view title, Kind kind) override {
    payload.entries.push_back({platform, std::string(name), std::string(title), kind});
  }
  void group(std::string_view title) override {
    payload.aliases.push_back({std::string(title), {}});
  }
  // back() needs a group to exist; the reader guarantees it by refusing a names list that comes
  // before its title.
  void name(std::string_view alias) override { payload.aliases.back().names.emplace_back(alias); }

  Payload payload;
};

constexpr char kNotRecognized[] = "Catalog format not recognized.";

}  // namespace

// The sink is fed while parsing goes on, so it may already hold entries when the document turns
// out to be refused. Its content counts only when a header is returned.
std::expected<Header, std::string> read_document(std::string_view json, DocumentSink& sink) {
  DocumentReader reader(sink);
  const auto read = common::json::parse_events(json, reader, {.max_bytes = kMaxDocumentBytes});
  auto header = read ? reader.take() : std::nullopt;
  if (!header) return std::unexpected(std::string(kNotRecognized));
  return std::move(*header);
}

// The version is passed on unjudged; Index::build is what refuses versions other than 1.
std::expected<Payload, std::string> parse_payload(std::string_view text) {
  PayloadSink sink;
  auto header = read_document(text, sink);
  if (!header) return std::unexpected(std::move(header.error()));
  Payload& payload = sink.payload;
  payload.version = header->version;
  payload.source = std::move(header->source);
  payload.fetched_at = header->fetched_at;
  payload.attribution = std::move(header->attribution);
  return std::move(payload);
}

// Entries are written by position, in the order entry_field reads them: platform, name, title,
// kind. Changing one order without the other makes the output unreadable to read_document.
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
bool normalize_ascii_title(std::string_view text, std::string& words) {
  words.clear();
  std::size_t letters = 0;
  bool pending_space = false;
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == ' ') {
      // A space is only remembered, and written when another character follows, so leading and
      // trailing spaces vanish and runs shrink to one: "  Half-Life  2 " becomes "half-life 2".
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
  // "Portal 2" has six letters and passes; "2048" has none and fails.
  return letters >= kMinLetters && !is_generic(words);
}

// normalize_title into a buffer the caller reuses.
bool normalize_into(std::string_view text, std::string& words) {
  if (text.size() > kMaxTitleBytes) return false;
  // Both branches must treat ASCII characters alike, or one title would get different keys
  // depending on whether it carries a mark.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return normalize_ascii_title(text, words);
  }
  // Has to come before the loop below, which uses the decoded lengths without checking that they
  // are valid.
  if (!clean_text(text)) return false;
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
  // Collapsing comes after the marks are gone, so the two spaces around a free-standing mark merge
  // into one.
  words = unicode::collapse_white_space(lowered);
  std::size_t letters = 0;
  for (std::size_t i = 0; i < words.size() && letters < kMinLetters;) {
    const auto d = unicode::decode_at(words, i);
    if (unicode::is_alphabetic(d.scalar)) ++letters;
    i += d.length;
  }
  return letters >= kMinLetters && !is_generic(words);
}

std::size_t hash_of(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// A slot is 64 bits: this tag, the hash's upper half, on top, and the row number plus one below.
// Zero therefore means a free slot.
uint64_t tag_of(std::size_t hash) {
  return static_cast<uint64_t>(hash >> 32) << 32;
}

// The slot of the row whose key (read from `text`) is `key`, or the free slot for it.
template <class Table>
std::size_t slot_of(const Table& table, const std::string& text, std::string_view key,
                    std::size_t hash) {
  // The mask works because the slot count is a power of two. The probe ends only at a match or a
  // free slot, so a table must never be full.
  const std::size_t mask = table.slots.size() - 1;
  const uint64_t tag = tag_of(hash);
  std::size_t i = hash & mask;
  for (; table.slots[i] != 0; i = (i + 1) & mask) {
    // A different tag rules the row out without touching its text; equal tags still need the full
    // comparison, since hashes can collide.
    if ((table.slots[i] & ~uint64_t{0xFFFF'FFFF}) != tag) continue;
    const auto& row = table.rows[(table.slots[i] & 0xFFFF'FFFF) - 1];
    if (std::string_view(text.data() + row.key.at, row.key.size) == key) break;
  }
  return i;
}

template <class Table>
auto* find_row(const Table& table, const std::string& text, std::string_view key) {
  const auto* found = table.rows.data();
  // An empty table has no slot to probe. Both returns go through the assignment so that they
  // deduce the same pointer type.
  if (table.slots.empty()) return found = nullptr;
  const uint64_t slot = table.slots[slot_of(table, text, key, hash_of(key))];
  return found = slot ? &table.rows[(slot & 0xFFFF'FFFF) - 1] : nullptr;
}

// Slots for `rows` rows, where the count is known beforehand (growing hashes every key again).
template <class Table>
void reserve_rows(Table& table, std::size_t rows) {
  // Wipes the slots, so it is meant for a table without rows. For 100 rows the size doubles from
  // 16 to 256, the first power of two that is at least 200.
  std::size_t size = 16;
  while (size < rows * 2) size *= 2;
  table.slots.assign(size, 0);
  table.rows.reserve(rows);
}

// The position of the row for `key`, added by `make` (which stores the key) when absent. The
// slots double before they are half full.
template <class Table, class Make>
uint32_t find_or_add(Table& table, const std::string& text, std::string_view key, Make make) {
  // Sixteen slots hold eight rows; the ninth needs 18, so the table grows to 32. At least half the
  // slots stay free, which keeps probes short and makes them end.
  if (table.slots.size() < (table.rows.size() + 1) * 2) {
    const std::size_t size = std::max<std::size_t>(16, table.slots.size() * 2);
    table.slots.assign(size, 0);
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const auto& row = table.rows[r];
      const std::size_t hash = hash_of(std::string_view(text.data() + row.key.at, row.key.size));
      // No keys are compared here, because rows already in the table are distinct.
      std::size_t i = hash & (size - 1);
      while (table.slots[i] != 0) i = (i + 1) & (size - 1);
      table.slots[i] = tag_of(hash) | (r + 1);
    }
  }
  const std::size_t hash = hash_of(key);
  // The slot is looked up after any growth, since growth moves every position.
  const std::size_t i = slot_of(table, text, key, hash);
  if (table.slots[i] != 0) return static_cast<uint32_t>((table.slots[i] & 0xFFFF'FFFF) - 1);
  table.rows.push_back(make());
  // The row is already pushed, so rows.size() is its number plus one, as slots require.
  table.slots[i] = tag_of(hash) | table.rows.size();
  return static_cast<uint32_t>(table.rows.size() - 1);
}

}  // namespace

std::optional<std::string> normalize_title(std::string_view text) {
  std::string words;
  if (!normalize_into(text, words)) return std::nullopt;
  return words;
}

// Brings a path into the form of catalogue names: lower case with forward slashes. On Windows
// "C:\Games\Foo.exe" becomes "c:/games/foo.exe". On macOS
// "/Applications/Foo.app/Contents/MacOS/Foo" becomes "/applications/foo.app", and a path outside
// such a bundle has no target.
std::optional<std::string> match_target(Platform platform, std::string_view path) {
  if (!unicode::is_valid_utf8(path)) return std::nullopt;
  std::string target = unicode::to_lower(path);
  std::replace(target.begin(), target.end(), '\\', '/');
  if (platform == Platform::Windows) return target;
  static constexpr std::string_view kBundleExecutable = ".app/contents/macos/";
  // The first occurrence is taken, so an executable in a nested bundle counts as the outer
  // application.
  const std::size_t at = target.find(kBundleExecutable);
  if (at == std::string::npos) return std::nullopt;
  // The four extra characters keep ".app" itself.
  target.resize(at + 4);
  return target;
}

// Builds an index from entries and alias groups as they come, keeping only their texts: alias
// groups wait until every entry is known, since a group counts only for a game's title.
class Index::Builder final : public DocumentSink {
 public:
  // `room`: the text the index is likely to keep; `entries`: how many entries are likely.
  Builder(std::size_t room, std::size_t entries) {
    text_.reserve(room);
    reserve_rows(titles_, entries);
    found_.reserve(entries);
    bucket_of_.reserve(entries);
  }

  void entry(Platform platform, std::string_view name, std::string_view title, Kind kind) override {
    // An unsuitable entry is skipped without failing the document. Names must already be lower
    // case because lookup compares them byte for byte with a lower-cased path.
    if (name.empty() || name.size() > kMaxNameBytes || title.empty() ||
        title.size() > kMaxTitleBytes || !clean_text(name) || !clean_text(title) ||
        name.starts_with('/') || name.starts_with('>') ||
        name.find("..") != std::string_view::npos || !lower_case(name)) {
      return;
    }
    // The reference stays valid through this method, as nothing below adds a row to titles_.
    Title& known =
        titles_.rows[find_or_add(titles_, text_, title, [&] { return Title{store(title)}; })];
    known.game = known.game || kind == Kind::Game;
    const Target target{store(name), known.key, kind};
    const std::string_view file = file_name(name);
    const auto at = static_cast<std::size_t>(platform);
    auto& buckets = index_.buckets_[at];
    // The file name is the tail of the stored name, so the bucket key points into that text
    // instead of storing it again. For "foo/bin/foo.exe" stored at 100, 15 bytes long, the key is
    // at 108 with size 7.
    const Piece file_piece{static_cast<uint32_t>(target.name.at + name.size() - file.size()),
                           static_cast<uint32_t>(file.size())};
    const uint32_t row = find_or_add(buckets, text_, file, [&] { return Bucket{file_piece}; });
    Bucket& bucket = buckets.rows[row];
    if (bucket.count == 0) {
      bucket.first = static_cast<uint32_t>(found_.size());  // its first target, for now
    } else {
      const Target& first = found_[bucket.first];
      // Comparing with the first target is enough: while the flag holds, every target in the
      // bucket has the same title and kind. lookup relies on it to accept names without a folder.
      bucket.one_title = bucket.one_title && first.kind == target.kind &&
                         (first.title.at == target.title.at);  // titles are stored once
    }
    ++bucket.count;
    found_.push_back(target);
    // Row 5 on platform 1 becomes 11, which finish splits again as 11 % 2 = 1 and 11 / 2 = 5.
    bucket_of_.push_back(row * 2 + static_cast<uint32_t>(at));
  }

  // An alias group's title, then its names: only the first few names count.
  void group(std::string_view title) override {
    // Alias texts go to a separate string, so they can be dropped at the end instead of staying in
    // the index's text.
    groups_.push_back({keep(title), static_cast<uint32_t>(names_.size()), 0});
  }
  void name(std::string_view alias) override {
    Group& group = groups_.back();
    if (group.names == kAliasNamesUsed) return;
    names_.push_back(keep(alias));
    ++group.names;
  }

  std::optional<Index> finish(uint8_t version) {
    // An index needs version 1 and at least one accepted entry.
    if (version != 1 || found_.empty()) return std::nullopt;
    // Each bucket's targets side by side, in document order.
    uint32_t next = 0;
    for (auto& buckets : index_.buckets_) {
      for (Bucket& bucket : buckets.rows) {
        // From here first is a position in targets_: counts of 2, 1 and 3 give 0, 2 and 3. The
        // count goes back to zero to serve as the fill position below and ends at its old value.
        bucket.first = next;
        next += bucket.count;
        bucket.count = 0;
      }
    }
    index_.targets_.resize(found_.size());
    for (std::size_t i = 0; i < found_.size(); ++i) {
      Bucket& bucket = index_.buckets_[bucket_of_[i] % 2].rows[bucket_of_[i] / 2];
      index_.targets_[bucket.first + bucket.count++] = found_[i];
    }
    // Both lists are finished with, and their memory is released before the title keys are built.
    found_ = {};
    bucket_of_ = {};

    // A key answers only while it stands for one title, so each key keeps its first title and
    // whether another one joined it: adding costs the same however many titles share the key.
    reserve_rows(index_.titles_, titles_.rows.size() + names_.size());
    std::string words;
    const auto add = [&](Piece title) {
      const uint32_t row = find_or_add(index_.titles_, text_, words, [&] {
        return Titles{store(words), title};
      });
      Titles& titles_row = index_.titles_.rows[row];
      // An alias that normalizes to its own title's key leaves the flag alone; only a different
      // title sets it. Titles are stored once, so equal offsets mean equal titles.
      titles_row.several = titles_row.several || titles_row.title.at != title.at;
    };
    for (const Title& title : titles_.rows) {
      // The view into text_ is used up before add runs, which matters because storing a key may
      // move that text.
      if (title.game && normalize_into({text_.data() + title.key.at, title.key.size}, words)) {
        add(title.key);
      }
    }
    for (const Group& group : groups_) {
      // The alias group's title must equal an entry's title exactly; no normalization happens
      // here. Groups of unknown titles or of titles never listed as a game are ignored.
      const Title* title = find_row(titles_, text_, kept(group.title));
      if (!title || !title->game) continue;
      for (uint32_t i = 0; i < group.names; ++i) {
        if (normalize_into(kept(names_[group.first + i]), words)) add(title->key);
      }
    }
    // Comes last, since every table operation above reads text_. The builder is emptied here, so
    // finish can be called only once.
    index_.text_ = std::make_shared<const std::string>(std::move(text_));
    return std::move(index_);
  }

 private:
  // Every title once, marked when some entry names it as a game.
  struct Title {
    Piece key;
    bool game = false;
  };
  struct Group {
    Piece title;
    uint32_t first = 0;  // its names: names_[first, first + names)
    uint32_t names = 0;
  };

  // Pieces are offsets rather than pointers, so they stay right when the string reallocates.
  Piece store(std::string_view piece) {
    const Piece stored{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(piece.size())};
    text_.append(piece);
    return stored;
  }
  Piece keep(std::string_view piece) {
    const Piece kept{static_cast<uint32_t>(aliases_.size()), static_cast<uint32_t>(piece.size())};
    aliases_.append(piece);
    return kept;
  }
  std::string_view kept(Piece piece) const { return {aliases_.data() + piece.at, piece.size}; }

  Index index_;
  std::string text_;
  Table<Title> titles_;
  std::vector<Target> found_;        // in document order
  std::vector<uint32_t> bucket_of_;  // platform in the lowest bit, then the bucket's row
  std::string aliases_;              // alias titles and the names that count, until the end
  std::vector<Group> groups_;
  std::vector<Piece> names_;
};

std::optional<Index> Index::build(const Payload& payload) {
  if (payload.version != 1) return std::nullopt;
  // Room for every name and title, and a key for each; only keys that lower-case into longer
  // text grow it.
  std::size_t room = 0;
  // A title counts twice, for itself and for its normalized key: a name of 10 bytes and a title of
  // 12 ask for 34.
  for (const Entry& entry : payload.entries) room += entry.name.size() + 2 * entry.title.size();
  for (const AliasGroup& group : payload.aliases) {
    for (std::size_t i = 0; i < std::min(group.names.size(), kAliasNamesUsed); ++i) {
      room += group.names[i].size();
    }
  }
  Builder builder(room, payload.entries.size());
  for (const Entry& entry : payload.entries) {
    builder.entry(entry.platform, entry.name, entry.title, entry.kind);
  }
  for (const AliasGroup& group : payload.aliases) {
    builder.group(group.title);
    for (const std::string& name : group.names) builder.name(name);
  }
  return builder.finish(payload.version);
}

std::expected<std::optional<Index>, std::string> Index::read(std::string_view json) {
  // A catalogue's texts are most of its bytes, so its size bounds the room the index needs but
  // for the keys (room reserved and not written costs no memory), and gives a fair guess at the
  // entry count.
  Builder builder(json.size() + json.size() / 2, json.size() / 64);
  const auto header = read_document(json, builder);
  // An error means the document could not be read; success with an empty optional means it was
  // read but gives no usable index.
  if (!header) return std::unexpected(header.error());
  return builder.finish(header->version);
}

// Expects a path already shaped by match_target. Only the bucket of the path's file name is
// searched, because a name that matches must end in that same file name.
std::optional<Match> Index::lookup(Platform platform, std::string_view path) const {
  const Bucket* bucket =
      find_row(buckets_[static_cast<std::size_t>(platform)], *text_, file_name(path));
  if (!bucket) return std::nullopt;
  const Target* best = nullptr;
  bool ambiguous = false;
  for (uint32_t i = 0; i < bucket->count; ++i) {
    const Target& t = targets_[bucket->first + i];
    const std::string_view name = view(t.name);
    // A name matches the whole path or a tail starting at a folder boundary: "bin/foo.exe" fits
    // "c:/foo/bin/foo.exe" but not "c:/foo/xbin/foo.exe". A name without a folder also needs its
    // bucket to agree on one title and kind.
    const bool matches = (path == name || (path.size() > name.size() && path.ends_with(name) &&
                                           path[path.size() - name.size() - 1] == '/')) &&
                         (name.find('/') != std::string_view::npos || bucket->one_title);
    if (!matches) continue;
    if (!best || name.size() > best->name.size) {
      best = &t;
      // A longer name is more specific, so it also settles a tie between shorter ones.
      ambiguous = false;
    } else if (name.size() == best->name.size &&
               (t.title.at != best->title.at || t.kind != best->kind)) {
      ambiguous = true;
    }
  }
  if (!best || ambiguous) return std::nullopt;
  return Match{std::string(view(best->title)), best->kind};
}

std::optional<std::string> Index::unique_title(std::string_view text) const {
  std::string words;
  if (!normalize_into(text, words)) return std::nullopt;
  const Titles* row = find_row(titles_, *text_, words);
  // A key shared by different titles gives no answer rather than an arbitrary one.
  if (!row || row->several) return std::nullopt;
  return std::string(view(row->title));
}

void Catalog::install(Index index) {
  auto next = std::make_shared<const Index>(std::move(index));
  std::shared_ptr<const Index> previous;
  {
    std::unique_lock lock(index_mutex_);
    // Only the pointer swap happens under the lock; the new index is allocated before it.
    previous = std::exchange(index_, std::move(next));
  }
  // The old index is released here, outside the lock, unless a reader still holds it.
}

// The copied pointer keeps its index alive after the lock is released, even if install replaces it
// meanwhile.
std::shared_ptr<const Index> Catalog::current() const {
  std::shared_lock lock(index_mutex_);
  return index_;
}

std::optional<Match> Catalog::lookup_path(std::string_view path) const {
  // Without a platform the path is taken as a macOS one, so it must lie inside an application
  // bundle to match.
  return lookup_path(Platform::Macos, path);
}

std::optional<Match> Catalog::lookup_path(Platform platform, std::string_view path) const {
  // One index is held for the whole call, so an install in between cannot mix two catalogues. With
  // no index there is no match.
  const auto index = current();
  if (!index) return std::nullopt;
  const auto target = match_target(platform, path);
  if (!target) return std::nullopt;
  return index->lookup(platform, *target);
}

std::optional<std::string> Catalog::unique_game_title(std::string_view text) const {
  const auto index = current();
  if (!index) return std::nullopt;
  return index->unique_title(text);
}

void Catalog::report_storage(const std::expected<void, std::string>& result) {
  // Logged before the lock is taken, so readers of the error do not wait for the output.
  if (!result) log::line("Game catalog persistence: " + result.error());
  std::unique_lock lock(storage_mutex_);
  if (result) {
    // Success clears an earlier failure, so persistence_error tells the outcome of the latest
    // report only.
    storage_error_.reset();
  } else {
    storage_error_ = result.error();
  }
}

std::optional<std::string> Catalog::persistence_error() const {
  std::shared_lock lock(storage_mutex_);
  return storage_error_;
}

}  // namespace corvane::game_catalog
