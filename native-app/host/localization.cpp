/*
 * Translates the English texts inside an application model in place, into the language set in its
 * preferences. Fixed sentences are matched whole against a table that gives a dictionary key,
 * while texts with a variable part, such as a time or a rank, are recognised by their shape and
 * pass that part on as a parameter. When a text is unknown or has no translation it generally
 * stays in English; a recognition error is the exception and falls back to a general message. The
 * English wording is therefore the lookup key, and the code that writes these messages must keep
 * to it exactly.
 */
#include "native-app/host/localization.hpp"

#include <array>
#include <utility>

#include "native-ui/resources/resources.hpp"

namespace corvane::localization {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// The comparison is exact, down to the full stop and the single "…" character, so rewording a host
// message means changing its entry here too. Two sentences may share a key, as the two about a
// correction that could not be saved do. The size must follow the list: too many entries do not
// compile, and too few leave blank pairs at the end.
constexpr std::array<Entry, 48> kExactKeys = {{
    {"Signing out…", "native.host.signingOut"},
    {"Sending code…", "native.host.sendingCode"},
    {"Updating account…", "native.host.updatingAccount"},
    {"Production connected", "native.host.productionConnected"},
    {"Cancelling sign-in…", "native.host.cancellingSignIn"},
    {"Checking production…", "desktop.checkingConnection"},
    {"Loading local playtime…", "native.host.loadingPlaytime"},
    {"No validated workouts yet.", "native.host.noWorkoutsYet"},
    {"Loading public standings…", "native.host.loadingStandings"},
    {"The native host has stopped.", "native.host.stopped"},
    {"No older validated workouts.", "native.host.noOlderWorkouts"},
    {"Checking recognized games…", "native.host.checkingGames"},
    {"Loading validated workouts…", "native.host.loadingWorkouts"},
    {"The companion is shutting down.", "native.host.recognitionShuttingDown"},
    {"Local correction limit reached.", "native.host.recognitionLimitReached"},
    {"Native UI state is unavailable.", "native.host.stateUnavailable"},
    {"No local playtime sessions yet.", "native.host.noPlaytimeYet"},
    {"Choose game, not a game, or undo.", "native.host.recognitionInvalidChoice"},
    {"Application discovery unavailable.", "native.host.recognitionDiscoveryFailed"},
    {"Loading validated fitness totals…", "native.host.loadingTotals"},
    {"Sign in to view validated workouts.", "native.host.signInForWorkouts"},
    {"Loading older validated workouts…", "native.host.loadingOlderWorkouts"},
    {"Application observation unavailable.", "native.host.recognitionObservationFailed"},
    {"Account changed. Retry the correction.", "native.host.recognitionAccountChanged"},
    {"Desktop preferences could not be read.", "native.host.preferencesReadFailed"},
    {"Validated workouts require online mode.", "native.host.workoutsRequireOnline"},
    {"Native service mutations are unavailable.", "native.host.recognitionUnavailable"},
    {"Offline preview · server access disabled", "native.host.offlineConnection"},
    {"Sign in to view validated fitness totals.", "native.host.signInForTotals"},
    {"Classification correction could not be saved.", "native.host.recognitionSaveFailed"},
    {"Validated fitness totals require online mode.", "native.host.totalsRequireOnline"},
    {"Sign in to save an account-local confirmation.", "native.host.recognitionNeedsAccount"},
    {"Open standings to load the public leaderboard.", "native.host.openStandings"},
    {"Standings are unavailable in offline preview mode.", "native.host.offlineStandings"},
    {"Account changed while workouts were loading. Retry.",
     "native.host.accountChangedLoadingWorkouts"},
    {"Account changed while fitness totals were loading. Retry.",
     "native.host.accountChangedLoadingTotals"},
    {"This process changed or is unavailable. Refresh and retry.",
     "native.host.recognitionProcessChanged"},
    {"Startup changes require the explicitly selected installed identity.",
     "native.host.startupRequiresInstalledIdentity"},
    {"The native host is busy. Wait for the current operation, then retry.", "native.host.busy"},
    {"Account changed. Review the app again before saving this correction.",
     "native.host.accountChangedSavingRecognition"},
    {"This app is a launcher or helper, so it cannot be tracked as a game.",
     "native.host.recognitionHelper"},
    {"Classification correction could not be saved. Tracking is unaffected.",
     "native.host.recognitionSaveFailed"},
    {"New games can't be identified right now. Recognized games keep tracking.",
     "native.host.identificationUnavailableBody"},
    {"The recognition change was not queued. Wait for the native host and retry.",
     "native.host.recognitionNotQueued"},
    {"The account request was not queued. Wait for the current operation and retry.",
     "native.host.accountNotQueued"},
    {"Account restoration is taking longer than expected. Reopen the window to retry.",
     "native.host.accountRestorationSlow"},
    {"This app cannot be remembered reliably. Keep the game open, refresh, and try again.",
     "native.host.recognitionUnstableIdentity"},
    {"Vorovo Rererad is offline. Server standings, fitness history, and sign-in are unavailable.",
     "native.host.offlineNotice"},
}};

// Keyed by the region's English display name as the leaderboard entries carry it.
constexpr std::array<Entry, 10> kRegionKeys = {{
    {"Korea", "regionNames.kr"},
    {"Japan", "regionNames.jp1"},
    {"Brazil", "regionNames.br1"},
    {"Russia", "regionNames.ru"},
    {"Oceania", "regionNames.oc1"},
    {"Europe West", "regionNames.euw1"},
    {"North America", "regionNames.na1"},
    {"Latin America North", "regionNames.la1"},
    {"Latin America South", "regionNames.la2"},
    {"Europe Nordic & East", "regionNames.eun1"},
}};

// The spaces at the end of the head and the start of the tail are part of the match, so exactly
// the five characters of the time lie between them.
constexpr std::string_view kPausedHead = "New games can be identified again after ";
constexpr std::string_view kPausedTail = " UTC. Recognized games keep tracking.";
constexpr std::string_view kGenericRecognitionKey = "native.host.recognitionUnavailable";

// Returns the first match of a linear scan. The view it hands back points at a string literal and
// so outlives the call.
std::optional<std::string_view> find(std::span<const Entry> table, std::string_view text) {
  for (const auto& [english, key] : table) {
    if (english == text) return key;
  }
  return std::nullopt;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The "HH:MM" of the paused-identification sentence, or none when the text is not one.
std::optional<std::string_view> paused_time(std::string_view text) {
  // Checking the total length first guarantees that head and tail do not overlap and that five
  // characters remain; "9:30" is one too short and is refused.
  if (text.size() != kPausedHead.size() + 5 + kPausedTail.size() ||
      !text.starts_with(kPausedHead) || !text.ends_with(kPausedTail)) {
    return std::nullopt;
  }
  const std::string_view time = text.substr(kPausedHead.size(), 5);
  // Digits are checked before the arithmetic below, which would give meaningless numbers for other
  // characters.
  if (!digit(time[0]) || !digit(time[1]) || time[2] != ':' || !digit(time[3]) || !digit(time[4])) {
    return std::nullopt;
  }
  const int hours = (time[0] - '0') * 10 + (time[1] - '0');
  const int minutes = (time[3] - '0') * 10 + (time[4] - '0');
  // 23:59 passes, while 24:00 and 12:60 do not; such a text is then treated like any other
  // sentence.
  if (hours >= 24 || minutes >= 60) return std::nullopt;
  // A view into the caller's text, valid only as long as that text is unchanged.
  return time;
}

// The translation of `key`, or none when no dictionary has it.
std::optional<std::string> translated(model::Language language, std::string_view key,
                                      std::initializer_list<resources::Param> params = {}) {
  // An absent translation comes back as none, so callers can keep their English text instead of
  // showing a key.
  return resources::translate(language, key, params).into_text();
}

// The argument is a view of the very string being assigned. This works because localize_exact
// builds a separate string before the assignment takes place.
void localize(model::Language language, std::string& text) {
  text = localize_exact(language, text);
}

// An unset text stays unset; it does not become an empty one.
void localize(model::Language language, std::optional<std::string>& text) {
  if (text) localize(language, *text);
}

// Only a state that carries a text is touched; for the others text() gives null.
template <class T>
void localize_panel(model::Language language, model::LoadState<T>& state) {
  if (std::string* text = state.text()) localize(language, *text);
}

// Leaves the English in place when there is no translation.
void replace_if_found(std::string& text, std::optional<std::string> translation) {
  if (translation) text = std::move(*translation);
}

}  // namespace

// Covers the fixed sentences only; the paused-identification sentence has no entry, since its time
// varies.
std::optional<std::string_view> exact_key(std::string_view text) {
  return find(kExactKeys, text);
}

// Tries the sentence with a time first, then the table. Either way a missing translation returns
// the input unchanged, so the result is not a sign of whether anything was found.
std::string localize_exact(model::Language language, std::string_view text) {
  if (const auto time = paused_time(text)) {
    auto result = translated(language, "native.host.identificationPausedUntil", {{"time", *time}});
    return result ? std::move(*result) : std::string(text);
  }
  if (const auto key = exact_key(text)) {
    auto result = translated(language, *key);
    return result ? std::move(*result) : std::string(text);
  }
  return std::string(text);
}

void localize_snapshot(model::AppModel& model) {
  const model::Language language = model.preferences.language;
  localize(language, model.notice);
  localize(language, model.connection_detail);
  localize_panel(language, model.sessions);
  localize_panel(language, model.workouts);
  localize_panel(language, model.leaderboard);
  localize_panel(language, model.discovery);
  localize(language, model.account.notice);
  // The panel call above handles the text of a discovery without a value; the notice and the error
  // inside a loaded one are handled here.
  if (auto* discovery = model.discovery.value()) {
    localize(language, discovery->notice);
    if (discovery->error) {
      std::string& message = discovery->error->message;
      // Unlike the other texts, an unknown recognition error is not left in English but replaced
      // by the general message. The original wording survives only if that key has no translation
      // either.
      const std::string_view key = exact_key(message).value_or(kGenericRecognitionKey);
      replace_if_found(message, translated(language, key));
    }
  }
  if (model.automatic) localize(language, model.automatic->detail);
  if (auto* board = model.leaderboard.value()) {
    constexpr std::string_view kUpdated = "Updated ";
    // Requires something after the prefix, so a bare "Updated " is left as it is.
    if (board->updated_label.size() > kUpdated.size() &&
        board->updated_label.starts_with(kUpdated)) {
      // Only the frame is translated: for "Updated 10:15" the parameter is "10:15", passed on as
      // it stands. It is a copy, so replacing the label does not affect it.
      const std::string rest = board->updated_label.substr(kUpdated.size());
      replace_if_found(board->updated_label,
                       translated(language, "native.host.updatedAt", {{"updated", rest}}));
    }
    // The English message is not parsed. It is rebuilt from the rank in the user's own entry, so
    // with rank 12 the parameter is "12". If no entry is marked as the user's, the message stays
    // as it was.
    if (board->rank_message) {
      for (const auto& entry : board->entries) {
        if (!entry.is_you) continue;
        const std::string rank = std::to_string(entry.rank);
        replace_if_found(*board->rank_message,
                         translated(language, "native.host.currentRank", {{"rank", rank}}));
        // Only the first entry marked as the user's counts.
        break;
      }
    }
    for (auto& entry : board->entries) {
      // A region that is not in the table keeps its name.
      if (const auto key = find(kRegionKeys, entry.region)) {
        replace_if_found(entry.region, translated(language, *key));
      }
    }
  }
}

}  // namespace corvane::localization
