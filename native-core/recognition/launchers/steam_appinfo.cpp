/*
 * Extracts launch options from Steam's app cache. Both entry points hand a byte source to the same
 * walk, which checks the magic, loads the string table when the format has one, then steps from
 * record to record until app id 0. A wanted record's block is decoded by a Cursor into a tree, and
 * the launch records are copied out of that. Bad framing empties the whole result, while a fault
 * inside a block loses only that app. The sources rely on the walk for bounds checks, and a span
 * from take must be used up before the next take or skip.
 */
#include "native-core/recognition/launchers/steam_appinfo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/common/build_info.hpp"

#include "platform/common/files.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::steam_appinfo {

namespace {

// The byte size is checked before the table is read and the string count before it is indexed;
// exceeding either refuses the whole file.
constexpr std::size_t kMaxStringTableBytes = 33'554'432;
constexpr uint32_t kMaxStrings = 500'000;
// A larger record is stepped over by its size, like an unwanted one, so the apps after it are
// still read.
constexpr std::size_t kMaxDecodedRecord = 2'097'152;
// Counted over one app's whole block, nested and skimmed entries included.
constexpr std::size_t kMaxNodes = 50'000;
// Bounds the recursion of read_object and skim. The block itself is depth 0, so an object at depth
// 16 is still read and one at 17 fails the block.
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxKeyBytes = 256;
constexpr std::size_t kMaxStringBytes = 65'536;
constexpr std::size_t kMaxExecutableBytes = 1'024;
constexpr std::size_t kMaxNameBytes = 160;

// The fixed-width value types have no constant: read_object and skim match them by number, and
// their two lists must stay the same.
constexpr uint8_t kTypeObject = 0;
constexpr uint8_t kTypeString = 1;
constexpr uint8_t kTypeEnd = 8;

// Little-endian, whatever the host's byte order: 27 44 56 07 gives 0x07564427. The caller must
// know that four bytes lie at `at`. Widening before the shift keeps a top byte of 0x80 or more
// from overflowing a signed int.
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
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control below
    // 0x20 without this cast.
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The limit counts bytes, not characters, so a name of 160 bytes passes and one of 161 does not.
bool usable(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !has_control(text);
}

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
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

// Null both when the key is absent and when its value is not an object. The pointer reaches into
// `map`, so it lives no longer than the tree.
const Object* child(const Object& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return nullptr;
  return std::get_if<Object>(&it->second.data);
}

// A platform whose launch options run here: this build's own, and on Linux the Windows options
// that Proton runs.
bool runs_here(std::string_view os) {
  return os == build::platform() ||
         (build::platform() == "linux" && os == "windows");
}

bool lists_build_platform(std::string_view oslist) {
  // For "windows, linux" the first pass tests "windows", the second "linux" with its space
  // trimmed. Without a comma, substr takes all that is left and this pass is the last. The match
  // is case-sensitive, so "Linux" is not accepted.
  while (true) {
    const std::size_t comma = oslist.find(',');
    if (runs_here(common::unicode::trim(oslist.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    oslist.remove_prefix(comma + 1);
  }
}

// Follows appinfo/common and appinfo/config/launch, the branches that launch_branches builds. A
// gap in either path, or a type other than game, adds nothing. An unusable name leaves the records
// unnamed, whereas an unusable executable drops its option.
void collect_launch_records(const Object& tree, uint32_t app_id, std::vector<LaunchRecord>& out) {
  const Object* appinfo = child(tree, "appinfo");
  if (!appinfo) return;
  const Object* common = child(*appinfo, "common");
  if (!common) return;
  const auto type = text(*common, "type");
  if (!type || !iequals_ascii(*type, "game")) return;
  std::optional<std::string> name;
  if (const auto n = text(*common, "name"); n && usable(*n, kMaxNameBytes)) name = std::string(*n);
  const Object* config = child(*appinfo, "config");
  const Object* launch = config ? child(*config, "launch") : nullptr;
  if (!launch) return;
  // The map is ordered by key as text, so option "10" comes before option "2".
  for (const auto& [key, value] : *launch) {
    const auto* option = std::get_if<Object>(&value.data);
    if (!option) continue;
    // An option without a type counts as a default one.
    if (const auto kind = text(*option, "type"); kind && !iequals_ascii(*kind, "default")) continue;
    const Object* option_config = child(*option, "config");
    if (!option_config) continue;
    const auto oslist = text(*option_config, "oslist");
    if (!oslist || !lists_build_platform(*oslist)) continue;
    const auto executable = text(*option, "executable");
    if (!executable || !usable(*executable, kMaxExecutableBytes)) continue;
    out.push_back({std::string(*executable), name, app_id});
  }
}

}  // namespace

bool Cursor::skip(std::size_t count) {
  // position_ never passes the end, so this subtraction cannot wrap, while position_ + count
  // could.
  if (bytes_.size() - position_ < count) return false;
  position_ += count;
  return true;
}

// Reads up to a zero byte and steps past it; the view points into the block. The search covers one
// byte more than the limit, leaving room for the terminator of a string of exactly 65,536 bytes.
// On failure the position stays put.
std::optional<std::string_view> Cursor::string() {
  const std::size_t limit = std::min(bytes_.size() - position_, kMaxStringBytes + 1);
  const auto* start = bytes_.data() + position_;
  const void* zero = std::memchr(start, 0, limit);
  if (!zero) return std::nullopt;
  const auto length = static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - start);
  const std::string_view text(reinterpret_cast<const char*>(start), length);
  if (!common::unicode::is_valid_utf8(text)) return std::nullopt;
  position_ += length + 1;
  return text;
}

// With a string table, a key is a four-byte index into it; otherwise it is written inline like a
// string value.
std::optional<std::string_view> Cursor::key() {
  if (!strings_) return string();
  if (bytes_.size() - position_ < 4) return std::nullopt;
  const uint32_t index = le32(bytes_, position_);
  position_ += 4;
  if (index >= strings_->size()) return std::nullopt;
  return (*strings_)[index];
}

std::optional<Object> Cursor::object(int depth, std::size_t& nodes) {
  return read_object(depth, nodes, Keep::kAll);
}

std::optional<Object> Cursor::launch_branches(int depth, std::size_t& nodes) {
  return read_object(depth, nodes, Keep::kLaunchBranches);
}

std::optional<Object> Cursor::read_object(int depth, std::size_t& nodes, Keep keep) {
  if (depth > kMaxDepth) return std::nullopt;
  Object map;
  for (;;) {
    if (position_ >= bytes_.size()) return std::nullopt;
    const uint8_t type = bytes_[position_++];
    if (type == kTypeEnd) return map;
    // Counted before the key is read, so even an entry that turns out bad uses up one node. End
    // markers are not counted.
    if (++nodes > kMaxNodes) return std::nullopt;
    const auto raw_key = key();
    if (!raw_key || !usable(*raw_key, kMaxKeyBytes)) return std::nullopt;
    std::string name = ascii_lower(*raw_key);
    Value value;
    switch (type) {
      case kTypeObject: {
        // Decides what is built below this entry. From the block's root, "appinfo" and "config"
        // stay on the launch branches and "launch" switches to kLaunchOptions, where each child
        // object is an option whatever its key. Its own "config" is then kept by name again, while
        // "depots" is only skimmed.
        Keep inner_keep = Keep::kAll;
        if (keep == Keep::kLaunchOptions) {
          inner_keep = Keep::kLaunchBranches;
        } else if (keep == Keep::kLaunchBranches) {
          inner_keep = name == "launch" ? Keep::kLaunchOptions
                       : name == "appinfo" || name == "common" || name == "config"
                           ? Keep::kLaunchBranches
                           : Keep::kNone;
        }
        if (inner_keep == Keep::kNone) {
          if (!skim(depth + 1, nodes)) return std::nullopt;
          // The key is still stored, so a later entry of the same name is caught as a duplicate.
          value.data = Other{};
          break;
        }
        auto inner = read_object(depth + 1, nodes, inner_keep);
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
      default:
        return std::nullopt;
    }
    // Keys are already lower case here, so "Name" and "name" collide and fail the block.
    if (!map.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }
}

// Must accept and refuse the same input as read_object, and move the position and the node count
// alike; otherwise an app's fate would depend on which branch a fault sits in.
bool Cursor::skim(int depth, std::size_t& nodes) {
  if (depth > kMaxDepth) return false;
  // This object's keys sit at the end of keys_ while it is read, then are checked for a repeat
  // (keys compare in ASCII lower case, as read_object stores them).
  const std::size_t first = keys_.size();
  // Cuts keys_ back to the enclosing object's keys, on success and on failure alike, so the parent
  // finds only its own.
  const auto drop = [&] { keys_.resize(first); };
  for (;;) {
    if (position_ >= bytes_.size()) return drop(), false;
    const uint8_t type = bytes_[position_++];
    if (type == kTypeEnd) break;
    if (++nodes > kMaxNodes) return drop(), false;
    const auto raw_key = key();
    if (!raw_key || !usable(*raw_key, kMaxKeyBytes)) return drop(), false;
    keys_.push_back(*raw_key);
    bool ok = true;
    switch (type) {
      case kTypeObject:
        ok = skim(depth + 1, nodes);
        break;
      case kTypeString:
        ok = string().has_value();
        break;
      case 2:
      case 3:
      case 4:
      case 6:
        ok = skip(4);
        break;
      case 7:
      case 10:
        ok = skip(8);
        break;
      default:
        ok = false;
    }
    if (!ok) return drop(), false;
  }
  const auto lower_less = [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return ascii_lower_char(x) < ascii_lower_char(y);
    });
  };
  const auto begin = keys_.begin() + static_cast<std::ptrdiff_t>(first);
  // Nested objects have dropped their keys by now, so the range holds this object's alone. Sorting
  // brings equal keys together, and one pass over neighbours finds a repeat.
  std::sort(begin, keys_.end(), lower_less);
  const bool repeated =
      std::adjacent_find(begin, keys_.end(), [&](std::string_view a, std::string_view b) {
        return !lower_less(a, b) && !lower_less(b, a);
      }) != keys_.end();
  drop();
  return !repeated;
}

std::optional<std::string_view> text(const Object& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second.data)) return std::string_view(*s);
  return std::nullopt;
}

