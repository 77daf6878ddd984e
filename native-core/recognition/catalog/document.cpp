#include "native-core/recognition/catalog/document.hpp"

#include <functional>

#include "platform/common/enum_table.hpp"
#include "platform/common/json_events.hpp"

namespace corvane::game_catalog {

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

std::optional<Kind> read_kind(std::string_view text) {
  const KindText* row = common::find_row(kKindTexts, &KindText::text, text);
  if (!row) return std::nullopt;
  return row->kind;
}

namespace {

// Reads the document as it streams by, handing entries and alias groups to a sink as they
// arrive: a catalogue holds a hundred thousand small arrays, and a value tree of them costs more
// than what is built from it. The reader calls it directly (not through json::Events): a
// catalogue is some half a million strings.
class DocumentReader {
 public:
  DocumentReader(std::string_view json, DocumentSink& sink) : json_(json), sink_(sink) {}

  bool scalar(common::json::Value&& value) {
    switch (top()) {
      case Context::kRoot:
        return member_value(value);
      case Context::kSkip:
        return true;
      default:
        return false;  // only strings inside entries and groups; no scalar is a list
    }
  }

  bool string(std::string_view text) {
    // Nearly every string is an entry's: told apart before the rest, by a branch that is seldom
    // mispredicted.
    if (top() == Context::kEntry) [[likely]] {
      return entry_field(text);
    }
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

  bool key(std::string&& name) {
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

  bool begin_object() {
    if (stack_.empty()) return push(Context::kRoot);
    if (top() == Context::kSkip || (top() == Context::kRoot && member_ == Member::kUnknown)) {
      return push(Context::kSkip);
    }
    return false;
  }
  bool end_object() { return pop(); }

  bool begin_array() {
    switch (top()) {
      case Context::kRoot:
        if (member_ == Member::kEntries) return seen(have_entries_) && push(Context::kEntries);
        if (member_ == Member::kAliases) return seen(have_aliases_) && push(Context::kAliases);
        return member_ == Member::kUnknown && push(Context::kSkip);
      case Context::kEntries:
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

  bool end_array() {
    const Context closing = top();
    if (!pop()) return false;
    if (closing == Context::kEntry) return fields_ == 4;
    if (closing == Context::kGroup) return have_title_ && names_open_;
    return true;
  }

  // The header once the whole document was read.
  std::optional<Header> take() {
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

  Context top() const { return top_; }
  bool push(Context context) {
    if (done_) return false;
    stack_.push_back(context);
    top_ = context;
    return true;
  }
  bool pop() {
    stack_.pop_back();
    top_ = stack_.empty() ? Context::kNone : stack_.back();
    if (stack_.empty()) done_ = true;
    return true;
  }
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

  // [platform, name, title, kind]: name and title wait for the kind, where they lie in the
  // document (nothing was escaped in them) or else in reused buffers.
  bool entry_field(std::string_view text) {
    const std::size_t field = fields_++;
    if (field == 1) {
      name_ = hold(text, name_copy_);
      return true;
    }
    if (field == 2) {
      title_ = hold(text, title_copy_);
      return true;
    }
    if (field == 0) {
      const auto platform = read_platform(text);
      if (platform) platform_ = *platform;
      return platform.has_value();
    }
    if (field == 3) {
      const auto kind = read_kind(text);
      if (kind) sink_.entry(platform_, name_, title_, *kind);
      return kind.has_value();
    }
    return false;
  }

  std::string_view json_;
  DocumentSink& sink_;
  std::vector<Context> stack_;
  Context top_ = Context::kNone;  // the last of stack_, asked for with every string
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
  // `text` where it stays valid until the document is read: in the document itself, or copied.
  std::string_view hold(std::string_view text, std::string& copy) const {
    const std::less_equal<const char*> not_after;  // a total order, for pointers into any object
    if (not_after(json_.data(), text.data()) &&
        not_after(text.data() + text.size(), json_.data() + json_.size())) {
      return text;
    }
    copy.assign(text);
    return copy;
  }

  std::string_view name_;
  std::string_view title_;
  std::string name_copy_;
  std::string title_copy_;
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
  void name(std::string_view alias) override { payload.aliases.back().names.emplace_back(alias); }

  Payload payload;
};

constexpr char kNotRecognized[] = "Catalog format not recognized.";

}  // namespace

std::expected<Header, std::string> read_document(std::string_view json, DocumentSink& sink) {
  DocumentReader reader(json, sink);
  const auto read = common::json::parse_events_of(json, reader, {.max_bytes = kMaxDocumentBytes});
  auto header = read ? reader.take() : std::nullopt;
  if (!header) return std::unexpected(std::string(kNotRecognized));
  return std::move(*header);
}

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

}  // namespace corvane::game_catalog
