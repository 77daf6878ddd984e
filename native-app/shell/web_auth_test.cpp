#include "native-app/shell/web_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "native-app/shell/launch.hpp"
#include "platform/desktop/launcher.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/string_concatenation.hpp"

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

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An installed copy lives in ".../Corvane Molvend.app/Contents/MacOS/", a path with a space.
// xdg-open without a desktop environment runs the first word of the handler's Exec as it stands,
// so the entry names the install's plain-named link to the executable, when it leads there.
TEST(WebAuth, AnInstalledCopyIsOpenedFromSignInLinksWithoutADesktopEnvironment) {
  test::TempDir tmp;
  const fs::path install = tmp.path() / "lib" / "corvane-molvend";
  const fs::path exe = install / "Corvane Molvend.app" / "Contents" / "MacOS" / "corvane-native-app";
  const fs::path opened = tmp.path() / "opened";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened.string() << "'\n";
  fs::permissions(exe, fs::perms::owner_all);
  const fs::path apps = tmp.path() / "share" / "applications";

  // Without the link (a copy run from elsewhere) the entry names the executable, quoted.
  EXPECT_EQ(handler_command(exe), exe);
  // A link of that name to another program is not ours.
  fs::create_symlink("/bin/true", install / kCommandLinkName);
  EXPECT_EQ(handler_command(exe), exe);
  fs::remove(install / kCommandLinkName);
  fs::create_symlink("Corvane Molvend.app/Contents/MacOS/corvane-native-app",
                     install / kCommandLinkName);
  EXPECT_EQ(handler_command(exe), install / kCommandLinkName);

  ScopedEnvironment environment({{"HOME", tmp.path().string()},
                                 {"XDG_DATA_HOME", (tmp.path() / "share").string()},
                                 {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                                 {"XDG_CURRENT_DESKTOP", std::nullopt},
                                 {"DESKTOP_SESSION", std::nullopt},
                                 {"KDE_FULL_SESSION", std::nullopt},
                                 {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
                                 {"BROWSER", std::nullopt},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                 {"DISPLAY", ":0"}});
  ASSERT_TRUE(register_link_handler(apps, exe));
  const std::string link = std::string(kBundleIdentifier) + "://callback?code=1";
  auto run = desktop::run_program("xdg-open", {link}, std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(slurp(opened), link + "\n");
}

// xdg-mime is a script that starts others, which a busy machine can hold up past its limit: a run
// that did not finish said nothing of the scheme's handler, and is not taken for another's. The
// registration is tried again later; where no try was answered, the page is still taken to
// return by itself, as before any try. A stand-in xdg-mime takes the steps of `plan` in turn:
// "slow" never finishes, "ours" or "other" names that handler when queried, and "set" makes the
// entry the default.
TEST(WebAuth, AnXdgMimeThatDoesNotAnswerInTimeIsNotTakenForAnAnswer) {
  struct Row {
    const char* name;
    std::vector<std::string> plan;
    std::optional<LinkHandlerError> error;
    bool registered;
    std::vector<std::string> runs;  // xdg-mime's first argument, run by run
  };
  const Row rows[] = {
      {"no query is answered",
       {"slow", "slow", "slow"},
       LinkHandlerError::no_answer,
       true,
       {"query", "query", "query"}},
      {"the second try is answered", {"slow", "ours"}, std::nullopt, true, {"query", "query"}},
      {"the default is set too late",
       {"other", "slow", "other", "set", "ours"},
       std::nullopt,
       true,
       {"query", "default", "query", "default", "query"}},
      {"another handler is named",
       {"other", "set", "other"},
       LinkHandlerError::not_default,
       false,
       {"query", "default", "query"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    const fs::path apps = tmp / "applications", bin = tmp / "bin", runs = tmp / "runs";
    fs::create_directories(bin);
    std::ofstream(tmp / "plan") << [&] {
      std::string plan;
      for (const std::string& step : row.plan) plan += step + "\n";
      return plan;
    }();
    // Shell built-ins only, but for the step that never finishes: quick on a busy machine.
    std::ofstream(bin / "xdg-mime") << "#!/bin/sh\n"
                                       "echo \"$1\" >> '"
                                    << runs.string()
                                    << "'\n"
                                       "n=0; while read -r run; do n=$((n + 1)); done < '"
                                    << runs.string()
                                    << "'\n"
                                       "i=0; while read -r step; do i=$((i + 1)); "
                                       "[ $i = $n ] && break; done < '"
                                    << (tmp / "plan").string()
                                    << "'\n"
                                       "case $step in\n"
                                       "  slow) exec sleep 600 ;;\n"
                                       "  ours) echo "
                                    << kSchemeEntryName
                                    << " ;;\n"
                                       "  other) echo org.example.Other.desktop ;;\n"
                                       "esac\n";
    fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ScopedEnvironment environment({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin")}});
    auto session = browser_session();
    runtime::Runtime runtime{runtime::Runtime::virtual_time()};
    // A minute between tries, on the runtime's virtual clock; 1.5 s for each run of the stand-in.
    const auto registered = runtime.block_on(register_link_handler_in_time(
        apps, "/usr/bin/corvane-molvend", session,
        {.limit = std::chrono::milliseconds(1500), .again = std::chrono::seconds(60), .tries = 3}));
    EXPECT_EQ(registered ? std::nullopt : std::optional(registered.error()), row.error);
    EXPECT_EQ(session->callback_registered(), row.registered);
    std::vector<std::string> ran;
    std::ifstream listed(runs);
    for (std::string run; std::getline(listed, run);) ran.push_back(run);
    EXPECT_EQ(ran, row.runs);
  }
}

}  // namespace
}  // namespace corvane::shell::web_auth