namespace {

// The whole file already in memory.
class SpanSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  // No bounds check here or in take: the walk asks only for ranges it has measured against the
  // size.
  std::optional<std::span<const uint8_t>> read_at(std::size_t offset, std::size_t count,
                                                  std::vector<uint8_t>&) {
    return bytes_.subspan(offset, count);
  }
  void seek(std::size_t offset) { position_ = offset; }
  std::optional<std::span<const uint8_t>> take(std::size_t count) {
    const auto out = bytes_.subspan(position_, count);
    position_ += count;
    return out;
  }
  void skip(std::size_t count) { position_ += count; }
  bool finish() { return true; }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t position_ = 0;
};

// The file read front to back through one small reused window, as `cat` would: records are
// framed one after the other, so only the wanted ones are ever copied out and the file never
// sits whole in memory. The size is the one fstat gave; a file that shrinks or grows while it is
// read is refused rather than half-read.
class FileSource {
 public:
  static constexpr std::size_t kWindow = 1 << 20;

  FileSource(int fd, std::size_t size) : fd_(fd), size_(size) {}
  std::size_t size() const { return size_; }

  // Bytes away from the read position (the header, the string table at the end).
  std::optional<std::span<const uint8_t>> read_at(std::size_t offset, std::size_t count,
                                                  std::vector<uint8_t>& storage) {
    storage.resize(count);
    if (!pread_all(storage.data(), count, offset)) return std::nullopt;
    return std::span<const uint8_t>(storage);
  }

