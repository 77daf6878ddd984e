#pragma once
// One running companion per data directory. The first launch locks `instance.lock` and serves a
// Unix socket in the private folder "instance" beside it; later launches hand their request (show
// the window, a sign-in callback, or nothing for a login start) to it and exit.
//
//   auto [tx, rx] = runtime::channel<instance::Event>(8);
//   const instance::DataDirectory data(data_dir);    // opened once; the same for every step
//   auto got = instance::acquire(runtime, data, launch.instance_request(), kInstalledKind,
//                                kCallbackCapable, instance::EventSink(tx));
//   if (!got) fail(got.error().sentence);    // its kind: whether waiting for the owner may help
//   if (!std::holds_alternative<instance::Guard>(*got)) return 0;      // handed over, or quit
//   auto guard = std::get<instance::Guard>(std::move(*got));            // serves until shutdown()
//
// The owner's socket is served by a task on the runtime; a later launch's exchange runs there
// too, while acquire() waits for it.
//
// Both ends check the other's user id (SO_PEERCRED): only the same user may hand over a launch,
// since a callback carries a sign-in token.
//
// A companion that quits stops taking launches at once (it refuses them, then its socket goes)
// but keeps the lock until it has let go of everything else it holds. A launch refused or left
// unanswered waits for the lock, so that a start meeting a companion that is ending runs as the
// one companion once that process has gone.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native-app/shell/launch.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::shell::instance {

// What the running instance passes to the UI thread: a sign-in callback, or "show the window".
struct Event {
  std::optional<CallbackUrl> callback;
};

class EventSink {
 public:
  // `ended_by`, when given, ends the sink (see end()) while it returns true: it is asked at each
  // launch, before the launch is taken, on the owner's thread (whether a quit signal has been
  // sent, say, or the display has gone).
  explicit EventSink(runtime::Sender<Event> sender, std::function<bool()> ended_by = {})
      : sender_(std::move(sender)), gate_(std::make_shared<Gate>()) {
    gate_->ended_by = std::move(ended_by);
  }
  // A callback always gets in (the oldest queued event makes room); an open request counts as
  // delivered when queued or when the channel is full. False once the channel is closed or the
  // sink refuses.
  bool send(std::optional<CallbackUrl> url) const;
  // Whether launches are still served.
  bool open() const;
  // Refuses every launch from now on, or serves them again; once refuse() returns, nothing is
  // being delivered, so the channel holds every launch that was taken. Copies share the switch.
  void refuse() const;
  void serve() const;
  // Refuses every launch for good, as refuse() does: the companion was asked to quit, and
  // serve() no longer undoes it. Safe from any thread.
  void end() const;
  // Where launches are acted on by a thread that runs what it is handed in order (the UI
  // thread), a launch is answered only once that thread has run everything it was handed before
  // the launch came: `caught_up` ends then. A quit among those (the toolkit acts on a tray menu's
  // choice a turn after it has answered the panel) has ended the launches by then, and the launch
  // is refused, as it is when that thread does not catch up within the launch's budget: its start
  // waits for this process to end and runs. Empty: launches are answered at once. Copies share it.
  void answer_after(std::function<runtime::Task<void>()> caught_up) const;
  // The wait answer_after() set; empty when there is none.
  std::function<runtime::Task<void>()> caught_up() const;

 private:
  struct Gate {
    std::mutex mutex;
    bool refusing = false;
    bool ended = false;
    std::function<bool()> ended_by;
    std::function<runtime::Task<void>()> caught_up;
    bool closed() const { return refusing || ended || (ended_by && ended_by()); }
  };
  runtime::Sender<Event> sender_;
  std::shared_ptr<Gate> gate_;
};

struct Owner;

