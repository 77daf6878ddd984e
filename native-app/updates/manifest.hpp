#pragma once
// The signed release feed: semantic versions, the envelope and its manifest, their checks
// against this build, and the trust record that keeps a feed from being rolled back.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/sha256.hpp"

namespace corvane::updates {

// MAJOR.MINOR.PATCH[-pre.release][+build.metadata], ordered by precedence, then build metadata.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  static std::optional<SemVer> parse(std::string_view text);
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// What a feed must match, fixed when the updater is built.
struct ReleaseConfig {
  std::string feed_url;
  std::string channel;
  std::array<std::uint8_t, 32> verifying_key{};
  std::uint64_t max_artifact_bytes = 0;
  bool allow_http = false;
  // This build's values the manifest is compared with.
  std::string platform;
  std::string architecture;
};

inline constexpr std::string_view kBundleIdentifier = "rid.eradovaruriror.ozodizu";

struct Manifest {
  std::uint32_t schema = 0;
  std::uint64_t sequence = 0;
  std::uint64_t expires_at_ms = 0;
  std::string version;
  std::string channel;
  std::string platform;
  std::string architecture;
  std::string identity;
  std::string artifact_url;
  std::uint64_t artifact_bytes = 0;
  std::string artifact_sha256_base64;
};

struct VerifiedManifest {
  Manifest manifest;
  common::Sha256Digest artifact_sha256{};
  common::Sha256Digest payload_sha256{};
};

// Decodes the compiled-in key text (trimmed, standard Base64) into a valid Ed25519 public key.
std::optional<std::array<std::uint8_t, 32>> decode_verifying_key(std::string_view text);

bool valid_transport_url(std::string_view url, bool allow_http);

std::expected<VerifiedManifest, std::string> verify_manifest(std::string_view body,
                                                             const ReleaseConfig& config,
                                                             std::uint64_t now_ms);
std::expected<void, std::string> validate_manifest(const Manifest& manifest,
                                                   const ReleaseConfig& config,
                                                   std::uint64_t now_ms);

// The anti-rollback rule: reads the channel's trust file and records the manifest when its
// sequence is new. Runs under the updater's state lock.
std::expected<void, std::string> accept_trust(const std::filesystem::path& data_dir,
                                              const VerifiedManifest& verified);

}  // namespace corvane::updates