  void seek(std::size_t offset) {
    position_ = offset;
    start_ = end_ = 0;
  }

  // The next `count` bytes, which the caller knows lie within the size; valid until the next
  // take or skip.
  std::optional<std::span<const uint8_t>> take(std::size_t count) {
    // A block too big for the window gets its own buffer: the bytes already in the window are
    // copied, the rest is read from the file, and seek then empties the window.
    if (count > kWindow) {
      large_.resize(count);
      const std::size_t buffered = end_ - start_;
      std::memcpy(large_.data(), window_.data() + start_, buffered);
      if (!pread_all(large_.data() + buffered, count - buffered, position_ + buffered)) {
        return std::nullopt;
      }
      seek(position_ + count);
      return std::span<const uint8_t>(large_);
    }
    if (!fill(count)) return std::nullopt;
    const std::span<const uint8_t> out(window_.data() + start_, count);
    start_ += count;
    position_ += count;
    return out;
  }

  void skip(std::size_t count) {
    if (count <= end_ - start_) {
      start_ += count;
      position_ += count;
    } else {
      // The target lies past the buffered bytes, so the window is dropped and the skipped bytes
      // are never read.
      seek(position_ + count);
    }
  }

  // Nothing was cut or added while reading: the size still stands and nothing follows it.
  bool finish() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size_) return false;
    uint8_t extra = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, &extra, 1, static_cast<off_t>(size_));
      if (n < 0 && errno == EINTR) continue;
      return n == 0;
    }
  }

 private:
  // Reads at explicit offsets, so the descriptor's own position plays no part. A short read
  // continues where it stopped; the end of the file counts as failure.
  bool pread_all(uint8_t* out, std::size_t count, std::size_t offset) {
    while (count > 0) {
      const ssize_t n = ::pread(fd_, out, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // cut short while reading
      out += n;
      offset += static_cast<std::size_t>(n);
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // At least `count` bytes buffered from the read position on; reads whole windows, never past
  // the size.
  bool fill(std::size_t count) {
    if (end_ - start_ >= count) return true;
    if (window_.empty()) window_.resize(kWindow);
    // Moves the unread bytes to the front, so that window_[end_] matches file offset position_ +
    // end_, where the next read starts.
    std::memmove(window_.data(), window_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    const std::size_t limit = std::min(kWindow, size_ - position_);
    if (limit < count) return false;
    if (!pread_all(window_.data() + end_, limit - end_, position_ + end_)) return false;
    end_ = limit;
    return true;
  }

  int fd_;
  std::size_t size_;
  std::size_t position_ = 0;  // file offset of window_[start_]
  std::vector<uint8_t> window_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::vector<uint8_t> large_;
};

// `position` mirrors the source's own read position, and both must advance by the same amounts.
// Each length is compared with the bytes left before records_end, a subtraction that cannot wrap.
template <class Source>
std::vector<LaunchRecord> walk(Source& source, const Wanted& wanted) {
  const std::size_t size = source.size();
  if (size < 4) return {};
  std::vector<uint8_t> head_storage;
  // The table offset fills bytes 8 to 15, but only one format has it, so a shorter file is not
  // refused yet.
  const auto head = source.read_at(0, std::min<std::size_t>(size, 16), head_storage);
  if (!head) return {};
  const uint32_t magic = le32(*head, 0);
  if (magic != kMagic27 && magic != kMagic28 && magic != kMagic29) return {};
  if (size < 8) return {};

  std::vector<uint8_t> table_storage;
  std::vector<std::string_view> strings;
  std::size_t records_start = 8;
  std::size_t records_end = size;
  if (magic == kMagic29) {
    if (size < 16) return {};
    const uint64_t table = le64(*head, 8);
    if (table < 16 || table >= size) return {};
    const auto table_offset = static_cast<std::size_t>(table);
    if (size - table_offset > kMaxStringTableBytes || size - table_offset < 4) return {};
    const auto table_bytes = source.read_at(table_offset, size - table_offset, table_storage);
    if (!table_bytes) return {};
    const uint32_t count = le32(*table_bytes, 0);
    if (count > kMaxStrings) return {};
    // The strings are views into the table's bytes, which therefore have to outlive every Cursor
    // that looks up keys in them.
    Cursor cursor(table_bytes->subspan(4), nullptr);
    strings.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const auto s = cursor.string();
      if (!s) return {};
      strings.push_back(*s);
    }
    // The last string has to end exactly at the end of the file.
    if (4 + cursor.position() != table_bytes->size()) return {};
    records_start = 16;
    records_end = table_offset;
  }

  const std::size_t header = magic == kMagic27 ? 40 : 60;
  std::vector<LaunchRecord> out;
  std::size_t position = records_start;
  source.seek(position);
  for (;;) {
    if (records_end - position < 4) return {};
    const auto id_bytes = source.take(4);
    if (!id_bytes) return {};
    const uint32_t app_id = le32(*id_bytes, 0);
    position += 4;
    // Records gathered so far count only once this end marker is reached and the source confirms
    // that the file did not change size.
    if (app_id == 0) return source.finish() ? out : std::vector<LaunchRecord>{};
    if (records_end - position < 4) return {};
    const auto size_bytes = source.take(4);
    if (!size_bytes) return {};
    const uint32_t record_size = le32(*size_bytes, 0);
    position += 4;
    if (record_size < header || record_size > records_end - position) return {};
    if (record_size <= kMaxDecodedRecord && wanted.contains(app_id)) {
      source.skip(header);
      const auto block = source.take(record_size - header);
      if (!block) return {};
      Cursor cursor(*block, magic == kMagic29 ? &strings : nullptr);
      std::size_t nodes = 0;
      const auto tree = cursor.launch_branches(0, nodes);
      // A block that fails to decode, or leaves bytes over, is passed by; record_size already
      // tells where the next one starts.
      if (tree && cursor.position() == block->size()) collect_launch_records(*tree, app_id, out);
    } else {
      source.skip(record_size);
    }
    position += record_size;
  }
}

}  // namespace

std::vector<LaunchRecord> parse(std::span<const uint8_t> bytes, const Wanted& wanted) {
  SpanSource source(bytes);
  return walk(source, wanted);
}

std::vector<LaunchRecord> launch_records(const std::filesystem::path& path, const Wanted& wanted) {
  // A link, FIFO or device in Steam's folder is refused without blocking on it.
  const auto fd = common::files::open_regular(path);
  if (!fd) return {};
  struct stat st {};
  // Asks the open descriptor rather than the path, so the size belongs to the very file that is
  // read. `fd` keeps it open until the walk is done.
  if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return {};
  }
  FileSource source(fd->get(), static_cast<std::size_t>(st.st_size));
  return walk(source, wanted);
}

}  // namespace corvane::steam_appinfo
