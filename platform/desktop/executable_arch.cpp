/*
 * One read of the file's first bytes decides the answer: failures and non-ELF content are ruled
 * out first, then the header is compared with constants fixed at compile time.
 */
#include "platform/desktop/executable_arch.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace corvane::desktop {
namespace {

#if defined(__x86_64__)
constexpr unsigned kMachine = EM_X86_64;
constexpr unsigned char kClass = ELFCLASS64;
#elif defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
constexpr unsigned char kClass = ELFCLASS64;
#else
#error "Unknown build machine"
#endif

}  // namespace

ArchitectureMatch executable_architecture(const std::filesystem::path& executable) {
  // A symlink as the last path component fails to open, so it counts as unreadable; O_NONBLOCK
  // keeps a FIFO without a writer from blocking here.
  const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ArchitectureMatch::kUnreadable;
  Elf64_Ehdr header{};
  const ssize_t n = ::pread(fd, &header, sizeof header, 0);
  ::close(fd);
  // The checks need 20 bytes: 16 of e_ident, then e_type and e_machine. The signed cast keeps a
  // failed read's -1 below that.
  if (n < static_cast<ssize_t>(EI_NIDENT + 4) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return ArchitectureMatch::kUnreadable;
  }
  // e_machine sits at the same offset in both classes; it is in the file's own byte order.
  if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_machine != kMachine) {
    return ArchitectureMatch::kOther;
  }
  return ArchitectureMatch::kMatches;
}

}  // namespace corvane::desktop
