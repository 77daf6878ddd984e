/*
 * Makes the secrets of one browser sign-in, builds the page URL from them and checks the code that
 * comes back. Attempt::create draws a state and a verifier; url sends out the state, but of the
 * verifier only its challenge. A code arrives either typed, through manual, or inside a callback
 * URL, whose own checks end by handing the code to manual. The checks are const, so a success does
 * not end the attempt.
 */
#include "native-core/auth/oauth.hpp"

#include <array>

#include "platform/common/base64.hpp"
#include "platform/common/json.hpp"
#include "platform/common/random.hpp"
#include "platform/common/sha256.hpp"

namespace corvane::auth::oauth {
namespace {

constexpr std::string_view kExpired = "That sign-in attempt expired or was canceled. Start again.";
constexpr std::string_view kBadCode = "Enter the 32-character code shown by the sign-in page.";
constexpr std::string_view kInvalidCallback = "Invalid sign-in callback.";
constexpr std::string_view kForeignCallback =
    "The callback does not belong to this sign-in attempt.";
constexpr std::string_view kNoRandom =
    "The system's secure random source is unavailable, so sign-in cannot start.";

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// 32 bytes are 256 bits; at 6 bits a character that makes 43 characters without padding.
std::expected<std::string, std::string> random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!common::fill_random(bytes)) return std::unexpected(std::string(kNoRandom));
  return common::base64_encode(bytes, common::Base64Variant::kUrlSafeNoPad);
}

}  // namespace

std::string_view provider_name(SignInProvider provider) {
  switch (provider) {
    case SignInProvider::Google:
      return "google";
    case SignInProvider::Riot:
      return "riot";
    case SignInProvider::Apple:
      return "apple";
  }
  return {};
}

// The hash covers the verifier's text as given, not the random bytes which that text encodes.
std::string challenge(std::string_view verifier) {
  const auto digest = common::sha256(verifier);
  return common::base64_encode(digest, common::Base64Variant::kUrlSafeNoPad);
}

std::expected<Attempt, std::string> Attempt::create(std::uint64_t attempt,
                                                    common::MonoInstant now) {
  auto verifier = random_token();
  if (!verifier) return std::unexpected(verifier.error());
  auto state = random_token();
  if (!state) return std::unexpected(state.error());
  return Attempt(std::move(*state), std::move(*verifier), now + kLifetime, attempt);
}

// State and challenge go in without percent-encoding, which their base64url characters do not
// need. The origin is copied as it stands, so a trailing slash there would double the one that
// starts the path.
std::string Attempt::url(SignInProvider provider, std::string_view api_origin) const {
  std::string out(api_origin);
  out += "/desktop/auth?client_id=corvane-desktop&state=";
  out += state_;
  out += "&code_challenge=";
  out += challenge(verifier_);
  out += "&provider=";
  out += provider_name(provider);
  return out;
}

std::expected<std::string, std::string> Attempt::manual(std::string_view code,
                                                        std::uint64_t attempt,
                                                        common::MonoInstant now) const {
  // Checked before the code, so an outdated attempt reports expiry even when the code is malformed
  // too.
  if (!current(attempt, now)) return std::unexpected(std::string(kExpired));
  if (code.size() != 32) return std::unexpected(std::string(kBadCode));
  for (unsigned char c : code) {
    if (!ascii_alnum(c)) return std::unexpected(std::string(kBadCode));
  }
  return std::string(code);
}

std::expected<std::string, std::string> Attempt::callback(std::string_view url,
                                                          std::uint64_t attempt,
                                                          common::MonoInstant now) const {
  if (!current(attempt, now)) return std::unexpected(std::string(kExpired));
  if (url.size() <= 48 || url.size() > 2048 || !url.starts_with(kCallbackPrefix)) {
    return std::unexpected(std::string(kInvalidCallback));
  }
  // With the exact prefix in place, scheme, host and path are fixed and there is no user,
  // port or query; what remains is the token of the fragment.
  const std::string_view token = url.substr(kCallbackPrefix.size());
  // This limit is tighter than the one on the URL: after the 49-character prefix, a URL longer
  // than 1073 characters fails here.
  if (token.empty() || token.size() > 1024) return std::unexpected(std::string(kInvalidCallback));
  for (unsigned char c : token) {
    if (!ascii_alnum(c) && c != '-' && c != '_' && c != '=') {
      return std::unexpected(std::string(kInvalidCallback));
    }
  }
  // One '=' anywhere selects the padded form, so a token is accepted with its correct padding or
  // with none.
  const auto variant = token.find('=') != std::string_view::npos
                           ? common::Base64Variant::kUrlSafe
                           : common::Base64Variant::kUrlSafeNoPad;
  const auto decoded = common::base64_decode(token, variant);
  if (!decoded) return std::unexpected(std::string(kInvalidCallback));

  namespace json = common::json;
  // The view borrows the decoded buffer, which must therefore outlive the parse. A token of 1024
  // characters decodes to at most 768 bytes, so it stays below the parser's byte limit.
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto envelope = json::parse(text, {.max_bytes = 2048, .max_depth = 2});
  if (!envelope || !json::expect_exact_members(*envelope, {"identifier", "state"})) {
    return std::unexpected(std::string(kInvalidCallback));
  }
  auto identifier = json::get_string(*envelope, "identifier");
  auto state = json::get_string(*envelope, "state");
  if (!identifier || !state) return std::unexpected(std::string(kInvalidCallback));
  // Compared before the code is judged, so a callback of another attempt is reported as foreign
  // even if its code is bad as well.
  if (*state != state_) return std::unexpected(std::string(kForeignCallback));
  return manual(*identifier, attempt, now);
}

}  // namespace corvane::auth::oauth
