/*
 * Checks the localisation functions against the JSON dictionaries read straight from disk, so
 * expected texts do not come from the code under test. A table of sentences and keys drives the
 * first test, which places each sentence in a model, localises the model and compares its fields
 * with the catalogue. The second test feeds single strings to localize_exact, mostly near misses
 * that must come back unchanged. The third covers the leaderboard, where part of the English text
 * is carried over into a translated template.
 */
#include "native-app/host/localization.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "native-app/host/projections.hpp"
#include "platform/common/json.hpp"

namespace corvane::localization {
namespace {

// Binary mode keeps the bytes as stored, which matters because sentences are matched byte for
// byte. A file that cannot be opened gives an empty string without an error here; the parse check
// in texts_of and the row count in the first test then fail.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using Texts = std::map<std::string, std::string, std::less<>>;

// The texts of a dictionary file.
Texts texts_of(const std::string& path) {
  // EXPECT is used because the ASSERT macros only work in functions returning void. A broken file
  // is therefore reported and the empty map returned by hand.
  Texts texts;
  const auto doc = common::json::parse(read_file(path));
  EXPECT_TRUE(doc && doc->is_object()) << path;
  if (!doc || !doc->is_object()) return texts;
  for (const common::json::Member& member : *doc->as_object()) {
    // A member that is not a string is reported and left out, while the remaining members still
    // load.
    const std::string* text = member.value.as_string();
    EXPECT_TRUE(text) << path << " " << member.key;
    if (text) texts.emplace(member.key, *text);
  }
  return texts;
}

// The catalogue straight from the dictionary files, independent of the resources module.
struct Catalogue {
  Texts en = texts_of(CORVANE_LOCALES "/en.json");
  Texts pt = texts_of(CORVANE_LOCALES "/pt.json");
  Texts vi = texts_of(CORVANE_LOCALES "/vi.json");