// The owner side: serves the socket until shut down.
class Guard {
 public:
  explicit Guard(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept = default;
  // Releases the lock, after shutdown() if that has not run.
  ~Guard();
  // Stops serving and returns once the socket and its directory are gone. The lock stays until
  // the guard goes: a start waits for it, and so finds everything this process held let go.
  // Call it from outside the runtime's threads, before the runtime shuts down.
  void shutdown();

 private:
  friend class ServedLaunches;
  std::shared_ptr<Owner> owner_;
};

// The owner takes the launches handed over for as long as this lives, unless a quit has ended
// them (EventSink::end); from when it goes they are refused (EventSink::refuse), so that their
// starts wait for the lock instead of being answered by a process that will not show them.
//
//   const instance::ServedLaunches served(guard);   // taken from here to the end of the scope
class ServedLaunches {
 public:
  explicit ServedLaunches(const Guard& guard);
  ~ServedLaunches();
  ServedLaunches(const ServedLaunches&) = delete;
  ServedLaunches& operator=(const ServedLaunches&) = delete;

 private:
  std::shared_ptr<Owner> owner_;
};

// Which launch an offer carries: made once by a start, and the same each time its launch is
// offered, so that an owner that took it answers "taken" when it comes again, and acts on it once,
// however late its answer reached the start the first time. It follows the request on the wire,
// where an owner of an earlier build leaves it unread.
struct LaunchId {
  std::array<std::uint8_t, 16> bytes{};
  // A random one.
  static LaunchId make();
  bool operator==(const LaunchId&) const = default;
};

// Why a start neither owns the instance nor handed its launch over. Only the companion that
// owns the instance can lift a refusal it caused, by taking the launch later or by going: a
// start refused so may wait for it (LateHandOver). Nothing the start does lifts any other.
struct Refusal {
  enum class Kind {
    // The companion did not answer the launch, or did not accept it.
    owner,
    // The data directory, the instance's lock, its folder, or /proc: the person must act.
    place,
    // The system failed at one of those for a moment (short of open files or memory, a network
    // home's lock manager that did not answer) through the whole of the start's wait: a later
    // start may well run. Its sentence says what failed and that it may pass.
    passing,
  };
  Kind kind = Kind::place;
  // What the start says, once.
  std::string sentence;
};

// The data directory as a start reaches it: opened once, without following a link at its place
// (acquire() makes it first, where it is missing), and everything of the instance in it reached
// through that descriptor from then on (its lock, its folder and the sockets there, the refusal
// place), whatever comes to stand at its path later. Copies share the descriptor.
class DataDirectory {
 public:
  explicit DataDirectory(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }
  // The directory, open (read-only): opened the first time it is asked for; -1, errno set, while
  // it cannot be (a link at its place: ELOOP or ENOTDIR).
  int fd() const;

