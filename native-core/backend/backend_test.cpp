/*
 * Checks version and configuration parsing directly on strings, then the whole fetch through a
 * real client against a loopback server. The parse tests pin down which inputs are refused and
 * with which text; the fetch tests do the same for statuses, content types, sizes and network
 * failures. Both build their bodies from kValid, which is left open so that members can be
 * appended.
 */
#include "native-core/backend/backend.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "tests/support/loopback_server.hpp"

namespace corvane::backend {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;

// Lacks its closing brace, so it is not valid JSON until config_with or config_of_size completes
// it.
const std::string kValid =
    R"({"minVersion":"1.2.3","emailOtpEnabled":true,"riotOauthSignInEnabled":false,"ddragonVersion":"14.1.0")";

// `extra` is either empty or starts with a comma, since it follows the last member of kValid
// directly.
std::string config_with(const std::string& extra) {
  return kValid + extra + "}";
}

// A JSON document of exactly `size` bytes: the valid configuration padded inside a string.
std::string config_of_size(std::size_t size) {
  std::string head = kValid + R"(,"pad":")";
  std::string tail = "\"}";
  // `size` must be at least the length of head and tail together, or the unsigned subtraction
  // wraps round.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(BackendVersion, ThreeDecimalU32Parts) {
  // Leading zeros are accepted, and 4294967295 is the largest value a part may have.
  for (const char* ok : {"1.2.3", "01.2.3", "0.0.0", "4294967295.0.0"}) {
    EXPECT_TRUE(valid_version(ok)) << ok;
  }
  for (const char* bad : {"1.2", "1.2.3.4", "1..3", "1.2.x", "+1.2.3", "", "4294967296.0.0",
                          "1.2.3 ", "1.2.-3", "latest"}) {
    EXPECT_FALSE(valid_version(bad)) << bad;
  }
  EXPECT_TRUE(valid_version("1.2." + std::string(28, '0')));  // 32 bytes
  // Four bytes plus 29 zeros make 33. The last part is still just zero, so only the length limit
  // can refuse it.
  EXPECT_FALSE(valid_version("1.2." + std::string(29, '0')));
}

TEST(BackendConfig, ReadsRequiredAndLenientMembers) {
  // The member "other" is not read by the parser, so the repeated "x" inside it does not fail the
  // document.
  auto config = parse_config(config_with(
      R"(,"desktopAuth":{"version":1,"google":true,"riot":false,"apple":true,"emailOtp":true},"playSessions":{"version":2},"other":[1,{"x":1,"x":2}])"));
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->min_version, "1.2.3");
  EXPECT_TRUE(config->email_otp_enabled);
  EXPECT_FALSE(config->riot_oauth_sign_in_enabled);
  EXPECT_EQ(config->ddragon_version, "14.1.0");
  EXPECT_EQ(config->desktop_auth, (DesktopAuth{1, true, false, true, true}));
  EXPECT_EQ(config->play_sessions, PlaySessionsCapability{2});

  // Lenient members that cannot be read are absent; the rest is still accepted.
  for (
      const char* member :
      {R"(,"desktopAuth":null)", R"(,"desktopAuth":"yes")",
       R"(,"desktopAuth":{"version":1,"google":true,"riot":false,"apple":true})",
       R"(,"desktopAuth":{"version":-1,"google":true,"riot":false,"apple":true,"emailOtp":true})",
       R"(,"desktopAuth":{"version":1,"version":1,"google":true,"riot":false,"apple":true,"emailOtp":true})",
       R"(,"playSessions":{})", R"(,"playSessions":{"version":4294967296})"}) {
    // Each entry touches one lenient member and leaves the other out, so both must come back
    // empty. The version 4294967296 is one more than a u32 holds.
    auto lenient = parse_config(config_with(member));
    ASSERT_TRUE(lenient.has_value()) << member;
    EXPECT_FALSE(lenient->desktop_auth) << member;
    EXPECT_FALSE(lenient->play_sessions) << member;
  }
}

TEST(BackendConfig, RefusesWithItsTexts) {
  const std::string format = "Production returned an unexpected config format.";
  const std::string version = "Production returned invalid version metadata.";
  struct Case {
    std::string body;
    std::string error;
  };
  // The first failing check decides the text: a missing ddragonVersion is a format error, while
  // "latest" is readable text that fails only the version check. The 131,073 spaces are refused
  // for their size before the parser sees them.
  for (
      const Case& c : std::vector<Case>{
          {R"({"minVersion":"1.2.3","emailOtpEnabled":true,"riotOauthSignInEnabled":false})",
           format},
          {config_with(R"(,"desktopAuth":{"version":1,)"), format},  // syntax inside desktopAuth
          {config_with(R"(,"minVersion":"1.2.3")"), format},         // a key given twice
          {R"({"minVersion":1,"emailOtpEnabled":true,"riotOauthSignInEnabled":false,"ddragonVersion":"1.0.0"})",
           format},
          {"[]", format},
          {"", format},
          {R"({"minVersion":"1.2.3","emailOtpEnabled":true,"riotOauthSignInEnabled":false,"ddragonVersion":"latest"})",
           version},
          {std::string(131073, ' '), "Production config response exceeded the size limit."},
      }) {
    auto result = parse_config(c.body);
    // Has to stop the test on an accepted body, because error() may not be called on a result that
    // holds a value. The message shows at most 80 bytes, which keeps the oversized case readable.
    ASSERT_FALSE(result.has_value()) << c.body.substr(0, 80);
    EXPECT_EQ(result.error(), c.error) << c.body.substr(0, 80);
  }
  // The limit is inclusive: exactly 131,072 bytes still parse.
  EXPECT_TRUE(parse_config(config_of_size(131072)).has_value());
}

