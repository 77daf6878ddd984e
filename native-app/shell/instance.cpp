#include "native-app/shell/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/common/files.hpp"
#include "platform/common/random.hpp"
#include "platform/runtime/fd.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::shell::instance {

namespace {

namespace fs = std::filesystem;
namespace rt = corvane::runtime;
using common::files::UniqueFd;
using std::chrono::milliseconds;

constexpr milliseconds kClientBudget = kHandOverBudget;
constexpr milliseconds kRetryPause{25};
// How often a launch waiting for an ending companion offers itself again to the owner.
constexpr milliseconds kOfferAgain{250};
constexpr milliseconds kStepLimit{250};
// How long the owner waits, from its reply, for the thread that acts on launches to catch up
// before it refuses one (EventSink::answer_after): a launch retries a refused one a moment later.
constexpr milliseconds kCaughtUpLimit{1000};
// How long a launch waits for the owner's answer from when it read the owner's reply, at the
// least: the owner took or refused the launch within kCaughtUpLimit of writing that reply, and
// its answer has a step's time to come. So the owner's wait always ends before the launch's, and
// a launch it takes is never one whose start counted it refused and offered it again.
constexpr milliseconds kAnswerWait = kCaughtUpLimit + kStepLimit;
// How long past its deadline a launch refused by a compatible owner offers itself once more: the
// owner, a start still waiting for the local history, has decided by then.
constexpr milliseconds kVerdictGrace{500};
constexpr std::uint16_t kMaxCallbackWire = 2048;
// Put before a launch's id, after its request.
constexpr unsigned char kIdMark = 0x49;  // "I"
// How many launches an owner remembers having taken: far more than are offered again while a
// start waits.
constexpr std::size_t kTakenRemembered = 256;

std::string sys_error(int err) {
  return std::string(std::strerror(err)) + ".";
}

// --- SipHash-1-3 ---

struct Sip {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  }
  void word(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t siphash13(const std::vector<unsigned char>& bytes) {
  Sip s;
  const std::size_t full = bytes.size() / 8 * 8;
  auto load = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{bytes[at + i]} << (8 * i);
    return m;
  };
  for (std::size_t i = 0; i < full; i += 8) s.word(load(i, 8));
  s.word(load(full, bytes.size() - full) | (std::uint64_t{bytes.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// --- Socket I/O within deadlines, on the runtime ---

// Waits until `fd` is ready for `interest`; false once `deadline` passed.
rt::Task<bool> wait_for(int fd, rt::FdInterest interest, rt::Instant deadline) {
  // Never notified: the waits end by readiness, deadline or abort.
  auto unused = std::make_shared<rt::Notify>();
  rt::FdWake why = co_await rt::wait_fd(fd, interest, std::move(unused), deadline);
  co_return why == rt::FdWake::ready;
}

enum class Io { Done, Closed, TimedOut, Failed };

rt::Task<Io> read_exact(int fd, unsigned char* out, std::size_t n, rt::Instant deadline) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) co_return Io::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Io::Failed;
    const bool ready = co_await wait_for(fd, rt::FdInterest::readable, deadline);
    if (!ready) co_return Io::TimedOut;
  }
  co_return Io::Done;
}

rt::Task<std::expected<void, int>> write_all(int fd, const unsigned char* data, std::size_t n,
                                             rt::Instant deadline) {
  std::size_t sent = 0;
  while (sent < n) {
    ssize_t w = ::send(fd, data + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(errno);
    const bool ready = co_await wait_for(fd, rt::FdInterest::writable, deadline);
    if (!ready) co_return std::unexpected(ETIMEDOUT);
  }
  co_return std::expected<void, int>{};
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// The address of the socket `name` in the folder open at `folder`, through that descriptor
// (/proc/self/fd/<n>/<name>): the socket is made or met in the very folder the descriptor was
// opened on and checked, whatever has happened at its path since, and however long that path is
// (a socket address holds 107 bytes). The descriptor must stay open while the address is used.
class SocketAddress {
 public:
  SocketAddress(int folder, std::string_view name) {
    addr_.sun_family = AF_UNIX;
    std::snprintf(addr_.sun_path, sizeof addr_.sun_path, "/proc/self/fd/%d/%.*s", folder,
                  static_cast<int>(name.size()), name.data());
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
};

// Connects `fd` to the socket `name` in the folder at `dir`, opened without following a link at
// its place; 0, or the errno of the step that failed (ENOENT: no folder, or no socket in it).
int connect_in(int fd, const fs::path& dir, std::string_view name) {
  UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno;
  const SocketAddress addr(folder.get(), name);
  return ::connect(fd, addr.get(), addr.size()) == 0 ? 0 : errno;
}

bool valid_identity(std::uint8_t kind, std::uint8_t flag) {
  return kind >= 1 && kind <= 3 && flag <= 1;
}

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

// Creates the data directory unless a link stands there (kDataRedirect then) and makes it 0700,
// on a descriptor opened without following a link: one put there meanwhile is refused, never
// followed.
std::expected<void, std::string> make_data_directory(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(std::string(kDataRedirect));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message() + ".");
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(std::string(kDataRedirect));
    }
    return std::unexpected(sys_error(err));
  }
  if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(sys_error(errno));
  return {};
}

// Why the instance's folder cannot be used, naming it and what to do.
std::string unusable_folder(const fs::path& dir, std::string_view what) {
  return "Native app socket directory " + dir.string() + " " + std::string(what) +
         ": remove it, then start Corvane Molvend again.";
}

std::string folder_failed(const fs::path& dir, std::string_view step, int err) {
  return "Native app socket directory " + dir.string() + " " + std::string(step) + ": " +
         sys_error(err);
}

// The instance's folder at `dir`, open: made here when missing, else one this user made before,
// 0700. Nothing follows a link at its place or changes the mode of a folder this call did not
// make: the place is opened without following a link and checked on that descriptor. Its parent
// is this user's alone (socket_directory), so no other user can make it first or put a link
// there; what does stand there (the user's own doing, or an administrator's) is refused.
std::expected<UniqueFd, std::string> instance_folder(const fs::path& dir) {
  // A start whose refusal window closes removes the folder it finds empty: made again then.
  for (int attempt = 0;; ++attempt) {
    const bool made = ::mkdir(dir.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
      return std::unexpected(folder_failed(dir, "could not be made", errno));
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      if (err == ENOENT && attempt < 3) continue;
      struct stat st;
      if (err == ENOTDIR && ::lstat(dir.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
          return std::unexpected(std::string(kSocketRedirect) + " " + dir.string() +
                                 " is a link: remove it, then start Corvane Molvend again.");
        }
        return std::unexpected(unusable_folder(dir, "is not a folder"));
      }
      return std::unexpected(folder_failed(dir, "could not be opened", err));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      return std::unexpected(folder_failed(dir, "could not be inspected", errno));
    }
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(unusable_folder(dir, "belongs to another user"));
    }
    if (made) {
      // The umask may have narrowed the mode.
      if (::fchmod(fd.get(), 0700) != 0) {
        return std::unexpected(folder_failed(dir, "could not be made private", errno));
      }
    } else if ((st.st_mode & 0777) != 0700) {
      return std::unexpected(unusable_folder(dir, "is open to other users"));
    }
    return fd;
  }
}

// --- Owner side ---

// Whether a launch may be taken: the sink serves launches, once the thread that acts on them has
// caught up with what it was handed before (EventSink::answer_after), by `until`.
rt::Task<bool> may_take(EventSink sink, rt::Instant until) {
  if (!sink.open()) co_return false;
  auto caught_up = sink.caught_up();
  if (!caught_up) co_return true;
  const rt::Instant now = rt::now();
  if (now >= until) co_return false;
  // Named: g++ 12 destroys temporaries of a co_await expression twice.
  auto turn = rt::timeout(until - now, caught_up());
  const auto passed = co_await std::move(turn);
  co_return passed.has_value();
}

// The launches an owner took, by id: one offered again (its start did not read the answer in
// time) is answered "taken" without being acted on again. Only the task that serves the socket
// uses it, one connection at a time.
class TakenLaunches {
 public:
  bool known(const LaunchId& id) const {
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }
  void remember(const LaunchId& id) {
    if (ids_.size() == kTakenRemembered) ids_.erase(ids_.begin());
    ids_.push_back(id);
  }

