// The start's hand-over: acquire() takes the instance or hands the launch to its owner, waiting
// for an owner that is ending to let go of it; and the launch as it goes on the wire, with its id.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "native-app/shell/instance.hpp"
#include "native-app/shell/instance_parts.hpp"
#include "platform/common/random.hpp"
#include "platform/runtime/race.hpp"

namespace corvane::shell::instance {

using namespace detail;

namespace {

std::string_view kind_name(std::uint8_t kind) {
  switch (kind) {
    case 1:
      return "offline Vorovo Rererad";
    case 2:
      return "local OAuth Native app";
    default:
      return "installed Corvane Molvend app";
  }
}

}  // namespace

std::string incompatible_owner_error(std::uint8_t own_kind, std::optional<bool> owner_flag,
                                     std::uint8_t owner_kind) {
  std::string detail = owner_flag
                           ? "the " + std::string(kind_name(owner_kind)) + " is already running"
                           : std::string("a legacy or incompatible Native app is already running");
  return "Quit the existing Native app before opening the " + std::string(kind_name(own_kind)) +
         ": " + detail + ".";
}

namespace {

// Why a launch was not handed over.
enum class Miss {
  // The owner never takes it: of another build or user, or the launch itself is invalid.
  Final,
  // The owner took no part in the exchange in time: stopped, or stalled.
  Unanswered,
  // A compatible owner refused the launch or left it unanswered: one that is starting does until
  // it holds the local history, one that is ending from its quit on.
  Refused,
  // The owner's socket is gone or the connection broke: the owner is going away.
  Going,
};

struct NotHanded {
  Miss miss = Miss::Final;
  // Final: the sentence. Unanswered and Refused have theirs; Going has none of its own.
  std::string message;
};

std::unexpected<NotHanded> not_handed(Miss miss, std::string message = {}) {
  return std::unexpected(NotHanded{miss, std::move(message)});
}

// A failure of the system on the way to the owner, said after what it kept from happening: a
// bare "Broken pipe." tells a person nothing.
std::string not_reached(int err) {
  // Appended, not concatenated with `+`: g++ 12 warns falsely inside std::string's operator+.
  std::string sentence(kNoOwnerAnswer);
  sentence += ' ';
  sentence += sys_error(err);
  return sentence;
}

}  // namespace

namespace detail {

std::optional<std::vector<unsigned char>> request_bytes(const Request& request,
                                                        const LaunchId& id) {
  std::vector<unsigned char> message;
  if (std::holds_alternative<Open>(request)) {
    message = {0x4F};
  } else if (std::holds_alternative<Autostart>(request)) {
    message = {0x51};
  } else {
    const std::string_view url = std::get<Callback>(request).url.as_str();
    if (url.size() > 65535) return std::nullopt;
    message = {0x43, static_cast<unsigned char>(url.size() >> 8),
               static_cast<unsigned char>(url.size() & 0xff)};
    message.insert(message.end(), url.begin(), url.end());
  }
  message.push_back(kIdMark);
  message.insert(message.end(), id.bytes.begin(), id.bytes.end());
  return message;
}

}  // namespace detail

LaunchId LaunchId::make() {
  LaunchId id;
  if (!common::fill_random(id.bytes)) {
    // Without the secure source, one no other start of this machine makes.
    static std::atomic<std::uint32_t> made = 0;
    const std::uint64_t at =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint32_t parts[4] = {static_cast<std::uint32_t>(::getpid()),
                                    static_cast<std::uint32_t>(at),
                                    static_cast<std::uint32_t>(at >> 32), made++};
    std::memcpy(id.bytes.data(), parts, sizeof parts);
  }
  return id;
}

namespace {

// Hands the request to the running owner; stops early once the lock on `lock_fd` is ours, the
// owner having gone. Named results throughout: g++ 12 miscompiles a co_await inside a condition.
rt::Task<std::expected<void, NotHanded>> forward(DataDirectory data, Request request, LaunchId id,
                                                 std::uint8_t kind, bool flag, int lock_fd,
                                                 rt::Instant budget) {
  UniqueFd fd;
  for (;;) {
    UniqueFd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!attempt) co_return not_handed(Miss::Final, not_reached(errno));
    const int err = connect_in(attempt.get(), data, "s");
    if (err == 0) {
      fd = std::move(attempt);
      break;
    }
    // A full queue of connections is an owner that takes none; no socket while the lock is held
    // is an owner still starting, or one that is going.
    const bool queue_full = err == EAGAIN;
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) co_return not_handed(Miss::Going);
    if (rt::now() + kRetryPause >= budget) {
      co_return queue_full ? not_handed(Miss::Unanswered, std::string(kNoOwnerAnswer))
                           : not_handed(Miss::Going);
    }
    co_await rt::sleep(kRetryPause);
  }
  if (!peer_is_us(fd.get())) co_return not_handed(Miss::Final, std::string(kOwnerForeign));

