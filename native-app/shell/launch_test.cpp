/*
 * Checks the command-line parser, the callback URL rules and the data directory through their
 * public functions. Most checks run over tables, where each row pairs an input with the expected
 * result or the exact refusal sentence. The parse helper turns owned strings into the views that
 * Launch::parse_for takes. The identity test changes a process-wide environment variable and puts
 * it back at the end.
 */
#include "native-app/shell/launch.hpp"

#include <gtest/gtest.h>

#include <vector>
#include "tests/support/string_concatenation.hpp"

namespace corvane::shell {
namespace {

const std::string kValid = std::string(kCallbackPrefix) + "abc-DEF_09=";

std::expected<Launch, std::string> parse(std::vector<std::string> args) {
  // The views point into args, which lives until this function returns. The result may outlive
  // them because a Launch holds its own copy of the callback bytes.
  std::vector<std::string_view> views(args.begin(), args.end());
  return Launch::parse_for(views);
}

TEST(Launch, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool autostart, rollback, callback;
    int request;  // variant index: Open, Autostart, Callback
  };
  // The rows cover repeated flags, which change nothing, and autostart beside a callback, where
  // the callback wins and the autostart field ends up false.
  const Case cases[] = {
      {{}, false, false, false, 0},
      {{"--autostart"}, true, false, false, 1},
      {{"--autostart", "--autostart", "--online", "--installed-identity"}, true, false, false, 1},
      {{"--autostart", kValid}, false, false, true, 2},
      {{"--after-update-rollback", "--autostart"}, true, true, false, 1},
  };
  for (const auto& c : cases) {
    auto launch = parse(c.args);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_TRUE(launch->online);
    EXPECT_EQ(launch->autostart, c.autostart);
    EXPECT_EQ(launch->after_update_rollback, c.rollback);
    EXPECT_EQ(launch->callback.has_value(), c.callback);
    EXPECT_EQ(launch->instance_request().index(), static_cast<std::size_t>(c.request));
  }
  auto with_url = parse({kValid});
  ASSERT_TRUE(with_url);
  EXPECT_EQ(std::get<instance::Callback>(with_url->instance_request()).url.into_string(), kValid);
}

TEST(Launch, RefusalsNameTheFirstBadArgument) {
  const std::string unknown(kUnsupportedOptions);
  const std::string invalid(kInvalidCallback);
  const std::string smoke_online = "Smoke verification is always offline; remove --online.";
  const std::string bad_url = std::string(kCallbackPrefix) + "a.b";
  // Where a row holds two faults, the earlier argument decides: --bogus hides the malformed
  // callback after it, and a bad callback is reported before a valid second one can count as a
  // duplicate. The smoke refusals do not depend on order, since those flags are judged after the
  // loop.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, unknown},
      {{"--AUTOSTART"}, unknown},
      {{"--autostart=1"}, unknown},
      {{"-a"}, unknown},
      {{"stray"}, unknown},
      {{"--bogus", "rid.eradovaruriror.ozodizu:x-long-enough"}, unknown},
      {{"--smoke", "--online"}, smoke_online},
      {{"--online", "--smoke"}, smoke_online},
      {{"--smoke"}, "Installed identity cannot use disposable smoke storage."},
      {{bad_url, kValid}, invalid},
      {{kValid, kValid}, "Only one sign-in callback may be supplied."},
      {{"rid.eradovaruriror.ozodizu:"}, invalid},
      {{"rid.eradovaruriror.ozodizu:x"}, invalid},
      {{"rid.eradovaruriror.ozodizu"}, unknown},  // 26 bytes: not the callback shape
      {{std::string("--autostart\xff", 12)}, unknown},
  };
  for (const auto& [args, text] : cases) {
    auto launch = parse(args);
    ASSERT_FALSE(launch) << args.front();
    EXPECT_EQ(launch.error(), text) << args.front();
  }
}

TEST(CallbackUrl, TokenShapeAndLength) {
  const std::string prefix(kCallbackPrefix);
  // The first two rows sit on either side of the limit: 49 + 1024 = 1073 bytes pass and 1074 do
  // not. The comparison with the prefix is exact, so an upper-case scheme or a '?' in place of '#'
  // is refused.
  const std::pair<std::string, bool> cases[] = {
      {prefix + std::string(1024, 'a'), true},
      {prefix + std::string(1025, 'a'), false},
      {prefix, false},
      {prefix + "a.b", false},
      {prefix + "a b", false},
      {prefix + "a#b", false},
      {prefix + "a%20", false},
      {prefix + "a&b=c", false},
      {"rid.eradovaruriror.ozodizu://auth/callback?token=abc", false},
      {"RID.eradovaruriror.ozodizu://auth/callback#token=abc", false},
      {"rid.eradovaruriror.ozodizu://auth/other#token=abc", false},
  };
  for (const auto& [text, ok] : cases) {
    auto url = CallbackUrl::parse(text);
    EXPECT_EQ(url.has_value(), ok) << text.substr(0, 80);
    if (url) {
      EXPECT_EQ(url->into_string(), text);
    } else {
      EXPECT_EQ(url.error(), kInvalidCallback);
    }
  }
}

TEST(Identity, DataDirectoryFollowsXdgDataHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Copied because the setenv below may invalidate the pointer getenv returned; old_xdg itself
  // then only tells unset from set.
  const std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/tmp/corvane-xdg", 1);
  auto dir = identity_directory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, std::filesystem::path("/tmp/corvane-xdg/rid.eradovaruriror.ozodizu"));
  if (old_xdg)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace corvane::shell
