#include "native-app/shell/termination.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace corvane::shell {
namespace {

// The first signal only asks for the quit; a second one, of any of the three, ends the process
// at once. The pipe does not reach child programs.
TEST(Termination, TheFirstSignalAsksAndTheSecondEnds) {
  EXPECT_EXIT(
      {
        auto fd = termination::install();
        if (!fd) std::_Exit(2);
        if (::fcntl(*fd, F_GETFD) != FD_CLOEXEC) std::_Exit(3);
        ::raise(SIGHUP);
        char byte = 0;
        if (::read(*fd, &byte, 1) != 1) std::_Exit(4);
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace corvane::shell
