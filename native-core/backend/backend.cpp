/*
 * Fetches the backend configuration over HTTP and turns it into an AppConfig or one sentence of
 * error text. fetch_config sorts failures in the order transport, status, content type, body, and
 * hands a complete body to parse_config. That checks size, syntax, members and lastly the two
 * version strings, so the first failing check picks the text. The helpers in the unnamed namespace
 * read single members and report trouble as an empty optional.
 */
#include "native-core/backend/backend.hpp"

#include <algorithm>
#include <variant>

#include "platform/common/json.hpp"

namespace corvane::backend {
namespace {

// Shared by parse_config and fetch_config, so an oversized body gives the same text whether it was
// stopped while streaming or measured afterwards.
constexpr std::string_view kTooLarge = "Production config response exceeded the size limit.";
constexpr std::string_view kBadFormat = "Production returned an unexpected config format.";

namespace json = common::json;

// The member `key` of `object`; null when absent, nullopt when `object` is not an object or
// holds `key` twice. Duplicates are judged only among the members read: the document is parsed
// keeping all of them.
std::optional<const json::Value*> unique_member(const json::Value& object, std::string_view key) {
  const json::Object* members = object.as_object();
  if (members == nullptr) return std::nullopt;
  const json::Value* found = nullptr;
  for (const json::Member& m : *members) {
    if (m.key != key) continue;
    // A second match fails even when both values are equal: {"a":1,"a":1} is refused for "a".
    if (found != nullptr) return std::nullopt;
    found = &m.value;
  }
  // When nothing matched this is an engaged optional holding a null pointer, so callers must test
  // the optional first and the pointer second.
  return found;
}

// Absent, duplicated and wrongly typed members all end as nullopt; `as` is the accessor that
// decides whether the value fits T.
template <class T>
std::optional<T> required(const json::Value& object, std::string_view key,
                          std::optional<T> (json::Value::*as)() const) {
  auto member = unique_member(object, key);
  if (!member || *member == nullptr) return std::nullopt;
  return ((**member).*as)();
}

std::optional<std::string> text_of(const json::Value& object, std::string_view key) {
  auto member = unique_member(object, key);
  if (!member || *member == nullptr || !(*member)->is_string()) return std::nullopt;
  // The result owns its text, so it stays valid after the parsed document is gone.
  return *(*member)->as_string();
}

std::optional<DesktopAuth> read_desktop_auth(const json::Value& value) {
  auto version = required(value, "version", &json::Value::as_u32);
  auto google = required(value, "google", &json::Value::as_bool);
  auto riot = required(value, "riot", &json::Value::as_bool);
  auto apple = required(value, "apple", &json::Value::as_bool);
  auto email_otp = required(value, "emailOtp", &json::Value::as_bool);
  // One unreadable member discards the whole group; no partly filled DesktopAuth gets out.
  if (!version || !google || !riot || !apple || !email_otp) return std::nullopt;
  return DesktopAuth{*version, *google, *riot, *apple, *email_otp};
}

std::optional<PlaySessionsCapability> read_play_sessions(const json::Value& value) {
  auto version = required(value, "version", &json::Value::as_u32);
  if (!version) return std::nullopt;
  return PlaySessionsCapability{*version};
}

// Lenient members: present and readable, or absent; only a duplicated key fails the document.
template <class T>
std::expected<std::optional<T>, std::monostate> lenient(
    const json::Value& doc, std::string_view key, std::optional<T> (*read)(const json::Value&)) {
  auto member = unique_member(doc, key);
  if (!member) return std::unexpected(std::monostate{});
  if (*member == nullptr) return std::optional<T>();
  // An empty result from `read` becomes a success holding an empty optional, so "playSessions":{}
  // ends up the same as no playSessions at all.
  return read(**member);
}

}  // namespace

bool valid_version(std::string_view text) {
  if (text.size() > 32) return false;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // The last part has no dot after it, and a count of npos takes the rest of the text. A
    // trailing dot, as in "1.2.", leaves an empty last part, which is refused below.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    std::uint64_t value = 0;
    for (char c : part) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so `value` never exceeds ten times UINT32_MAX plus 9 and cannot
      // overflow 64 bits.
      if (value > UINT32_MAX) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

std::expected<AppConfig, std::string> parse_config(std::string_view bytes) {
  if (bytes.size() > kMaxConfigBytes) return std::unexpected(std::string(kTooLarge));
  auto doc = json::parse(
      bytes, {.max_bytes = kMaxConfigBytes, .duplicates = json::DuplicateKeys::kKeepAll});
  if (!doc || !doc->is_object()) return std::unexpected(std::string(kBadFormat));
  auto min_version = text_of(*doc, "minVersion");
  auto email_otp = required(*doc, "emailOtpEnabled", &json::Value::as_bool);
  auto riot = required(*doc, "riotOauthSignInEnabled", &json::Value::as_bool);
  auto ddragon = text_of(*doc, "ddragonVersion");
  auto desktop_auth = lenient<DesktopAuth>(*doc, "desktopAuth", &read_desktop_auth);
  auto play_sessions = lenient<PlaySessionsCapability>(*doc, "playSessions", &read_play_sessions);
  // For the two lenient members this tests only the outer result: a duplicated key fails here, an
  // empty inner optional passes.
  if (!min_version || !email_otp || !riot || !ddragon || !desktop_auth || !play_sessions) {
    return std::unexpected(std::string(kBadFormat));
  }
  if (!valid_version(*min_version) || !valid_version(*ddragon)) {
    return std::unexpected(std::string("Production returned invalid version metadata."));
  }
  return AppConfig{std::move(*min_version), *email_otp,    *riot,
                   std::move(*ddragon),     *desktop_auth, *play_sessions};
}

runtime::Task<std::expected<AppConfig, std::string>> fetch_config() {
  co_return co_await fetch_config(http::api());
}

runtime::Task<std::expected<AppConfig, std::string>> fetch_config(
    std::shared_ptr<const http::Client> client, std::chrono::milliseconds timeout) {
  if (!client) {
    co_return std::unexpected(std::string("Could not initialize the production connection check."));
  }
  http::Request req;
  req.url = client->origin() + "/app/config";
  req.headers = {{"accept", "application/json"}};
  // Takes the place of the client's total time-out for this request: 8 s by default instead of the
  // 10 s in api_settings.
  req.timeout = timeout;
  // Runs once the head is complete. Any other status or content type stops the transfer before its
  // body is read.
  auto answer = co_await http::send(client, std::move(req), [](const http::Head& head) {
    bool wanted = head.status == 200 && http::declares_json(head);
    return http::BodyPolicy{wanted, kMaxConfigBytes};
  });
  if (!answer) {
    // A time-out counts here only if it struck before the head was complete; a later one arrives
    // as a body error.
    if (answer.error().kind == http::SendError::TimedOut) {
      co_return std::unexpected(std::string("Production connection check timed out."));
    }
    co_return std::unexpected(
        std::string("Could not reach production. Check your network and TLS connection."));
  }
  // Status and content type must be tested before the body: a declined body is also an error, and
  // would otherwise be reported as a failed read.
  if (answer->head.status != 200) {
    co_return std::unexpected("Production config returned HTTP " +
                              std::to_string(answer->head.status) + ".");
  }
  if (!http::declares_json(answer->head)) {
    co_return std::unexpected(std::string("Production config did not return JSON."));
  }
  if (!answer->body) {
    if (answer->body.error() == http::BodyError::TooLarge) {
      co_return std::unexpected(std::string(kTooLarge));
    }
    co_return std::unexpected(
        std::string("Could not read production config within the request timeout."));
  }
  co_return parse_config(*answer->body);
}

}  // namespace corvane::backend
