#pragma once
// Writes small ZIP archives entry by entry, stored without compression, with whatever names,
// creator systems and attributes a test needs, including ones a careful archiver would refuse
// (climbing names, repeated names, links and devices).
//
//   corvane::test::ZipWriter zip;
//   zip.add("App/Contents/Info.plist", plist_text);                // a regular file, 0644
//   zip.add("App/run", bytes, {.unix_mode = 0100755});
//   zip.add("App/link", "target", {.unix_mode = 0120777});        // a symbolic link entry
//   zip.add("App/", "", {.unix_mode = 040755});                     // a directory entry
//   std::string archive = zip.finish();

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

struct ZipEntryOptions {
  // Unix st_mode stored in the upper external attributes (creator Unix); none: attributes 0.
  std::optional<std::uint32_t> unix_mode = 0100644;
  // Declared uncompressed size when it must differ from the data's.
  std::optional<std::uint32_t> declared_size;
};

class ZipWriter {
 public:
  void add(std::string_view name, std::string_view data, ZipEntryOptions options = {});
  std::string finish();

 private:
  struct Central {
    std::string name;
    std::uint32_t crc, size, declared, offset, attributes;
    std::uint16_t made_by;
  };
  std::string out_;
  std::vector<Central> entries_;
};

std::uint32_t crc32(std::string_view data);

}  // namespace corvane::test