 private:
  std::vector<LaunchId> ids_;
};

// The id after a launch's request: a start of this build sends it in the same write as the
// request, so it is there once the request is; a start of an earlier build sends none.
rt::Task<std::optional<LaunchId>> read_launch_id(int fd, rt::Instant deadline) {
  unsigned char mark = 0;
  if (::recv(fd, &mark, 1, MSG_DONTWAIT) != 1 || mark != kIdMark) co_return std::nullopt;
  LaunchId id;
  const Io got = co_await read_exact(fd, id.bytes.data(), id.bytes.size(), deadline);
  if (got != Io::Done) co_return std::nullopt;
  co_return id;
}

// Answers one launch; `fd` is the caller's. Named results throughout: g++ 12 miscompiles a
// co_await inside a condition.
rt::Task<void> handle_client(int fd, std::uint8_t own_kind, bool own_flag, EventSink sink,
                             TakenLaunches* taken) {
  // The limit bounds the waits for a client's bytes; bytes already sent are read even when this
  // task itself ran late. A launch has its 2 s budget for the whole exchange, and on a busy
  // machine a freshly started process can be held up between two of its steps for longer than
  // one step's limit: the owner waits as long as the launch itself may, so a slow launch is
  // answered rather than cut off half-way (its request would meet a closed socket).
  const rt::Instant deadline = rt::now() + kClientBudget;
  // Another user's process never learns whether we run, nor hands us a token.
  if (!peer_is_us(fd)) co_return;
  unsigned char hello[4];
  const Io got_hello = co_await read_exact(fd, hello, 4, deadline);
  if (got_hello != Io::Done) co_return;
  if (hello[0] != 0x48 || hello[1] != 0x01) co_return;
  const bool accepted =
      valid_identity(hello[2], hello[3]) && (hello[3] == 1) == own_flag && hello[2] == own_kind;
  const unsigned char reply[5] = {0x41, 0x01, own_kind, static_cast<unsigned char>(own_flag),
                                  static_cast<unsigned char>(accepted)};
  const auto replied = co_await write_all(fd, reply, 5, deadline);
  if (!replied || !accepted) co_return;
  // The launch read the reply after this, and waits for the answer kAnswerWait from then: the
  // launch is taken or refused before it stops waiting (however late this connection was taken,
  // its serving held up by an earlier one). Where this process is held up past that all the
  // same, the launch is offered again with its id, and answered from what was decided here.
  const rt::Instant take_by = std::min(deadline, rt::now() + kCaughtUpLimit);

  unsigned char request = 0;
  const Io got_request = co_await read_exact(fd, &request, 1, deadline);
  if (got_request != Io::Done) co_return;
  // Whether the request is well formed: a sign-in callback of a valid length, with its link.
  bool shaped = request == 0x51 || request == 0x4F;
  std::optional<CallbackUrl> url;
  if (request == 0x43) {
    unsigned char length[2];
    const Io got_length = co_await read_exact(fd, length, 2, deadline);
    if (got_length != Io::Done) co_return;
    const std::uint16_t n = static_cast<std::uint16_t>(length[0] << 8 | length[1]);
    if (n >= 1 && n <= kMaxCallbackWire) {
      std::string text(n, '\0');
      auto* bytes = reinterpret_cast<unsigned char*>(text.data());
      const Io got_text = co_await read_exact(fd, bytes, n, deadline);
      if (got_text != Io::Done) co_return;
      shaped = true;
      // CallbackUrl::parse admits ASCII only, which is valid UTF-8.
      auto parsed = CallbackUrl::parse(text);
      if (parsed && own_flag) url = *parsed;
    }
  }
  bool done = false;
  std::optional<LaunchId> id;
  if (shaped) id = co_await read_launch_id(fd, deadline);
  if (id && taken->known(*id)) {
    done = true;
  } else if (request == 0x51) {
    // Nothing to deliver, but a companion that is ending serves no start, this one neither.
    auto taking = may_take(sink, take_by);
    const bool may = co_await std::move(taking);
    done = may && sink.open();
  } else if (request == 0x4F) {
    auto taking = may_take(sink, take_by);
    const bool may = co_await std::move(taking);
    done = may && sink.send(std::nullopt);
  } else if (url) {
    auto taking = may_take(sink, take_by);
    const bool may = co_await std::move(taking);
    done = may && sink.send(*url);
  }
  if (done && id) taken->remember(*id);
  const unsigned char answer[2] = {0x46, static_cast<unsigned char>(done)};
  const auto answered = co_await write_all(fd, answer, 2, deadline);
  (void)answered;
}

}  // namespace