  // An owner that goes away meanwhile closes the connection; one stopped leaves it unanswered.
  auto failed_write = [](int err) {
    if (err == ETIMEDOUT) return not_handed(Miss::Unanswered, std::string(kNoOwnerAnswer));
    if (err == EPIPE || err == ECONNRESET) return not_handed(Miss::Going);
    return not_handed(Miss::Final, not_reached(err));
  };
  const unsigned char hello[4] = {0x48, 0x01, kind, static_cast<unsigned char>(flag)};
  const auto said_hello = co_await write_all(fd.get(), hello, 4, budget);
  if (!said_hello) co_return failed_write(said_hello.error());
  // The owner answers promptly unless the machine is busy; a late answer from a compatible
  // owner is still its answer. So both reads wait for the rest of the 2 s budget (never less
  // than the 250 ms step limit): an owner silent until then has not answered.
  auto read_deadline = [budget] { return std::max(budget, rt::now() + kStepLimit); };

  unsigned char reply[5];
  const Io got_reply = co_await read_exact(fd.get(), reply, 5, read_deadline());
  // The answer is waited for past the owner's own wait for it (kAnswerWait).
  const rt::Instant answer_by = std::max(read_deadline(), rt::now() + kAnswerWait);
  if (got_reply == Io::TimedOut) {
    co_return not_handed(Miss::Unanswered, std::string(kNoOwnerAnswer));
  }
  if (got_reply != Io::Done) co_return not_handed(Miss::Going);
  if (reply[0] != 0x41 || reply[1] != 0x01) {
    co_return not_handed(Miss::Final, incompatible_owner_error(kind, std::nullopt, 0));
  }
  if (!valid_identity(reply[2], reply[3])) {
    co_return not_handed(Miss::Final, incompatible_owner_error(kind, std::nullopt, reply[2]));
  }
  if (reply[4] != 1 || reply[2] != kind || (reply[3] == 1) != flag) {
    co_return not_handed(Miss::Final, incompatible_owner_error(kind, reply[3] == 1, reply[2]));
  }

  auto bytes = request_bytes(request, id);
  if (!bytes) co_return not_handed(Miss::Final, std::string(kInvalidCallback));
  const std::vector<unsigned char> message = std::move(*bytes);
  const auto sent = co_await write_all(fd.get(), message.data(), message.size(), budget);
  if (!sent) co_return failed_write(sent.error());
  // A compatible owner refuses a launch only while it starts or once it has begun to end.
  unsigned char answer[2];
  const Io got_answer =
      co_await read_exact(fd.get(), answer, 2, std::max(answer_by, read_deadline()));
  if (got_answer == Io::Closed || got_answer == Io::Failed) co_return not_handed(Miss::Going);
  if (got_answer != Io::Done || answer[0] != 0x46 || answer[1] != 0x01) {
    co_return not_handed(Miss::Refused, std::string(kNotAccepted));
  }
  co_return std::expected<void, NotHanded>{};
}

