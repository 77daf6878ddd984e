/*
 * Turns the JSON bodies of the sign-in routes into typed values. Each reader first goes through
 * parse_object_or_null, then picks out the members it needs and gives up with nullopt at the first
 * one it cannot read.
 */
#include "native-core/auth/replies.hpp"

#include "native-core/auth/vault.hpp"
#include "platform/common/json.hpp"

namespace corvane::auth {
namespace {

namespace json = common::json;
constexpr std::size_t kMaxReplyBytes = 131'072;

// Null is let through for the session reader, to which it means no session; the acknowledgement
// readers have to turn it away themselves.
std::optional<json::Value> parse_object_or_null(std::string_view body) {
  auto doc = json::parse(body, {.max_bytes = kMaxReplyBytes, .max_depth = 64});
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::optional<std::optional<SessionWire>> read_session_wire(std::string_view body) {
  auto doc = parse_object_or_null(body);
  if (!doc) return std::nullopt;
  // Engaged outside and empty inside: the body was readable and says there is no session. A plain
  // nullopt would report it as unreadable.
  if (doc->is_null()) return std::optional<SessionWire>{};
  auto session = json::get_object(*doc, "session");
  auto user = json::get_object(*doc, "user");
  if (!session || !user) return std::nullopt;
  auto expires_at = json::get_string(**session, "expiresAt");
  auto account = vault::read_user(**user);
  if (!expires_at || !account) return std::nullopt;
  return std::optional<SessionWire>(SessionWire{{std::move(*expires_at)}, std::move(*account)});
}

std::optional<SignInAcknowledgement> read_sign_in_acknowledgement(std::string_view body) {
  auto doc = parse_object_or_null(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto token = json::get_string(*doc, "token");
  if (!token) return std::nullopt;
  return SignInAcknowledgement{std::move(*token)};
}

std::optional<OtpAcknowledgement> read_otp_acknowledgement(std::string_view body) {
  auto doc = parse_object_or_null(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto success = json::get_bool(*doc, "success");
  if (!success) return std::nullopt;
  // A readable false is still a result, so callers must look at the field and not only at the
  // optional.
  return OtpAcknowledgement{*success};
}

}  // namespace corvane::auth