// The owner's parts, released in this order: listener (and its socket file), socket directory,
// lock file; the lock goes last of all, with the owner itself. A task on the runtime serves the
// listener; nothing waits on it while no launch comes.
struct Owner {
  UniqueFd listener;
  // The socket's folder, open: the socket file goes from the folder it was made in.
  UniqueFd folder;
  fs::path socket_dir;
  UniqueFd lock;
  EventSink sink;
  std::uint8_t kind = 0;
  bool flag = false;
  rt::Runtime* runtime = nullptr;
  rt::TaskHandle serving;
  // The launches taken, for the serving task alone.
  TakenLaunches taken;
  std::mutex mutex;  // guards the release

  explicit Owner(EventSink s) : sink(std::move(s)) {}
  ~Owner() {
    release_socket();
    lock.reset();
  }

  // Launches one at a time, as they come; each is bounded by the step limit.
  static rt::Task<void> serve(std::shared_ptr<Owner> owner) {
    const int fd = owner->listener.get();
    for (;;) {
      const bool ready = co_await wait_for(fd, rt::FdInterest::readable, rt::Instant::max());
      if (!ready) continue;
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        co_return;
      }
      UniqueFd connection(client);
      auto handled =
          handle_client(connection.get(), owner->kind, owner->flag, owner->sink, &owner->taken);
      co_await std::move(handled);
    }
  }

  void release_socket() {
    std::lock_guard guard(mutex);
    if (listener) {
      listener.reset();
      ::unlinkat(folder.get(), "s", 0);
    }
    if (!socket_dir.empty()) {
      folder.reset();
      ::rmdir(socket_dir.c_str());
      socket_dir.clear();
    }
  }

  // From outside the runtime's threads: the serving task has ended before its listener closes.
  void stop() {
    if (runtime != nullptr && !serving.is_finished()) {
      serving.abort();
      try {
        runtime->block_on(serving.join());
      } catch (const std::exception&) {
        // The runtime is shutting down: its tasks are ending without us.
      }
    }
    release_socket();
  }
};

