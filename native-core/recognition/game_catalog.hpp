// The game catalogue: the document the backend publishes (known game and launcher executables
// with their titles, plus alias names), the in-memory index built from it, and the installed
// index with the storage status that recognition reads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

struct Match {
  std::string title;
  Kind kind = Kind::Game;

  bool operator==(const Match&) const = default;
};

class Index {
 public:
  // Nothing when the document cannot be used (version not 1, or no valid entry).
  static std::optional<Index> build(const Payload& payload);
  // The same straight from the JSON document, without its Payload: "Catalog format not
  // recognized." as parse_payload, nothing where build gives nothing.
  static std::expected<std::optional<Index>, std::string> read(std::string_view json);

  // The title and kind of a lookup target (see match_target), or nothing.
  std::optional<Match> lookup(Platform platform, std::string_view path) const;
  // The one catalogue game title that `text` stands for, or nothing (unknown or ambiguous).
  std::optional<std::string> unique_title(std::string_view text) const;

 private:
  // Titles, names and keys are stored once, side by side in text_ (shared by copies of the
  // index); records name them by position.
  struct Piece {
    uint32_t at = 0;
    uint32_t size = 0;
  };
  struct Target {
    Piece name;
    Piece title;
    Kind kind;
  };
  // The targets sharing one file name: targets_[first, first + count).
  struct Bucket {
    Piece key;
    uint32_t first = 0;
    uint32_t count = 0;
    bool one_title = true;  // every target names the same (title, kind)
  };
  // The catalogue game titles one normalised key stands for.
  struct Titles {
    Piece key;
    Piece title;  // the first one found
    bool several = false;
  };
  // Open addressing: a slot holds its key's upper hash bits over its row's position plus one, 0
  // when free, so that probing seldom reads a row that is not the one sought.
  template <class Row>
  struct Table {
    std::vector<Row> rows;
    std::vector<uint64_t> slots;
  };
  class Builder;

  std::string_view view(Piece piece) const { return {text_->data() + piece.at, piece.size}; }

  std::shared_ptr<const std::string> text_;
  std::vector<Target> targets_;
  Table<Bucket> buckets_[2];  // by platform, keyed by file name
  Table<Titles> titles_;
};

// Lower-cased words of a title joined by single spaces, without ©, ® and ™; nothing for text
// over 160 bytes, with control characters, with fewer than 3 letters, or a generic word.
std::optional<std::string> normalize_title(std::string_view text);

// The lookup target of an executable path: lower-cased with "/" separators; on macOS the
// enclosing ".app" bundle of an executable in Contents/MacOS (nothing outside a bundle).
std::optional<std::string> match_target(Platform platform, std::string_view path);

// The installed index and the catalogue's storage status. The hub makes one at start, hands it to
// the task that maintains the catalogue and to recognition; it is safe to share between threads.
class Catalog {
 public:
  // Replaces the installed index; the old one is released once no reader holds it.
  void install(Index index);
  // The title and kind of a macOS executable path in the installed index, or nothing.
  std::optional<Match> lookup_path(std::string_view path) const;
  // The same for an executable of `platform`: a Windows path (C:\Games\Quarry\quarry.exe, any
  // case and separators) or a macOS one.
  std::optional<Match> lookup_path(Platform platform, std::string_view path) const;
  // The installed index's one game title that `text` stands for, or nothing.
  std::optional<std::string> unique_game_title(std::string_view text) const;

  // Records the result of a catalogue load, save or confirmation: a failure is printed as
  // "Game catalog persistence: <text>" and kept until the next result.
  void report_storage(const std::expected<void, std::string>& result);
  std::optional<std::string> persistence_error() const;

 private:
  std::shared_ptr<const Index> current() const;

  mutable std::shared_mutex index_mutex_;
  std::shared_ptr<const Index> index_;
  mutable std::shared_mutex storage_mutex_;
  std::optional<std::string> storage_error_;
};

}  // namespace corvane::game_catalog