class FetchConfig : public ::testing::Test {
 protected:
  std::expected<AppConfig, std::string> fetch(std::chrono::milliseconds timeout = 8s) {
    // A new client for each fetch, so no connection is shared between two fetches. The API
    // settings insist on https, hence the server's own CA file as trust store.
    auto client = *http::Client::build(http::api_settings(server.origin(), server.ca_file()));
    return runtime.block_on(fetch_config(client, timeout));
  }
  std::string fetch_error(std::chrono::milliseconds timeout = 8s) {
    auto result = fetch(timeout);
    // An unexpected success turns into a text that matches none of the expected errors, so the
    // comparison fails with a readable message.
    return result ? std::string("(accepted)") : result.error();
  }

  // Declared before the runtime and therefore destroyed after it: the server outlives whatever the
  // runtime still has to wind down.
  LoopbackServer server;
  runtime::Runtime runtime;
};

TEST_F(FetchConfig, ReadsTheConfigurationWithItsHeaders) {
  // The charset parameter must not matter, as declares_json compares only what stands before the
  // semicolon.
  server.on("GET", "/app/config",
            Reply{.headers = {{"Content-Type", "application/json; charset=utf-8"}},
                  .body = config_with("")});
  auto config = fetch();
  ASSERT_TRUE(config.has_value()) << config.error();
  auto got = server.received("/app/config").at(0);
  // This header is set by fetch_config itself; the user agent below comes from the client's API
  // settings.
  EXPECT_EQ(got.header("accept"), "application/json");
  EXPECT_EQ(got.header("user-agent"), "CorVane-Companion/0.1.0");
}

TEST_F(FetchConfig, StatusesAndContentTypesGiveTheirTexts) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // Redirects are not followed, so 301 is reported as it stands. The 500 reply carries a valid
  // configuration and still fails, as the status is judged first. "Application/JSON" is refused
  // because the media type is compared with case, unlike header names.
  for (const Case& c : std::vector<Case>{
           {Reply{.status = 301, .headers = {{"Location", "https://elsewhere.example/"}}},
            "Production config returned HTTP 301."},
           {Reply::status_only(204), "Production config returned HTTP 204."},
           {Reply::json(config_with(""), 500), "Production config returned HTTP 500."},
           {Reply{.headers = {{"Content-Type", "Application/JSON"}}, .body = config_with("")},
            "Production config did not return JSON."},
           {Reply{.headers = {{"Content-Type", "application/problem+json"}},
           .body = config_with("")},
            "Production config did not return JSON."},
           {Reply{.body = ""}, "Production config did not return JSON."},
       }) {
    server.on("GET", "/app/config", c.reply);
    EXPECT_EQ(fetch_error(), c.error);
  }
}

TEST_F(FetchConfig, BodyIsBoundedWhileStreaming) {
  server.on("GET", "/app/config", Reply::json(config_of_size(131072)));
  EXPECT_TRUE(fetch().has_value());
  // One byte over the limit is caught by the client's body callback, so this text comes from the
  // fetch and not from parse_config.
  server.on("GET", "/app/config", Reply::json(config_of_size(131073)));
  EXPECT_EQ(fetch_error(), "Production config response exceeded the size limit.");
}

TEST_F(FetchConfig, NetworkFailuresAndTimeOuts) {
  // No head ever arrives and no time-out strikes, which makes this the general network failure.
  server.on("GET", "/app/config", Reply::dropped());
  EXPECT_EQ(fetch_error(), "Could not reach production. Check your network and TLS connection.");

  // The 3 s delay outlasts the 300 ms time-out before any head has come, so the whole exchange
  // counts as timed out.
  server.on("GET", "/app/config", Reply{.body = config_with(""), .delay = 3s});
  EXPECT_EQ(fetch_error(300ms), "Production connection check timed out.");

  // In both cases the head arrives and the body fails, once by a delay far beyond the time-out and
  // once by being cut short. Both share one text.
  for (Reply reply : {Reply{.headers = {{"Content-Type", "application/json"}},
                     .body = config_with(""),
                     .body_delay = 30s},
                      Reply{.headers = {{"Content-Type", "application/json"}},
                      .body = config_with(""),
                      .cut_after = 20}}) {
    server.on("GET", "/app/config", reply);
    // Long enough for the head to arrive on a busy machine; the body never does in time.
    EXPECT_EQ(fetch_error(1s), "Could not read production config within the request timeout.");
  }

  // A null client is answered before a request is made, so the server plays no part here.
  EXPECT_EQ(runtime.block_on(fetch_config(nullptr)).error(),
            "Could not initialize the production connection check.");
}

}  // namespace
}  // namespace corvane::backend