bool EventSink::send(std::optional<CallbackUrl> url) const {
  std::lock_guard lock(gate_->mutex);
  if (gate_->closed()) return false;
  if (url) {
    Event event{std::move(url)};
    return sender_.force_send(std::move(event));
  }
  if (sender_.is_closed()) return false;
  return sender_.try_send(Event{}) != runtime::SendResult::closed;
}

bool EventSink::open() const {
  std::lock_guard lock(gate_->mutex);
  return !gate_->closed() && !sender_.is_closed();
}

void EventSink::refuse() const {
  std::lock_guard lock(gate_->mutex);
  gate_->refusing = true;
}

void EventSink::serve() const {
  std::lock_guard lock(gate_->mutex);
  gate_->refusing = false;
}

void EventSink::end() const {
  std::lock_guard lock(gate_->mutex);
  gate_->ended = true;
}

void EventSink::answer_after(std::function<rt::Task<void>()> caught_up) const {
  std::lock_guard lock(gate_->mutex);
  gate_->caught_up = std::move(caught_up);
}

std::function<rt::Task<void>()> EventSink::caught_up() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->caught_up;
}

Guard::~Guard() {
  shutdown();
}

void Guard::shutdown() {
  if (!owner_) return;
  owner_->sink.end();
  owner_->stop();
}

ServedLaunches::ServedLaunches(const Guard& guard) : owner_(guard.owner_) {
  if (owner_) owner_->sink.serve();
}

ServedLaunches::~ServedLaunches() {
  if (owner_) owner_->sink.refuse();
}

std::uint64_t directory_hash(std::string_view path) {
  std::vector<unsigned char> message;
  std::uint64_t counter = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    const bool after_separator = start > 0;
    if (!component.empty() && !(component == "." && after_separator)) {
      message.insert(message.end(), component.begin(), component.end());
      counter = std::rotr(counter + component.size(), 2);
    }
    start = end + 1;
  }
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<unsigned char>(counter >> (8 * i)));
  return siphash13(message);
}

fs::path socket_directory(const fs::path& data_dir) {
  // In the data directory, which is the user's alone (in a shared temporary folder any user could
  // make it first, or put a link there), and under one name: every start of this data directory
  // finds it there, whatever its environment says ($XDG_RUNTIME_DIR set or not, made yet or
  // not) and however it spells the directory's path, as it finds the instance's lock.
  return data_dir / kFolderName;
}

fs::path socket_name(const fs::path& data_dir) {
  return socket_directory(data_dir) / "s";
}

