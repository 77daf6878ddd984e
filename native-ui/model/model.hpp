// The UI model: the whole state a window shows, as plain value records.
//
// The host owns the only live copy behind one mutex and edits it in place;
// every window keeps a full copy. Records are copied whole (shared image
// blocks are shared, not duplicated) and compared field by field: the host
// wakes the UI only when an edit left the model unequal to its earlier copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "native-ui/model/language.hpp"

namespace corvane::model {

// An immutable, reference-counted block: encoded image bytes (PNG) or a UTF-8
// text (artwork data URIs). Copies share the block. Two blocks are equal when
// they are the same block or hold the same contents.
template <class T>
class Shared {
 public:
  Shared() : data_(empty_block()) {}
  explicit Shared(T value) : data_(std::make_shared<const T>(std::move(value))) {}

  const T& get() const { return *data_; }
  std::size_t size() const { return data_->size(); }
  bool empty() const { return data_->empty(); }
  // True when both name the very same block.
  bool same_block(const Shared& other) const { return data_ == other.data_; }

  friend bool operator==(const Shared& a, const Shared& b) {
    return a.data_ == b.data_ || *a.data_ == *b.data_;
  }

 private:
  static const std::shared_ptr<const T>& empty_block() {
    static const auto block = std::make_shared<const T>();
    return block;
  }
  std::shared_ptr<const T> data_;
};

using SharedBytes = Shared<std::vector<std::uint8_t>>;
using SharedText = Shared<std::string>;

// Which variant a LoadState holds, in variant order.
enum class LoadKind : std::uint8_t {
  Unavailable = 0,
  Loading = 1,
  Ready = 2,
  Empty = 3,
  Failed = 4
};

// Data the host loads. Every variant but Ready carries one user-facing text
// written by the host. Ready and Empty count as settled.
template <class T>
class LoadState {
 public:
  struct Unavailable {
    std::string text;
    bool operator==(const Unavailable&) const = default;
  };
  struct Loading {
    std::string text;
    bool operator==(const Loading&) const = default;
  };
  struct Ready {
    T value;
    bool operator==(const Ready&) const = default;
  };
  struct Empty {
    std::string text;
    bool operator==(const Empty&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  using Variant = std::variant<Unavailable, Loading, Ready, Empty, Failed>;

  LoadState() = default;  // Unavailable with an empty text
  LoadState(Unavailable v) : state(std::move(v)) {}
  LoadState(Loading v) : state(std::move(v)) {}
  LoadState(Ready v) : state(std::move(v)) {}
  LoadState(Empty v) : state(std::move(v)) {}
  LoadState(Failed v) : state(std::move(v)) {}

  static LoadState unavailable(std::string text) { return Unavailable{std::move(text)}; }
  static LoadState loading(std::string text) { return Loading{std::move(text)}; }
  static LoadState ready(T value) { return Ready{std::move(value)}; }
  static LoadState empty(std::string text) { return Empty{std::move(text)}; }
  static LoadState failed(std::string text) { return Failed{std::move(text)}; }

  LoadKind kind() const { return static_cast<LoadKind>(state.index()); }
  bool is(LoadKind k) const { return kind() == k; }
  bool settled() const { return is(LoadKind::Ready) || is(LoadKind::Empty); }

  // The loaded value, or null unless Ready.
  const T* value() const {
    auto* ready = std::get_if<Ready>(&state);
    return ready ? &ready->value : nullptr;
  }
  T* value() {
    auto* ready = std::get_if<Ready>(&state);
    return ready ? &ready->value : nullptr;
  }
  // The variant's text, or null for Ready.
  const std::string* text() const {
    return std::visit(
        [](const auto& v) -> const std::string* {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Ready>) {
            return nullptr;
          } else {
            return &v.text;
          }
        },
        state);
  }
  std::string* text() {
    return const_cast<std::string*>(static_cast<const LoadState*>(this)->text());
  }

  bool operator==(const LoadState&) const = default;

