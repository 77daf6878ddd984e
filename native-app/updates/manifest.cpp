/*
 * Decides whether a release feed may be used. verify_manifest() opens the envelope, checks the
 * Ed25519 signature over the decoded payload, and only then parses the manifest and lets
 * validate_manifest() compare it with this build and the time. accept_trust() takes the verified
 * result and keeps the highest accepted sequence on disk, so an older release or a second payload
 * under the same number is refused. SemVer parsing and ordering, key decoding and the URL check
 * support these steps.
 */
#include "native-app/updates/manifest.hpp"

#include <sodium.h>

#include <charconv>
#include <memory>

#include "native-app/updates/private_files.hpp"
#include "native-core/backend/curl_library.hpp"
#include "platform/common/base64.hpp"
#include "platform/common/files.hpp"
#include "platform/common/json.hpp"

namespace corvane::updates {
namespace json = common::json;
using common::Base64Variant;

namespace {

// Empty text is not a number, so callers need no separate check for it.
bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Takes "0" but not "01". A value past 64 bits, such as 18446744073709551616, makes from_chars
// report an error and is refused, not wrapped.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at dots and refuses an empty part, so "", "a..b" and "a." all fail. With pre set, "01" is
// refused too, while "0" and "01a" pass.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return std::nullopt;
    }
    // Numeric pre-release identifiers carry no leading zeros.
    if (pre && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Orders two identifier lists part by part; when one is a prefix of the other, the shorter is
// lower, so "alpha" comes before "alpha.1".
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      // Equal-length digit strings compare as numbers; leading zeros only occur in build data.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // With leading zeros gone, more digits means a larger number: "9" is below "10". Comparing
      // text also avoids overflow, as these parts may have any length.
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
      // Equal numbers written differently must still not compare as equal, so "007" ranks above
      // "7".
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
    } else if (an != bn) {
      // A numeric part is lower than one with letters or hyphens, whatever its value: "999" comes
      // before "a".
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Build data is cut off before the hyphen is looked for, because it may contain hyphens itself:
  // in "1.0.0+a-b" there is no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return v;
}

// Build data breaks the last tie, so 1.0.0 is lower than 1.0.0+1 and two versions are equal only
// if all their parts are.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  // A pre-release is lower than the release itself.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

// Returns nothing unless the trimmed text decodes to exactly 32 bytes that libsodium accepts as an
// Ed25519 point, so a damaged key is refused here and not at the first signature check.
std::optional<std::array<std::uint8_t, 32>> decode_verifying_key(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  auto raw = common::base64_decode(text, Base64Variant::kStandard);
  if (!raw || raw->size() != 32 || sodium_init() < 0) return std::nullopt;
  if (crypto_core_ed25519_is_valid_point(raw->data()) != 1) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::ranges::copy(*raw, key.begin());
  return key;
}

// A URL with a user name or password is refused, as is one without a host. Plain http passes only
// when allow_http is set; other schemes never do.
bool valid_transport_url(std::string_view url, bool allow_http) {
  auto parsed = http::Url::parse(std::string(url));
  if (!parsed) return false;
  if (parsed->part(CURLUPART_USER) || parsed->part(CURLUPART_PASSWORD)) return false;
  auto host = parsed->part(CURLUPART_HOST);
  if (!host || host->empty()) return false;
  auto scheme = parsed->part(CURLUPART_SCHEME);
  return scheme && (*scheme == "https" || (allow_http && *scheme == "http"));
}

// A valid signature does not show that the release is meant for this build, so channel, platform,
// architecture and identity must match as well. A sequence of 0 is refused here, and
// accept_trust() treats a stored 0 as invalid.
std::expected<void, std::string> validate_manifest(const Manifest& m, const ReleaseConfig& config,
                                                   std::uint64_t now_ms) {
  const bool matches = m.schema == 1 && m.channel == config.channel &&
                       m.platform == config.platform && m.architecture == config.architecture &&
                       m.identity == kBundleIdentifier && SemVer::parse(m.version).has_value() &&
                       m.sequence != 0 && m.artifact_bytes >= 1 &&
                       m.artifact_bytes <= config.max_artifact_bytes &&
                       valid_transport_url(m.artifact_url, config.allow_http);
  if (!matches) {
    return std::unexpected("The signed release manifest does not match this application.");
  }
  // The expiry moment itself is already too late: with an expiry of 1000, 999 passes and 1000
  // fails. It has its own message because a refreshed feed cures it.
  if (now_ms >= m.expires_at_ms) {
    return std::unexpected("The signed update feed has expired. Try again after it is refreshed.");
  }
  return {};
}

// The steps must keep their order: nothing inside the payload is parsed until its signature holds.
// Each stage returns its own message, and the config's key and limits are the only ones used.
std::expected<VerifiedManifest, std::string> verify_manifest(std::string_view body,
                                                             const ReleaseConfig& config,
                                                             std::uint64_t now_ms) {
  auto envelope = json::parse(body, {.max_bytes = 65'536});
  std::string payload_text, signature_text;
  {
    // Exactly these two members are allowed, so an envelope with an extra field is refused, not
    // partly read.
    bool ok = envelope && json::expect_exact_members(*envelope, {"payload", "signature"});
    if (ok) {
      auto p = json::get_string(*envelope, "payload");
      auto s = json::get_string(*envelope, "signature");
      ok = p && s;
      if (ok) {
        payload_text = std::move(*p);
        signature_text = std::move(*s);
      }
    }
    if (!ok) return std::unexpected("The release feed envelope is invalid.");
  }
  auto payload = common::base64_decode(payload_text, Base64Variant::kStandard);
  if (!payload) return std::unexpected("The release feed payload encoding is invalid.");
  auto signature = common::base64_decode(signature_text, Base64Variant::kStandard);
  if (!signature) return std::unexpected("The release feed signature encoding is invalid.");
  // The length is tested first because the verify call takes no signature length and reads
  // crypto_sign_BYTES from the pointer.
  if (signature->size() != crypto_sign_BYTES || sodium_init() < 0 ||
      crypto_sign_verify_detached(signature->data(), payload->data(), payload->size(),
                                  config.verifying_key.data()) != 0) {
    return std::unexpected("The release feed signature is invalid.");
  }

  // A view into payload, which must stay alive and unchanged until the digest is taken at the end.
  const std::string_view payload_bytes(reinterpret_cast<const char*>(payload->data()),
                                       payload->size());
  Manifest m;
  {
    auto doc = json::parse(payload_bytes, {.max_bytes = 65'536});
    bool ok = doc && json::expect_exact_members(
                         *doc, {"schema", "sequence", "expiresAtMs", "version", "channel",
                                "platform", "architecture", "identity", "artifactUrl",
                                "artifactBytes", "artifactSha256Base64"});
    if (ok) {
      auto schema = json::get_u32(*doc, "schema");
      auto sequence = json::get_u64(*doc, "sequence");
      auto expires = json::get_u64(*doc, "expiresAtMs");
      auto version = json::get_string(*doc, "version");
      auto channel = json::get_string(*doc, "channel");
      auto platform = json::get_string(*doc, "platform");
      auto architecture = json::get_string(*doc, "architecture");
      auto identity = json::get_string(*doc, "identity");
      auto url = json::get_string(*doc, "artifactUrl");
      auto bytes = json::get_u64(*doc, "artifactBytes");
      auto digest = json::get_string(*doc, "artifactSha256Base64");
      // Every field must be present with its expected type before one of them is dereferenced.
      ok = schema && sequence && expires && version && channel && platform && architecture &&
           identity && url && bytes && digest;
      if (ok) {
        m = Manifest{*schema,
                     *sequence,
                     *expires,
                     std::move(*version),
                     std::move(*channel),
                     std::move(*platform),
                     std::move(*architecture),
                     std::move(*identity),
                     std::move(*url),
                     *bytes,
                     std::move(*digest)};
      }
    }
    if (!ok) return std::unexpected("The signed release manifest is invalid.");
  }
  // The manifest carries the digest as text; it is decoded and its length checked here, so the
  // copy below exactly fills the 32-byte array.
  auto artifact = common::base64_decode(m.artifact_sha256_base64, Base64Variant::kStandard);
  if (!artifact || artifact->size() != 32) {
    return std::unexpected("The signed artifact digest is invalid.");
  }
  if (auto ok = validate_manifest(m, config, now_ms); !ok) return std::unexpected(ok.error());
  VerifiedManifest v;
  v.manifest = std::move(m);
  std::ranges::copy(*artifact, v.artifact_sha256.begin());
  // Hashes the decoded payload, not the envelope, so the digest depends only on the signed bytes.
  // accept_trust() compares it to tell two payloads with the same sequence apart.
  v.payload_sha256 = common::sha256(payload_bytes);
  return v;
}

// Suppose sequence 7 is stored. Then 6 is refused, 7 with the same payload succeeds without a
// write, 7 with another payload is refused, and 8 replaces the record.
std::expected<void, std::string> accept_trust(const std::filesystem::path& data_dir,
                                              const VerifiedManifest& verified) {
  namespace files = common::files;
  // Beta has a record of its own, so a high beta sequence does not block releases from the other
  // channels.
  const std::string name =
      verified.manifest.channel == "beta" ? "update-beta-trust.json" : "update-trust.json";
  const std::string digest =
      common::base64_encode(verified.payload_sha256, Base64Variant::kStandard);
  // A record holds at most a 20-digit sequence and 44 characters of base64, well within 256 bytes.
  auto text = files::read_bounded(data_dir / name, 256);
  std::optional<std::pair<std::uint64_t, std::string>> accepted;
  if (!text) {
    switch (text.error().code) {
      // Only a missing file means that nothing was accepted yet. All other errors stop the update,
      // since treating them as a first run would forget the accepted sequence.
      case files::FileErrc::kNotFound:
        break;
      case files::FileErrc::kTooLarge:
      case files::FileErrc::kNotRegular:
      case files::FileErrc::kSymlink:
        return std::unexpected("The accepted update trust state is invalid.");
      default:
        return std::unexpected("The accepted update trust state could not be read.");
    }
  } else {
    auto doc = json::parse(*text, {.max_bytes = 256});
    bool ok = doc && json::expect_exact_members(*doc, {"sequence", "payloadSha256Base64"});
    std::optional<std::uint64_t> sequence;
    std::optional<std::string> stored;
    if (ok) {
      auto s = json::get_u64(*doc, "sequence");
      auto d = json::get_string(*doc, "payloadSha256Base64");
      ok = s && d && *s != 0;
      if (ok) {
        auto raw = common::base64_decode(*d, Base64Variant::kStandard);
        ok = raw && raw->size() == 32;
        sequence = *s;
        stored = *d;
      }
    }
    // A damaged record is an error and is not overwritten, so damage cannot reset the sequence
    // either.
    if (!ok) return std::unexpected("The accepted update trust state is invalid.");
    accepted.emplace(*sequence, std::move(*stored));
  }
  const std::uint64_t sequence = verified.manifest.sequence;
  if (accepted) {
    if (sequence < accepted->first) {
      return std::unexpected("The signed release sequence is older than one already accepted.");
    }
    if (sequence == accepted->first) {
      // Both sides are standard base64 of 32 bytes, so comparing the text is enough.
      if (accepted->second != digest) {
        return std::unexpected("The signed release sequence conflicts with one already accepted.");
      }
      return {};
    }
  }
  const bool dir_ok = ensure_data_directory(data_dir);
  json::Writer w;
  w.begin_object().key("sequence").u64(sequence).key("payloadSha256Base64").string(digest);
  w.end_object();
  // The write is skipped when the directory could not be prepared. A failed save fails the whole
  // call, so success means that the accepted sequence is on record.
  if (!dir_ok || !atomic_private_write(data_dir, name, w.str())) {
    return std::unexpected("The accepted update trust state could not be saved.");
  }
  return {};
}

}  // namespace corvane::updates