namespace {

// The refusal place, beside the instance's socket in its private folder.
constexpr char kRefusalSocket[] = "refusal";
// How long a start waits for the holder of the refusal place to say it brought its window
// forward: it answers from a runtime thread at once, unless it is stopped or ending.
constexpr milliseconds kForwardedAnswer{1000};
constexpr unsigned char kForwarded = 'R';
// Sent after kForwarded by a holder whose start hands its own launch over (Raised::launch). A
// start that reads only kForwarded, or a holder that sends only that, still understand each other.
constexpr unsigned char kHandsOver = 'O';
// Sent after kHandsOver by a holder that keeps the connection open while its window is: a start
// following the window (FollowedWindow) learns from its end that the window has gone. A holder
// of an earlier build closes it at once and sends no such byte.
constexpr unsigned char kKept = 'K';
// How often a refusal window asks again whether the companion takes launches.
constexpr milliseconds kServedAgain{500};

// What a start asking the refusal place found there.
enum class Holder {
  None,       // no place: nobody holds it
  Stale,      // the socket of a holder that died
  Ended,      // a holder that ended while asked
  Forwarded,  // a holder that brought its window forward
  HandsOver,  // and hands its start's launch over
  Silent,     // a holder that takes no connection or does not answer in time
};

struct Asked {
  Holder holder = Holder::Silent;
  // The connection, where the holder hands over and keeps it open while its window is.
  UniqueFd kept;
};

// Asks the holder of the place in `folder` to bring its window forward, by `deadline`. The
// connection never waits: a holder that takes none (its queue full) is silent.
rt::Task<Asked> ask_holder(fs::path folder, rt::Instant deadline) {
  UniqueFd asking(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  Asked asked;
  if (!asking) co_return asked;
  if (const int err = connect_in(asking.get(), folder, kRefusalSocket); err != 0) {
    if (err == ENOENT) asked.holder = Holder::None;
    if (err == ECONNREFUSED) asked.holder = Holder::Stale;
    co_return asked;
  }
  if (!peer_is_us(asking.get())) co_return asked;
  unsigned char got = 0;
  const Io answered = co_await read_exact(asking.get(), &got, 1, deadline);
  if (answered == Io::Closed || answered == Io::Failed) asked.holder = Holder::Ended;
  if (answered != Io::Done || got != kForwarded) co_return asked;
  // Its bytes are sent at once; a holder that sends fewer closes the connection after them.
  const Io more = co_await read_exact(asking.get(), &got, 1, deadline);
  const bool hands_over = more == Io::Done && got == kHandsOver;
  asked.holder = hands_over ? Holder::HandsOver : Holder::Forwarded;
  if (!hands_over) co_return asked;
  const Io keeps = co_await read_exact(asking.get(), &got, 1, deadline);
  if (keeps == Io::Done && got == kKept) asked.kept = std::move(asking);
  co_return asked;
}

// Ends once the connection's other end has closed it.
rt::Task<void> until_closed(std::shared_ptr<const int> connection) {
  if (!connection) co_return;
  for (;;) {
    const bool ready = co_await wait_for(*connection, rt::FdInterest::readable, rt::Instant::max());
    if (!ready) continue;
    unsigned char got = 0;
    const ssize_t r = ::recv(*connection, &got, 1, MSG_DONTWAIT);
    if (r == 0) co_return;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
  }
}

Raised raised(Holder holder) {
  if (holder == Holder::HandsOver) return Raised::launch;
  return holder == Holder::Forwarded ? Raised::window : Raised::no;
}

}  // namespace

rt::Task<void> FollowedWindow::gone() const {
  return until_closed(connection_);
}

namespace {

// The connection kept, where there is one, as the window `followed` follows.
void follow(const std::shared_ptr<FollowedWindow>& followed, UniqueFd kept,
            std::shared_ptr<const int>& into) {
  if (!followed || !kept) return;
  into = std::shared_ptr<const int>(new int(kept.release()), [](const int* fd) {
    ::close(*fd);
    delete fd;
  });
}

}  // namespace

rt::Task<std::expected<RefusalPlace, Raised>> RefusalPlace::take(
    fs::path data_dir, std::shared_ptr<FollowedWindow> followed) {
  const fs::path folder = socket_directory(data_dir);
  const rt::Instant deadline = rt::now() + kForwardedAnswer;
  RefusalPlace place;
  // A holder that ends between our two steps leaves the place free again: try a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto opened = instance_folder(folder);
    if (!opened) break;
    place.folder_ = folder;
    auto asking = ask_holder(folder, deadline);
    Asked asked = co_await std::move(asking);
    const Holder holder = asked.holder;
    if (holder == Holder::Forwarded || holder == Holder::HandsOver) {
      if (followed) follow(followed, std::move(asked.kept), followed->connection_);
      co_return std::unexpected(raised(holder));
    }
    if (holder == Holder::Silent) break;
    if (holder == Holder::Ended) continue;
    if (holder == Holder::Stale) ::unlinkat(opened->get(), kRefusalSocket, 0);
    const SocketAddress addr(opened->get(), kRefusalSocket);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) break;
    if (::bind(listener.get(), addr.get(), addr.size()) == 0) {
      place.at_ = opened->release();
      if (::listen(listener.get(), 4) != 0) break;
      place.listener_ = listener.release();
      co_return place;
    }
    // Another start took it first, or the folder went as its instance ended.
    if (errno != EADDRINUSE && errno != ENOENT) break;
  }
  co_return place;
}

