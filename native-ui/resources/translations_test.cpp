// The shipped dictionaries against the key catalogue kept in testdata/: the
// same keys in every language, the same placeholders per key, and the texts
// the windows rely on word for word.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "native-ui/resources/embedded.hpp"
#include "native-ui/resources/resources.hpp"

namespace corvane::resources {
namespace {

using Json = nlohmann::json;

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

// Counts the members of the top-level object, duplicates included, which a
// parsed json object would silently merge.
struct MemberCounter : nlohmann::json_sax<Json> {
  int depth = 0;
  std::size_t members = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth, true; }
  bool key(string_t&) override {
    if (depth == 1) ++members;
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

struct Dictionary {
  std::string language;
  Json doc;
  std::size_t members = 0;
};

std::vector<Dictionary> dictionaries() {
  std::vector<Dictionary> out;
  for (const char* language : {"en", "pt", "vi"}) {
    const auto bytes =
        embedded::find(embedded::resource_documents(), std::string(language) + ".json");
    EXPECT_TRUE(bytes.has_value()) << language;
    Dictionary dictionary{language, Json::parse(*bytes), 0};
    MemberCounter counter;
    std::string text(*bytes);
    EXPECT_TRUE(Json::sax_parse(text, &counter)) << language;
    dictionary.members = counter.members;
    out.push_back(std::move(dictionary));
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
    ASSERT_TRUE(dictionary.doc.is_object()) << dictionary.language;
    EXPECT_EQ(dictionary.members, keys.size()) << dictionary.language << ": duplicate keys";
    std::set<std::string> actual;
    for (const auto& [key, value] : dictionary.doc.items()) {
      EXPECT_TRUE(value.is_string()) << dictionary.language << " " << key;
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
  const Json fixed = Json::parse(read_testdata("fixed_texts.json"));
  const auto all = dictionaries();
  for (const std::string& key : catalogue_keys()) {
    // Keys whose English text is fixed name their parameters; every other key
    // takes none.
    const std::set<std::string> expected = fixed["en"].contains(key)
                                               ? placeholders(fixed["en"][key].get<std::string>())
                                               : std::set<std::string>{};
    for (const Dictionary& dictionary : all) {
      if (!dictionary.doc.contains(key)) continue;  // reported by the key-set test
      EXPECT_EQ(placeholders(dictionary.doc[key].get<std::string>()), expected)
          << dictionary.language << " " << key;
    }
  }
}

TEST(Translations, FixedTextsAreWordForWord) {
  const Json fixed = Json::parse(read_testdata("fixed_texts.json"));
  std::size_t checked = 0;
  for (const Dictionary& dictionary : dictionaries()) {
    for (const auto& [key, text] : fixed[dictionary.language].items()) {
      ASSERT_TRUE(dictionary.doc.contains(key)) << dictionary.language << " " << key;
      EXPECT_EQ(dictionary.doc[key], text) << dictionary.language << " " << key;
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

}  // namespace
}  // namespace corvane::resources
