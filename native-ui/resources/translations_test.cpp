// The shipped dictionaries against the key catalogue kept in testdata/: the
// same keys in every language, the same placeholders per key, and the texts
// the windows rely on word for word.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "native-ui/resources/dictionary.hpp"
#include "native-ui/resources/embedded.hpp"
#include "native-ui/resources/resources.hpp"
#include "platform/common/json.hpp"

namespace corvane::embedded {
// testdata/awkward.json read into a table by the same build step as the shipped dictionaries.
std::span<const TextTable> test_dictionaries();
// The dictionaries' documents, resources/locales/*.json, compiled into the tests only.
std::span<const File> locale_documents();
}  // namespace corvane::embedded

namespace corvane::resources {
namespace {

namespace json = common::json;

std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(CORVANE_UI_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> catalogue_keys() {
  std::vector<std::string> keys;
  std::istringstream lines(read_testdata("translation_keys.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) keys.push_back(line);
  }
  return keys;
}

// Every member of a JSON object, duplicates included (which a map of them would silently merge),
// with each text member also in `texts`.
struct Members {
  std::map<std::string, std::string> texts;
  std::vector<std::pair<std::string, bool>> all;  // name, and whether its value is a text

  bool contains(const std::string& key) const { return texts.contains(key); }
  const std::string& operator[](const std::string& key) const { return texts.at(key); }
};

Members members_of(const json::Value& object) {
  Members out;
  if (!object.is_object()) return out;
  for (const json::Member& member : *object.as_object()) {
    const std::string* text = member.value.as_string();
    out.all.emplace_back(member.key, text != nullptr);
    if (text) out.texts.emplace(member.key, *text);
  }
  return out;
}

json::Value parse_keeping_duplicates(std::string_view bytes) {
  auto doc = json::parse(bytes, {.duplicates = json::DuplicateKeys::kKeepAll});
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().detail);
  return doc ? std::move(*doc) : json::Value();
}

struct Dictionary {
  std::string language;
  bool object = false;
  Members doc;
};

std::vector<Dictionary> dictionaries() {
  std::vector<Dictionary> out;
  for (const char* language : {"en", "pt", "vi"}) {
    const auto bytes =
        embedded::find(embedded::locale_documents(), std::string(language) + ".json");
    EXPECT_TRUE(bytes.has_value()) << language;
    const json::Value doc = parse_keeping_duplicates(bytes.value_or(""));
    out.push_back({language, doc.is_object(), members_of(doc)});
  }
  return out;
}

// testdata/fixed_texts.json: each language's texts that must stand word for word.
std::map<std::string, Members> fixed_texts() {
  const json::Value doc = parse_keeping_duplicates(read_testdata("fixed_texts.json"));
  std::map<std::string, Members> out;
  if (!doc.is_object()) return out;
  for (const json::Member& language : *doc.as_object()) {
    out.emplace(language.key, members_of(language.value));
  }
  return out;
}

std::set<std::string> placeholders(const std::string& text) {
  static const std::regex placeholder(R"(\{\{([^{}]+)\}\})");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

TEST(Translations, EveryDictionaryHoldsExactlyTheCatalogueKeys) {
  const std::vector<std::string> keys = catalogue_keys();
  ASSERT_EQ(keys.size(), 1792u);
  const std::set<std::string> expected(keys.begin(), keys.end());
  ASSERT_EQ(expected.size(), keys.size()) << "the catalogue lists a key twice";

  for (const Dictionary& dictionary : dictionaries()) {
    ASSERT_TRUE(dictionary.object) << dictionary.language;
    EXPECT_EQ(dictionary.doc.all.size(), keys.size()) << dictionary.language << ": duplicate keys";
    std::set<std::string> actual;
    for (const auto& [key, text] : dictionary.doc.all) {
      EXPECT_TRUE(text) << dictionary.language << " " << key;
      actual.insert(key);
    }
    for (const auto& key : expected) {
      EXPECT_TRUE(actual.contains(key)) << dictionary.language << " is missing " << key;
    }
    for (const auto& key : actual) {
      EXPECT_TRUE(expected.contains(key)) << dictionary.language << " has extra key " << key;
    }
  }
}

TEST(Translations, EveryLanguageKeepsThePlaceholdersOfEachKey) {
  const auto fixed = fixed_texts();
  const Members& english = fixed.at("en");
  const auto all = dictionaries();
  for (const std::string& key : catalogue_keys()) {
    // Keys whose English text is fixed name their parameters; every other key
    // takes none.
    const std::set<std::string> expected =
        english.contains(key) ? placeholders(english[key]) : std::set<std::string>{};
    for (const Dictionary& dictionary : all) {
      if (!dictionary.doc.contains(key)) continue;  // reported by the key-set test
      EXPECT_EQ(placeholders(dictionary.doc[key]), expected) << dictionary.language << " " << key;
    }
  }
}

TEST(Translations, FixedTextsAreWordForWord) {
  const auto fixed = fixed_texts();
  std::size_t checked = 0;
  for (const Dictionary& dictionary : dictionaries()) {
    ASSERT_TRUE(fixed.contains(dictionary.language)) << dictionary.language;
    const Members& texts = fixed.at(dictionary.language);
    for (const auto& [key, is_text] : texts.all) {
      ASSERT_TRUE(is_text) << "fixed text " << dictionary.language << " " << key;
      ASSERT_TRUE(dictionary.doc.contains(key)) << dictionary.language << " " << key;
      EXPECT_EQ(dictionary.doc[key], texts[key]) << dictionary.language << " " << key;
      ++checked;
    }
  }
  EXPECT_GT(checked, 352u);
}

TEST(Translations, LookupsThroughTheShippedDictionaries) {
  EXPECT_EQ(translate(kPortuguese, "native.retryLoading").text, "Tentar novamente");
  EXPECT_EQ(
      translate(kVietnamese, "native.durationHoursMinutes", {{"hours", "1"}, {"minutes", "5"}}),
      (Translation{Translation::Kind::Localized, "1 giờ 5 phút"}));
  EXPECT_EQ(translate(kEnglish, "native.standingGap",
                      {{"standing", "You're #3 of 10"},
                       {"gap", "12 min"},
                       {"direction", translate(kEnglish, "native.aheadOf").text},
                       {"rival", "Quill #EUW"}})
                .text,
            "You're #3 of 10, 12 min ahead of Quill #EUW.");
  // An empty text is a text: it is not replaced by the English one.
  Translation empty = translate(kVietnamese, "ordinal.st");
  EXPECT_EQ(empty.kind, Translation::Kind::Localized);
  EXPECT_EQ(std::move(empty).into_text(), "");
}

TEST(Translations, NoDesktopTextFallsBackToEnglish) {
  for (Language language : {kPortuguese, kVietnamese}) {
    EXPECT_FALSE(namespace_uses_english_fallback(language, {"desktop.", "native."}));
    EXPECT_FALSE(namespace_uses_english_fallback(language, {""}));
  }
}

// The tables the companion looks its texts up in are what the JSON reader reads from each
// document: every key with its last text, in byte order, bytes the C++ source must escape kept.
TEST(TextTables, HoldWhatTheReaderReadsFromEachDocument) {
  struct Case {
    std::string_view name;
    std::string json;
    std::span<const embedded::TextTable> tables;
  };
  std::vector<Case> cases;
  for (const char* name : {"en.json", "pt.json", "vi.json"}) {
    const auto bytes = embedded::find(embedded::locale_documents(), name);
    cases.push_back({name, std::string(bytes.value_or("")), embedded::dictionaries()});
  }
  cases.push_back({"awkward.json", read_testdata("awkward.json"), embedded::test_dictionaries()});
  for (const Case& c : cases) {
    const embedded::TextTable* table = nullptr;
    for (const embedded::TextTable& t : c.tables) {
      if (t.name == c.name) table = &t;
    }
    ASSERT_NE(table, nullptr) << c.name;
    std::vector<std::pair<std::string, std::string>> read;
    for (const auto& [key, text] : detail::parse_dictionary(c.json)) read.emplace_back(key, text);
    std::vector<std::pair<std::string, std::string>> tabled;
    for (const embedded::TextSpan& t : table->texts) {
      tabled.emplace_back(table->key(t), table->text(t));
    }
    EXPECT_EQ(tabled, read) << c.name;
  }
  const std::vector<std::pair<std::string, std::string>> awkward = {
      {"", "the empty key"},
      {"a\\b", "back\\\\slash"},
      {"empty", ""},
      {"line", "one\ntwo\ttab"},
      {"nul", std::string("a\0b", 3)},
      {"octal",
       "\xc3\xa9"
       "1 \x01"
       "7"},
      {"quote", "say \"hi\"? ?\?= ?\?/"},
      {"twice", "second"},
      {"z", "last letter"},
      {"\xc3\xa9", "a key after z, byte by byte"},
  };
  const embedded::TextTable& table = embedded::test_dictionaries().front();
  std::vector<std::pair<std::string, std::string>> tabled;
  for (const embedded::TextSpan& t : table.texts) tabled.emplace_back(table.key(t), table.text(t));
  EXPECT_EQ(tabled, awkward);
}

}  // namespace
}  // namespace corvane::resources
