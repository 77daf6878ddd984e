// Both readers of bundle property lists, recognition's and the updater's, against strings that
// hold a NUL byte: libplist aborts the process if such a string is copied out with
// plist_get_string_val, and silently cuts a binary list's ASCII string at its NUL (so
// "<identifier>\0x" would pass for the identifier), so each reader must refuse it instead. A key
// holding a NUL answered lookups of the key before it ("CFBundleIdentifier\0x" for the identifier)
// in every format.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "native-app/updates/bundle.hpp"
#include "native-app/updates/manifest.hpp"
#include "native-core/recognition/metadata/info_plist.hpp"
#include "platform/common/property_list.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::update_bundle {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The marker of a binary string object of `count` units, its kind in the high nibble.
void put_marker(std::string& out, int kind, std::size_t count) {
  if (count < 15) {
    out += static_cast<char>(kind << 4 | count);
  } else {
    out += static_cast<char>(kind << 4 | 0xF);
    out += '\x10';
    out += static_cast<char>(count);
  }
}

// A binary property list of one dictionary: its keys and values as ASCII strings or as UTF-16 ones
// (where a NUL byte becomes the character U+0000).
std::string binary_plist(const Pairs& pairs, bool utf16 = true) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  const std::size_t n = pairs.size();
  offsets.push_back(out.size());
  out += static_cast<char>(0xD0 | n);
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(1 + i);
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(1 + n + i);
  auto put_string = [&](const std::string& text) {
    offsets.push_back(out.size());
    put_marker(out, utf16 ? 6 : 5, text.size());
    for (char c : text) {
      if (utf16) out += '\0';
      out += c;
    }
  };
  for (const auto& [key, value] : pairs) put_string(key);
  for (const auto& [key, value] : pairs) put_string(value);
  const std::size_t table = out.size();
  for (std::size_t offset : offsets) put_be(out, offset, 2);
  out += std::string(6, '\0');
  out += '\x02';  // offset size
  out += '\x01';  // object reference size
  put_be(out, offsets.size(), 8);
  put_be(out, 0, 8);
  put_be(out, table, 8);
  return out;
}

// The same dictionary as XML, the bytes of each value written as they are (NUL included).
std::string xml_plist(const Pairs& pairs) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
  for (const auto& [key, value] : pairs) {
    out += "<key>" + key + "</key><string>" + value + "</string>\n";
  }
  return out + "</dict></plist>\n";
}

