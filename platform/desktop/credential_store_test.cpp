/*
 * Runs the real store against a private keyring daemon, and the fake store by itself. Each test of
 * the real store goes through ran_in_own_process() first, because a loaded library and a begun
 * process end last as long as the process and would change the tests after it. The shutdown test
 * pauses the daemon to hold a call in its wait, while the process-end tests use secret-tool to see
 * from outside that the stored item did not change.
 */
#include "platform/desktop/credential_store.hpp"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

#include "platform/common/process_end.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/block_within.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/own_process.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::desktop {
namespace {

namespace rt = corvane::runtime;

constexpr const char* kService = "test.corvane.credentials";
constexpr const char* kAccount = "unit-account";

// True while the thread waits in poll(), as a call waits there for the store's answer.
bool waits_in_poll(pid_t thread) {
  // For a blocked thread this file starts with the number of its system call. For a running thread
  // it holds a word instead, which does not parse as a number and so matches neither call.
  std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  syscall >> number;
  return number == SYS_poll || number == SYS_ppoll;
}

// Makes the call as a job of a runtime and shuts the runtime down once the call waits for the
// store; returns what the call gave back.
int ended_by_shutdown(const std::function<int()>& call) {
  // Shared between the job and this function, so it stays alive for whichever of them finishes
  // last.
  struct Job {
    std::atomic<pid_t> thread{0};
    std::latch ended{1};
    int result = 0;
  };
  auto job = std::make_shared<Job>();
  rt::Runtime runtime;
  // The call and the job are parameters, not captures: a coroutine copies its parameters into its
  // frame, while captures would die with this temporary lambda at its first suspension.
  runtime.spawn([](std::function<int()> call, std::shared_ptr<Job> job) -> rt::Task<void> {
    auto work = rt::blocking([call, job] {
      // Set on the blocking thread itself, since that is the thread whose wait is watched below.
      job->thread = ::gettid();
      job->result = call();
      job->ended.count_down();
    });
    co_await std::move(work);
  }(call, job));
  const auto deadline = std::chrono::steady_clock::now() + test::time_left();
  // Zero means the job has not started. A shutdown before the call reaches poll would test a call
  // cancelled from the start, not one already waiting.
  while (job->thread == 0 || !waits_in_poll(job->thread)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the call never waited for the store";
      // Leaves the loop but not the function, so the shutdown below still ends the job.
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(runtime.shutdown(test::time_left())) << "the shutdown left the call running";
  test::wait_within(job->ended, test::time_left(), "the call to end");
  return job->result;
}

// Gives results of different value types one comparable number. Success is -1, which cannot clash
// with an error, as the enumerators run from 0 for NotFound to 5 for Stopped.
template <class T>
int error_of(const std::expected<T, CredentialError>& result) {
  return result ? -1 : static_cast<int>(result.error());
}

TEST(SecretServiceStore, StoresReplacesLabelsAndRemovesOneItem) {
  if (test::ran_in_own_process()) return;
  tests::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  auto store = open_credential_store();
  ASSERT_TRUE(store.has_value());
  auto entry = (*store)->entry(kService, kAccount);
  ASSERT_TRUE(entry.has_value());

  // On an empty keyring all three operations have to report the missing item, not a general
  // failure.
  EXPECT_EQ((*entry)->get_password().error(), CredentialError::NotFound);
  EXPECT_EQ((*store)->set_label(kService, kAccount, "Name"), kStatusItemNotFound);
  EXPECT_EQ((*entry)->delete_credential().error(), CredentialError::NotFound);

  ASSERT_TRUE((*entry)->set_password("{\"a\":1}", "Old name").has_value());
  // Same attributes as the write before, so this has to replace the secret; the lookups below
  // expect the second value.
  ASSERT_TRUE((*entry)->set_password("{\"a\":2}", "Old name").has_value());
  EXPECT_EQ((*entry)->get_password().value(), "{\"a\":2}");
  // Other programs see the same single item by its attributes.
  auto looked_up = keyring.run({"secret-tool", "lookup", "service", kService, "account", kAccount});
  EXPECT_EQ(looked_up.out, "{\"a\":2}");

  // The label holds a character outside ASCII, so the search below also shows that UTF-8 arrives
  // unchanged.
  EXPECT_EQ((*store)->set_label(kService, kAccount, "Corvane Molvend — Sign-in"), kStatusOk);
  auto search = keyring.run({"secret-tool", "search", "service", kService, "account", kAccount});
  EXPECT_NE(search.out.find("label = Corvane Molvend — Sign-in"), std::string::npos) << search.out;

  ASSERT_TRUE((*entry)->delete_credential().has_value());
  EXPECT_EQ((*entry)->get_password().error(), CredentialError::NotFound);
  EXPECT_EQ(keyring.run({"secret-tool", "lookup", "service", kService, "account", kAccount}).out,
            "");
}

// A keyring that does not answer (hung, or waiting on an unlock prompt) holds each call until the
// runtime's shutdown ends it, which it reports as stopped, not as a missing or locked item.
TEST(SecretServiceStore, ShutdownEndsCallsWaitingForTheStore) {
  if (test::ran_in_own_process()) return;
  tests::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  const int stopped = static_cast<int>(CredentialError::Stopped);
  // The first open of this process asks the daemon too.
  ASSERT_TRUE(keyring.pause_daemon());
  EXPECT_EQ(ended_by_shutdown([] { return error_of(open_credential_store()); }), stopped);
  // The stopped open gave no store, so the daemon has to answer again before the next open can
  // succeed.
  keyring.resume_daemon();

  // Shared pointers, because std::function needs copyable closures and a captured unique_ptr would
  // prevent that.
  std::shared_ptr<CredentialStore> store = std::move(open_credential_store().value());
  std::shared_ptr<CredentialEntry> entry = std::move(store->entry(kService, kAccount).value());
  ASSERT_TRUE(keyring.pause_daemon());
  struct Case {
    const char* call;
    std::function<int()> run;
    int result;
  };
  // set_label answers with a status and the others with an error, so its expected number differs.
  const Case cases[] = {
      {"get_password", [entry] { return error_of(entry->get_password()); }, stopped},
      {"set_password", [entry] { return error_of(entry->set_password("{}", "Name")); }, stopped},
      {"delete_credential", [entry] { return error_of(entry->delete_credential()); }, stopped},
      {"set_label", [store] { return store->set_label(kService, kAccount, "Name"); },
       kStatusStopped},
  };
  // Each case gets a new runtime to shut down, while the store and the entry are reused with the
  // daemon still paused.
  for (const auto& c : cases) EXPECT_EQ(ended_by_shutdown(c.run), c.result) << c.call;
}

// Once the process's end has begun, no call begins: each fails as stopped at once, neither
// loading libsecret (and GLib's GIO under it) nor asking the store, which keeps what it had.
TEST(SecretServiceStore, NoCallBeginsOnceTheProcessIsEnding) {
  if (test::ran_in_own_process()) return;
  tests::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  // Stored by another program, so that libsecret is not yet loaded into this process when the
  // check below runs.
  ASSERT_EQ(keyring
                .run({"secret-tool", "store", "--label", "Name", "service", kService, "account",
                      kAccount},
                     "{\"a\":1}")
                .status,
            0);
  // RTLD_NOLOAD gives a handle only for a library that is already loaded. The same check after the
  // open proves something only if this one finds none.
  ASSERT_EQ(::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD), nullptr);
  common::process_end::begin();
  const int stopped = static_cast<int>(CredentialError::Stopped);
  EXPECT_EQ(error_of(open_credential_store()), stopped);
  EXPECT_EQ(::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(keyring.run({"secret-tool", "lookup", "service", kService, "account", kAccount}).out,
            "{\"a\":1}");
}

// A store opened before the process's end began: its calls begin no more either.
TEST(SecretServiceStore, AnOpenStoreBeginsNoCallOnceTheProcessIsEnding) {
  if (test::ran_in_own_process()) return;
  tests::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  std::shared_ptr<CredentialStore> store = std::move(open_credential_store().value());
  std::shared_ptr<CredentialEntry> entry = std::move(store->entry(kService, kAccount).value());
  // Gives the keyring a known secret and label while calls still work; the attempts below use
  // different ones, so any write would show.
  ASSERT_TRUE(entry->set_password("{\"a\":1}", "Name").has_value());
  common::process_end::begin();
  const int stopped = static_cast<int>(CredentialError::Stopped);
  EXPECT_EQ(error_of(entry->get_password()), stopped);
  EXPECT_EQ(error_of(entry->set_password("{\"a\":2}", "Name")), stopped);
  EXPECT_EQ(error_of(entry->delete_credential()), stopped);
  EXPECT_EQ(store->set_label(kService, kAccount, "Other"), kStatusStopped);
  EXPECT_EQ(keyring.run({"secret-tool", "lookup", "service", kService, "account", kAccount}).out,
            "{\"a\":1}");
  auto search = keyring.run({"secret-tool", "search", "service", kService, "account", kAccount});
  EXPECT_NE(search.out.find("label = Name"), std::string::npos) << search.out;
}

TEST(FakeCredentialStore, CountsLabelWritesAndScriptsFailures) {
  FakeCredentialStore store;
  auto entry = store.entry(kService, kAccount).value();
  ASSERT_TRUE(entry->set_password("secret", "Label").has_value());
  // An equal label succeeds without a write, as in the real store, so the counter stays at 0 until
  // the label changes.
  EXPECT_EQ(store.set_label(kService, kAccount, "Label"), kStatusOk);
  EXPECT_EQ(store.label_writes(), 0);
  EXPECT_EQ(store.set_label(kService, kAccount, "Other"), kStatusOk);
  EXPECT_EQ(store.label_writes(), 1);

  // The item exists and held a readable secret, so both failures below can come only from this
  // script.
  store.fail({.get = CredentialError::Locked, .label = kStatusUserCanceled});
  EXPECT_EQ(entry->get_password().error(), CredentialError::Locked);
  EXPECT_EQ(store.set_label(kService, kAccount, "Label"), kStatusUserCanceled);
}

}  // namespace
}  // namespace corvane::desktop
