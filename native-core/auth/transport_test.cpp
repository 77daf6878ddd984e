#include "native-core/auth/transport.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "tests/support/loopback_server.hpp"

namespace corvane::auth::transport {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;

// Uses the API client's own settings with only the total time-out replaced, so the exchanges run
// under the same rules. The 10 s default bounds a stuck test; tests about timing pass their own
// value.
std::shared_ptr<http::Client> client_at(std::string origin,
                                        std::optional<std::filesystem::path> ca = {},
                                        std::chrono::milliseconds total = 10s) {
  auto settings = http::api_settings(std::move(origin), std::move(ca));
  settings.total_timeout = total;
  return *http::Client::build(settings);
}

std::vector<std::string> names(const http::Request& req) {
  std::vector<std::string> out;
  for (const auto& h : req.headers) out.push_back(h.name);
  return out;
}

// Returns the first header with exactly this spelling, case included. nullopt means absent, which
// keeps a missing header distinct from an empty one.
std::optional<std::string> header(const http::Request& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

TEST(TransportRequest, WorkoutsUrlEncodesThePlayerAsOneSegment) {
  auto client = client_at("https://api.test");
  // The slash must come out as %2F; left alone, it would split the identifier into two path
  // segments.
  auto first = build_request(*client, Route::ValidatedWorkouts{"ab/c", std::nullopt}, {}, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "GET");
  EXPECT_EQ(first->url, "https://api.test/fitness/validated-workouts/ab%2Fc?limit=20");
  // Each special character in turn: space to %20, % to %25, ? to %3F, # to %23, and é to its two
  // UTF-8 bytes %C3%A9. The cursor follows the fixed limit.
  auto later = build_request(*client, Route::ValidatedWorkouts{"x y%?#é", 40}, {}, {});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->url,
            "https://api.test/fitness/validated-workouts/x%20y%25%3F%23%C3%A9?limit=20&cursor=40");
  // Dot segments and blank identifiers never reach the path.
  for (const char* puuid : {"", "   ", ".", "..", " .. "}) {
    auto refused = build_request(*client, Route::ValidatedWorkouts{puuid, std::nullopt}, {}, {});
    ASSERT_FALSE(refused) << puuid;
    EXPECT_EQ(refused.error(),
              "Link your Riot ID in the mobile app, then verify your saved account.");
  }
  // Three dots are an ordinary segment with no special meaning in a path, so they are accepted.
  EXPECT_TRUE(build_request(*client, Route::ValidatedWorkouts{"...", std::nullopt}, {}, {}));
}

// Covers the routes with a fixed path. ValidatedWorkouts is missing from the table because its URL
// depends on the player, and it has a test of its own.
TEST(TransportRequest, RoutesMethodsAndPaths) {
  auto client = client_at("https://api.test");
  struct Case {
    Route route;
    const char* method;
    const char* path;
  };
  for (const Case& c : std::vector<Case>{
           {Route::SendVerificationOtp{}, "POST", "/api/auth/email-otp/send-verification-otp"},
           {Route::SignInEmailOtp{}, "POST", "/api/auth/sign-in/email-otp"},
           {Route::GetSession{}, "GET", "/api/auth/get-session?disableCookieCache=true"},
           {Route::SignOut{}, "POST", "/api/auth/sign-out"},
           {Route::TokenExchange{}, "POST", "/api/auth/electron/token"},
           {Route::Classification{}, "POST", "/desktop/classification"},
           {Route::ClassificationEvidence{}, "POST", "/desktop/classification/evidence"},
           {Route::PlaySessions{}, "POST", "/play-sessions"},
           {Route::Feedback{}, "POST", "/feedback"}}) {
    auto req = build_request(*client, c.route, {}, {});
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->url, std::string("https://api.test") + c.path);
    // No body was given, so even the POST routes must not announce a content type.
    EXPECT_FALSE(header(*req, "Content-Type")) << c.path;
  }
}

