#pragma once

// The account service's backend requests: the ten routes, each built with the companion's
// identification headers and the caller's credential, sent on the shared API client, and read
// into a Response (status, session cookies, JSON body). The status is the caller's to judge;
// `failure` turns a refused answer into one user-facing sentence.
//
//   auto answer = co_await auth::transport::request(Route::GetSession{}, credential, std::nullopt);
//   if (!answer) show(answer.error());                        // no answer arrived
//   else if (answer->status != 200) show(failure(*answer));
//   else if (answer->body) parse(*answer->body);
//
// Bodies are given as compact JSON text (common::json's compact form, no white space).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native-core/backend/http.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::auth::transport {

struct Route {
  struct ValidatedWorkouts {
    std::string puuid;
    std::optional<std::uint64_t> cursor;
  };
  struct SendVerificationOtp {};
  struct SignInEmailOtp {};
  struct GetSession {};
  struct SignOut {};
  struct TokenExchange {};
  struct Classification {
    bool background = false;
    bool lookup = false;
  };
  struct ClassificationEvidence {};
  struct PlaySessions {};
  struct Feedback {};

  using Variant =
      std::variant<ValidatedWorkouts, SendVerificationOtp, SignInEmailOtp, GetSession, SignOut,
                   TokenExchange, Classification, ClassificationEvidence, PlaySessions, Feedback>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> Route(T&& route) : value(std::forward<T>(route)) {}

  Variant value;
};

struct Response {
  std::uint16_t status = 0;
  // Every Set-Cookie value made only of visible ASCII and tabs, in header order.
  std::vector<std::string> set_cookies;
  // The JSON body (at most 131,072 bytes), or the sentence saying why there is none.
  std::expected<std::string, std::string> body;
};

inline constexpr std::size_t kMaxBody = 131'072;
inline constexpr std::string_view kOrigin = "rid.eradovaruriror.ozodizu:/";
// The platform the backend knows desktop companions by: a wire value of its protocol, not the
// machine this build runs on (that is build::platform()).
inline constexpr std::string_view kPlatform = "macos";

// False for a player identifier that must never become a path segment: empty after trimming
// white space, ".", or "..".
bool usable_puuid(std::string_view puuid);

// The request for `route` on `client`'s origin, headers in their fixed order. `credential` is
// a complete header value: "Bearer ..." goes out as Authorization, anything else as Cookie.
// Fails only for a workouts route whose player identifier is not usable.
std::expected<http::Request, std::string> build_request(const http::Client& client,
                                                        const Route& route,
                                                        std::optional<std::string> credential,
                                                        std::optional<std::string> body);

// Sends the request and reads the answer on the calling thread (blocking).
std::expected<Response, std::string> perform(const http::Client* client, const Route& route,
                                             std::optional<std::string> credential,
                                             std::optional<std::string> body,
                                             std::stop_token stop = {});

// The same on the shared API client, from a task: the exchange runs on the blocking pool and
// is cancelled when the awaiting task is aborted.
runtime::Task<std::expected<Response, std::string>> request(Route route,
                                                            std::optional<std::string> credential,
                                                            std::optional<std::string> body);
runtime::Task<std::expected<Response, std::string>> request(
    std::shared_ptr<const http::Client> client, Route route, std::optional<std::string> credential,
    std::optional<std::string> body);

// The user-facing sentence for a refused answer.
std::string failure(const Response& response);

// Device facts, each computed once per process and then reused (also when absent).
std::optional<std::string> os_version();
std::optional<std::string> read_device_model();
std::optional<std::string> clean_os_version(std::string_view text, std::string_view platform);
std::optional<std::string> clean_device_model(std::string_view text);

}  // namespace corvane::auth::transport
