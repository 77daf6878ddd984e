// The game catalogue document the backend publishes: known game and launcher executables with
// their titles, plus alias names. Read as it streams by (into an index) or into a Payload, and
// written back in the backend's compact form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::game_catalog {

enum class Platform : uint8_t { Windows = 0, Macos = 1 };
inline constexpr std::size_t kPlatformCount = 2;
enum class Kind : uint8_t { Game = 0, Launcher = 1 };
inline constexpr std::size_t kKindCount = 2;

std::string_view platform_text(Platform platform);
std::string_view kind_text(Kind kind);
std::optional<Platform> read_platform(std::string_view text);
std::optional<Kind> read_kind(std::string_view text);

struct Entry {
  Platform platform = Platform::Windows;
  std::string name;  // lower-case path pattern with "/" separators
  std::string title;
  Kind kind = Kind::Game;

  bool operator==(const Entry&) const = default;
};

struct AliasGroup {
  std::string title;
  std::vector<std::string> names;

  bool operator==(const AliasGroup&) const = default;
};

struct Payload {
  uint8_t version = 1;
  std::string source;
  uint64_t fetched_at = 0;
  std::string attribution;
  std::vector<Entry> entries;
  std::vector<AliasGroup> aliases;

  bool operator==(const Payload&) const = default;
};

// Largest catalogue document accepted, in bytes.
inline constexpr std::size_t kMaxDocumentBytes = 8'388'608;

// Receives a document's entries and alias groups in document order as it is read; the texts are
// valid during the call.
class DocumentSink {
 public:
  virtual void entry(Platform platform, std::string_view name, std::string_view title,
                     Kind kind) = 0;
  // An alias group's title, then each of its names.
  virtual void group(std::string_view title) = 0;
  virtual void name(std::string_view alias) = 0;

 protected:
  ~DocumentSink() = default;
};

// The members of a document beside its lists.
struct Header {
  uint8_t version = 1;
  std::string source;
  uint64_t fetched_at = 0;
  std::string attribution;
};

// Reads the JSON document into `sink`, which sees what comes before a refusal too; the error is
// "Catalog format not recognized.".
std::expected<Header, std::string> read_document(std::string_view json, DocumentSink& sink);
// Reads the JSON document; the error is "Catalog format not recognized.".
std::expected<Payload, std::string> parse_payload(std::string_view json);
// The compact JSON form of a document (as the backend writes it).
std::string to_json(const Payload& payload);

}  // namespace corvane::game_catalog