 private:
  struct Opened;
  std::filesystem::path path_;
  std::shared_ptr<Opened> opened_;
};

struct Forwarded {};
// The start was asked to quit (a signal) while it waited for the companion that is ending.
struct Stopped {};
using Instance = std::variant<Guard, Forwarded, Stopped>;

inline constexpr std::string_view kDataRedirect =
    "Native app data must not redirect to another installation.";
inline constexpr std::string_view kSocketRedirect =
    "Native app socket directory must not redirect elsewhere.";
inline constexpr std::string_view kNoProc =
    "/proc is not mounted, and the instance's socket is reached through /proc/self/fd: mount "
    "/proc, then start Corvane Molvend again.";
inline constexpr std::string_view kOwnerForeign =
    "The running Corvane Molvend process belongs to another user.";
inline constexpr std::string_view kNoOwnerAnswer =
    "The existing Corvane Molvend process did not accept the launch request.";
inline constexpr std::string_view kNotAccepted =
    "The existing Native app did not accept the launch request.";
// Said after a refusal by a start whose launch the companion took later (LateHandOver), and by
// one that runs in place of a companion that went.
inline constexpr std::string_view kTakenLate =
    "The existing Corvane Molvend process accepted the launch request after all.";
inline constexpr std::string_view kOwnedLate =
    "The existing Corvane Molvend process has ended; this one runs in its place.";

// How long a companion that quits gives its runtime to stop, the last step of its quit.
inline constexpr std::chrono::seconds kShutdownLimit{2};
// How long a start waits for a companion that is ending to let go of the instance or of the
// local history: the shut-down limit and the steps of its quit around it, which a busy machine
// stretches to several times what they take on an idle one (an ending of 4 s has been seen).
inline constexpr std::chrono::milliseconds kEndingWait = 5 * kShutdownLimit;
// How long a launch gives the running owner to take its request.
inline constexpr std::chrono::milliseconds kHandOverBudget{2000};
// The most a whole start waits before it refuses: its hand-over, then the instance and the local
// history that an ending companion lets go, all on this one deadline.
inline constexpr std::chrono::milliseconds kStartWait = kHandOverBudget + kEndingWait;

// Blocks for at most about 2 s (the hand-over's budget), and until `ending_wait` past that budget
// when the owner refused the launch or did not answer it, as one that is ending does. Meanwhile
// the launch waits for the lock and offers itself again to whoever owns the instance: a refusal
// only means "not yet", and a new owner that takes it ends the wait. An owner seen going away
// (its socket gone, the connection broken) has `ending_wait` from then to let go of the lock,
// however late in the wait it went, and the launch then owns the instance. A `stop` that ends
// first (the start was told to quit) ends it too, with Stopped. Call it from outside the
// runtime's threads.
//
// A launch that fails says why in a sentence of its own: an owner that never answered in the
// whole wait (stopped, stalled) did not accept it (kNoOwnerAnswer), one that answered and
// refused it did not either (kNotAccepted), one of another build is incompatible; each a
// refusal of the owner's (Refusal::Kind::owner). The data directory, the lock, the folder and
// /proc are refused before any owner is asked, and nothing is made or opened through a path
// refused. A failure there that may pass by itself (Refusal::Kind::passing: no open files left
// for a moment, say) is tried again through the same wait, `stop` ending it as it ends the rest.
//
// `id` goes with every offer of the launch: a start that offers its launch again later (a
// LateHandOver) gives it the same.
std::expected<Instance, Refusal> acquire(runtime::Runtime& runtime, const DataDirectory& data,
                                         const Request& request, std::uint8_t kind,
                                         bool callback_capable, EventSink events,
                                         std::chrono::milliseconds ending_wait = kEndingWait,
                                         std::function<runtime::Task<void>()> stop = {},
                                         const LaunchId& id = LaunchId::make());

// What a start that asked for the refusal window to come forward was told.
enum class Raised {
  // Nobody holds the place, or the holder did not answer.
  no,
  // The holder brought its window forward.
  window,
  // And its start hands its own launch to the companion once that takes launches again (a
  // LateHandOver), which shows the companion's window: a start that only asks for the window is
  // answered by it.
  launch,
};

// The refusal window of another start that hands its own launch over (Raised::launch), followed
// by a start whose launch goes to the companion beside that window's: the window's start keeps
// the start's connection to its place open for as long as the window is open.
class FollowedWindow {
 public:
  // Whether a window is followed.
  explicit operator bool() const { return connection_ != nullptr; }
  // Ends once the window followed has gone: its start closed it, runs as the companion or ended.
  // At once where none is followed.
  runtime::Task<void> gone() const;