  Variant state;
};

// State of the backend connection check. Labelled with native.connection*.
enum class ConnectionStatus : std::uint8_t {
  Connected = 0,
  Checking = 1,
  Error = 2,
  Offline = 3,
  Unknown = 4,
};

// The services' status word reduced to a small code.
enum class AutomaticKind : std::uint8_t {
  Off = 0,
  Waiting = 1,
  Identifying = 2,  // also any status word not otherwise known
  IdentificationPaused = 3,
  ServiceUnavailable = 4,
  GameNotIdentified = 5,
  SignInRequired = 6,
  Tracking = 7,
  Paused = 8,
  StorageError = 9,
};

struct AutomaticStatus {
  std::optional<std::string> detail;  // English
  bool store_ready = false;
  bool control_pending = false;
  AutomaticKind kind = AutomaticKind::Off;
  bool operator==(const AutomaticStatus&) const = default;
};

// Base of the running session's clock: the elapsed time and the monotonic
// instant it was measured at. The clock shows elapsed + (now - measured_at).
struct SessionClock {
  std::chrono::nanoseconds elapsed{0};
  std::chrono::steady_clock::time_point measured_at{};
  bool operator==(const SessionClock&) const = default;
};

struct ActiveSession {
  std::string key;                // process name
  std::string title;              // display title, the process name without one
  std::string started_label;      // local date and time of the start
  std::optional<std::string> id;  // upload id, sent back with StopSession
  std::optional<SessionClock> clock;
  std::uint64_t elapsed_secs = 0;
  std::uint64_t started_wall_ms = 0;
  std::optional<SharedText> artwork;  // PNG data URI
  bool automatic = false;
  bool operator==(const ActiveSession&) const = default;
};

struct GameSession {
  std::string id;
  std::string title;
  std::string time_range;  // "HH:MM–HH:MM" (en dash)
  std::string date;        // "%Y-%m-%d"
  std::string key;         // process name
  std::uint64_t duration_secs = 0;
  std::uint64_t started_wall_ms = 0;
  std::uint64_t ended_wall_ms = 0;
  std::optional<SharedText> artwork;
  std::uint8_t end_reason = 0;  // EndReason code: 0 user_stopped ... 4 switched
  bool operator==(const GameSession&) const = default;
};

enum class IntervalKind : std::uint8_t { Play = 0, Workout = 1 };

struct ActivityInterval {
  std::string label;               // game title or workout type
  std::uint32_t start_minute = 0;  // 0..1440 on the day's scale
  std::uint32_t end_minute = 0;    // > start_minute
  IntervalKind kind = IntervalKind::Play;
  bool operator==(const ActivityInterval&) const = default;
};

struct WeekActivity {
  std::string label;  // "%Y-%m-%d"
  std::vector<ActivityInterval> intervals;
  std::optional<std::uint32_t> workout_minutes;  // only once workouts are settled
  std::optional<std::uint32_t> now_minute;       // only for today
  std::uint32_t play_minutes = 0;
  bool operator==(const WeekActivity&) const = default;
};

struct Workout {
  std::string id;
  std::string date;
  std::string time_range;
  std::string kind;
  double duration_minutes = 0;
  double overlap_minutes = 0;
  std::uint64_t started_ms = 0;
  std::uint64_t ended_ms = 0;
  std::uint32_t matches = 0;
  bool operator==(const Workout&) const = default;
};

struct WorkoutHistory {
  std::optional<std::uint64_t> cursor;  // next older page, if any
  std::vector<Workout> workouts;
  bool operator==(const WorkoutHistory&) const = default;
};

struct LeaderboardEntry {
  std::string puuid;
  std::string name;
  std::string region;
  std::string rank_label;
  std::string tier;
  std::optional<std::string> division;
  std::optional<std::string> companion_species;
  std::optional<std::string> companion_content_id;
  std::optional<std::uint32_t> workout_streak;
  double validated_minutes = 0;
  std::uint64_t steps = 0;
  double lp = 0;
  std::uint32_t rank = 0;
  bool verified = false;
  bool is_you = false;
  bool operator==(const LeaderboardEntry&) const = default;
};

struct Leaderboard {
  std::string month_label;
  std::string updated_label;
  std::vector<LeaderboardEntry> entries;
  std::optional<std::string> rank_message;
  std::uint32_t total_count = 0;
  std::uint8_t metric = 0;  // 0 validated minutes, any other value steps
  bool operator==(const Leaderboard&) const = default;
};

struct AccountUser {
  std::string id;
  std::string name;
  std::string email;
  bool riot_linked = false;
  bool operator==(const AccountUser&) const = default;
};

enum class AccountStatus : std::uint8_t {
  SignedOut = 0,
  Authenticated = 1,
  ErrorOrOffline = 2,
  CodeSent = 3,
  BrowserPending = 4,
  ServiceUnavailable = 5,
};

struct AccountModel {
  std::optional<AccountUser> user;
  std::optional<std::string> notice;
  std::optional<std::string> email;  // pending e-mail code sign-in, only while code sent
  bool email_code_enabled = false;
  bool google_enabled = false;
  bool riot_enabled = false;
  bool apple_enabled = false;
  bool busy = false;
  AccountStatus status = AccountStatus::SignedOut;
  bool operator==(const AccountModel&) const = default;
};

enum class ThemePreference : std::uint8_t { System = 0, Light = 1, Dark = 2 };

inline constexpr Language kLanguageEnglish = Language::English;
inline constexpr Language kLanguagePortuguese = Language::Portuguese;
inline constexpr Language kLanguageVietnamese = Language::Vietnamese;

struct Preferences {
  LoadState<bool> onboarding = LoadState<bool>::loading("");
  std::uint64_t theme_revision = 0;
  ThemePreference theme = ThemePreference::System;
  Language language = Language::English;
  bool dark = true;
  bool open_at_login = false;
  bool open_at_login_saving = false;
  bool open_at_login_available = false;
  bool operator==(const Preferences&) const = default;
};

struct HeartRateDevice {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const HeartRateDevice&) const = default;
};

struct WalkingPadDevice {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const WalkingPadDevice&) const = default;
};

