/*
 * Decodes Steam's binary app info data and picks out the launch options that run on the build
 * platform. A bounded file read feeds parse, which checks the framing and hands each wanted record
 * to a Cursor; the resulting tree of Objects is then searched for launch entries. Broken framing
 * discards all results, while a wanted record whose tree fails to decode is merely passed over,
 * because its declared size still locates the next one. Cursor strings are views into the input,
 * so the bytes must outlive them.
 */
#include "native-core/recognition/steam_appinfo.hpp"

#include "native-core/recognition/build_platform.hpp"

#include <cstring>

#include "platform/common/files.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::steam_appinfo {

namespace {

constexpr std::size_t kMaxStringTableBytes = 33'554'432;
constexpr uint32_t kMaxStrings = 500'000;
// Compared with the declared record size, header included. A larger record is stepped over and
// does not fail the parse.
constexpr std::size_t kMaxDecodedRecord = 2'097'152;
// Counted over a whole record, nested objects included, not per object.
constexpr std::size_t kMaxNodes = 50'000;
// The root is depth 0, so an object at depth 16 still decodes and one at depth 17 fails the
// record.
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxKeyBytes = 256;
constexpr std::size_t kMaxStringBytes = 65'536;
constexpr std::size_t kMaxExecutableBytes = 1'024;
constexpr std::size_t kMaxNameBytes = 160;

constexpr uint8_t kTypeObject = 0;
constexpr uint8_t kTypeString = 1;
constexpr uint8_t kTypeEnd = 8;

// The caller must have checked that four bytes exist at this offset. Shifting makes the result
// independent of host byte order and alignment: 78 56 34 12 gives 0x12345678.
uint32_t le32(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint64_t le64(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint64_t>(le32(bytes, at)) | static_cast<uint64_t>(le32(bytes, at + 4)) << 32;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, written C2 80 to C2 9F). The text
// is valid UTF-8 here, so a C2 byte always starts a two-byte sequence.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // No lower bound is tested, since a continuation byte in valid UTF-8 is at least 0x80.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

bool usable(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !has_control(text);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Returns null both for a missing key and for a value that is not an object. Decoded keys are
// stored in lower case, so lookups must use lower case too.
const Object* child(const Object& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return nullptr;
  return std::get_if<Object>(&it->second.data);
}

// Tests one comma-separated entry at a time: "windows, linux" is tried as "windows", then as
// "linux" once trimmed. With no comma left, substr takes the whole remainder, which is the last
// entry.
bool lists_build_platform(std::string_view oslist) {
  while (true) {
    const std::size_t comma = oslist.find(',');
    if (common::unicode::trim(oslist.substr(0, comma)) == recognition::kBuildPlatform) return true;
    if (comma == std::string_view::npos) return false;
    oslist.remove_prefix(comma + 1);
  }
}

void collect_launch_records(const Object& tree, uint32_t app_id, std::vector<LaunchRecord>& out) {
  const Object* appinfo = child(tree, "appinfo");
  if (!appinfo) return;
  const Object* common = child(*appinfo, "common");
  if (!common) return;
  const auto type = text(*common, "type");
  if (!type || !iequals_ascii(*type, "game")) return;
  std::optional<std::string> name;
  // An unusable name only leaves the field empty, whereas an unusable executable drops the option.
  if (const auto n = text(*common, "name"); n && usable(*n, kMaxNameBytes)) name = std::string(*n);
  const Object* config = child(*appinfo, "config");
  const Object* launch = config ? child(*config, "launch") : nullptr;
  if (!launch) return;
  for (const auto& [key, value] : *launch) {
    const auto* option = std::get_if<Object>(&value.data);
    if (!option) continue;
    // An option with no type string is kept; only an explicit type other than "default" excludes
    // it.
    if (const auto kind = text(*option, "type"); kind && !iequals_ascii(*kind, "default")) continue;
    const Object* option_config = child(*option, "config");
    if (!option_config) continue;
    const auto oslist = text(*option_config, "oslist");
    // A missing oslist is not read as "every platform"; the option is skipped.
    if (!oslist || !lists_build_platform(*oslist)) continue;
    const auto executable = text(*option, "executable");
    if (!executable || !usable(*executable, kMaxExecutableBytes)) continue;
    out.push_back({std::string(*executable), name, app_id});
  }
}

}  // namespace

bool Cursor::skip(std::size_t count) {
  // Subtracting keeps the test free of overflow, and relies on position_ never passing the end.
  if (bytes_.size() - position_ < count) return false;
  position_ += count;
  return true;
}

std::optional<std::string_view> Cursor::string() {
  // The extra byte leaves room for the terminator of a string of exactly kMaxStringBytes.
  const std::size_t limit = std::min(bytes_.size() - position_, kMaxStringBytes + 1);
  const auto* start = bytes_.data() + position_;
  const void* zero = std::memchr(start, 0, limit);
  if (!zero) return std::nullopt;
  const auto length = static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - start);
  const std::string_view text(reinterpret_cast<const char*>(start), length);
  if (!common::unicode::is_valid_utf8(text)) return std::nullopt;
  // Moves past the terminator as well: "abc" advances by four. On failure the position stays put.
  position_ += length + 1;
  return text;
}

// With a string table, a key is a four-byte index into it; without one, it is an inline terminated
// string.
std::optional<std::string_view> Cursor::key() {
  if (!strings_) return string();
  if (bytes_.size() - position_ < 4) return std::nullopt;
  const uint32_t index = le32(bytes_, position_);
  position_ += 4;
  if (index >= strings_->size()) return std::nullopt;
  return (*strings_)[index];
}

// Reads entries until the end tag, recursing for nested objects on the same position and node
// count. Running out of bytes before the end tag is a failure, and a failure at any depth fails
// the whole tree.
std::optional<Object> Cursor::object(int depth, std::size_t& nodes) {
  if (depth > kMaxDepth) return std::nullopt;
  Object map;
  for (;;) {
    if (position_ >= bytes_.size()) return std::nullopt;
    const uint8_t type = bytes_[position_++];
    if (type == kTypeEnd) return map;
    if (++nodes > kMaxNodes) return std::nullopt;
    const auto raw_key = key();
    if (!raw_key || !usable(*raw_key, kMaxKeyBytes)) return std::nullopt;
    std::string name = ascii_lower(*raw_key);
    Value value;
    switch (type) {
      case kTypeObject: {
        auto inner = object(depth + 1, nodes);
        if (!inner) return std::nullopt;
        value.data = std::move(*inner);
        break;
      }
      case kTypeString: {
        const auto s = string();
        if (!s) return std::nullopt;
        value.data = std::string(*s);
        break;
      }
      // The payload is skipped by its width, but the key is still stored, so it takes part in the
      // duplicate check.
      case 2:
      case 3:
      case 4:
      case 6:
        if (!skip(4)) return std::nullopt;
        value.data = Other{};
        break;
      case 7:
      case 10:
        if (!skip(8)) return std::nullopt;
        value.data = Other{};
        break;
      // An unknown type has no known width, so the next entry cannot be found.
      default:
        return std::nullopt;
    }
    // Keys were lowered first, so "Name" and "name" in one object collide and reject the record.
    if (!map.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }
}

// The view points into the map's own string and is valid only while that entry lives.
std::optional<std::string_view> text(const Object& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second.data)) return std::string_view(*s);
  return std::nullopt;
}