rt::Task<Raised> RefusalPlace::bring_forward(fs::path data_dir,
                                             std::shared_ptr<FollowedWindow> followed) {
  auto asking = ask_holder(socket_directory(data_dir), rt::now() + kForwardedAnswer);
  Asked asked = co_await std::move(asking);
  if (followed) follow(followed, std::move(asked.kept), followed->connection_);
  co_return raised(asked.holder);
}

RefusalPlace::RefusalPlace(RefusalPlace&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)),
      at_(std::exchange(other.at_, -1)),
      folder_(std::exchange(other.folder_, {})) {}

RefusalPlace& RefusalPlace::operator=(RefusalPlace&& other) noexcept {
  if (this != &other) {
    release();
    listener_ = std::exchange(other.listener_, -1);
    at_ = std::exchange(other.at_, -1);
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

RefusalPlace::~RefusalPlace() {
  release();
}

void RefusalPlace::release() {
  if (listener_ >= 0) ::close(std::exchange(listener_, -1));
  if (at_ >= 0) {
    ::unlinkat(at_, kRefusalSocket, 0);
    ::close(std::exchange(at_, -1));
  }
  // Only when empty: the instance's socket may be there.
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  folder_.clear();
}

rt::Task<void> RefusalPlace::serve(RefusalPlace place, std::function<void()> forward,
                                   bool hands_over) {
  if (place.listener_ < 0) co_return;
  // The connections of the starts that asked a holder that hands over: they close as the place
  // goes with this task.
  std::vector<UniqueFd> kept;
  for (;;) {
    const bool ready =
        co_await wait_for(place.listener_, rt::FdInterest::readable, rt::Instant::max());
    if (!ready) continue;
    const int client = ::accept4(place.listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      co_return;
    }
    UniqueFd connection(client);
    if (!peer_is_us(connection.get())) continue;
    forward();
    const unsigned char said[3] = {kForwarded, kHandsOver, kKept};
    (void)::send(connection.get(), said, hands_over ? 3 : 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (!hands_over) continue;
    // Those whose start has closed its end (it only asked) need no keeping.
    std::erase_if(kept, [](const UniqueFd& fd) {
      unsigned char got = 0;
      const ssize_t r = ::recv(fd.get(), &got, 1, MSG_PEEK | MSG_DONTWAIT);
      return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    });
    kept.push_back(std::move(connection));
  }
}

std::string incompatible_owner_error(std::uint8_t own_kind, std::optional<bool> owner_flag,
                                     std::uint8_t owner_kind) {
  std::string detail = owner_flag
                           ? "the " + std::string(kind_name(owner_kind)) + " is already running"
                           : std::string("a legacy or incompatible Native app is already running");
  return "Quit the existing Native app before opening the " + std::string(kind_name(own_kind)) +
         ": " + detail + ".";
}

namespace {

std::expected<Instance, std::string> become_owner(rt::Runtime& runtime, const fs::path& data_dir,
                                                  UniqueFd lock, std::uint8_t kind, bool flag,
                                                  EventSink events) {
  const fs::path dir = socket_directory(data_dir);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(sys_error(errno));
  UniqueFd folder;
  auto fail = [&](int err) -> std::expected<Instance, std::string> {
    folder.reset();
    ::rmdir(dir.c_str());
    return std::unexpected(folder_failed(dir, "could not take the socket", err));
  };
  // A start whose refusal window closes removes the folder it finds empty, as it may be between
  // our making it and binding in it: it is made again then.
  for (int attempt = 0;; ++attempt) {
    auto opened = instance_folder(dir);
    if (!opened) return std::unexpected(opened.error());
    folder = std::move(*opened);
    const SocketAddress addr(folder.get(), "s");
    if (::bind(listener.get(), addr.get(), addr.size()) == 0) break;
    if (errno == ENOENT && attempt < 3) continue;
    // A socket file left by an owner that died: its lock went with it, so it is stale.
    if (errno != EADDRINUSE) return fail(errno);
    ::unlinkat(folder.get(), "s", 0);
    if (::bind(listener.get(), addr.get(), addr.size()) != 0) return fail(errno);
    break;
  }
  if (::listen(listener.get(), 16) != 0) {
    int err = errno;
    ::unlinkat(folder.get(), "s", 0);
    return fail(err);
  }
  auto owner = std::make_shared<Owner>(std::move(events));
  owner->listener = std::move(listener);
  owner->folder = std::move(folder);
  owner->socket_dir = dir;
  owner->lock = std::move(lock);
  owner->kind = kind;
  owner->flag = flag;
  owner->runtime = &runtime;
  owner->serving = runtime.spawn(Owner::serve(owner));
  return Guard(std::move(owner));
}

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

// The request as it goes on the wire, its launch's id after it; none for a link too long to
// send. It goes in one write, so the owner finds the id there once it has read the request.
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

// Hands the request to the running owner; stops early once the lock on `lock_fd` is ours, the
// owner having gone. Named results throughout: g++ 12 miscompiles a co_await inside a condition.
rt::Task<std::expected<void, NotHanded>> forward(fs::path data_dir, Request request, LaunchId id,
                                                 std::uint8_t kind, bool flag, int lock_fd,
                                                 rt::Instant budget) {
  const fs::path folder = socket_directory(data_dir);
  UniqueFd fd;
  for (;;) {
    UniqueFd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!attempt) co_return not_handed(Miss::Final, not_reached(errno));
    const int err = connect_in(attempt.get(), folder, "s");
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
rt::Task<std::expected<Waited, std::string>> hand_over_or_own(fs::path data_dir, Request request,
                                                              LaunchId id, std::uint8_t kind,
                                                              bool flag, int lock_fd,
                                                              milliseconds ending_wait) {
  const rt::Instant budget = rt::now() + kClientBudget;
  rt::Instant until = budget + ending_wait;
  // Each task is a named object: g++ 12 destroys temporaries of a co_await expression twice.
  auto offered = forward(data_dir, request, id, kind, flag, lock_fd, budget);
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
    auto offered_again = forward(data_dir, request, id, kind, flag, lock_fd, again_budget);
    auto again = co_await std::move(offered_again);
    if (again) co_return Waited::Handed;
    miss = std::move(again.error());
  }
}

// Runs the wait unless `stop` ends first.
rt::Task<std::optional<std::expected<Waited, std::string>>> wait_unless(
    rt::Task<void> stop, rt::Task<std::expected<Waited, std::string>> wait) {
  auto raced = rt::unless(std::move(stop), std::move(wait));
  auto waited = co_await std::move(raced);
  co_return waited;
}

}  // namespace

std::expected<Instance, std::string> acquire(rt::Runtime& runtime, const fs::path& data_dir,
                                             const Request& request, std::uint8_t kind,
                                             bool callback_capable, EventSink events,
                                             std::chrono::milliseconds ending_wait,
                                             std::function<rt::Task<void>()> stop,
                                             const LaunchId& id) {
  // The sockets are made and reached through the folder's descriptor (SocketAddress): without
  // /proc no start could serve one or hand its launch over.
  if (struct stat st; ::stat("/proc/self/fd", &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string(kNoProc));
  }
  auto made = make_data_directory(data_dir);
  if (!made) return std::unexpected(made.error());
  const fs::path lock_path = data_dir / "instance.lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!lock) return std::unexpected(sys_error(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    return become_owner(runtime, data_dir, std::move(lock), kind, callback_capable,
                        std::move(events));
  }
  if (errno != EWOULDBLOCK) return std::unexpected(sys_error(errno));
  // The owner refused the launch or did not answer it: one that is ending does, until it lets
  // go of the lock once its quit is done. The start then runs in its place, or hands its launch
  // to another start that got there first; with an owner that keeps the lock past the wait, the
  // launch fails as it did.
  auto wait =
      hand_over_or_own(data_dir, request, id, kind, callback_capable, lock.get(), ending_wait);
  std::expected<Waited, std::string> waited;
  if (stop) {
    auto raced = runtime.block_on(wait_unless(stop(), std::move(wait)));
    if (!raced) return Stopped{};
    waited = std::move(*raced);
  } else {
    waited = runtime.block_on(std::move(wait));
  }
  if (!waited) return std::unexpected(waited.error());
  if (*waited == Waited::Handed) return Forwarded{};
  return become_owner(runtime, data_dir, std::move(lock), kind, callback_capable,
                      std::move(events));
}

struct LateHandOver::State {
  rt::Runtime* runtime = nullptr;
  rt::TaskHandle offering;
  bool offered = false;  // `offering` runs
  fs::path data_dir;
  // The instance's lock file, open: taken once its companion has gone.
  UniqueFd lock;
  std::optional<EventSink> events;
  std::mutex mutex;
  bool ending = false;  // no launch is sent from now on
  bool sent = false;    // a launch is on its way, its answer awaited
  bool taken = false;
  // The instance, this start's once its companion had gone, or why it could not be served.
  std::optional<Guard> owned;
  std::optional<std::string> failed;
};

namespace {

// One offer of `message` to the owner of the instance: whether the owner took it. The owner's
// reply is waited for as long as it takes; its answer as long as the owner may take to decide.
// Sends nothing once `state` is ending.
rt::Task<bool> offer_late(fs::path data_dir, std::vector<unsigned char> message, std::uint8_t kind,
                          bool flag, std::shared_ptr<LateHandOver::State> state) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) co_return false;
  if (connect_in(fd.get(), socket_directory(data_dir), "s") != 0) co_return false;
  if (!peer_is_us(fd.get())) co_return false;
  const unsigned char hello[4] = {0x48, 0x01, kind, static_cast<unsigned char>(flag)};
  const auto said = co_await write_all(fd.get(), hello, 4, rt::now() + kStepLimit);
  if (!said) co_return false;
  // A stopped owner replies as it goes on. The request goes only after the reply: a connection
  // left behind as the start ends then carries nothing the owner could take.
  unsigned char reply[5];
  const Io got_reply = co_await read_exact(fd.get(), reply, 5, rt::Instant::max());
  const unsigned char accepted[5] = {0x41, 0x01, kind, static_cast<unsigned char>(flag), 1};
  if (got_reply != Io::Done || !std::equal(reply, reply + 5, accepted)) co_return false;
  const rt::Instant answer_by = rt::now() + kAnswerWait;
  {
    std::lock_guard lock(state->mutex);
    if (state->ending) co_return false;
    state->sent = true;
  }
  const auto sent = co_await write_all(fd.get(), message.data(), message.size(), answer_by);
  unsigned char answer[2] = {};
  Io got_answer = Io::Failed;
  if (sent) got_answer = co_await read_exact(fd.get(), answer, 2, answer_by);
  const bool taken = got_answer == Io::Done && answer[0] == 0x46 && answer[1] == 0x01;
  std::lock_guard lock(state->mutex);
  state->sent = false;
  state->taken = taken;
  co_return taken;
}