 private:
  friend class RefusalPlace;
  std::shared_ptr<const int> connection_;
};

// At most one refusal window for a data directory: the start that shows one holds this place,
// and a later start that would show one asks it to bring its window forward instead. The place
// is a socket in the instance's private folder (socket_directory), which only this user can
// reach; both ends check the other's user id. Every step on it is bounded: a holder that takes
// no connection, or does not answer, never keeps a start from its own window.
class RefusalPlace {
 public:
  // The place taken; where the start holding it was asked to bring its window forward and did,
  // what it said instead. Where neither can be (the folder is not this user's, the holder does
  // not answer, a link stands at the data directory's place, no /proc), a place that serves
  // nothing: the start shows its own window. Ends within about a second. `followed`, when given,
  // follows the holder's window where its start hands its launch over (Raised::launch) and keeps
  // the connection while the window is open.
  static runtime::Task<std::expected<RefusalPlace, Raised>> take(
      DataDirectory data, std::shared_ptr<FollowedWindow> followed = nullptr);
  // Asks the start that holds the place, if one does, to bring its window forward. Creates
  // nothing, and ends within about a second. `followed` as for take().
  static runtime::Task<Raised> bring_forward(DataDirectory data,
                                             std::shared_ptr<FollowedWindow> followed = nullptr);
  RefusalPlace(RefusalPlace&&) noexcept;
  RefusalPlace& operator=(RefusalPlace&&) noexcept;
  // The socket goes, and the folder with it unless the instance's socket is still there.
  ~RefusalPlace();
  // Runs `forward` (on a runtime thread) for each start that asks, until the task is aborted;
  // the place goes with the task. A failure to take a connection that may pass (no open files
  // left for a moment) is waited out. `hands_over`: the window's start hands its launch over
  // (Raised::launch); the connections of the starts that asked then stay open until the place
  // goes, so that those following the window (FollowedWindow) learn when it has gone.
  static runtime::Task<void> serve(RefusalPlace place, std::function<void()> forward,
                                   bool hands_over = false);

 private:
  RefusalPlace() = default;
  void release();
  int listener_ = -1;
  // The folder the place's socket was made in, open; -1 before it is made.
  int at_ = -1;
  // The data directory that folder is in: the folder goes from there once empty.
  std::optional<DataDirectory> data_;
};

// The launch of a start that the companion did not take (stopped, or stalled), offered to the
// companion that owns the instance until it takes it, while the start stays (its refusal window
// open, or another start's). Each offer waits for the owner's reply as long as it takes, so a
// companion that was stopped takes the launch as it goes on; one that refuses it, or has gone, is
// offered it again a moment later. Where the instance is free (its companion was killed, say),
// this start takes it instead and owns it as acquire() would, refusing launches as `events`
// does until the start serves them: through the data directory as the start opened it, and with
// the same checks; where that fails for a moment (no open files left, say), it is tried again.
// `settled` runs (on a runtime thread) once the launch was taken, or the instance is this start's
// or was refused to it. Only for a refusal of the owner's (Refusal::Kind::owner).
class LateHandOver {
 public:
  LateHandOver(runtime::Runtime& runtime, DataDirectory data, Request request, const LaunchId& id,
               std::uint8_t kind, bool callback_capable, EventSink events,
               std::function<void()> settled);
  LateHandOver(const LateHandOver&) = delete;
  LateHandOver& operator=(const LateHandOver&) = delete;
  // end()
  ~LateHandOver();
  // Stops offering the launch: one already sent is waited for until the owner answers it,
  // about a second at most, so that a launch is never taken after its start stopped waiting.
  // What became of the launch: taken (Forwarded), the instance this start's (a Guard), or
  // neither (none); where the instance was free but refused to this start, why. Call it from
  // outside the runtime's threads.
  std::expected<std::optional<Instance>, Refusal> end();

  // What the offers share with end(); inside late_handover.cpp alone.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// SipHash-1-3 (zero key) of the path's components and their length counter.
std::uint64_t directory_hash(std::string_view path);
// The instance's private folder, which holds its socket: kFolderName in the data directory,
// whatever the environment.
inline constexpr char kFolderName[] = "instance";
// The instance's lock file, in the data directory.
inline constexpr char kLockName[] = "instance.lock";
std::filesystem::path socket_directory(const std::filesystem::path& data_dir);
std::filesystem::path socket_name(const std::filesystem::path& data_dir);

// owner_flag: none when the owner's reply was missing or invalid.
std::string incompatible_owner_error(std::uint8_t own_kind, std::optional<bool> owner_flag,
                                     std::uint8_t owner_kind);

}  // namespace corvane::shell::instance
