/*
 * Builds signed material for the updater tests. A fresh key signs either a feed payload, wrapped
 * in the JSON envelope that verify_manifest() reads, or the digest of a bundle tree just written
 * to disk. The matching public key reaches the code under test through test_config().
 */
#include "native-app/updates/fixtures_test.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "native-app/updates/bundle.hpp"
#include "platform/common/base64.hpp"

namespace corvane::updates::testing {
namespace fs = std::filesystem;
using common::Base64Variant;

std::string TestKey::public_base64() const {
  return common::base64_encode(public_key, Base64Variant::kStandard);
}

// A detached Ed25519 signature is 64 bytes, which become 88 characters of standard base64.
std::string TestKey::sign_base64(std::string_view message) const {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  return common::base64_encode(signature, Base64Variant::kStandard);
}

TestKey make_key() {
  // sodium_init() returns 1 when the library is already set up, so repeated calls are fine and
  // only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  TestKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  return key;
}

Config test_config(const TestKey& key) {
  Config c = build_config();
  // The added newline is white space of the kind decode_verifying_key() trims before decoding.
  c.install.release_key = key.public_base64() + "\n";
  return c;
}

// The signature covers the raw manifest bytes, not their base64 text. Neither value needs JSON
// escaping, as base64 has no quotes or backslashes.
std::string envelope(const TestKey& key, std::string_view manifest_json) {
  return R"({"payload":")" + common::base64_encode(manifest_json, Base64Variant::kStandard) +
         R"(","signature":")" + key.sign_base64(manifest_json) + R"("})";
}

std::string info_plist(std::string_view version) {
  const std::string v(version);
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>rid.eradovaruriror.ozodizu</string>
<key>CFBundleExecutable</key><string>corvane-native-app</string>
<key>CFBundleShortVersionString</key><string>)" +
         v + R"(</string>
<key>CFBundleVersion</key><string>)" +
         v + R"(</string>
</dict></plist>
)";
}

BundleFiles bundle_files(std::string_view version, std::string executable) {
  BundleFiles files;
  files["Contents/Info.plist"] = {info_plist(version), 0644};
  files["Contents/MacOS/corvane-native-app"] = {std::move(executable), 0755};
  return files;
}

// Signing comes last because the digest is taken from the tree on disk: a file or mode changed
// afterwards would no longer be what was signed. Modes are set with chmod, since the umask would
// narrow those given at creation.
void write_signed_bundle(const fs::path& root, const BundleFiles& files, const TestKey& key) {
  fs::create_directories(root);
  ::chmod(root.c_str(), 0755);
  for (const auto& [rel, file] : files) {
    const fs::path path = root / rel;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the digest is taken.
    std::ofstream(path, std::ios::binary) << file.content;
    ::chmod(path.c_str(), file.mode);
  }
  auto digest = update_bundle::signing_digest(root);
  if (!digest) throw std::runtime_error(digest.error());
  const std::string_view bytes(reinterpret_cast<const char*>(digest->data()), digest->size());
  std::ofstream(root / update_bundle::kSignatureFile) << key.sign_base64(bytes) << "\n";
}

// A file that cannot be opened gives an empty string, not an error.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string elf_header() {
  // An ELF header for 64-bit machines is 64 bytes long, so the copy ends just before the rest of
  // the program.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string header(64, '\0');
  in.read(header.data(), 64);
  return header;
}

}  // namespace corvane::updates::testing
