// The owner of the instance: it serves the instance's socket and takes the launches handed to
// it, through its EventSink, while its Guard lives.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native-app/shell/instance.hpp"
#include "native-app/shell/instance_parts.hpp"
#include "platform/runtime/race.hpp"

namespace corvane::shell::instance {

using namespace detail;

namespace {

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
  // The data directory the folder was made in: the folder goes from there.
  std::optional<DataDirectory> data;
  UniqueFd lock;
  EventSink sink;
  std::uint8_t kind = 0;
  bool flag = false;
  rt::Runtime* runtime = nullptr;
  rt::TaskHandle serving;
  // The launches taken, for the serving task alone.
  TakenLaunches taken;
  std::mutex mutex;  // guards the release

  Owner(EventSink s, DataDirectory d) : data(std::move(d)), sink(std::move(s)) {}
  ~Owner() {
    release_socket();
    lock.reset();
  }

  // Launches one at a time, as they come; each is bounded by the step limit. Served for as long
  // as the listener is there: a launch that cannot be taken for a moment (no open files left,
  // say) waits in the queue.
  static rt::Task<void> serve(std::shared_ptr<Owner> owner) {
    const int fd = owner->listener.get();
    for (;;) {
      auto next = accept_next(fd);
      UniqueFd connection = co_await std::move(next);
      if (!connection) co_return;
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
    if (data) {
      folder.reset();
      ::unlinkat(data->fd(), kFolderName, AT_REMOVEDIR);
      data.reset();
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

namespace detail {

std::expected<Guard, PlaceError> become_owner(rt::Runtime& runtime, const DataDirectory& data,
                                              UniqueFd& lock, std::uint8_t kind, bool flag,
                                              EventSink events) {
  const fs::path dir = socket_directory(data.path());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) {
    return std::unexpected(system_failure(
        "Native app socket directory " + dir.string() + " could not take the socket", errno));
  }
  UniqueFd folder;
  auto fail = [&](int err) -> std::expected<Guard, PlaceError> {
    folder.reset();
    ::unlinkat(data.fd(), kFolderName, AT_REMOVEDIR);
    return std::unexpected(folder_failed(dir, "could not take the socket", err));
  };
  // A start whose refusal window closes removes the folder it finds empty, as it may be between
  // our making it and binding in it: it is made again then.
  for (int attempt = 0;; ++attempt) {
    auto opened = instance_folder(data.fd(), dir);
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
  auto owner = std::make_shared<Owner>(std::move(events), data);
  owner->listener = std::move(listener);
  owner->folder = std::move(folder);
  owner->lock = std::move(lock);
  owner->kind = kind;
  owner->flag = flag;
  owner->runtime = &runtime;
  owner->serving = runtime.spawn(Owner::serve(owner));
  return Guard(std::move(owner));
}

}  // namespace detail

}  // namespace corvane::shell::instance