  std::string text(model::Language language, const std::string& key) const {
    const Texts& dict = language == model::kLanguagePortuguese   ? pt
                        : language == model::kLanguageVietnamese ? vi
                                                                 : en;
    // A key missing from the chosen dictionary falls back to its English text. If English lacks it
    // too, at() throws std::out_of_range and the test fails, instead of comparing against an empty
    // text.
    const auto found = dict.find(key);
    return found != dict.end() ? found->second : en.at(key);
  }
};

// Fixed English sentence and its key, one a line, tab-separated.
std::vector<std::pair<std::string, std::string>> exact_texts() {
  std::vector<std::pair<std::string, std::string>> rows;
  std::istringstream in(read_file(CORVANE_APP_TESTDATA "/exact_texts.tsv"));
  for (std::string line; std::getline(in, line);) {
    // The first tab splits the line: for "ab", a tab and "k", tab is 2, so the sentence is
    // characters 0 to 1 and the key starts at 3.
    const auto tab = line.find('\t');
    rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return rows;
}

// A model holding `text` in every place localize_snapshot translates sentences.
model::AppModel holding(const std::string& text, model::Language language) {
  // The three load states are deliberately different (empty, failed, loading), so the sentence is
  // checked in each state that carries a text. Discovery is not filled here, because its texts sit
  // inside a ready value; the tests add it themselves.
  model::AppModel model = host::initial_model(true);
  model.preferences.language = language;
  model.notice = text;
  model.connection_detail = text;
  model.sessions = model::LoadState<std::vector<model::GameSession>>::empty(text);
  model.workouts = model::LoadState<model::WorkoutHistory>::failed(text);
  model.leaderboard = model::LoadState<model::Leaderboard>::loading(text);
  model.account.notice = text;
  model.automatic = model::AutomaticStatus{.detail = text};
  return model;
}

TEST(Localization, EverySentenceOfTheCatalogueInEveryLanguage) {
  const Catalogue catalogue;
  const auto rows = exact_texts();
  // ASSERT stops the test here: with a missing or shortened table the loops below would check
  // little or nothing and still pass. A sentence added to the table needs this count raised.
  ASSERT_EQ(rows.size(), 48u);
  for (model::Language language :
       {model::kLanguageEnglish, model::kLanguagePortuguese, model::kLanguageVietnamese}) {
    for (const auto& [english, key] : rows) {
      SCOPED_TRACE(english + " in language " + std::to_string(model::language_code(language)));
      EXPECT_EQ(exact_key(english), key);
      const std::string expected = catalogue.text(language, key);

      model::AppModel model = holding(english, language);
      localize_snapshot(model);
      EXPECT_EQ(model.notice, expected);
      EXPECT_EQ(model.connection_detail, expected);
      EXPECT_EQ(*model.sessions.text(), expected);
      EXPECT_EQ(*model.workouts.text(), expected);
      EXPECT_EQ(*model.leaderboard.text(), expected);
      EXPECT_EQ(model.account.notice, expected);
      EXPECT_EQ(model.automatic->detail, expected);

      // Discovery gets a second pass over the same model. The other fields already hold translated
      // text by then, so only the discovery texts are checked after it.
      model::Discovery discovery;
      discovery.notice = english;
      discovery.error = model::RecognitionError{{"game", 1, 2}, english};
      model.discovery = model::LoadState<model::Discovery>::ready(discovery);
      localize_snapshot(model);
      EXPECT_EQ(model.discovery.value()->notice, expected);
      EXPECT_EQ(model.discovery.value()->error->message, expected);
    }
    // A recognition failure outside the table shows the generic sentence.
    model::Discovery discovery;
    // The same unknown text goes into the error and, through holding, into the plain fields, so
    // one pass shows both treatments: replaced in the error, kept elsewhere.
    discovery.error = model::RecognitionError{{"game", 1, 2}, "disk I/O error"};
    model::AppModel model = holding("disk I/O error", language);
    model.discovery = model::LoadState<model::Discovery>::ready(discovery);
    localize_snapshot(model);
    EXPECT_EQ(model.discovery.value()->error->message,
              catalogue.text(language, "native.host.recognitionUnavailable"));
    // Any other text stays as written.
    EXPECT_EQ(model.notice, "disk I/O error");
    EXPECT_EQ(model.automatic->detail, "disk I/O error");
  }
}

TEST(Localization, ExactTextsAndThePausedSentence) {
  const Catalogue catalogue;
  // The time is inserted unchecked, so the cases below can build sentences with impossible times.
  const auto paused = [](std::string_view time) {
    return "New games can be identified again after " + std::string(time) +
           " UTC. Recognized games keep tracking.";
  };
  const std::string pt_paused =
      catalogue.text(model::kLanguagePortuguese, "native.host.identificationPausedUntil");
  const auto pt_with = [&](std::string_view time) {
    std::string text = pt_paused;
    // The placeholder {{time}} is 8 characters long, 2 + 4 + 2. Were it missing from the
    // dictionary text, find would give npos and replace would throw.
    text.replace(text.find("{{time}}"), 8, time);
    return text;
  };
  struct Case {
    model::Language language;
    std::string text;
    std::string expected;
  };
  // The first two cases are the ends of the valid range, 23:59 and 00:00. The next ones each break
  // one rule: hour 24, minute 60, a wrong separator, a letter among the digits, and a sixth
  // character after the time. All of those must return the whole English sentence.
  const Case cases[] = {
      {model::kLanguagePortuguese, paused("23:59"), pt_with("23:59")},
      {model::kLanguagePortuguese, paused("00:00"), pt_with("00:00")},
      {model::kLanguagePortuguese, paused("24:00"), paused("24:00")},
      {model::kLanguagePortuguese, paused("12:60"), paused("12:60")},
      {model::kLanguagePortuguese, paused("12-30"), paused("12-30")},
      {model::kLanguagePortuguese, paused("1a:30"), paused("1a:30")},
      {model::kLanguagePortuguese, paused("12:30 "), paused("12:30 ")},
      {model::kLanguageEnglish, "Checking production…", "Checking connection…"},
      {model::kLanguageEnglish, "Classification correction could not be saved.",
       catalogue.text(model::kLanguageEnglish, "native.host.recognitionSaveFailed")},
      // Matching is whole-text and case-sensitive.
      {model::kLanguagePortuguese, "Signing out… ", "Signing out… "},
      {model::kLanguagePortuguese, "signing out…", "signing out…"},
      // A notice joined with a tracking-control line is not one sentence.
      {model::kLanguagePortuguese,
       "Desktop preferences could not be read.\n\nTracking control: stopped",
       "Desktop preferences could not be read.\n\nTracking control: stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(localize_exact(c.language, c.text), c.expected);
  }
}

TEST(Localization, StandingsLabelsRankAndRegions) {
  const Catalogue catalogue;
  model::Leaderboard board;
  board.updated_label = "Updated 2026-03-04 09:05";
  board.rank_message = "Your current rank is #7.";
  board.entries.push_back(model::LeaderboardEntry{.region = "Korea", .rank = 3});
  board.entries.push_back(model::LeaderboardEntry{.region = "Vietnam", .rank = 7, .is_you = true});
  board.entries.push_back(model::LeaderboardEntry{.region = "Europe Nordic & East", .rank = 8});
  board.entries.push_back(model::LeaderboardEntry{.region = "KR", .rank = 9});

  model::AppModel model = host::initial_model(true);
  model.preferences.language = model::kLanguageVietnamese;
  model.leaderboard = model::LoadState<model::Leaderboard>::ready(board);
  localize_snapshot(model);
  // This reference points into the model's leaderboard and must not be used after that is
  // reassigned below, which is why the last checks fetch the value again.
  const model::Leaderboard& shown = *model.leaderboard.value();
  std::string updated = catalogue.text(model::kLanguageVietnamese, "native.host.updatedAt");
  // {{updated}} is 11 characters, 2 + 7 + 2. The date and time are expected exactly as they
  // followed "Updated " in the English label.
  updated.replace(updated.find("{{updated}}"), 11, "2026-03-04 09:05");
  EXPECT_EQ(shown.updated_label, updated);
  std::string rank = catalogue.text(model::kLanguageVietnamese, "native.host.currentRank");
  rank.replace(rank.find("{{rank}}"), 8, "7");
  EXPECT_EQ(shown.rank_message, rank);
  EXPECT_EQ(shown.entries[0].region, catalogue.text(model::kLanguageVietnamese, "regionNames.kr"));
  EXPECT_EQ(shown.entries[1].region, "Vietnam");
  EXPECT_EQ(shown.entries[2].region,
            catalogue.text(model::kLanguageVietnamese, "regionNames.eun1"));
  EXPECT_EQ(shown.entries[3].region, "KR");

  // "Updated " alone, and a rank message without the user's row, stay.
  board.updated_label = "Updated ";
  // The board still has its English texts, since only the model's copy was localised. With is_you
  // cleared on the rank 7 entry, no row belongs to the user.
  board.entries[1].is_you = false;
  model.leaderboard = model::LoadState<model::Leaderboard>::ready(board);
  localize_snapshot(model);
  EXPECT_EQ(model.leaderboard.value()->updated_label, "Updated ");
  EXPECT_EQ(model.leaderboard.value()->rank_message, "Your current rank is #7.");
}

}  // namespace
}  // namespace corvane::localization
