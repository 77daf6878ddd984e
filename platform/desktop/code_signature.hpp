// What a bundle's code signature vouches for. Linux has no system-wide code signing of
// applications, so the Linux reader reports every bundle as unsigned; the reader is an
// interface so recognition's signed-game rules stay whole and testable.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvane::desktop {

// The raw facts of a valid developer signature of a bundle.
struct SignatureFacts {
  std::string common_name;      // the leaf certificate's common name
  std::string team_identifier;  // the signing team
  // Keys of the Info.plist sealed into the signature; each present only as a string.
  std::optional<std::string> executable;
  std::optional<std::string> identifier;
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::optional<std::filesystem::path> main_executable;

  bool operator==(const SignatureFacts&) const = default;
};

class SignatureReader {
 public:
  virtual ~SignatureReader() = default;
  // The facts of a valid developer signature of the bundle; nothing for an unsigned bundle or
  // any signature that does not qualify.
  virtual std::optional<SignatureFacts> read(const std::filesystem::path& bundle) = 0;
};

// This system's reader: no bundle is signed.
std::shared_ptr<SignatureReader> system_signature_reader();

}  // namespace corvane::desktop
