/*
 * Checks that start-at-login is switched on once by a first run, that later changes are read back,
 * and that the host registers nothing until its start is confirmed. The first test drives a
 * Controller directly over a real store and a recording registration. The others run the host with
 * its config directory inside a temporary folder and look for the autostart entry on disk. In the
 * held-start tests the entry and the stored initialized flag must stay absent until
 * start_settled() is called.
 */
#include "native-app/host/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "native-app/host/host_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::startup {
namespace {

// A login item that records what it is asked; `applies` false is a system that silently refuses.
struct Recorded final : Registration {
  bool on = false;
  bool applies = true;
  int sets = 0;
  // Reports success even when `applies` is false, so only the read-back through enabled() can
  // reveal the refusal.
  std::expected<void, std::string> set(bool enabled) override {
    ++sets;
    if (applies) on = enabled;
    return {};
  }
  std::expected<bool, std::string> enabled() override { return on; }
};

TEST(StartupController, TheFirstRunEnablesOnceAndEveryChangeIsReadBack) {
  test::TempDir dir;
  auto store = local_store::LocalStore::open(dir.path(), 1'700'000'000'000);
  auto first = std::make_unique<Recorded>();
  // The controller takes ownership on the next line, so this raw pointer is valid only while the
  // controller lives.
  Recorded* item = first.get();
  auto controller = Controller::create(store, std::move(first));
  ASSERT_TRUE(controller->initialize_default(true));
  EXPECT_TRUE(item->on);
  EXPECT_EQ(store->flag(kInitializedKey).value(), std::optional<bool>(true));
  ASSERT_TRUE(controller->set_open_at_login(false));
  EXPECT_FALSE(controller->preferences()->enabled);

  // A later run: the user's choice stands, nothing is written.
  auto second = std::make_unique<Recorded>();
  Recorded* again = second.get();
  auto later = Controller::create(store, std::move(second));
  ASSERT_TRUE(later->initialize_default(true));
  // The new registration starts with `on` false, so zero sets shows that the stored flag, not the
  // registration's state, stops the default from being applied again.
  EXPECT_EQ(again->sets, 0);
  again->applies = false;
  // set() succeeds but `on` stays false while true was asked for, and that mismatch becomes the
  // error.
  EXPECT_EQ(later->set_open_at_login(true).error(),
            "The OS did not apply the start-at-login setting.");
}

class OpenAtLogin : public host::testing::HostTest {
 protected:
  // Both variables are set before a test body starts the host, so the autostart path resolves
  // inside the temporary directory.
  OpenAtLogin() {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  std::filesystem::path entry() {
    return dir_ / "config" / "autostart" / "rid.eradovaruriror.ozodizu.desktop";
  }
};

TEST_F(OpenAtLogin, TheSwitchWritesAndRemovesTheAutostartEntry) {
  start_services();
  auto controller = Controller::create(*hub_->store());
  ASSERT_TRUE(controller) << controller.error();
  start_host(*controller);
  using A = model::HostAction;

  // The first run turned it on.
  struct stat st {};
  ASSERT_EQ(::lstat(entry().c_str(), &st), 0);
  // The 07777 mask drops the file type and keeps the permission and special bits, so the entry
  // must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(model().preferences.open_at_login);
  EXPECT_TRUE(model().preferences.open_at_login_available);

  dispatch(A::SetOpenAtLogin{false});
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(model().preferences.open_at_login);
  dispatch(A::SetOpenAtLogin{true});
  EXPECT_TRUE(std::filesystem::exists(entry()));
  EXPECT_TRUE(model().preferences.open_at_login);

  // With a link in the entry's place, the switch must fail with a notice and leave the link's
  // target unwritten.
  std::filesystem::remove(entry());
  const auto target = dir_ / "target";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, entry());
  dispatch(A::SetOpenAtLogin{true});
  const auto shown = model();
  EXPECT_EQ(shown.notice, "The start-at-login registration is an unsafe symbolic link.");
  EXPECT_FALSE(shown.preferences.open_at_login_saving);
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

// A start held for its window's first frame registers the login item only once that frame is
// painted.
TEST_F(OpenAtLogin, TheFirstRunRegistersOnceTheFirstFrameIsPainted) {
  options_.backend_after_first_frame = true;
  start_services();
  auto controller = Controller::create(*hub_->store());
  ASSERT_TRUE(controller) << controller.error();
  start_host(*controller);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(model().preferences.open_at_login_available);
  // No stored flag means a run that ended here would still leave the next one to count as the
  // first.
  EXPECT_EQ(hub_->store().value()->flag(kInitializedKey).value(), std::nullopt);

  host_->start_settled();
  settle();
  EXPECT_TRUE(std::filesystem::exists(entry()));
  EXPECT_TRUE(model().preferences.open_at_login_available);
  EXPECT_TRUE(model().preferences.open_at_login);
}

// A held start that ends without the shell saying the start runs: the hold's limit passes (the
// word may still come), or the shell goes (a start refused for want of its tray).
class UnsaidStart : public OpenAtLogin, public ::testing::WithParamInterface<bool> {};

TEST_P(UnsaidStart, RegistersTheLoginItemOnlyOnTheShellsWord) {
  const bool shell_gone = GetParam();
  options_.backend_after_first_frame = true;
  start_services();
  auto controller = Controller::create(*hub_->store());
  ASSERT_TRUE(controller) << controller.error();
  start_host(*controller);
  if (shell_gone) {
    host_->shutdown();
    host_.reset();
  } else {
    // Lets the hold run out without the shell's word.
    runtime_.advance(host::PreviewHost::kStartSettleLimit);
  }
  settle();
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(hub_->store().value()->flag(kInitializedKey).value(), std::nullopt);
  // The host is destroyed in this case, so there is no model left to inspect.
  if (shell_gone) return;
  EXPECT_NE(model().connection, model::ConnectionStatus::Checking);  // the backend did not wait
  EXPECT_FALSE(model().preferences.open_at_login_available);

  // The word still counts after the limit has passed: the registration was postponed, not dropped.
  host_->start_settled();
  settle();
  EXPECT_TRUE(std::filesystem::exists(entry()));
  EXPECT_TRUE(model().preferences.open_at_login);
}

INSTANTIATE_TEST_SUITE_P(ShellGone, UnsaidStart, ::testing::Bool());

}  // namespace
}  // namespace corvane::startup
