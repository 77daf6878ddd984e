// The property-list reader against lists that would make libplist build without bound (a binary
// list naming its objects many times over, deep nesting in either format), against keys holding a
// NUL, and against the lists it exists to read.
#include "platform/common/property_list.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace corvane::common::plist {
namespace {

using namespace std::literals;

// A binary list written by hand: objects in the order added, references `ref_size` bytes wide.
class BinaryList {
 public:
  explicit BinaryList(int ref_size = 1) : ref_size_(ref_size) {}

  std::size_t add(std::string object) {
    objects_.push_back(std::move(object));
    return objects_.size() - 1;
  }
  std::size_t ascii(std::string_view text) { return add(marker(0x5, text.size()) += text); }
  // Each byte of `text` as one UTF-16 unit.
  std::size_t utf16(std::string_view text) {
    std::string object = marker(0x6, text.size());
    for (char c : text) object += "\0"s + c;
    return add(std::move(object));
  }
  std::size_t yes() { return add("\x09"); }
  std::size_t array(const std::vector<std::size_t>& items) {
    std::string object = marker(0xA, items.size());
    for (std::size_t item : items) put(object, item, ref_size_);
    return add(std::move(object));
  }
  std::size_t dict(const std::vector<std::pair<std::size_t, std::size_t>>& entries) {
    std::string object = marker(0xD, entries.size());
    for (const auto& entry : entries) put(object, entry.first, ref_size_);
    for (const auto& entry : entries) put(object, entry.second, ref_size_);
    return add(std::move(object));
  }
  // An array added later, at `index`, so that objects may hold it before it is written.
  std::size_t next() const { return objects_.size(); }

  // The list, with the root and as many entries of the offset table as there are objects (or
  // `entries`, the extra ones naming the last object).
  std::string bytes(std::size_t root, std::size_t entries = 0) const {
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    for (const auto& object : objects_) {
      offsets.push_back(out.size());
      out += object;
    }
    offsets.resize(std::max(entries, offsets.size()), offsets.back());
    const std::size_t table = out.size();
    const int offset_size = table < (1 << 16) ? 2 : 4;
    for (std::size_t offset : offsets) put(out, offset, offset_size);
    out += std::string(6, '\0');
    out += static_cast<char>(offset_size);
    out += static_cast<char>(ref_size_);
    put(out, offsets.size(), 8);
    put(out, root, 8);
    put(out, table, 8);
    return out;
  }