TEST(TransportRequest, HeadersInTheirFixedOrder) {
  auto client = client_at("https://api.test");
  // Both flags, a credential and a body are set so that each conditional header apart from the
  // device ones appears in a single request.
  auto req = build_request(*client, Route::Classification{true, true}, "Bearer abc", R"({"a":1})");
  ASSERT_TRUE(req);
  std::vector<std::string> expected = {"Accept", "Origin", "X-App-Version", "X-App-Platform"};
  // These two depend on the machine running the test, so the expected list asks the same functions
  // that build_request uses. Their values are cached, so both sides agree.
  if (os_version()) expected.push_back("X-OS-Version");
  if (read_device_model()) expected.push_back("X-Device-Model");
  for (const char* name : {"X-Desktop-Classification-Policy", "X-Desktop-Classification-Contract",
                           "X-Desktop-Classification-Priority", "X-Desktop-Classification-Mode",
                           "Authorization", "Content-Type"}) {
    expected.push_back(name);
  }
  EXPECT_EQ(names(*req), expected);
  EXPECT_EQ(header(*req, "Origin"), "rid.eradovaruriror.ozodizu:/");
  // Pins the build's version number, so this line has to change together with it.
  EXPECT_EQ(header(*req, "X-App-Version"), "0.1.3");
  EXPECT_EQ(header(*req, "X-App-Platform"), "macos");
  EXPECT_EQ(header(*req, "X-Desktop-Classification-Policy"), "game-70-v1");
  EXPECT_EQ(header(*req, "X-Desktop-Classification-Contract"), "2");
  EXPECT_EQ(header(*req, "X-Desktop-Classification-Priority"), "background");
  EXPECT_EQ(header(*req, "X-Desktop-Classification-Mode"), "lookup");
  EXPECT_EQ(req->body, R"({"a":1})");

  // The opposite flags: priority is sent with its other value, while the mode header disappears
  // altogether.
  auto plain = build_request(*client, Route::Classification{false, false}, {}, {});
  EXPECT_EQ(header(*plain, "X-Desktop-Classification-Priority"), "foreground");
  EXPECT_FALSE(header(*plain, "X-Desktop-Classification-Mode"));
  auto other = build_request(*client, Route::Feedback{}, {}, {});
  EXPECT_FALSE(header(*other, "X-Desktop-Classification-Policy"));
}

TEST(TransportRequest, CredentialPlacement) {
  auto client = client_at("https://api.test");
  struct Case {
    std::string credential;
    const char* header_name;
  };
  // Only the exact prefix "Bearer " with its space selects Authorization. The second case lacks
  // the space and the third has a lower-case b, so both travel as cookies, as the session token
  // does.
  for (const Case& c : std::vector<Case>{{"Bearer abc", "Authorization"},
                                         {"Bearer", "Cookie"},
                                         {"bearer abc", "Cookie"},
                                         {"__Secure-better-auth.session_token=v", "Cookie"}}) {
    auto req = build_request(*client, Route::GetSession{}, c.credential, {});
    EXPECT_EQ(header(*req, c.header_name), c.credential) << c.credential;
  }
}

TEST(TransportDeviceFacts, Cleaning) {
  EXPECT_EQ(clean_os_version("15.1", "macos"), "15.1");
  EXPECT_EQ(clean_os_version("12", "macos"), "12");
  EXPECT_EQ(clean_os_version("1.2.3.4.5", "macos"), "1.2.3.4.5");
  // In order: characters other than digits and dots, an empty middle part, an empty last part, no
  // text at all, and 65 digits where 64 is the limit.
  for (const std::string& bad :
       std::vector<std::string>{"15.1 beta", "15..1", "15.", "", std::string(65, '1')}) {
    EXPECT_FALSE(clean_os_version(bad, "macos")) << bad;
  }
  EXPECT_EQ(clean_device_model("Mac14,2\n"), "Mac14,2");
  // Tabs and spaces mixed in one run still become a single space, and the outer ones disappear.
  EXPECT_EQ(clean_device_model("  Mac \t\t Book   Pro "), "Mac Book Pro");
  EXPECT_EQ(clean_device_model(std::string(200, 'x')), std::string(120, 'x'));
  EXPECT_FALSE(clean_device_model(" \t\n"));
  // The literal is split because a hex escape takes in each hex digit that follows, so "\xffc"
  // would be read as one escape. The byte 0xFF decodes to U+FFFD, which is dropped without ending
  // the word.
  EXPECT_EQ(clean_device_model("Ma\xff"
                               "c"),
            "Mac");  // invalid UTF-8 dropped
  // 0xC2 0xA0 decodes to U+00A0, which counts as white space. Split here for the same reason,
  // since b is a hex digit.
  EXPECT_EQ(clean_device_model("a\xc2\xa0"
                               "b"),
            "a b");                                       // no-break space splits words
  // Joining gives "a é b"; removing é then leaves the spaces on both sides of it, and they are not
  // collapsed again.
  EXPECT_EQ(clean_device_model("a \xc3\xa9 b"), "a  b");  // é dropped after joining
}

