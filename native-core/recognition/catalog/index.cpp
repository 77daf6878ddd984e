#include "native-core/recognition/catalog/index.hpp"

#include <algorithm>

#include "native-core/recognition/catalog/normalize.hpp"

namespace corvane::game_catalog {

namespace {

constexpr std::size_t kAliasNamesUsed = 10;

std::size_t hash_of(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

uint64_t tag_of(std::size_t hash) {
  return static_cast<uint64_t>(hash >> 32) << 32;
}

// The slot of the row whose key (read from `text`) is `key`, or the free slot for it.
template <class Table>
std::size_t slot_of(const Table& table, const std::string& text, std::string_view key,
                    std::size_t hash) {
  const std::size_t mask = table.slots.size() - 1;
  const uint64_t tag = tag_of(hash);
  std::size_t i = hash & mask;
  for (; table.slots[i] != 0; i = (i + 1) & mask) {
    if ((table.slots[i] & ~uint64_t{0xFFFF'FFFF}) != tag) continue;
    const auto& row = table.rows[(table.slots[i] & 0xFFFF'FFFF) - 1];
    if (std::string_view(text.data() + row.key.at, row.key.size) == key) break;
  }
  return i;
}

template <class Table>
auto* find_row(const Table& table, const std::string& text, std::string_view key) {
  const auto* found = table.rows.data();
  if (table.slots.empty()) return found = nullptr;
  const uint64_t slot = table.slots[slot_of(table, text, key, hash_of(key))];
  return found = slot ? &table.rows[(slot & 0xFFFF'FFFF) - 1] : nullptr;
}

// Slots for `rows` rows, where the count is known beforehand (growing hashes every key again).
template <class Table>
void reserve_rows(Table& table, std::size_t rows) {
  std::size_t size = 16;
  while (size < rows * 2) size *= 2;
  table.slots.assign(size, 0);
  table.rows.reserve(rows);
}

// The position of the row for `key`, added by `make` (which stores the key) when absent. The
// slots double before they are half full.
template <class Table, class Make>
uint32_t find_or_add(Table& table, const std::string& text, std::string_view key, Make make) {
  if (table.slots.size() < (table.rows.size() + 1) * 2) {
    const std::size_t size = std::max<std::size_t>(16, table.slots.size() * 2);
    table.slots.assign(size, 0);
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const auto& row = table.rows[r];
      const std::size_t hash = hash_of(std::string_view(text.data() + row.key.at, row.key.size));
      std::size_t i = hash & (size - 1);
      while (table.slots[i] != 0) i = (i + 1) & (size - 1);
      table.slots[i] = tag_of(hash) | (r + 1);
    }
  }
  const std::size_t hash = hash_of(key);
  const std::size_t i = slot_of(table, text, key, hash);
  if (table.slots[i] != 0) return static_cast<uint32_t>((table.slots[i] & 0xFFFF'FFFF) - 1);
  table.rows.push_back(make());
  table.slots[i] = tag_of(hash) | table.rows.size();
  return static_cast<uint32_t>(table.rows.size() - 1);
}

}  // namespace

// Builds an index from entries and alias groups as they come, keeping only their texts: alias
// groups wait until every entry is known, since a group counts only for a game's title.
class Index::Builder final : public DocumentSink {
 public:
  // `room`: the text the index is likely to keep; `entries`: how many entries are likely.
  Builder(std::size_t room, std::size_t entries) {
    text_.reserve(room);
    reserve_rows(titles_, entries);
    found_.reserve(entries);
    bucket_of_.reserve(entries);
  }

  void entry(Platform platform, std::string_view name, std::string_view title, Kind kind) override {
    if (name.empty() || name.size() > kMaxNameBytes || title.empty() ||
        title.size() > kMaxTitleBytes || !clean_text(name) || !clean_text(title) ||
        name.starts_with('/') || name.starts_with('>') ||
        name.find("..") != std::string_view::npos || !lower_case(name)) {
      return;
    }
    Title& known =
        titles_.rows[find_or_add(titles_, text_, title, [&] { return Title{store(title)}; })];
    known.game = known.game || kind == Kind::Game;
    const Target target{store(name), known.key, kind};
    const std::string_view file = file_name(name);
    const auto at = static_cast<std::size_t>(platform);
    auto& buckets = index_.buckets_[at];
    const Piece file_piece{static_cast<uint32_t>(target.name.at + name.size() - file.size()),
                           static_cast<uint32_t>(file.size())};
    const uint32_t row = find_or_add(buckets, text_, file, [&] { return Bucket{file_piece}; });
    Bucket& bucket = buckets.rows[row];
    if (bucket.count == 0) {
      bucket.first = static_cast<uint32_t>(found_.size());  // its first target, for now
    } else {
      const Target& first = found_[bucket.first];
      bucket.one_title = bucket.one_title && first.kind == target.kind &&
                         (first.title.at == target.title.at);  // titles are stored once
    }
    ++bucket.count;
    found_.push_back(target);
    bucket_of_.push_back(row * 2 + static_cast<uint32_t>(at));
  }

  // An alias group's title, then its names: only the first few names count.
  void group(std::string_view title) override {
    groups_.push_back({keep(title), static_cast<uint32_t>(names_.size()), 0});
  }
  void name(std::string_view alias) override {
    Group& group = groups_.back();
    if (group.names == kAliasNamesUsed) return;
    names_.push_back(keep(alias));
    ++group.names;
  }

  std::optional<Index> finish(uint8_t version) {
    if (version != 1 || found_.empty()) return std::nullopt;
    // Each bucket's targets side by side, in document order.
    uint32_t next = 0;
    for (auto& buckets : index_.buckets_) {
      for (Bucket& bucket : buckets.rows) {
        bucket.first = next;
        next += bucket.count;
        bucket.count = 0;
      }
    }
    index_.targets_.resize(found_.size());
    for (std::size_t i = 0; i < found_.size(); ++i) {
      Bucket& bucket = index_.buckets_[bucket_of_[i] % 2].rows[bucket_of_[i] / 2];
      index_.targets_[bucket.first + bucket.count++] = found_[i];
    }
    found_ = {};
    bucket_of_ = {};

    // A key answers only while it stands for one title, so each key keeps its first title and
    // whether another one joined it: adding costs the same however many titles share the key.
    reserve_rows(index_.titles_, titles_.rows.size() + names_.size());
    std::string words;
    const auto add = [&](Piece title) {
      const uint32_t row = find_or_add(index_.titles_, text_, words, [&] {
        return Titles{store(words), title};
      });
      Titles& titles_row = index_.titles_.rows[row];
      titles_row.several = titles_row.several || titles_row.title.at != title.at;
    };
    for (const Title& title : titles_.rows) {
      if (title.game && normalize_into({text_.data() + title.key.at, title.key.size}, words)) {
        add(title.key);
      }
    }
    for (const Group& group : groups_) {
      const Title* title = find_row(titles_, text_, kept(group.title));
      if (!title || !title->game) continue;
      for (uint32_t i = 0; i < group.names; ++i) {
        if (normalize_into(kept(names_[group.first + i]), words)) add(title->key);
      }
    }
    index_.text_ = std::make_shared<const std::string>(std::move(text_));
    return std::move(index_);
  }

 private:
  // Every title once, marked when some entry names it as a game.
  struct Title {
    Piece key;
    bool game = false;
  };
  struct Group {
    Piece title;
    uint32_t first = 0;  // its names: names_[first, first + names)
    uint32_t names = 0;
  };

  Piece store(std::string_view piece) {
    const Piece stored{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(piece.size())};
    text_.append(piece);
    return stored;
  }
  Piece keep(std::string_view piece) {
    const Piece kept{static_cast<uint32_t>(aliases_.size()), static_cast<uint32_t>(piece.size())};
    aliases_.append(piece);
    return kept;
  }
  std::string_view kept(Piece piece) const { return {aliases_.data() + piece.at, piece.size}; }

  Index index_;
  std::string text_;
  Table<Title> titles_;
  std::vector<Target> found_;        // in document order
  std::vector<uint32_t> bucket_of_;  // platform in the lowest bit, then the bucket's row
  std::string aliases_;              // alias titles and the names that count, until the end
  std::vector<Group> groups_;
  std::vector<Piece> names_;
};

std::optional<Index> Index::build(const Payload& payload) {
  if (payload.version != 1) return std::nullopt;
  // Room for every name and title, and a key for each; only keys that lower-case into longer
  // text grow it.
  std::size_t room = 0;
  for (const Entry& entry : payload.entries) room += entry.name.size() + 2 * entry.title.size();
  for (const AliasGroup& group : payload.aliases) {
    for (std::size_t i = 0; i < std::min(group.names.size(), kAliasNamesUsed); ++i) {
      room += group.names[i].size();
    }
  }
  Builder builder(room, payload.entries.size());
  for (const Entry& entry : payload.entries) {
    builder.entry(entry.platform, entry.name, entry.title, entry.kind);
  }
  for (const AliasGroup& group : payload.aliases) {
    builder.group(group.title);
    for (const std::string& name : group.names) builder.name(name);
  }
  return builder.finish(payload.version);
}

std::expected<std::optional<Index>, std::string> Index::read(std::string_view json) {
  // A catalogue's texts are most of its bytes, so its size bounds the room the index needs but
  // for the keys (room reserved and not written costs no memory), and gives a fair guess at the
  // entry count.
  Builder builder(json.size() + json.size() / 2, json.size() / 64);
  const auto header = read_document(json, builder);
  if (!header) return std::unexpected(header.error());
  return builder.finish(header->version);
}

std::optional<Match> Index::lookup(Platform platform, std::string_view path) const {
  const Bucket* bucket =
      find_row(buckets_[static_cast<std::size_t>(platform)], *text_, file_name(path));
  if (!bucket) return std::nullopt;
  const Target* best = nullptr;
  bool ambiguous = false;
  for (uint32_t i = 0; i < bucket->count; ++i) {
    const Target& t = targets_[bucket->first + i];
    const std::string_view name = view(t.name);
    const bool matches = (path == name || (path.size() > name.size() && path.ends_with(name) &&
                                           path[path.size() - name.size() - 1] == '/')) &&
                         (name.find('/') != std::string_view::npos || bucket->one_title);
    if (!matches) continue;
    if (!best || name.size() > best->name.size) {
      best = &t;
      ambiguous = false;
    } else if (name.size() == best->name.size &&
               (t.title.at != best->title.at || t.kind != best->kind)) {
      ambiguous = true;
    }
  }
  if (!best || ambiguous) return std::nullopt;
  return Match{std::string(view(best->title)), best->kind};
}

std::optional<std::string> Index::unique_title(std::string_view text) const {
  std::string words;
  if (!normalize_into(text, words)) return std::nullopt;
  const Titles* row = find_row(titles_, *text_, words);
  if (!row || row->several) return std::nullopt;
  return std::string(view(row->title));
}
}  // namespace corvane::game_catalog
