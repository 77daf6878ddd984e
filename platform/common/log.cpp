/*
 * Adds the newline first, then loops over write, continuing after partial writes, retrying on
 * EINTR and quietly giving up on other errors.
 */
#include "platform/common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace corvane::log {

void line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace corvane::log
