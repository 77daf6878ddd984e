#include "tests/support/own_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {
namespace {

// Names the one test the process was started for.
constexpr char kOwnProcess[] = "CORVANE_TEST_OWN_PROCESS";

}  // namespace

bool ran_in_own_process(const std::vector<std::string>& environment) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* started_for = std::getenv(kOwnProcess); started_for && name == started_for) {
    return false;
  }
  // The binary is started through /proc/self/exe, which stays this binary's file when a build
  // replaces it meanwhile. The output goes to a file rather than a pipe, which a daemon the test
  // starts could keep open after the test ended.
  std::string selected = kOwnProcess;
  selected += "=" + name;
  std::vector<std::string> variables = environment;
  variables.push_back(selected);
  TempDir dir;
  const std::filesystem::path log = dir / "output";
  const pid_t pid = spawn({.argv = {"/proc/self/exe", "--gtest_filter=" + name, "--gtest_repeat=1",
                                    "--gtest_shuffle=0"},
                           .environment = variables,
                           .io = {Io::null(0), Io::file(1, log.string()), Io::from(2, 1)}});
  if (pid < 0) {
    ADD_FAILURE() << "could not start " << name << " in a process of its own";
    return true;
  }
  const int status = wait_exit(pid);
  std::stringstream output;
  output << std::ifstream(log).rdbuf();
  if (status != 0) {
    ADD_FAILURE() << name << " failed in a process of its own (exit status " << status << "):\n"
                  << output.str();
  } else if (output.str().find("[  SKIPPED ] " + name) != std::string::npos) {
    [&] { GTEST_SKIP() << "skipped in a process of its own:\n" << output.str(); }();
  } else if (output.str().find("[       OK ] " + name) == std::string::npos) {
    ADD_FAILURE() << name << " did not run in a process of its own:\n" << output.str();
  }
  return true;
}

}  // namespace corvane::test