// The instance taken once its companion has gone (killed, say, where a stopped one kept it):
// whether it is this start's now. Owned as acquire() owns it, or why it could not be.
bool own_if_free(LateHandOver::State& state, std::uint8_t kind, bool flag) {
  if (!state.lock || ::flock(state.lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  std::lock_guard lock(state.mutex);
  if (state.ending) {
    ::flock(state.lock.get(), LOCK_UN);
    return false;
  }
  auto owned = become_owner(*state.runtime, state.data_dir, std::move(state.lock), kind, flag,
                            *state.events);
  if (owned) {
    state.owned.emplace(std::get<Guard>(std::move(*owned)));
  } else {
    state.failed = std::move(owned.error());
  }
  return true;
}

rt::Task<void> offer_until_taken(fs::path data_dir, std::vector<unsigned char> message,
                                 std::uint8_t kind, bool flag,
                                 std::shared_ptr<LateHandOver::State> state,
                                 std::function<void()> settled) {
  for (;;) {
    if (own_if_free(*state, kind, flag)) {
      settled();
      co_return;
    }
    auto offered = offer_late(data_dir, message, kind, flag, state);
    const bool took = co_await std::move(offered);
    if (took) {
      settled();
      co_return;
    }
    {
      std::lock_guard lock(state->mutex);
      if (state->ending) co_return;
    }
    co_await rt::sleep(kServedAgain);
  }
}

}  // namespace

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

LateHandOver::LateHandOver(rt::Runtime& runtime, fs::path data_dir, Request request,
                           const LaunchId& id, std::uint8_t kind, bool callback_capable,
                           EventSink events, std::function<void()> settled)
    : state_(std::make_shared<State>()) {
  state_->runtime = &runtime;
  state_->data_dir = data_dir;
  state_->events.emplace(std::move(events));
  auto message = request_bytes(request, id);
  if (!message) return;
  state_->lock.reset(::open((data_dir / "instance.lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  state_->offering = runtime.spawn(offer_until_taken(std::move(data_dir), std::move(*message), kind,
                                                     callback_capable, state_, std::move(settled)));
  state_->offered = true;
}

LateHandOver::~LateHandOver() {
  (void)end();
}

std::expected<std::optional<Instance>, std::string> LateHandOver::end() {
  bool in_flight = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
    in_flight = state_->sent;
  }
  // An offer whose launch is on its way ends by itself once answered; any other waits for a
  // reply that may never come.
  if (!in_flight) state_->offering.abort();
  if (state_->offered) (void)state_->runtime->block_on(state_->offering.join());
  std::lock_guard lock(state_->mutex);
  if (state_->failed) return std::unexpected(*state_->failed);
  if (state_->owned) {
    std::optional<Instance> owned(std::in_place, std::move(*state_->owned));
    state_->owned.reset();
    return owned;
  }
  if (state_->taken) return std::optional<Instance>(Forwarded{});
  return std::optional<Instance>();
}

}  // namespace corvane::shell::instance
