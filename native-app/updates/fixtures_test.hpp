#pragma once
// Test helpers for the updater: a release key made for the test, signed feeds, and bundles laid
// out on disk or packed into archives.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "native-app/updates/config.hpp"

namespace corvane::updates::testing {

struct TestKey {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
  std::string public_base64() const;
  std::string sign_base64(std::string_view message) const;
};

// A fresh Ed25519 key pair.
TestKey make_key();

// The configuration of the tests: the build's, with this key and team.
Config test_config(const TestKey& key);

// A feed envelope holding `manifest_json`, signed with `key`.
std::string envelope(const TestKey& key, std::string_view manifest_json);

// Files of a bundle: relative path -> (content, mode).
struct BundleFile {
  std::string content;
  std::uint32_t mode = 0644;
};
using BundleFiles = std::map<std::string, BundleFile>;

std::string info_plist(std::string_view version);
// Info.plist and an executable with `executable` as its content.
BundleFiles bundle_files(std::string_view version, std::string executable);
// Writes the files under `root` (made 0755) and signs the tree with `key`.
void write_signed_bundle(const std::filesystem::path& root, const BundleFiles& files,
                         const TestKey& key);
// The ELF header of this test binary: an executable for this machine as far as the
// architecture check goes, which the kernel refuses to run.
std::string elf_header();
std::string file_bytes(const std::filesystem::path& path);

}  // namespace corvane::updates::testing
