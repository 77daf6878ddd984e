#include "native-app/shell/web_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "native-app/shell/launch.hpp"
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

}  // namespace
}  // namespace corvane::shell::web_auth
