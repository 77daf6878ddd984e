// The refusal place: the socket a start's refusal window holds, through which a later start asks
// it to bring its window forward, and may follow that window.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "native-app/shell/instance.hpp"
#include "native-app/shell/instance_parts.hpp"

namespace corvane::shell::instance {

using namespace detail;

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

// Asks the holder of the place in `data` to bring its window forward, by `deadline`. The
// connection never waits: a holder that takes none (its queue full) is silent.
rt::Task<Asked> ask_holder(DataDirectory data, rt::Instant deadline) {
  UniqueFd asking(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  Asked asked;
  if (!asking) co_return asked;
  if (const int err = connect_in(asking.get(), data, kRefusalSocket); err != 0) {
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
    DataDirectory data, std::shared_ptr<FollowedWindow> followed) {
  const rt::Instant deadline = rt::now() + kForwardedAnswer;
  RefusalPlace place;
  // Nothing is made through a link at the data directory's place, nor where no socket can be.
  if (data.fd() < 0 || !proc_mounted()) co_return place;
  const fs::path folder = socket_directory(data.path());
  // A holder that ends between our two steps leaves the place free again: try a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Found or made here, the folder goes with the place once empty.
    auto opened = instance_folder(data.fd(), folder);
    if (!opened) break;
    if (!place.data_) place.data_ = data;
    auto asking = ask_holder(data, deadline);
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

rt::Task<Raised> RefusalPlace::bring_forward(DataDirectory data,
                                             std::shared_ptr<FollowedWindow> followed) {
  auto asking = ask_holder(std::move(data), rt::now() + kForwardedAnswer);
  Asked asked = co_await std::move(asking);
  if (followed) follow(followed, std::move(asked.kept), followed->connection_);
  co_return raised(asked.holder);
}

RefusalPlace::RefusalPlace(RefusalPlace&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)),
      at_(std::exchange(other.at_, -1)),
      data_(std::exchange(other.data_, std::nullopt)) {}

RefusalPlace& RefusalPlace::operator=(RefusalPlace&& other) noexcept {
  if (this != &other) {
    release();
    listener_ = std::exchange(other.listener_, -1);
    at_ = std::exchange(other.at_, -1);
    data_ = std::exchange(other.data_, std::nullopt);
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
  if (data_) {
    ::unlinkat(data_->fd(), kFolderName, AT_REMOVEDIR);
    data_.reset();
  }
}

rt::Task<void> RefusalPlace::serve(RefusalPlace place, std::function<void()> forward,
                                   bool hands_over) {
  if (place.listener_ < 0) co_return;
  // The connections of the starts that asked a holder that hands over: they close as the place
  // goes with this task.
  std::vector<UniqueFd> kept;
  for (;;) {
    auto next = accept_next(place.listener_);
    UniqueFd connection = co_await std::move(next);
    if (!connection) co_return;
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

}  // namespace corvane::shell::instance