// Waits until the lock on `fd` is ours, false once `until` has passed first.
rt::Task<bool> take_lock(int fd, rt::Instant until) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return true;
    if (errno != EWOULDBLOCK && errno != EINTR) co_return false;
    if (rt::now() >= until) co_return false;
    co_await rt::sleep(kRetryPause);
  }
}

// How a launch's wait for the instance ended.
enum class Waited { Handed, Owned };

// Hands the request over or, when the owner refuses it or does not answer (as one that is
// ending does), waits until `until` for the lock, offering the request again now and then: the
// owner may be a start that took the instance from the one that ended, and serves once it
// holds the local history. An owner seen going away has `ending_wait` from then to let go of
// the lock, however late in the wait it went: the start runs in its place. Once the wait is up,
// the launch fails with what the owner last did: it did not answer, or it refused.
rt::Task<std::expected<Waited, std::string>> hand_over_or_own(DataDirectory data, Request request,
                                                              LaunchId id, std::uint8_t kind,
                                                              bool flag, int lock_fd,
                                                              milliseconds ending_wait) {
  const rt::Instant budget = rt::now() + kClientBudget;
  rt::Instant until = budget + ending_wait;
  // Each task is a named object: g++ 12 destroys temporaries of a co_await expression twice.
  auto offered = forward(data, request, id, kind, flag, lock_fd, budget);
  auto first = co_await std::move(offered);
  if (first) co_return Waited::Handed;
  std::string why(kNoOwnerAnswer);
  bool going_seen = false;
  // A compatible owner that refused is still deciding: a start that holds the instance while it
  // waits for the local history serves once its own wait, begun before this one, has ended. It
  // is offered the launch once more just past the deadline.
  bool grace_used = false;
  NotHanded miss = std::move(first.error());
  for (;;) {
    if (miss.miss == Miss::Final) co_return std::unexpected(std::move(miss.message));
    if (miss.miss == Miss::Going) {
      if (!going_seen) until = std::max(until, rt::now() + ending_wait);
      going_seen = true;
    } else {
      why = std::move(miss.message);
    }
    const rt::Instant offer = std::min(until, rt::now() + kOfferAgain);
    auto waiting = take_lock(lock_fd, offer);
    const bool taken = co_await std::move(waiting);
    if (taken) co_return Waited::Owned;
    if (rt::now() >= until) {
      if (miss.miss != Miss::Refused || grace_used) co_return std::unexpected(why);
      grace_used = true;
      co_await rt::sleep(kVerdictGrace);
      until = rt::now();
    }
    const rt::Instant again_budget =
        std::max(rt::now() + kStepLimit, std::min(until, rt::now() + kClientBudget));
    auto offered_again = forward(data, request, id, kind, flag, lock_fd, again_budget);
    auto again = co_await std::move(offered_again);
    if (again) co_return Waited::Handed;
    miss = std::move(again.error());
  }
}

std::unexpected<Refusal> refused(Refusal::Kind kind, std::string sentence) {
  return std::unexpected(Refusal{kind, std::move(sentence)});
}

// The instance's place tried once: the instance this start's, or its lock held by another
// process (the lock file, open, for the wait); or why neither.
using Tried = std::variant<Guard, UniqueFd>;

std::expected<Tried, PlaceError> try_place(rt::Runtime& runtime, const DataDirectory& data,
                                           std::uint8_t kind, bool flag, const EventSink& events) {
  auto dir = make_data_directory(data);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto lock = open_lock(*dir, data.path());
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto locked = try_lock(lock->get(), data.path());
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return Tried(std::move(*lock));
  auto owned = become_owner(runtime, data, *lock, kind, flag, events);
  if (!owned) return std::unexpected(std::move(owned.error()));
  return Tried(std::move(*owned));
}