TEST(PlistStrings, ANulInsideAStringIsRefusedByEveryReader) {
  const std::string nul("Corvane\0Molvend", 15);
  const std::string identifier(updates::kBundleIdentifier);
  const std::string executable(kExecutableName);
  struct Case {
    const char* name;
    Pairs plist;
    bool recognition_reads_executable;
    std::string updater_error;  // empty: accepted
  };
  const Case cases[] = {
      {"well formed",
       {{"CFBundleExecutable", executable},
        {"CFBundleIdentifier", identifier},
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1.0.0"}},
       true,
       ""},
      {"NUL in the executable",
       {{"CFBundleExecutable", std::string("corvane\0native-app", 18)},
        {"CFBundleIdentifier", identifier},
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1.0.0"}},
       false,
       "The application bundle identity is invalid."},
      {"NUL after the executable",
       {{"CFBundleExecutable", executable + std::string("\0x", 2)},
        {"CFBundleIdentifier", identifier},
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1.0.0"}},
       false,
       "The application bundle identity is invalid."},
      {"NUL after the identifier",
       {{"CFBundleExecutable", executable},
        {"CFBundleIdentifier", identifier + std::string("\0x", 2)},
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1.0.0"}},
       true,
       "The application bundle identity is invalid."},
      {"NUL in the identifier",
       {{"CFBundleExecutable", executable},
        {"CFBundleIdentifier", nul},
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1.0.0"}},
       true,
       "The application bundle identity is invalid."},
      {"NUL in the version",
       {{"CFBundleExecutable", executable},
        {"CFBundleIdentifier", identifier},
        {"CFBundleShortVersionString", std::string("1.0.0\0", 6)},
        {"CFBundleVersion", "1.0.0"}},
       true,
       "The application bundle version does not match the signed release."},
      {"NUL after the identifier's key",
       {{"CFBundleExecutable", executable},
        {std::string("CFBundleIdentifier\0x", 20), identifier},
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1.0.0"}},
       false,
       "The application bundle metadata is invalid."},
      {"NUL after the executable's key",
       {{std::string("CFBundleExecutable\0x", 20), executable},
        {"CFBundleIdentifier", identifier},
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1.0.0"}},
       false,
       "The application bundle metadata is invalid."},
      {"NUL in the name and category",
       {{"CFBundleExecutable", executable},
        {"CFBundleIdentifier", identifier},
        {"CFBundleName", nul},
        {"LSApplicationCategoryType", nul},
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleVersion", "1.0.0"}},
       true,
       ""},
  };
  // What the readers avoid: libplist's own copy of such a string aborts the process.
  EXPECT_DEATH(
      {
        auto dict = common::plist::parse_dictionary(binary_plist({{"CFBundleIdentifier", nul}}));
        char* copied = nullptr;
        plist_get_string_val(plist_dict_get_item(dict.get(), "CFBundleIdentifier"), &copied);
        std::free(copied);
      },
      "");

  enum Format { kXml, kBinaryUtf16, kBinaryAscii };
  const char* const format_names[] = {"XML", "binary UTF-16", "binary ASCII"};
  for (const auto& c : cases)
    for (Format format : {kXml, kBinaryUtf16, kBinaryAscii}) {
      SCOPED_TRACE(std::string(c.name) + ", " + format_names[format]);
      test::TempDir dir;
      const fs::path bundle = dir / std::string(kBundleName);
      fs::create_directories(bundle / "Contents/MacOS");
      std::ofstream(bundle / "Contents/Info.plist", std::ios::binary)
          << (format == kXml ? xml_plist(c.plist) : binary_plist(c.plist, format == kBinaryUtf16));
      std::ofstream(bundle / "Contents/MacOS" / executable) << "#!/bin/sh\n";
      ::chmod((bundle / "Contents/MacOS" / executable).c_str(), 0755);

      auto info = application_metadata::read_info_plist(bundle / "Contents/Info.plist");
      auto checked = validate_bundle_metadata(bundle, "1.0.0");
      // libplist would hand out a binary ASCII string cut at its NUL, and a key so cut in any
      // format: such a list is refused whole.
      const auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
      const bool value_holds_nul =
          std::ranges::any_of(c.plist, [&](const auto& pair) { return holds_nul(pair.second); });
      const bool key_holds_nul =
          std::ranges::any_of(c.plist, [&](const auto& pair) { return holds_nul(pair.first); });
      if (key_holds_nul || (format == kBinaryAscii && value_holds_nul)) {
        EXPECT_FALSE(info);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "The application bundle metadata is invalid.");
        continue;
      }
      ASSERT_TRUE(info);
      EXPECT_EQ(info->executable.has_value(), c.recognition_reads_executable);
      for (const auto& [key, value] : c.plist) {
        const bool refused = value.find('\0') != std::string::npos;
        if (key == "CFBundleIdentifier") {
          EXPECT_EQ(info->identifier.has_value(), !refused);
        }
        if (key == "CFBundleName") {
          EXPECT_EQ(info->name.has_value(), !refused);
        }
        if (key == "LSApplicationCategoryType") {
          EXPECT_EQ(info->category.has_value(), !refused);
        }
        if (key == "CFBundleShortVersionString") {
          EXPECT_EQ(info->version.has_value(), !refused);
        }
      }

      if (c.updater_error.empty()) {
        EXPECT_TRUE(checked) << checked.error();
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.updater_error);
      }
    }
}

}  // namespace
}  // namespace corvane::update_bundle
