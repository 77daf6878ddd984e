// The metadata record recognition keeps of one application (read from the application bundle
// around its executable, from the desktop entry that launches it, or from a Windows program's
// file), the rule every field of it passes, and the identities it is known by.
//
//   Metadata m;
//   m.executable = "Game";
//   m.product = field("  Star Quarry ");   // "Star Quarry"
//   std::string key = m.identity();          // SHA-256 of the identifying fields
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::application_metadata {

struct Metadata {
  std::uint8_t version = 1;
  std::string platform = "macos";
  std::string executable;
  std::optional<std::string> product;
  std::optional<std::string> publisher;
  std::optional<std::string> bundle_id;
  std::optional<std::string> app_version;
  std::optional<std::string> local_file_identity;
  bool regular_application = false;
  bool games_category = false;
  bool signed_game_declaration = false;

  bool operator==(const Metadata&) const = default;

  // 64 lower-case hex characters: SHA-256 of the identifying fields.
  std::string identity() const;
  // `identity()` when enriched, else the local-file identity (none when that is missing).
  std::optional<std::string> correction_identity() const;
  bool enriched() const;
  // {"version":1,"platform":...,"executable":...,"product":...,"publisher":...,"bundleId":...,
  //  "appVersion":...} with null for absent values.
  std::string to_json() const;
};

// The field rule: white space collapsed, 1 to 160 bytes, no control characters, no "/", ":"
// or "\".
std::optional<std::string> field(std::string_view text);
bool games_category(std::string_view category);

// The identity of the file at `path` as this record's executable: its canonical path, size and
// modification time beside the record's identity. Nothing unless it is a regular file.
std::optional<std::string> local_file_identity(const std::filesystem::path& path,
                                               const Metadata& metadata);

}  // namespace corvane::application_metadata
