#include "native-app/shell/web_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "native-app/shell/launch.hpp"
#include "platform/desktop/launcher.hpp"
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
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(slurp(opened), link + "\n");
}

}  // namespace
}  // namespace corvane::shell::web_auth
