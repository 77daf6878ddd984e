// Socket I/O within deadlines, on the runtime, shared by the instance's files.
#include "native-app/shell/instance_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace corvane::shell::instance::detail {

// Builds the sentences for system errors and moves bytes over local sockets without blocking a
// runtime thread. Reads and writes try the system call first and go to wait_for only when it would
// block, so bytes already queued are read even after the deadline. Deadlines are absolute: partial
// transfers share one limit instead of restarting it. Error texts go through passes(), which
// decides whether trying again is advised.
std::string sys_error(int err) {
  return std::string(std::strerror(err)) + ".";
}

bool passes(int err) {
  switch (err) {
    case EINTR:
    case EIO:
    case ENOLCK:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

// With ENOLCK the sentence reads "<failed>: No locks available. This may pass: ..." and the flag
// is true; with EACCES it ends after "Permission denied." and the flag is false.
PlaceError failed_at_place(std::string failed, int err) {
  failed += ": ";
  failed += sys_error(err);
  if (!passes(err)) return {std::move(failed), false};
  failed += " This may pass: start Corvane Molvend again in a moment.";
  return {std::move(failed), true};
}

PlaceError system_failure(std::string failed, int err) {
  if (!passes(err)) return {sys_error(err), false};
  return failed_at_place(std::move(failed), err);
}

rt::Task<bool> wait_for(int fd, rt::FdInterest interest, rt::Instant deadline) {
  // Never notified: the waits end by readiness, deadline or abort.
  auto unused = std::make_shared<rt::Notify>();
  rt::FdWake why = co_await rt::wait_fd(fd, interest, std::move(unused), deadline);
  co_return why == rt::FdWake::ready;
}

rt::Task<Io> read_exact(int fd, unsigned char* out, std::size_t n, rt::Instant deadline) {
  std::size_t got = 0;
  // Stream bytes may come in pieces: for n = 4 with 3 received, the next pass asks for 1 byte at
  // out + 3. With n = 0 the socket is never touched.
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // End of stream before n bytes: what came so far stays in `out`, but its count is not
    // reported.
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
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
    // default ends the process; here it comes back as EPIPE.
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

rt::Task<UniqueFd> accept_next(int listener) {
  for (;;) {
    const bool ready = co_await wait_for(listener, rt::FdInterest::readable, rt::Instant::max());
    if (!ready) continue;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client) co_return client;
    const int err = errno;
    // Gone, or never a listening socket: nothing will come.
    if (err == EBADF || err == ENOTSOCK || err == EINVAL || err == EOPNOTSUPP) co_return client;
    // A connection that went before it was taken, or a signal: the next one.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
    // The listener stays readable while its connection waits: without a pause this would spin.
    co_await rt::sleep(kTryAgain);
  }
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the connection was made; if they cannot be read,
  // the peer counts as another user's.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

bool proc_mounted() {
  struct stat st;
  return ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
}

int connect_in(int fd, const DataDirectory& data, std::string_view name) {
  const int dir = data.fd();
  if (dir < 0) return errno;
  // O_PATH is enough, since the descriptor only names a place for the address.
  UniqueFd folder(::openat(dir, kFolderName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno;
  const SocketAddress addr(folder.get(), name);
  // `folder` must stay open until connect returns, because the address leads through its number.
  return ::connect(fd, addr.get(), addr.size()) == 0 ? 0 : errno;
}

bool valid_identity(std::uint8_t kind, std::uint8_t flag) {
  // Kind 2 with flag 1 passes; kind 0 or flag 2 does not.
  return kind >= 1 && kind <= 3 && flag <= 1;
}

}  // namespace corvane::shell::instance::detail
