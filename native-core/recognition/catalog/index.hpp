// The in-memory index built from a catalogue document: executable paths to titles, and titles
// (and their aliases) to the one catalogue game they stand for.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/recognition/catalog/document.hpp"

namespace corvane::game_catalog {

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
    uint32_t at;
    uint32_t size;
  };
  // Twelve bytes: names are at most 260 bytes long and titles 160.
  struct Target {
    uint32_t name_at;
    uint32_t title_at;
    uint16_t name_size;
    uint8_t title_size;
    Kind kind;

    Target(Piece name, Piece title, Kind kind)
        : name_at(name.at),
          title_at(title.at),
          name_size(static_cast<uint16_t>(name.size)),
          title_size(static_cast<uint8_t>(title.size)),
          kind(kind) {}
    Piece name() const { return {name_at, name_size}; }
    Piece title() const { return {title_at, title_size}; }
    void set_title(Piece title) {
      title_at = title.at;
      title_size = static_cast<uint8_t>(title.size);
    }
  };
  // The targets sharing one file name: targets_[first, first + count).
  struct Bucket {
    Piece file;
    uint32_t first = 0;
    uint32_t count = 0;
    bool one_title = true;  // every target names the same (title, kind)

    Piece key() const { return file; }
  };
  // The catalogue game titles one normalised key stands for. Twelve bytes: titles are at most 160
  // bytes long, and so are the texts keys are made of.
  struct Titles {
    uint32_t key_at = 0;
    uint32_t title_at = 0;  // the first one found
    uint16_t key_size = 0;
    uint8_t title_size = 0;
    bool several = false;

    Piece key() const { return {key_at, key_size}; }
    Piece title() const { return {title_at, title_size}; }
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

}  // namespace corvane::game_catalog
