/*
 * Exercises the idle install poll, update requests, install attempts, policy changes and the event
 * fan-out against one updater Handle, with a manual clock and a temporary directory. Gate and
 * Shell play the host and count the calls they get. The tests put a staged update or an available
 * manifest straight into the locked state, run the code under test on a runtime or by direct
 * calls, then read the outcome from the handle's status, the announce count of the subscribed
 * events and those counters.
 */
#include "native-app/updates/drivers.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "native-app/updates/fixtures_test.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::updates {
namespace {

namespace rt = corvane::runtime;
using namespace std::chrono_literals;
using Kind = Status::Kind;

// A test sets the host's two answers here; by default it is idle and not busy. The handoff runs
// the install callback at once and returns its result, so an install failure comes back unchanged.
struct Gate : InstallGate {
  std::atomic<bool> idle{true};
  std::atomic<bool> busy{false};
  std::atomic<int> handoffs{0};
  // Mutable because update_idle() is const and still has to count how often it was asked.
  mutable std::atomic<int> asked{0};
  bool update_idle() const override {
    ++asked;
    return idle;
  }
  bool host_busy() const override { return busy; }
  std::expected<void, std::string> handoff_update(
      const std::function<std::expected<void, std::string>()>& install) override {
    ++handoffs;
    return install();
  }
};

struct Shell : ShellRequests {
  std::atomic<int> automatic{0};
  std::atomic<int> quits{0};
  void request_automatic_install() override { ++automatic; }
  void quit() override { ++quits; }
};

// Members initialise in declaration order: handle_ needs dir_ and clock_, and events_ subscribes
// to handle_, so that order must stay.
class DriversTest : public ::testing::Test {
 protected:
  // from_state() is given Manual; the body then sets Automatic directly under the lock, so the
  // tests start from Automatic without going through set_policy().
  DriversTest() {
    auto guard = handle_.inner().state.lock();
    (*guard)->policy = UpdatePolicy::Automatic;
  }

  // As after a download: an archive staged, Downloaded shown.
  void stage(std::uint64_t expires_at_ms = 1'800'000'000'000) {
    auto guard = handle_.inner().state.lock();
    StagedUpdate s;
    s.version = "0.2.0";
    // Only the record is made, not the file, so an attempt that really prepares this update fails
    // when verify_bytes() looks for the archive.
    s.path = dir_ / "updates" / "1.zip";
    s.bytes = 1;
    s.expires_at_ms = expires_at_ms;
    (*guard)->staged = s;
    (*guard)->status = Status::downloaded("0.2.0");
    handle_.inner().send_status(**guard, 1);
  }