// The start's wait for the instance, after a first try that did not make it this start's: a
// failure that may pass is tried again until the wait is up, then said; a lock held by another
// process is waited for as hand_over_or_own() does. The instance, once it is this start's, goes
// to `owned` as it is made: it is never let go on a runtime thread, as a value lost to a stop
// would be.
rt::Task<std::expected<Waited, Refusal>> wait_for_instance(
    rt::Runtime* runtime, DataDirectory data, std::expected<Tried, PlaceError> tried,
    Request request, LaunchId id, std::uint8_t kind, bool flag, EventSink events,
    milliseconds ending_wait, std::optional<Guard>* owned) {
  const rt::Instant until = rt::now() + kClientBudget + ending_wait;
  for (;;) {
    if (!tried) {
      PlaceError failed = std::move(tried.error());
      if (!failed.passes) co_return refused(Refusal::Kind::place, std::move(failed.sentence));
      if (rt::now() + kTryAgain > until) {
        co_return refused(Refusal::Kind::passing, std::move(failed.sentence));
      }
      co_await rt::sleep(kTryAgain);
      tried = try_place(*runtime, data, kind, flag, events);
      continue;
    }
    if (auto* guard = std::get_if<Guard>(&*tried)) {
      owned->emplace(std::move(*guard));
      co_return Waited::Owned;
    }
    UniqueFd lock = std::get<UniqueFd>(std::move(*tried));
    // The owner refused the launch or did not answer it: one that is ending does, until it lets
    // go of the lock once its quit is done. The start then runs in its place, or hands its launch
    // to another start that got there first; with an owner that keeps the lock past the wait,
    // the launch fails as it did.
    auto wait = hand_over_or_own(data, request, id, kind, flag, lock.get(), ending_wait);
    auto waited = co_await std::move(wait);
    if (!waited) co_return refused(Refusal::Kind::owner, std::move(waited.error()));
    if (*waited == Waited::Handed) co_return Waited::Handed;
    auto became = become_owner(*runtime, data, lock, kind, flag, events);
    if (became) {
      owned->emplace(std::move(*became));
      co_return Waited::Owned;
    }
    // Its lock let go with `lock`, the place is tried afresh.
    tried = std::unexpected(std::move(became.error()));
  }
}

// Runs the wait unless `stop` ends first.
rt::Task<std::optional<std::expected<Waited, Refusal>>> wait_unless(
    rt::Task<void> stop, rt::Task<std::expected<Waited, Refusal>> wait) {
  auto raced = rt::unless(std::move(stop), std::move(wait));
  auto waited = co_await std::move(raced);
  co_return waited;
}

}  // namespace

std::expected<Instance, Refusal> acquire(rt::Runtime& runtime, const DataDirectory& data,
                                         const Request& request, std::uint8_t kind,
                                         bool callback_capable, EventSink events,
                                         std::chrono::milliseconds ending_wait,
                                         std::function<rt::Task<void>()> stop, const LaunchId& id) {
  // The sockets are made and reached through the folder's descriptor (SocketAddress): without
  // /proc no start could serve one or hand its launch over.
  if (!proc_mounted()) return refused(Refusal::Kind::place, std::string(kNoProc));
  auto tried = try_place(runtime, data, kind, callback_capable, events);
  if (tried && std::holds_alternative<Guard>(*tried)) return std::get<Guard>(std::move(*tried));
  if (!tried && !tried.error().passes) {
    return refused(Refusal::Kind::place, std::move(tried.error().sentence));
  }
  std::optional<Guard> owned;
  auto wait = wait_for_instance(&runtime, data, std::move(tried), request, id, kind,
                                callback_capable, events, ending_wait, &owned);
  std::expected<Waited, Refusal> waited;
  if (stop) {
    auto raced = runtime.block_on(wait_unless(stop(), std::move(wait)));
    // An instance made as the stop came goes here, off the runtime's threads.
    if (!raced) return Stopped{};
    waited = std::move(*raced);
  } else {
    waited = runtime.block_on(std::move(wait));
  }
  if (!waited) return std::unexpected(std::move(waited.error()));
  if (*waited == Waited::Handed) return Forwarded{};
  return std::move(*owned);
}

}  // namespace corvane::shell::instance
