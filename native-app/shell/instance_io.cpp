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

std::string sys_error(int err) {
  return std::string(std::strerror(err)) + ".";
}

rt::Task<bool> wait_for(int fd, rt::FdInterest interest, rt::Instant deadline) {
  // Never notified: the waits end by readiness, deadline or abort.
  auto unused = std::make_shared<rt::Notify>();
  rt::FdWake why = co_await rt::wait_fd(fd, interest, std::move(unused), deadline);
  co_return why == rt::FdWake::ready;
}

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

bool proc_mounted() {
  struct stat st;
  return ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
}

UniqueFd open_data_directory(const fs::path& data_dir) {
  return UniqueFd(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int connect_in(int fd, const fs::path& data_dir, std::string_view name) {
  const UniqueFd data = open_data_directory(data_dir);
  if (!data) return errno;
  UniqueFd folder(::openat(data.get(), kFolderName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno;
  const SocketAddress addr(folder.get(), name);
  return ::connect(fd, addr.get(), addr.size()) == 0 ? 0 : errno;
}

bool valid_identity(std::uint8_t kind, std::uint8_t flag) {
  return kind >= 1 && kind <= 3 && flag <= 1;
}

}  // namespace corvane::shell::instance::detail