// Where a fitness device stands, as the device handles report it.
enum class DevicePhase : std::uint8_t {
  Idle,
  Scanning,
  Connecting,
  Waiting,
  Live,
  Stale,  // live, but the last reading is too old
  Reconnecting,
  Disconnected,
  Failed,
};
inline constexpr std::size_t kDevicePhaseCount = 9;

enum class HeartRateMessage : std::uint8_t {
  Invalid,
  Contact,
  ChooseAvailable,
  Reconnecting,
  NoSensors,
  BluetoothOff,
  PackagedBuild,
  Unavailable,
  NoAdapter,
  ScanFailed,
  ConnectFailed,
  NotStandard,
  SubscribeFailed,
  Disconnected,
  StateUnavailable,
  Unsupported,
};
inline constexpr std::size_t kHeartRateMessageCount = 16;

enum class WalkingPadMessage : std::uint8_t {
  Invalid,
  ChooseAvailable,
  Reconnecting,
  NoDevices,
  BluetoothOff,
  PackagedBuild,
  Unavailable,
  NoAdapter,
  ScanFailed,
  ConnectFailed,
  Incompatible,
  SubscribeFailed,
  RequestFailed,
  Disconnected,
  StateUnavailable,
  Unsupported,
};
inline constexpr std::size_t kWalkingPadMessageCount = 16;

struct HeartRateModel {
  std::vector<HeartRateDevice> devices;
  std::optional<HeartRateDevice> connected;
  std::optional<HeartRateMessage> message;
  std::optional<std::uint16_t> bpm;
  DevicePhase phase = DevicePhase::Idle;
  bool operator==(const HeartRateModel&) const = default;
};

struct WalkingPadModel {
  std::optional<std::uint64_t> steps;
  std::vector<WalkingPadDevice> devices;
  std::optional<WalkingPadDevice> connected;
  std::optional<WalkingPadMessage> message;
  DevicePhase phase = DevicePhase::Idle;
  bool operator==(const WalkingPadModel&) const = default;
};

struct FeedbackPhase {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Sending {
    bool operator==(const Sending&) const = default;
  };
  struct Sent {
    bool operator==(const Sent&) const = default;
  };
  struct Failed {
    std::string reason;  // English
    bool operator==(const Failed&) const = default;
  };

