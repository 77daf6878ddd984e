#include "tests/support/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace corvane::test {

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> all = overrides;
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    const auto name = var.substr(0, var.find('=') + 1);
    const bool replaced =
        std::any_of(overrides.begin(), overrides.end(),
                    [&](const std::string& o) { return std::string_view(o).starts_with(name); });
    if (!replaced) all.emplace_back(var);
  }
  return all;
}

pid_t spawn(const Spawn& what) {
  if (what.argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> environment =
      what.inherit_environment ? environment_with(what.environment) : what.environment;
  std::vector<char*> args, envp;
  for (const auto& a : what.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const Io& io : what.io) {
    switch (io.kind) {
      case Io::Kind::copy:
        posix_spawn_file_actions_adddup2(&actions, io.parent_fd, io.child_fd);
        break;
      case Io::Kind::null:
        posix_spawn_file_actions_addopen(&actions, io.child_fd, "/dev/null", O_RDWR, 0);
        break;
      case Io::Kind::file:
        posix_spawn_file_actions_addopen(&actions, io.child_fd, io.path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case Io::Kind::append:
        posix_spawn_file_actions_addopen(&actions, io.child_fd, io.path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        break;
    }
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

int wait_exit(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Finished run(Spawn what, const std::string& input) {
  Finished result;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  what.io.insert(what.io.begin(), {Io::from(0, in[0]), Io::from(1, out[1])});
  const pid_t pid = spawn(what);
  ::close(in[0]);
  ::close(out[1]);
  // Small inputs only: all of it goes in before the output is read.
  for (std::size_t done = 0; pid > 0 && done < input.size();) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  if (pid > 0) result.status = wait_exit(pid);
  return result;
}

}  // namespace corvane::test
