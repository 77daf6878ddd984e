/*
 * Builds a ZIP archive in a string. Each add() appends a local header, the name and the raw data
 * to out_, and keeps a record in entries_, from which finish() writes the central directory and
 * end record. Names and sizes go in unchecked, and there are no ZIP64 records, so counts and name
 * lengths must fit 16 bits, sizes and offsets 32.
 */
#include "tests/support/zip_fixture.hpp"

#include <array>

namespace corvane::test {
namespace {

void u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4B 03 04, "PK" and two more.
void u32(std::string& out, std::uint32_t v) {
  u16(out, v & 0xFFFF);
  u16(out, v >> 16);
}

}  // namespace

// The table is built once, on the first call; empty data gives 0.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void ZipWriter::add(std::string_view name, std::string_view data, ZipEntryOptions options) {
  Central c;
  c.name = std::string(name);
  c.crc = crc32(data);
  c.size = static_cast<std::uint32_t>(data.size());
  c.declared = options.declared_size.value_or(c.size);
  // Taken before the header is appended, so it points at the entry's own signature.
  c.offset = static_cast<std::uint32_t>(out_.size());
  c.attributes = options.unix_mode ? (*options.unix_mode << 16) : 0;
  c.made_by = options.unix_mode ? (3 << 8) | 20 : 20;  // creator Unix, or MS-DOS

  u32(out_, 0x04034b50);
  u16(out_, 20);    // version needed
  u16(out_, 0);     // flags
  u16(out_, 0);     // stored
  u16(out_, 0);     // time
  u16(out_, 0x21);  // date
  u32(out_, c.crc);
  u32(out_, c.size);
  // Only this size follows declared_size; the one before it stays the true count of stored bytes.
  u32(out_, c.declared);
  u16(out_, static_cast<std::uint32_t>(c.name.size()));
  u16(out_, 0);
  out_ += c.name;
  out_ += data;
  entries_.push_back(std::move(c));
}

std::string ZipWriter::finish() {
  const auto directory_offset = static_cast<std::uint32_t>(out_.size());
  for (const Central& c : entries_) {
    u32(out_, 0x02014b50);
    u16(out_, c.made_by);
    u16(out_, 20);
    u16(out_, 0);
    u16(out_, 0);
    u16(out_, 0);
    u16(out_, 0x21);
    u32(out_, c.crc);
    u32(out_, c.size);
    u32(out_, c.declared);
    u16(out_, static_cast<std::uint32_t>(c.name.size()));
    u16(out_, 0);  // extra
    u16(out_, 0);  // comment
    u16(out_, 0);  // disk
    u16(out_, 0);  // internal attributes
    u32(out_, c.attributes);
    u32(out_, c.offset);
    out_ += c.name;
  }
  // Measured before the end record, which is no part of the directory.
  const auto directory_size = static_cast<std::uint32_t>(out_.size()) - directory_offset;
  u32(out_, 0x06054b50);
  u16(out_, 0);
  u16(out_, 0);
  u16(out_, static_cast<std::uint32_t>(entries_.size()));
  u16(out_, static_cast<std::uint32_t>(entries_.size()));
  u32(out_, directory_size);
  u32(out_, directory_offset);
  u16(out_, 0);
  return std::move(out_);
}

}  // namespace corvane::test