// Runs from a code that overrides the status, through bodies with no usable code, to the general
// sentence when neither helps.
TEST(TransportFailure, CodesBeforeStatus) {
  auto response = [](std::uint16_t status, std::expected<std::string, std::string> body) {
    return Response{status, {}, std::move(body)};
  };
  struct Case {
    Response response;
    std::string text;
  };
  // In the rows with status 429, INVALID_OTP wins where it can be read; with no body, with HTML or
  // with a numeric code, the status decides. The lower-case code shows that matching is
  // case-sensitive, and the last row that a repeated key makes the body count as having no code.
  for (const Case& c : std::vector<Case>{
           {response(429, R"({"code":"INVALID_OTP"})"), "That code is incorrect. Try again."},
           {response(429, std::unexpected("x")), "Too many requests. Wait before trying again."},
           {response(429, "<html>"), "Too many requests. Wait before trying again."},
           {response(400, R"({"error":"OTP_EXPIRED"})"), "That code expired. Request a new code."},
           {response(400, R"({"code":null,"error":"TOO_MANY_ATTEMPTS"})"),
            "Too many attempts. Request a new code."},
           {response(400, R"({"code":"INVALID_OTP","error":"OTP_EXPIRED"})"),
            "That code is incorrect. Try again."},
           {response(500, R"({"code":"too_many_attempts"})"),
            "Sign-in was not accepted. Retry or request a new code."},
           {response(429, R"({"code":5,"error":"INVALID_OTP"})"),
            "Too many requests. Wait before trying again."},
           {response(400, R"({"code":"INVALID_OTP","code":"INVALID_OTP"})"),
            "Sign-in was not accepted. Retry or request a new code."},
       }) {
    EXPECT_EQ(failure(c.response), c.text);
  }
}

class TransportExchange : public ::testing::Test {
 protected:
  // Builds a new client for each call, so every exchange can have its own time-out. The credential
  // is a fixed cookie that tests can look for on the server's side.
  std::expected<Response, std::string> send(Route route, std::chrono::milliseconds total = 10s) {
    return runtime.block_on(
        request(client_at(server.origin(), server.ca_file(), total), std::move(route),
                std::string("__Secure-better-auth.session_token=secret"), std::nullopt));
  }
  // Declared before the runtime, so it is destroyed after it: members go in reverse order, and the
  // server is still there while the runtime winds down.
  LoopbackServer server;
  runtime::Runtime runtime;
};

TEST_F(TransportExchange, ReadsStatusCookiesAndBody) {
  // Registered under the path without its query, though the request carries one. The second cookie
  // contains a tab, which the cookie rule allows.
  server.on("GET", "/api/auth/get-session",
            Reply{.status = 401,
                  .headers = {{"Content-Type", "application/json; charset=utf-8"},
                              {"Set-Cookie", "a=1; Path=/"},
                              {"Set-Cookie", "b=2\t; Secure"}},
                  .body = R"({"code":"X"})"});
  auto answer = send(Route::GetSession{});
  // A 401 still counts as an answer; the outer error is reserved for exchanges that produced none.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->set_cookies, (std::vector<std::string>{"a=1; Path=/", "b=2\t; Secure"}));
  EXPECT_EQ(answer->body.value(), R"({"code":"X"})");
  // Looks at what reached the server, which shows that the query survived sending and that the
  // credential went out as a cookie.
  auto got = server.received("/api/auth/get-session").at(0);
  EXPECT_EQ(got.target, "/api/auth/get-session?disableCookieCache=true");
  EXPECT_EQ(got.header("cookie"), "__Secure-better-auth.session_token=secret");
  EXPECT_EQ(got.header("origin"), "rid.eradovaruriror.ozodizu:/");
}

