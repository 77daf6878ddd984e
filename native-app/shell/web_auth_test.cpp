#include "native-app/shell/web_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native-app/shell/launch.hpp"
#include "platform/desktop/launcher.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/glib_launch.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/string_concatenation.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::shell::web_auth {
namespace {

namespace fs = std::filesystem;
using auth::browser::BrowserResult;

TEST(WebAuth, CallbackResultMapsTheBrowsersOutcome) {
  const std::string good = std::string(kCallbackPrefix) + "abc";
  const std::string bad = std::string(kCallbackPrefix) + "a+c";
  struct Case {
    std::optional<std::string> url;
    std::optional<SessionError> error;
    BrowserResult result;
  };
  const Case cases[] = {
      {std::nullopt, SessionError::UserCanceled, BrowserResult::canceled()},
      {good, SessionError::Other, BrowserResult::failed()},
      {good, std::nullopt, BrowserResult::callback(good)},
      {bad, std::nullopt, BrowserResult::failed()},
      {std::nullopt, std::nullopt, BrowserResult::failed()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(callback_result(c.url, c.error), c.result) << c.url.value_or("-");
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebAuth, SchemeEntryIsWrittenWhenMissingOrForAnotherExecutable) {
  test::TempDir tmp;
  const fs::path apps = tmp.path() / "share" / "applications";
  const fs::path entry = apps / kSchemeEntryName;
  const fs::path exe = "/opt/my apps/100%/corvane\"x";
  EXPECT_EQ(ensure_scheme_handler(apps, exe), true);
  const std::string text = slurp(entry);
  EXPECT_NE(text.find("Exec=\"/opt/my apps/100%%/corvane\\\\\"x\" %u\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/rid.eradovaruriror.ozodizu;\n"),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ensure_scheme_handler(apps, exe), false);
  EXPECT_EQ(ensure_scheme_handler(apps, "/usr/bin/other"), true);
  // Unquoted where nothing requires quotes: simple readers take the first word as it stands.
  EXPECT_NE(slurp(entry).find("Exec=/usr/bin/other %u\n"), std::string::npos);

  // A link planted at the entry is replaced; its target stays as it was.
  const fs::path target = tmp.path() / "target";
  std::ofstream(target) << "keep";
  fs::remove(entry);
  fs::create_symlink(target, entry);
  EXPECT_EQ(ensure_scheme_handler(apps, exe), true);
  EXPECT_FALSE(fs::is_symlink(entry));
  EXPECT_EQ(slurp(target), "keep");
}

using test::ScopedEnvironment;

// How a GLib program (GNOME's, a browser that asks GLib) opens a link: the desktop's default for
// its scheme, read from the mimeapps.list files.
constexpr char kGlibOpen[] = R"(
import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
Gio.AppInfo.launch_default_for_uri(sys.argv[1], None)
)";

// An installed copy lives in ".../Corvane Molvend.app/Contents/MacOS/", a path with a space.
// xdg-open without a desktop environment runs the first word of the handler's Exec as it stands,
// so the entry names the install's plain-named link to the executable, when it leads there. A home
// whose own path holds a space is a home like another: the entry is the desktop's default there
// too, and GLib opens the link with it. xdg-open without a desktop environment reads no folder
// whose path holds a blank (it cuts XDG_DATA_HOME at blanks), so it is asked only where none does.
TEST(WebAuth, AnInstalledCopyIsOpenedFromSignInLinksWithoutADesktopEnvironment) {
  for (const char* folder : {"home", "a home"}) {
    SCOPED_TRACE(folder);
    test::TempDir tmp;
    const fs::path home = tmp / folder;
    const fs::path install = home / "lib" / "corvane-molvend";
    const fs::path exe =
        install / "Corvane Molvend.app" / "Contents" / "MacOS" / "corvane-native-app";
    const fs::path opened = tmp / "opened";
    fs::create_directories(exe.parent_path());
    // It writes the arguments it was given whole, under their name at once.
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened.string()
                       << ".part' && mv '" << opened.string() << ".part' '" << opened.string()
                       << "'\n";
    fs::permissions(exe, fs::perms::owner_all);
    const fs::path apps = home / "share" / "applications";

    // Without the link (a copy run from elsewhere) the entry names the executable, quoted.
    EXPECT_EQ(handler_command(exe), exe);
    // A link of that name to another program is not ours.
    fs::create_symlink("/bin/true", install / kCommandLinkName);
    EXPECT_EQ(handler_command(exe), exe);
    fs::remove(install / kCommandLinkName);
    fs::create_symlink("Corvane Molvend.app/Contents/MacOS/corvane-native-app",
                       install / kCommandLinkName);
    EXPECT_EQ(handler_command(exe), install / kCommandLinkName);

    ScopedEnvironment environment({{"HOME", home.string()},
                                   {"XDG_DATA_HOME", (home / "share").string()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_CURRENT_DESKTOP", std::nullopt},
                                   {"DESKTOP_SESSION", std::nullopt},
                                   {"KDE_FULL_SESSION", std::nullopt},
                                   {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
                                   {"BROWSER", std::nullopt},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                   {"DISPLAY", ":0"}});
    runtime::Runtime runtime;
    const auto registered = runtime.block_on(register_link_handler(apps, exe));
    ASSERT_TRUE(registered) << link_handler_sentence(registered.error());
    const std::string link = std::string(kBundleIdentifier) + "://callback?code=1";
    const auto glib = test::run({.argv = {"/usr/bin/python3", "-c", kGlibOpen, link}});
    ASSERT_EQ(glib.status, 0) << glib.out;
    // GLib starts the handler and returns without waiting for it.
    for (const auto until = std::chrono::steady_clock::now() + test::time_left();
         !fs::exists(opened) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(slurp(opened), link + "\n");
    if (home.string().find_first_of(" \t") != std::string::npos) continue;
    fs::remove(opened);
    auto run = desktop::run_program("xdg-open", {link}, test::time_left());
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(slurp(opened), link + "\n");
  }
}

// `xdg-mime default` writes the default line and leaves a "[Removed Associations]" line as the
// person wrote it, and GLib opens links with the default line's application all the same: a start
// that finds its entry the default there is done, and leaves the person's file as it is.
TEST(WebAuth, ADefaultWhoseAssociationThePersonRemovedIsTheDefaultAndTheirFileStays) {
  test::TempDir tmp;
  const fs::path config = tmp / "config", apps = tmp / "share" / "applications";
  const fs::path exe = tmp / "bin" / "corvane-molvend";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\n";
  fs::permissions(exe, fs::perms::owner_all);
  fs::create_directories(config);
  ScopedEnvironment environment({{"HOME", tmp.path().string()},
                                 {"XDG_CONFIG_HOME", config.string()},
                                 {"XDG_CONFIG_DIRS", (tmp / "etc").string()},
                                 {"XDG_DATA_HOME", (tmp / "share").string()},
                                 {"XDG_DATA_DIRS", (tmp / "usr").string()},
                                 {"XDG_CURRENT_DESKTOP", std::nullopt},
                                 {"DESKTOP_SESSION", std::nullopt},
                                 {"KDE_FULL_SESSION", std::nullopt},
                                 {"GNOME_DESKTOP_SESSION_ID", std::nullopt}});
  // The entry an earlier start wrote, and the person's file.
  ASSERT_EQ(ensure_scheme_handler(apps, exe), true);
  const std::string type = "x-scheme-handler/" + std::string(kBundleIdentifier);
  const std::string entry = kSchemeEntryName;
  const std::string person = "[Removed Associations]\n" + type + "=" + entry +
                             ";\n\n[Default Applications]\n" + type + "=" + entry + "\n";
  const fs::path list = config / "mimeapps.list";
  std::ofstream(list) << person;
  struct stat before {};
  ASSERT_EQ(::stat(list.c_str(), &before), 0);
  EXPECT_EQ(test::glib_default(type, {}), kSchemeEntryName);

  runtime::Runtime runtime;
  const auto registered = runtime.block_on(register_link_handler(apps, exe));
  EXPECT_TRUE(registered) << link_handler_sentence(registered.error());
  struct stat after {};
  ASSERT_EQ(::stat(list.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(slurp(list), person);
}

// xdg-mime is a script that starts others, which a busy machine can hold up past its limit, and
// the desktop's default is read from files that a stuck disk can hold up: a step that did not end
// in time said nothing of the scheme's handler, and is taken neither for another's nor for the
// entry. The registration is tried again later; where no try was answered, the page is still taken
// to return by itself, as before any try. A stand-in xdg-mime takes the steps of `defaults` in
// turn: "slow" never finishes, "set" saves the entry as the default in mimeapps.list, as
// xdg-mime does. The desktop's default is read from the files, by the companion's own reading,
// but for the readings `stuck` names (by their order), which never end.
TEST(WebAuth, AnXdgMimeThatDoesNotAnswerInTimeIsNotTakenForAnAnswer) {
  struct Row {
    const char* name;
    std::vector<std::string> defaults;
    std::set<int> stuck;
    std::optional<LinkHandlerError> error;
    bool registered;
    std::vector<std::string> steps;  // "query", or xdg-mime's first argument, step by step
    bool another = false;            // a desktop's own file names another handler
  };
  const Row rows[] = {
      {"no question is answered",
       {},
       {1, 2, 3},
       LinkHandlerError::no_answer,
       true,
       {"query", "query", "query"}},
      {"the second try is answered",
       {"set"},
       {1},
       std::nullopt,
       true,
       {"query", "query", "default", "query"}},
      {"the default is set too late",
       {"slow", "set"},
       {},
       std::nullopt,
       true,
       {"query", "default", "query", "default", "query"}},
      {"the default is read too late after it was saved",
       {"set"},
       {2},
       std::nullopt,
       true,
       {"query", "default", "query", "query"}},
      {"another handler is named, read too late once",
       {"set", "set"},
       {2},
       LinkHandlerError::not_default,
       false,
       {"query", "default", "query", "query", "default", "query"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    const fs::path config = tmp / "config", data = tmp / "share", apps = data / "applications";
    const fs::path bin = tmp / "bin", steps = tmp / "steps", count = tmp / "count";
    fs::create_directories(bin);
    fs::create_directories(config);
    std::ofstream(tmp / "plan") << [&] {
      std::string plan;
      for (const std::string& step : row.defaults) plan += step + "\n";
      return plan;
    }();
    if (row.another) {
      fs::create_directories(apps);
      std::ofstream(apps / "org.example.Other.desktop")
          << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
             "MimeType=x-scheme-handler/rid.eradovaruriror.ozodizu;\n";
      std::ofstream(config / "test-mimeapps.list")
          << "[Default Applications]\nx-scheme-handler/rid.eradovaruriror.ozodizu="
             "org.example.Other.desktop;\n";
    }
    // Shell built-ins only, but for the step that never finishes: quick on a busy machine.
    std::ofstream(bin / "xdg-mime") << "#!/bin/sh\n"
                                       "echo \"$1\" >> '"
                                    << steps.string() << "'\necho >> '" << count.string()
                                    << "'\n"
                                       "n=0; while read -r run; do n=$((n + 1)); done < '"
                                    << count.string()
                                    << "'\n"
                                       "i=0; while read -r step; do i=$((i + 1)); "
                                       "[ $i = $n ] && break; done < '"
                                    << (tmp / "plan").string()
                                    << "'\n"
                                       "case $step in\n"
                                       "  slow) exec sleep 600 ;;\n"
                                       "  set) printf '[Default Applications]\\n%s=%s\\n' "
                                       "\"$3\" \"$2\" > '"
                                    << (config / "mimeapps.list").string()
                                    << "' ;;\n"
                                       "esac\n";
    fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
    // The companion, which the desktop opens links with only where it is there.
    const fs::path exe = bin / "corvane-molvend";
    std::ofstream(exe) << "#!/bin/sh\n";
    fs::permissions(exe, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ScopedEnvironment environment(
        {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin")},
         {"HOME", tmp.path().string()},
         {"XDG_CONFIG_HOME", config.string()},
         {"XDG_CONFIG_DIRS", (tmp / "etc").string()},
         {"XDG_DATA_HOME", data.string()},
         {"XDG_DATA_DIRS", (tmp / "usr").string()},
         {"XDG_CURRENT_DESKTOP", row.another ? std::optional<std::string>("Test") : std::nullopt}});
    // The companion's reading of the desktop's default, but for the ones that never end.
    auto questions = std::make_shared<int>(0);
    DefaultQuery is_default = [&row, questions, steps]() -> runtime::Task<bool> {
      std::ofstream(steps, std::ios::app) << "query\n";
      if (!row.stuck.contains(++*questions)) return desktop_default_query()();
      return []() -> runtime::Task<bool> {
        co_await runtime::sleep(std::chrono::hours(24));
        co_return false;
      }();
    };
    auto session = browser_session();
    runtime::Runtime runtime{runtime::Runtime::virtual_time()};
    // A minute between tries, on the runtime's virtual clock, and 1.5 s for each question; 1.5 s
    // for each run of the stand-in.
    const auto registered =
        runtime.block_on(register_link_handler_in_time(apps, exe, session,
                                                       {.limit = std::chrono::milliseconds(1500),
                                                        .again = std::chrono::seconds(60),
                                                        .tries = 3,
                                                        .is_default = is_default}));
    EXPECT_EQ(registered ? std::nullopt : std::optional(registered.error()), row.error);
    EXPECT_EQ(session->callback_registered(), row.registered);
    std::vector<std::string> ran;
    std::ifstream listed(steps);
    for (std::string step; std::getline(listed, step);) ran.push_back(step);
    EXPECT_EQ(ran, row.steps);
  }
}

// A quit while xdg-mime runs for the registration tells nothing of the registration: the page is
// still taken to return by itself, and the registration's task, ended by the quit, takes no
// answer that the quit made (one that a quit's line would call a refused registration). Here
// xdg-mime has ended and left a program holding its output, which the quit ends at once: its
// stop is given back as soon as any task could take it.
TEST(WebAuth, AQuitWhileXdgMimeRunsTellsNothingOfTheRegistration) {
  test::TempDir tmp;
  const fs::path bin = tmp / "bin", apps = tmp / "share" / "applications";
  const fs::path ran = tmp / "ran";
  fs::create_directories(bin);
  fs::create_directories(tmp / "config");
  std::ofstream(bin / "xdg-mime") << "#!/bin/sh\nsleep 100000 &\necho $$ > '" << ran.string()
                                  << ".new'\nmv '" << ran.string() << ".new' '" << ran.string()
                                  << "'\n";
  fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ScopedEnvironment environment({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin")},
                                 {"HOME", tmp.path().string()},
                                 {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                 {"XDG_CONFIG_DIRS", (tmp / "etc").string()},
                                 {"XDG_DATA_HOME", (tmp / "share").string()},
                                 {"XDG_DATA_DIRS", (tmp / "usr").string()},
                                 {"XDG_CURRENT_DESKTOP", std::nullopt}});
  // Whether the process `pid` has ended (a zombie, or gone).
  const auto ended = [](pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(") ");
    return state == std::string::npos || stat[state + 2] == 'Z';
  };
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(ran);
    auto session = browser_session();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    runtime::Runtime runtime;
    runtime.spawn([](fs::path apps, std::shared_ptr<auth::browser::DesktopBrowserSession> session,
                     std::shared_ptr<std::atomic<bool>> answered) -> runtime::Task<void> {
      auto job = register_link_handler_in_time(apps, "/usr/bin/corvane-molvend", session,
                                               {.limit = std::chrono::hours(1), .tries = 1});
      const auto registered = co_await std::move(job);
      (void)registered;
      *answered = true;
    }(apps, session, answered));
    pid_t xdg_mime = 0;
    for (const auto until = std::chrono::steady_clock::now() + test::time_left();
         (xdg_mime == 0 || !ended(xdg_mime)) && std::chrono::steady_clock::now() < until;) {
      if (xdg_mime == 0) std::istringstream(slurp(ran)) >> xdg_mime;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(xdg_mime, 0);
    EXPECT_TRUE(runtime.shutdown(test::time_left()));
    ASSERT_FALSE(*answered);
    ASSERT_TRUE(session->callback_registered());
  }
}

}  // namespace
}  // namespace corvane::shell::web_auth
