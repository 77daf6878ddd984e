/*
 * Turns a route, an optional credential and an optional JSON body into an HTTP request, sends it,
 * and sorts the outcome into a Response or a sentence for the user. build_request combines the
 * method and path of the route with the headers; perform and both request overloads then lead to
 * read_answer. body_decision tests the cookies and content type as soon as the head is known, and
 * read_answer repeats those tests to choose the matching sentence. The device facts come from two
 * system files, pass through a cleaning function and stay in function-local statics for later
 * requests.
 */
#include "native-core/auth/transport.hpp"

#include <algorithm>
#include <fstream>

#include "platform/common/build_info.hpp"
#include "platform/common/json.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::auth::transport {
namespace {

// Covers each send failure except a cancelled one, so a time-out before the head arrives also
// reads this way.
constexpr std::string_view kUnreachable =
    "Could not reach sign-in. Check your connection and retry.";
constexpr std::string_view kNoPlayer =
    "Link your Riot ID in the mobile app, then verify your saved account.";

struct MethodAndPath {
  const char* method;
  const char* path;
};

// std::visit needs an overload for each alternative of the variant, so a newly added route fails
// to compile until it has a method and path here.
MethodAndPath method_and_path(const Route& route) {
  struct Visitor {
    // The path is null because this URL contains the player identifier and is put together in
    // build_request, which has to branch on this route before it touches the path.
    MethodAndPath operator()(const Route::ValidatedWorkouts&) const { return {"GET", nullptr}; }
    MethodAndPath operator()(const Route::SendVerificationOtp&) const {
      return {"POST", "/api/auth/email-otp/send-verification-otp"};
    }
    MethodAndPath operator()(const Route::SignInEmailOtp&) const {
      return {"POST", "/api/auth/sign-in/email-otp"};
    }
    MethodAndPath operator()(const Route::GetSession&) const {
      return {"GET", "/api/auth/get-session?disableCookieCache=true"};
    }
    MethodAndPath operator()(const Route::SignOut&) const { return {"POST", "/api/auth/sign-out"}; }
    MethodAndPath operator()(const Route::TokenExchange&) const {
      return {"POST", "/api/auth/electron/token"};
    }
    MethodAndPath operator()(const Route::Classification&) const {
      return {"POST", "/desktop/classification"};
    }
    MethodAndPath operator()(const Route::ClassificationEvidence&) const {
      return {"POST", "/desktop/classification/evidence"};
    }
    MethodAndPath operator()(const Route::PlaySessions&) const {
      return {"POST", "/play-sessions"};
    }
    MethodAndPath operator()(const Route::Feedback&) const { return {"POST", "/feedback"}; }
  };
  return std::visit(Visitor{}, route.value);
}

// The URL standard's path-segment encode set for special schemes: controls, space, and
// " # % / < > ? \ ` { } encoded, and every byte outside ASCII.
std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // The bytes are read as unsigned so that those from 0x80 up compare as above 0x7F and give a
  // shift result within kHex.
  for (unsigned char c : segment) {
    // '%' is encoded too, so an identifier that already contains "%2F" goes out as "%252F" and is
    // not taken for a slash. Dots are left as they are, which is why usable_puuid has to refuse
    // "." and "..".
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '%' || c == '/' ||
                  c == '<' || c == '>' || c == '?' || c == '\\' || c == '`' || c == '{' || c == '}';
    if (encode) {
      out += '%';
      // High half first: '/' is 0x2F and becomes "%2F", and the two bytes of é, 0xC3 and 0xA9,
      // become "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Unicode White_Space, for splitting the model text into words.
bool white_space(char32_t c) {
  // These are code points, not bytes: 0x85 and 0xA0 also occur as continuation bytes in UTF-8, so
  // the text has to be decoded before this test.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes UTF-8, each invalid sequence becoming U+FFFD.
std::u32string decode_lossy(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    // The leading bits give the sequence length: 0 means one byte, 110 two, 1110 three and 11110
    // four. A stray continuation byte or a byte from 0xF8 up gets 0 and is treated as invalid.
    int len = b0 < 0x80           ? 1
              : (b0 >> 5) == 0x6  ? 2
              : (b0 >> 4) == 0xE  ? 3
              : (b0 >> 3) == 0x1E ? 4
                                  : 0;
    // Masks off the length bits. For length 0 the value has no meaning and is discarded, since ok
    // is then false.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // A sequence cut off by the end of the text is invalid. Checking this first also keeps text[i
    // + k] in range in the loop.
    bool ok = len > 0 && i + len <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      // The smallest code point each length may carry, which rejects overlong forms: 0xC0 0xAF
      // decodes to 0x2F, below the 0x80 required of two bytes. Surrogates and values above
      // 0x10FFFF are refused as well.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += U'\uFFFD';
      // Steps over one byte only, so a valid character right after a bad lead byte is still
      // decoded. A truncated sequence can therefore give several replacements: 0xE2 0x82 at the
      // end of the text gives two.
      i += 1;
      continue;
    }
    out += cp;
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trim_ascii(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Reads at most `limit` bytes of a small system file.
std::optional<std::string> read_small(const char* path, std::size_t limit = 4096) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  // A file shorter than the limit puts the stream in a failed state, which is expected; gcount
  // still holds the number of bytes read and sets the final length.
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The outer error means that no head arrived. Once there is a head the result is a Response with
// its status, and whatever goes wrong afterwards is recorded in its body member.
std::expected<Response, std::string> read_answer(
    std::expected<http::Response, http::SendFailure> answer) {
  if (!answer) {
    if (answer.error().kind == http::SendError::Canceled) {
      return std::unexpected(std::string("Sign-in request canceled."));
    }
    return std::unexpected(std::string(kUnreachable));
  }
  Response out;
  out.status = answer->head.status;
  bool bad_cookie = false;
  for (std::string_view value : answer->head.all("set-cookie")) {
    // A bad cookie spoils the body but not the other cookies: those that pass are still handed to
    // the caller.
    if (http::visible_ascii(value)) {
      out.set_cookies.emplace_back(value);
    } else {
      bad_cookie = true;
    }
  }
  // The first reason that applies wins, so an HTML answer with a bad cookie reports the cookie.
  // These two head checks have to come before the look at answer->body, because body_decision
  // declined to read the body in both cases.
  if (bad_cookie) {
    out.body = std::unexpected(std::string("The server returned an invalid cookie header."));
  } else if (!http::declares_json(answer->head)) {
    out.body = std::unexpected(std::string(
        "Sign-in returned an unexpected response. The desktop rollout may not be ready."));
  } else if (answer->body) {
    out.body = std::move(*answer->body);
  } else if (answer->body.error() == http::BodyError::TooLarge) {
    out.body = std::unexpected(std::string("Sign-in response exceeded the size limit."));
  } else {
    out.body = std::unexpected(std::string("Could not read sign-in response."));
  }
  return out;
}

// Lets the client skip a body that read_answer would discard anyway. For an accepted one, kMaxBody
// is the limit, and exceeding it comes back as BodyError::TooLarge.
http::BodyDecision body_decision() {
  return [](const http::Head& head) {
    for (std::string_view value : head.all("set-cookie")) {
      if (!http::visible_ascii(value)) return http::BodyPolicy{false, 0};
    }
    if (!http::declares_json(head)) return http::BodyPolicy{false, 0};
    return http::BodyPolicy{true, kMaxBody};
  };
}

// The refusal code of an ErrorBody: `code` when present, else `error`, else empty; nullopt when
// the body is not such an object (either member may be text, null or missing).
std::optional<std::string> error_code(std::string_view body) {
  auto doc = common::json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto code = common::json::get_opt_string(*doc, "code");
  auto error = common::json::get_opt_string(*doc, "error");
  // One member of the wrong type voids the whole body: {"code":5,"error":"INVALID_OTP"} gives
  // nullopt, not INVALID_OTP.
  if (!code || !error) return std::nullopt;
  // Presence decides, not content: an empty code still wins over error, while a null code falls
  // through to it.
  return code->value_or(error->value_or(""));
}

}  // namespace

// A segment of "." or ".." would be resolved as a step within the path and change which resource
// is addressed. Trimming serves this test only; the caller keeps its own text, so " ab " is
// accepted and later encoded as "%20ab%20".
bool usable_puuid(std::string_view puuid) {
  std::string_view trimmed = puuid;
  auto blank = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  return !trimmed.empty() && trimmed != "." && trimmed != "..";
}

std::expected<http::Request, std::string> build_request(const http::Client& client,
                                                        const Route& route,
                                                        std::optional<std::string> credential,
                                                        std::optional<std::string> body) {
  MethodAndPath shape = method_and_path(route);
  http::Request req;
  req.method = shape.method;
  // Has to be settled before shape.path is used, since the path is null for this route.
  if (const auto* workouts = std::get_if<Route::ValidatedWorkouts>(&route.value)) {
    if (!usable_puuid(workouts->puuid)) return std::unexpected(std::string(kNoPlayer));
    req.url = client.origin() + "/fitness/validated-workouts/" +
              encode_path_segment(workouts->puuid) + "?limit=20";
    // Tests for presence, so a cursor of 0 is still sent as "&cursor=0".
    if (workouts->cursor) req.url += "&cursor=" + std::to_string(*workouts->cursor);
  } else {
    req.url = client.origin() + shape.path;
  }

  auto& h = req.headers;
  h.push_back({"Accept", "application/json"});
  h.push_back({"Origin", std::string(kOrigin)});
  h.push_back({"X-App-Version", std::string(build::version())});
  h.push_back({"X-App-Platform", std::string(kPlatform)});
  // A device fact that could not be determined leaves its header out instead of sending an empty
  // value.
  if (auto os = os_version()) h.push_back({"X-OS-Version", *os});
  if (auto model = read_device_model()) h.push_back({"X-Device-Model", *model});
  // Applies to Classification alone; ClassificationEvidence is a separate alternative and gets
  // none of these headers.
  if (const auto* c = std::get_if<Route::Classification>(&route.value)) {
    h.push_back({"X-Desktop-Classification-Policy", "game-70-v1"});
    h.push_back({"X-Desktop-Classification-Contract", "2"});
    h.push_back({"X-Desktop-Classification-Priority", c->background ? "background" : "foreground"});
    if (c->lookup) h.push_back({"X-Desktop-Classification-Mode", "lookup"});
  }
  if (credential) {
    // The match is case-sensitive and includes the space, so "bearer abc" and a bare "Bearer" both
    // go out as Cookie. It is worked out first because the next line moves the credential away.
    bool bearer = credential->starts_with("Bearer ");
    h.push_back({bearer ? "Authorization" : "Cookie", std::move(*credential)});
  }
  // Content-Type is tied to the body, not the method: a POST without a body goes out without it.
  if (body) {
    h.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
  }
  return req;
}

std::expected<Response, std::string> perform(const http::Client* client, const Route& route,
                                             std::optional<std::string> credential,
                                             std::optional<std::string> body,
                                             std::stop_token stop) {
  // Checked first because the client is dereferenced to build the request.
  if (client == nullptr) {
    return std::unexpected(std::string("Could not initialize native sign-in transport."));
  }
  // A refused player identifier ends the call here, before anything is sent.
  auto req = build_request(*client, route, std::move(credential), std::move(body));
  if (!req) return std::unexpected(req.error());
  return read_answer(client->perform(*req, body_decision(), stop));
}

runtime::Task<std::expected<Response, std::string>> request(Route route,
                                                            std::optional<std::string> credential,
                                                            std::optional<std::string> body) {
  co_return co_await request(http::api(), std::move(route), std::move(credential), std::move(body));
}

// The parameters are taken by value because a coroutine can outlive the expression that started
// it; its frame then owns the route and texts and keeps the client alive across the await.
runtime::Task<std::expected<Response, std::string>> request(
    std::shared_ptr<const http::Client> client, Route route, std::optional<std::string> credential,
    std::optional<std::string> body) {
  if (!client) {
    co_return std::unexpected(std::string("Could not initialize native sign-in transport."));
  }
  auto req = build_request(*client, route, std::move(credential), std::move(body));
  if (!req) co_return std::unexpected(req.error());
  co_return read_answer(co_await http::send(client, std::move(*req), body_decision()));
}

// A recognised code takes precedence over the status: a 429 carrying INVALID_OTP asks for another
// try, not a wait. A missing or unreadable body leaves code empty, so only the status counts.
std::string failure(const Response& response) {
  std::string code;
  if (response.body) {
    if (auto parsed = error_code(*response.body)) code = std::move(*parsed);
  }
  if (code == "TOO_MANY_ATTEMPTS") return "Too many attempts. Request a new code.";
  if (code == "INVALID_OTP") return "That code is incorrect. Try again.";
  if (code == "OTP_EXPIRED") return "That code expired. Request a new code.";
  if (response.status == 429) return "Too many requests. Wait before trying again.";
  return "Sign-in was not accepted. Retry or request a new code.";
}

std::optional<std::string> clean_os_version(std::string_view text, std::string_view platform) {
  (void)platform;  // one rule for every platform name so far
  if (text.size() > 64) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // Without a further dot the length is npos and the part runs to the end. In "15..1" the second
    // search starts at 3 and finds the dot there, so the part is empty and the text is refused;
    // "15." fails the same way on its last part.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::string(text);
}

// Splits into words before dropping anything outside ASCII, so a no-break space separates two
// words instead of vanishing and joining them.
std::optional<std::string> clean_device_model(std::string_view text) {
  std::u32string decoded = decode_lossy(text);
  // Words joined by single spaces...
  std::u32string joined;
  bool in_word = false;
  for (char32_t c : decoded) {
    if (white_space(c)) {
      in_word = false;
      continue;
    }
    // The space is written when the next word starts, so runs of white space shrink to one and
    // none is left at either end.
    if (!in_word && !joined.empty()) joined += U' ';
    in_word = true;
    joined += c;
  }
  // ...then only printable ASCII, at most 120 characters, trimmed.
  std::string out;
  for (char32_t c : joined) {
    if (c < 0x20 || c > 0x7E) continue;
    // Counts kept characters only; dropped ones do not use up the limit.
    if (out.size() == 120) break;
    out += static_cast<char>(c);
  }
  // Dropping a word after joining can leave a space at an end, as can the cut at 120. Only the
  // ends are trimmed: "a é b" keeps both inner spaces.
  std::string_view trimmed = trim_ascii(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> os_version() {
  // The distribution's version number (VERSION_ID of os-release) stands in for the product
  // version a Mac reports.
  static const std::optional<std::string> version = []() -> std::optional<std::string> {
    // Runs once, when the static is first initialised, which C++ makes thread-safe. A later change
    // to the file shows only after a restart.
    auto text = read_small("/etc/os-release");
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (!line.starts_with("VERSION_ID=")) continue;
      // 11 is the length of "VERSION_ID=".
      std::string_view value = line.substr(11);
      // The size test keeps a lone quote from matching itself as a pair, which would make size() -
      // 2 wrap around. For "22.04" in quotes, 7 characters long, substr(1, 5) leaves 22.04.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      // The first VERSION_ID line decides, even when its value is refused.
      return clean_os_version(trim_ascii(value), kPlatform);
    }
    return std::nullopt;
  }();
  return version;
}

std::optional<std::string> read_device_model() {
  // The firmware's product name is what "hw.model" is on a Mac.
  static const std::optional<std::string> model = []() -> std::optional<std::string> {
    // The line break at the end of the file needs no handling here, since clean_device_model
    // treats it as white space.
    auto text = read_small("/sys/devices/virtual/dmi/id/product_name", 1024);
    if (!text) return std::nullopt;
    return clean_device_model(*text);
  }();
  return model;
}

}  // namespace corvane::auth::transport