  test::TempDir dir_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  Handle handle_ = Handle::from_state(build_config(), dir_.path(), std::nullopt, nullptr,
                                      UpdatePolicy::Manual, Status::idle(), clock_)
                       .first;
  rt::WatchReceiver<UpdateEvent> events_ = handle_.subscribe();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Shell> shell_ = std::make_shared<Shell>();
};

// Each step of 5 s is longer than the four-second limit, so two idle polls in a row are enough for
// a request. The first 10 s, spent not idle, count for nothing.
TEST_F(DriversTest, IdlePollAsksForTheInstallOnceIdleHasLastedMoreThanFourSeconds) {
  stage();
  gate_->idle = false;
  rt::Runtime runtime(rt::Runtime::virtual_time(rt::AutoAdvance::no));
  runtime.spawn(idle_install_poll(handle_, gate_, shell_));
  runtime.advance(5s);
  runtime.advance(5s);
  EXPECT_EQ(shell_->automatic, 0);
  gate_->idle = true;
  runtime.advance(5s);  // first sees idle: only remembers
  EXPECT_EQ(shell_->automatic, 0);
  runtime.advance(5s);
  EXPECT_EQ(shell_->automatic, 1);
  // Asking does not restart the wait: with the host still idle, the next poll asks again.
  runtime.advance(5s);
  EXPECT_EQ(shell_->automatic, 2);
  // One busy poll clears the remembered idle time. The free poll after it only starts a new wait,
  // so the count stays at 2.
  gate_->busy = true;
  runtime.advance(5s);
  gate_->busy = false;
  runtime.advance(5s);
  EXPECT_EQ(shell_->automatic, 2);
  runtime.shutdown(1s);
}

TEST_F(DriversTest, IdlePollSleepsUntilAnUpdateIsStaged) {
  rt::Runtime runtime(rt::Runtime::virtual_time(rt::AutoAdvance::no));
  runtime.spawn(idle_install_poll(handle_, gate_, shell_));
  runtime.advance(60s);
  EXPECT_EQ(gate_->asked, 0) << "nothing staged, nothing to ask";
  stage();
  runtime.advance(5s);
  // The first poll after staging asks the gate and starts the idle time; the second, 5 s later,
  // requests the install.
  EXPECT_EQ(gate_->asked, 1);
  runtime.advance(5s);
  EXPECT_EQ(shell_->automatic, 1);
  runtime.shutdown(1s);
}

TEST_F(DriversTest, RequestsWhileTrackingDeferTheInstall) {
  stage();
  rt::Runtime runtime;
  gate_->idle = false;
  // The last argument decides whether the deferral is announced: true leaves the count at 0, while
  // false below raises it to 1 with the same Deferred status.
  runtime.block_on(handle_update_request(handle_, gate_, shell_, true));
  EXPECT_EQ(handle_.status().kind, Kind::Deferred);
  EXPECT_EQ(events_.borrow().announce, 0);

  runtime.block_on(handle_update_request(handle_, gate_, shell_, false));
  EXPECT_EQ(handle_.status().kind, Kind::Deferred);
  EXPECT_EQ(events_.borrow().announce, 1);
  EXPECT_EQ(*handle_.status().message(),
            "Corvane Molvend 0.2.0 is ready. Installation will wait until the tracked game ends.");
  EXPECT_EQ(gate_->handoffs, 0);
}

TEST_F(DriversTest, OneAttemptAtATimeAndAFailedOneIsAnnounced) {
  stage();
  // While this attempt is held, begin_install() hands out no second one and no automatic install
  // is reported as pending.
  auto first = handle_.begin_install(true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(handle_.begin_install(true));
  EXPECT_FALSE(handle_.automatic_install_pending());
  // The staged archive is not on disk: preparing fails while idle, so the attempt fails.
  EXPECT_FALSE(run_install_job(*first, *gate_));
  EXPECT_EQ(handle_.status().text, "The staged installer is unavailable.");
  EXPECT_EQ(events_.borrow().announce, 1);
  // Releasing the attempt first means that the refusal below comes from the status, not from the
  // rule of one attempt at a time.
  first.reset();
  EXPECT_FALSE(handle_.begin_install(true));  // no longer staged status
}

TEST_F(DriversTest, ExpiredStagedUpdateStartsNoAttempt) {
  // An expiry equal to the current time already counts as expired, so this is the tightest case
  // that must be refused.
  stage(clock_->wall_ms());
  EXPECT_FALSE(handle_.begin_install(false));
}

TEST_F(DriversTest, PolicyNeverKeepsTheStagedUpdateButStopsEverything) {
  stage();
  rt::Runtime runtime;
  runtime.block_on(handle_.set_policy(UpdatePolicy::Never));
  EXPECT_EQ(handle_.policy(), UpdatePolicy::Never);
  EXPECT_EQ(handle_.status().kind, Kind::Downloaded);
  EXPECT_EQ(events_.borrow().announce, 1);
  EXPECT_FALSE(handle_.begin_install(false));
  EXPECT_EQ(testing::file_bytes(dir_ / "update-policy.json"), R"({"policy":"never"})");
}

TEST_F(DriversTest, FanOutShowsEveryEventWithThePolicy) {
  struct Displays : UpdateDisplays {
    std::vector<std::pair<Kind, UpdatePolicy>> shown;
    void show_update(const UpdateEvent& event, UpdatePolicy policy) override {
      shown.emplace_back(event.status.kind, policy);
    }
  };
  auto displays = std::make_shared<Displays>();
  rt::Runtime runtime;
  // Runs each posted function at once, so an event has been shown by the time post returns.
  auto post = [](std::function<void()> f) { f(); };
  rt::TaskHandle task =
      runtime.spawn(fan_out(handle_.downgrade(), handle_.subscribe(), post, displays));
  // Gives the task time to show the event it starts with, before the next one is published; the
  // size of 2 below counts both.
  runtime.block_on(rt::sleep(10ms));
  handle_.publish(Status::up_to_date(), 1);
  runtime.block_on(rt::sleep(10ms));
  // Dropping the updater ends the task.
  handle_ = Handle::from_state(build_config(), dir_.path(), std::nullopt, nullptr,
                               UpdatePolicy::Manual, Status::idle(), clock_)
                .first;
  runtime.block_on(task.join());
  ASSERT_EQ(displays->shown.size(), 2u);
  // The policy is the Automatic set by the fixture's constructor body, not the Manual first given
  // to from_state().
  EXPECT_EQ(displays->shown[1], std::make_pair(Kind::UpToDate, UpdatePolicy::Automatic));
}

TEST_F(DriversTest, ResultsOfSupersededWorkAreDropped) {
  auto first = handle_.begin_check(true);
  ASSERT_TRUE(first);
  auto second = handle_.begin_check(true);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->stop.stop_requested());  // the older transfer is stopped
  // Beginning the second check made the first generation out of date, so its failure is dropped
  // and Checking stays.
  handle_.publish_if_current(first->generation, Status::failed("Late."), 1);
  EXPECT_EQ(handle_.status().kind, Kind::Checking);
  handle_.publish_if_current(second->generation, Status::up_to_date(), 1);
  EXPECT_EQ(handle_.status().kind, Kind::UpToDate);
}

TEST_F(DriversTest, ChangingThePolicyDuringADownloadShowsTheReleaseAgain) {
  {
    auto guard = handle_.inner().state.lock();
    VerifiedManifest m;
    m.manifest.version = "0.2.0";
    // The largest possible expiry keeps the clock from playing a part in this test.
    m.manifest.expires_at_ms = UINT64_MAX;
    (*guard)->available = m;
  }
  auto begun = handle_.begin_download(true);
  ASSERT_TRUE(begun);
  EXPECT_EQ(handle_.status().kind, Kind::Downloading);
  rt::Runtime runtime;
  // The fixture starts with Automatic, so Manual is a real change: it stops the transfer and takes
  // the status from Downloading back to Available.
  runtime.block_on(handle_.set_policy(UpdatePolicy::Manual));
  EXPECT_TRUE(begun->stop.stop_requested());
  EXPECT_EQ(handle_.status().kind, Kind::Available);
  EXPECT_EQ(handle_.status().text, "0.2.0");
  // The stopped download still carries its old generation, so a late progress report gets an error
  // that tells the transfer to end.
  EXPECT_EQ(handle_.publish_download_progress(begun->generation, "0.2.0", 50).error(),
            "The update download was canceled.");
}

}  // namespace
}  // namespace corvane::updates