// Each row spoils the answer in one way or sits right at a limit, and the status has to survive in
// all of them.
TEST_F(TransportExchange, BodyRules) {
  const std::string json = "application/json";
  struct Case {
    Reply reply;
    std::expected<std::string, std::string> body;
  };
  // The cookie error wins although the type is JSON. The redirect is not followed: its 302 is
  // reported, and it fails for lack of a JSON type. A body of exactly 131,072 bytes passes and one
  // more byte is refused; as it is all spaces, this also shows that the transport does not parse
  // it. In the last row the body stops after one of its two bytes.
  for (const Case& c : std::vector<Case>{
           {Reply{.headers = {{"Content-Type", json},
                              {"Set-Cookie", "ok=1"},
                              {"Set-Cookie", "bad=\x80"}},
    .body = "{}"},
            std::unexpected("The server returned an invalid cookie header.")},
           {Reply{.headers = {{"Content-Type", "text/html"}}, .body = "{}"},
            std::unexpected("Sign-in returned an unexpected response. The desktop rollout may "
                            "not be ready.")},
           {Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}},
            std::unexpected("Sign-in returned an unexpected response. The desktop rollout may "
                            "not be ready.")},
           {Reply::json(std::string(131072, ' ')), std::string(131072, ' ')},
           {Reply::json(std::string(131073, ' ')),
            std::unexpected("Sign-in response exceeded the size limit.")},
           {Reply{.headers = {{"Content-Type", json}}, .body = "{}", .cut_after = 1},
            std::unexpected("Could not read sign-in response.")},
       }) {
    // The same route is registered again in each round, so the following send meets that row's
    // reply.
    server.on("POST", "/feedback", c.reply);
    auto answer = send(Route::Feedback{});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.reply.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

// The first reply of BodyRules again, this time for the cookies: the body is lost, but the valid
// cookie must still reach the caller.
TEST_F(TransportExchange, KeepsVisibleCookiesWhenAnotherIsBad) {
  server.on("POST", "/feedback",
            Reply{.headers = {{"Content-Type", "application/json"},
                              {"Set-Cookie", "ok=1"},
                              {"Set-Cookie", "bad=\x80"}},
                  .body = "{}"});
  auto answer = send(Route::Feedback{});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->set_cookies, std::vector<std::string>{"ok=1"});
}

TEST_F(TransportExchange, NoAnswerAndTimeOuts) {
  const std::string unreachable = "Could not reach sign-in. Check your connection and retry.";
  // The connection ends without a reply, so there is no status to report and the outer error is
  // used.
  server.on("POST", "/feedback", Reply::dropped());
  EXPECT_EQ(send(Route::Feedback{}).error(), unreachable);

  server.on("POST", "/feedback", Reply{.body = "{}", .delay = 3s});
  // The reply is held back for 3 s against a limit of 300 ms, so time runs out before the head.
  // This reads the same as a lost connection.
  EXPECT_EQ(send(Route::Feedback{}, 300ms).error(), unreachable);

  // Here the head is sent at once and only the body is delayed, for 30 s against a limit of 1 s.
  // The time-out then falls within the body, so the status is kept and the error moves into the
  // body member.
  server.on("POST", "/feedback",
            Reply{.status = 202,
                  .headers = {{"Content-Type", "application/json"}},
                  .body = "{}",
                  .body_delay = 30s});
  auto slow_body = send(Route::Feedback{}, 1s);  // the head arrives in time, the body never
  ASSERT_TRUE(slow_body);
  EXPECT_EQ(slow_body->status, 202);
  EXPECT_EQ(slow_body->body.error(), "Could not read sign-in response.");

  // Passing a null client selects the overload that takes one, which must answer before it
  // dereferences the pointer.
  EXPECT_EQ(runtime.block_on(request(nullptr, Route::Feedback{}, {}, {})).error(),
            "Could not initialize native sign-in transport.");
}

TEST_F(TransportExchange, AbortingTheCallerCancelsTheTransfer) {
  // Neither the reply nor the client's time-out comes before the test ends.
  server.on("POST", "/feedback", Reply{.body = "{}", .delay = 120s});
  // Both the reply and the client's limit are set to 120 s, which leaves the 200 ms time-out below
  // as the only thing that can end the wait.
  auto client = client_at(server.origin(), server.ca_file(), 120s);
  // The client is a parameter, not a capture, so the coroutine frame holds its own copy for as
  // long as it runs.
  auto result = runtime.block_on([](std::shared_ptr<http::Client> c) -> runtime::Task<bool> {
    auto transfer = request(c, Route::Feedback{}, {}, {});
    auto r = co_await runtime::timeout(200ms, std::move(transfer));
    // False means that the time-out came first and no answer was delivered.
    co_return r.has_value();
  }(client));
  EXPECT_FALSE(result);
  // The blocking job was stopped: nothing is left for the shutdown to abandon.
  EXPECT_TRUE(runtime.shutdown(30s));
}

}  // namespace
}  // namespace corvane::auth::transport