  FeedbackPhase() = default;
  FeedbackPhase(Idle v) : state(v) {}
  FeedbackPhase(Sending v) : state(v) {}
  FeedbackPhase(Sent v) : state(v) {}
  FeedbackPhase(Failed v) : state(std::move(v)) {}

  bool is_idle() const { return std::holds_alternative<Idle>(state); }
  bool is_sending() const { return std::holds_alternative<Sending>(state); }
  bool is_sent() const { return std::holds_alternative<Sent>(state); }
  // The failure reason, or null unless Failed.
  const std::string* failure() const {
    auto* failed = std::get_if<Failed>(&state);
    return failed ? &failed->reason : nullptr;
  }

  bool operator==(const FeedbackPhase&) const = default;

  std::variant<Idle, Sending, Sent, Failed> state;
};

struct FeedbackState {
  FeedbackPhase phase;
  std::uint64_t request_id = 0;
  bool operator==(const FeedbackState&) const = default;
};

// Names one running app; equal only when all three parts are.
struct AppIdentity {
  std::string key;            // process name
  std::uint64_t started = 0;  // process start time
  std::uint32_t pid = 0;
  bool operator==(const AppIdentity&) const = default;
};

struct DiscoveredGame {
  AppIdentity identity;
  std::string name;
  std::optional<std::string> evidence;
  std::optional<SharedText> artwork;
  bool confirmed = false;
  bool reviewable = false;
  bool operator==(const DiscoveredGame&) const = default;
};

struct ReviewableApp {
  AppIdentity identity;
  std::string name;
  std::optional<SharedText> artwork;
  std::uint8_t kind = 3;  // 2 excluded by the user, 3 any other reviewable app
  bool operator==(const ReviewableApp&) const = default;
};

struct RecognitionError {
  AppIdentity identity;
  std::string message;  // English
  bool operator==(const RecognitionError&) const = default;
};

struct Discovery {
  std::vector<DiscoveredGame> games;
  std::vector<ReviewableApp> reviewable;
  std::vector<ReviewableApp> non_games;
  std::optional<std::string> notice;  // English
  std::optional<AppIdentity> pending;
  std::optional<RecognitionError> error;
  bool operator==(const Discovery&) const = default;
};

// Key of one loaded standings image. Ordered by variant (rank crests first),
// then field by field; absent sorts before present, texts bytewise.
struct ArtworkKey {
  struct RankCrest {
    std::string tier;
    auto operator<=>(const RankCrest&) const = default;
  };
  struct Companion {
    std::optional<std::string> content_id;
    std::optional<std::string> species;
    auto operator<=>(const Companion&) const = default;
  };

  ArtworkKey(RankCrest v) : key(std::move(v)) {}
  ArtworkKey(Companion v) : key(std::move(v)) {}
  static ArtworkKey rank_crest(std::string tier) { return RankCrest{std::move(tier)}; }
  static ArtworkKey companion(std::optional<std::string> content_id,
                              std::optional<std::string> species) {
    return Companion{std::move(content_id), std::move(species)};
  }

  auto operator<=>(const ArtworkKey&) const = default;
  bool operator==(const ArtworkKey&) const = default;

  std::variant<RankCrest, Companion> key;
};

struct AppModel {
  std::optional<AutomaticStatus> automatic;
  std::optional<ActiveSession> active_session;
  LoadState<std::vector<GameSession>> sessions;
  std::vector<WeekActivity> week;
  LoadState<WorkoutHistory> workouts;
  LoadState<Leaderboard> leaderboard;
  AccountModel account;
  Preferences preferences;
  ConnectionStatus connection = ConnectionStatus::Checking;
  std::string connection_detail;
  HeartRateModel heart_rate;
  WalkingPadModel walking_pad;
  FeedbackState feedback;
  std::optional<std::pair<std::string, std::uint8_t>> update_download;  // version, percent
  std::optional<std::string> notice;
  LoadState<Discovery> discovery;
  std::map<ArtworkKey, SharedBytes> artwork;

  bool operator==(const AppModel&) const = default;
};

}  // namespace corvane::model