 private:
  static void put(std::string& out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  static std::string marker(int kind, std::size_t count) {
    std::string out;
    if (count < 15) {
      out += static_cast<char>(kind << 4 | static_cast<int>(count));
    } else {
      out += static_cast<char>(kind << 4 | 0xF);
      out += '\x13';
      put(out, count, 8);
    }
    return out;
  }

  int ref_size_;
  std::vector<std::string> objects_;
};

constexpr std::string_view kIdentifier = "org.example.Game";

// A dictionary of the identifier and, under "a", what `value` adds to the list.
template <typename Value>
std::string binary_with(Value value, int ref_size = 1) {
  BinaryList list(ref_size);
  const std::size_t key = list.ascii("CFBundleIdentifier");
  const std::size_t id = list.ascii(kIdentifier);
  const std::size_t a = list.ascii("a");
  const std::size_t held = value(list);
  return list.bytes(list.dict({{key, id}, {a, held}}));
}

// `levels` arrays, each holding the next twice (the last holds true twice): 2^(levels + 1) - 1
// objects to build.
std::string doubling(int levels) {
  return binary_with([&](BinaryList& list) {
    const std::size_t leaf = list.yes();
    std::size_t inner = leaf;
    for (int i = 0; i < levels; ++i) inner = list.array({inner, inner});
    return inner;
  });
}

// `levels` arrays inside each other, the innermost holding true.
std::string binary_chain(std::size_t levels) {
  return binary_with(
      [&](BinaryList& list) {
        std::size_t inner = list.yes();
        for (std::size_t i = 0; i < levels; ++i) inner = list.array({inner});
        return inner;
      },
      4);
}

// An array of `count` references to true, where the dictionary holding it and its entries make
// the objects built `count` + 5.
std::string wide(std::size_t count) {
  return binary_with(
      [&](BinaryList& list) { return list.array(std::vector<std::size_t>(count, list.yes())); });
}

// An array naming one string of `size` bytes `count` times.
std::string repeated_string(std::size_t size, std::size_t count) {
  return binary_with([&](BinaryList& list) {
    return list.array(std::vector<std::size_t>(count, list.ascii(std::string(size, 'x'))));
  });
}

constexpr std::string_view kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// An XML dictionary of the identifier and, under "a", `levels` arrays inside each other, each
// opening with a comment that shows an array's tags.
std::string xml_chain(std::size_t levels, std::string_view root = "<dict>") {
  std::string out(kXmlHead);
  out += root;
  out += "<key>CFBundleIdentifier</key><string>" + std::string(kIdentifier) + "</string>";
  out += "<key>a</key>";
  for (std::size_t i = 0; i < levels; ++i) out += "<array><!-- <array> -->";
  out += "<true/>";
  for (std::size_t i = 0; i < levels; ++i) out += "</array>";
  if (root == "<dict>") out += "</dict>";
  return out + "</plist>\n";
}

// A dictionary with the identifier and one more entry, as `format` writes it: its key holding
// `key`, its value "evil".
std::string with_key(std::string_view format, std::string_view key) {
  if (format == "XML") {
    return std::string(kXmlHead) + "<dict><key>" + std::string(key) +
           "</key><string>evil</string><key>CFBundleIdentifier</key><string>" +
           std::string(kIdentifier) + "</string></dict></plist>\n";
  }
  BinaryList list;
  const std::size_t fake = format == "binary ASCII" ? list.ascii(key) : list.utf16(key);
  const std::size_t evil = list.ascii("evil");
  const std::size_t real = list.ascii("CFBundleIdentifier");
  const std::size_t id = list.ascii(kIdentifier);
  return list.bytes(list.dict({{fake, evil}, {real, id}}));
}

long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(PropertyList, ListsThatWouldBuildWithoutBoundAreRefusedQuicklyAndTheRestRead) {
  struct Case {
    std::string name;
    std::string bytes;
    bool reads;
  };
  const std::size_t edge = kMaxObjects - 5;  // the array of `wide` at the object bound
  const std::size_t sixty_four_kib = 64 << 10;
  const std::size_t copies = kMaxCopiedBytes / sixty_four_kib;
  const std::vector<Case> cases = {
      {"24 arrays each holding the next twice", doubling(24), false},
      {"64 arrays each holding the next twice", doubling(64), false},
      {"14 arrays each holding the next twice", doubling(14), true},
      {"15 arrays each holding the next twice", doubling(15), false},
      {"an array at the object bound", wide(edge), true},
      {"an array one past the object bound", wide(edge + 1), false},
      {"a 64 KiB string named within the copied bytes", repeated_string(sixty_four_kib, copies - 1),
       true},
      {"a 64 KiB string named past the copied bytes", repeated_string(sixty_four_kib, copies),
       false},
      {"a 512 KiB string named 100,000 times", repeated_string(512 << 10, 100'000), false},
      {"binary arrays nested to the bound", binary_chain(kMaxNesting - 1), true},
      {"binary arrays nested one past the bound", binary_chain(kMaxNesting), false},
      {"binary arrays nested 100,000 deep", binary_chain(100'000), false},
      {"an array holding itself",
       binary_with([](BinaryList& list) { return list.array({list.next()}); }), false},
      {"XML arrays nested to the bound", xml_chain(kMaxNesting - 1), true},
      {"XML arrays nested one past the bound", xml_chain(kMaxNesting), false},
      {"XML arrays nested 100,000 deep", xml_chain(100'000), false},
      // libplist keeps an empty root as the parent of what follows it.
      {"XML arrays after an empty root, to the bound", xml_chain(kMaxNesting - 1, "<dict/>"), true},
      {"XML arrays after an empty root, one past the bound", xml_chain(kMaxNesting, "<dict/>"),
       false},
  };
  // Refusals first, so that the peak of resident memory each one raises is its own.
  for (bool reads : {false, true})
    for (const auto& c : cases) {
      if (c.reads != reads) continue;
      SCOPED_TRACE(c.name);
      const long peak_before = peak_resident_kib();
      const auto start = std::chrono::steady_clock::now();
      auto dict = parse_dictionary(c.bytes);
      const auto took = std::chrono::steady_clock::now() - start;
      if (!c.reads) {
        EXPECT_FALSE(dict);
        // Generous for a loaded machine under a sanitizer: the look takes milliseconds, libplist
        // seconds and gigabytes.
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_LT(peak_resident_kib() - peak_before, 64 << 10);
        continue;
      }
      ASSERT_TRUE(dict);
      EXPECT_EQ(string_value(dict.get(), "CFBundleIdentifier"), kIdentifier);
    }
}

TEST(PropertyList, AKeyHoldingANulIsRefusedInEveryFormat) {
  for (std::string_view format : {"XML", "binary ASCII", "binary UTF-16"}) {
    SCOPED_TRACE(format);
    // libplist compares keys with strcmp, and copies an XML one with strdup: this key could answer
    // for the identifier.
    EXPECT_FALSE(parse_dictionary(with_key(format, "CFBundleIdentifier\0x"s)));
    EXPECT_FALSE(parse_dictionary(with_key(format, "\0"s)));
    auto dict = parse_dictionary(with_key(format, "CFBundleName"));
    ASSERT_TRUE(dict);
    EXPECT_EQ(string_value(dict.get(), "CFBundleIdentifier"), kIdentifier);
    EXPECT_EQ(string_value(dict.get(), "CFBundleName"), "evil");
  }
}

// The three kinds of large list, of about `size` bytes each: one whose every entry of the offset
// table names one long string (the look once read that string for each entry), and XML and binary
// dictionaries whose entries grow with the size.
struct LargeLists {
  std::string named;
  std::string xml;
  std::string entries;
};

LargeLists large_lists(std::size_t size) {
  LargeLists lists;
  BinaryList named(4);
  const std::size_t key = named.ascii("CFBundleIdentifier");
  const std::size_t id = named.ascii(kIdentifier);
  const std::size_t root = named.dict({{key, id}});
  named.ascii(std::string(size / 2, 'x'));
  lists.named = named.bytes(root, size / 8);

  lists.xml = std::string(kXmlHead) + "<dict>";
  for (std::size_t i = 0; lists.xml.size() < size; ++i) {
    lists.xml += "<!-- \"entry\" " + std::to_string(i) + " --><key>key " + std::to_string(i) +
                 "</key><string>" + std::string(200, 'v') + "</string>\n";
  }
  lists.xml += "<key>CFBundleIdentifier</key><string>" + std::string(kIdentifier) + "</string>";
  lists.xml += "</dict></plist>\n";

  BinaryList entries(4);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  while (pairs.size() < size / 64) {
    pairs.emplace_back(entries.ascii("key " + std::to_string(pairs.size())),
                       entries.ascii(std::string(40, 'v')));
  }
  pairs.emplace_back(entries.ascii("CFBundleIdentifier"), entries.ascii(kIdentifier));
  lists.entries = entries.bytes(entries.dict(pairs));
  return lists;
}

// The processor time this thread has spent: what a reading costs, whatever else the machine runs.
std::chrono::nanoseconds thread_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The time of one reading of `bytes`, which must find the identifier.
std::chrono::nanoseconds reading_time(const std::string& bytes) {
  const auto start = thread_time();
  auto dict = parse_dictionary(bytes);
  const auto took = thread_time() - start;
  EXPECT_TRUE(dict);
  EXPECT_EQ(string_value(dict.get(), "CFBundleIdentifier"), kIdentifier);
  return took;
}

// A list four times as large takes about four times as long to read, never the sixteen times of a
// look quadratic in its size (reading the named string for every entry did: 36 ms for 256 KiB,
// 0.57 s for 1 MiB, where a fixed bound caught it only at 4 MiB). The least of a few readings of
// each size, on the thread's own processor time, keeps the ratio on a loaded machine and under a
// sanitizer.
TEST(PropertyList, LargeListsAreReadInLinearTime) {
  constexpr std::size_t kSmall = 256 << 10;
  ASSERT_TRUE(parse_dictionary(with_key("XML", "CFBundleName")));  // libplist loaded
  const LargeLists small = large_lists(kSmall);
  const LargeLists large = large_lists(4 * kSmall);
  for (const auto& [name, list] : {std::pair{"one string named by every entry", &LargeLists::named},
                                   std::pair{"an XML dictionary", &LargeLists::xml},
                                   std::pair{"a binary dictionary", &LargeLists::entries}}) {
    SCOPED_TRACE(name);
    ASSERT_GE((small.*list).size(), kSmall * 9 / 10);
    ASSERT_GE((large.*list).size(), 4 * kSmall * 9 / 10);
    // Readings of the two alternate, so that both meet the same load; the least of each counts.
    auto small_time = std::chrono::nanoseconds::max();
    auto large_time = std::chrono::nanoseconds::max();
    for (int i = 0; i < 7; ++i) {
      small_time = std::min(small_time, reading_time(small.*list));
      large_time = std::min(large_time, reading_time(large.*list));
    }
    const double growth =
        static_cast<double>(large_time.count()) / static_cast<double>(small_time.count());
    EXPECT_LT(growth, 8.0) << small_time.count() << " ns for the small list, " << large_time.count()
                           << " ns for the large";
  }
}

// The bundle's own Info.plist (as the release tool writes it, through libplist), the fixtures'
// lists, and a fuller one with what real Info.plists hold, each also in libplist's binary form.
TEST(PropertyList, OrdinaryListsRead) {
  const std::string fuller = std::string(kXmlHead) + R"(<!-- written by hand -->
<dict>
  <key>CFBundleIdentifier</key>
  <string>org.example.Game</string>
  <key>CFBundleName</key>
  <string><![CDATA[Game & <Friends>]]></string>
  <key>CFBundleGetInfoString</key>
  <string>Game &amp; Friends &#x2122; "quoted" 'single'</string>
  <key>CFBundleDocumentTypes</key>
  <array>
    <dict>
      <key>CFBundleTypeExtensions</key>
      <array><string>save</string><string>replay</string></array>
      <key>CFBundleTypeRole</key>
      <string>Editor</string>
      <key>LSHandlerRank</key>
      <string>Owner</string>
    </dict>
    <dict/>
  </array>
  <key>UTExportedTypeDeclarations</key>
  <array>
    <dict>
      <key>UTTypeTagSpecification</key>
      <dict>
        <key>public.filename-extension</key>
        <array>
          <string>save</string>
        </array>
      </dict>
      <key>UTTypeConformsTo</key>
      <array/>
    </dict>
  </array>
  <key>LSMinimumSystemVersion</key>
  <string>11.0</string>
  <key>NSHighResolutionCapable</key>
  <true/>
  <key>LSRequiresNativeExecution</key>
  <false />
  <key>GameBuild</key>
  <integer>4021</integer>
  <key>GameScale</key>
  <real>1.5</real>
  <key>GameReleased</key>
  <date>2024-05-01T12:00:00Z</date>
  <key>GameSeal</key>
  <data>
    AAECAwQF
  </data>
  <key>Empty</key>
  <string/>
</dict>
</plist>
)";
  const std::string fixture_updates = std::string(kXmlHead) + R"(<dict>
<key>CFBundleIdentifier</key><string>org.example.Game</string>
<key>CFBundleExecutable</key><string>corvane-native-app</string>
<key>CFBundleShortVersionString</key><string>1.0.0</string>
<key>CFBundleVersion</key><string>1.0.0</string>
</dict></plist>
)";
  const std::string fixture_recognition = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>Game</string>
<key>CFBundleIdentifier</key><string>org.example.Game</string>
<key>CFBundleName</key><string>Game</string>
<key>CFBundleShortVersionString</key><string>1.2</string>
<key>LSApplicationCategoryType</key><string>public.app-category.games</string>
</dict></plist>
)";
  // The release tool's list, made as it makes it.
  plist_t made = plist_new_dict();
  for (const char* key : {"CFBundleIdentifier", "CFBundleExecutable", "CFBundleName",
                          "CFBundleDisplayName", "CFBundlePackageType",
                          "CFBundleShortVersionString", "CFBundleVersion", "CFBundleIconFile"}) {
    plist_dict_set_item(made, key,
                        plist_new_string(key == "CFBundleIdentifier"sv ? kIdentifier.data() : "1"));
  }
  char* text = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(made, &text, &length);
  const std::string bundle(text, length);
  std::free(text);
  plist_free(made);

  for (const auto& [name, xml] : {std::pair{"the bundle's own", &bundle},
                                  std::pair{"the updater's fixture", &fixture_updates},
                                  std::pair{"recognition's fixture", &fixture_recognition},
                                  std::pair{"a fuller one", &fuller}}) {
    plist_t tree = nullptr;
    plist_from_xml(xml->data(), static_cast<std::uint32_t>(xml->size()), &tree);
    ASSERT_TRUE(tree) << name;
    char* binary = nullptr;
    plist_to_bin(tree, &binary, &length);
    const std::string binary_bytes(binary, length);
    std::free(binary);
    plist_free(tree);
    for (const auto& [format, bytes] :
         {std::pair{"XML", xml}, std::pair{"binary", &binary_bytes}}) {
      SCOPED_TRACE(std::string(name) + ", " + format);
      auto dict = parse_dictionary(*bytes);
      ASSERT_TRUE(dict);
      EXPECT_EQ(string_value(dict.get(), "CFBundleIdentifier"), kIdentifier);
    }
  }
}

}  // namespace
}  // namespace corvane::common::plist