std::vector<LaunchRecord> parse(std::span<const uint8_t> bytes, const Wanted& wanted) {
  const std::size_t size = bytes.size();
  if (size < 4) return {};
  const uint32_t magic = le32(bytes, 0);
  if (magic != kMagic27 && magic != kMagic28 && magic != kMagic29) return {};
  if (size < 8) return {};

  std::vector<std::string_view> strings;
  std::size_t records_start = 8;
  std::size_t records_end = size;
  if (magic == kMagic29) {
    if (size < 16) return {};
    const uint64_t table = le64(bytes, 8);
    // The table must start after the 16-byte file header, and its offset becomes the end of the
    // record area.
    if (table < 16 || table >= size) return {};
    const auto table_offset = static_cast<std::size_t>(table);
    if (size - table_offset > kMaxStringTableBytes || size - table_offset < 4) return {};
    const uint32_t count = le32(bytes, table_offset);
    if (count > kMaxStrings) return {};
    Cursor cursor(bytes.subspan(table_offset + 4), nullptr);
    strings.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const auto s = cursor.string();
      if (!s) return {};
      strings.push_back(*s);
    }
    // The strings must end exactly at the end of the input; leftover bytes reject it.
    if (table_offset + 4 + cursor.position() != size) return {};
    records_start = 16;
    records_end = table_offset;
  }

  // These bytes count towards record_size: with a 60-byte header, a size of 100 leaves a 40-byte
  // tree.
  const std::size_t header = magic == kMagic27 ? 40 : 60;
  std::vector<LaunchRecord> out;
  std::size_t position = records_start;
  for (;;) {
    // position never exceeds records_end, so the subtraction cannot wrap. Reaching the end without
    // a zero id returns nothing, even if records were already collected.
    if (records_end - position < 4) return {};
    const uint32_t app_id = le32(bytes, position);
    position += 4;
    if (app_id == 0) return out;
    if (records_end - position < 4) return {};
    const uint32_t record_size = le32(bytes, position);
    position += 4;
    if (record_size < header || record_size > records_end - position) return {};
    if (record_size <= kMaxDecodedRecord && wanted.contains(app_id)) {
      const auto block = bytes.subspan(position + header, record_size - header);
      Cursor cursor(block, magic == kMagic29 ? &strings : nullptr);
      std::size_t nodes = 0;
      const auto tree = cursor.object(0, nodes);
      // The tree must use up its block exactly, or the record contributes nothing.
      if (tree && cursor.position() == block.size()) collect_launch_records(*tree, app_id, out);
    }
    position += record_size;
  }
}

std::vector<LaunchRecord> launch_records(const std::filesystem::path& path, const Wanted& wanted) {
  // A link, FIFO or device in Steam's folder is refused without blocking on it.
  const auto bytes = common::files::read_bounded(path, kMaxFileBytes);
  if (!bytes) return {};
  return parse(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), wanted);
}

}  // namespace corvane::steam_appinfo
