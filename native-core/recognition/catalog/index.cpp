#include "native-core/recognition/catalog/index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "native-core/recognition/catalog/normalize.hpp"
#include "platform/common/byte_scan.hpp"

namespace corvane::game_catalog {

namespace {

constexpr std::size_t kAliasNamesUsed = 10;

// A key's hash: a slot's tag and, by its top bits, the slot where the key's probe starts, so that
// rows sorted by hash lie in the slots from the first to the last. Eight bytes at a time, each
// mixed in by a multiplication, and the whole mixed once more at the end (splitmix64's finish).
uint32_t hash_of(std::string_view key) {
  uint64_t h = 0x9E37'79B9'7F4A'7C15 ^ key.size();
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    h = (h ^ common::bytes::load(key.data() + i)) * 0xBF58'476D'1CE4'E5B9;
    h ^= h >> 31;
  }
  if (i < key.size()) h = (h ^ common::bytes::load_tail(key, 0)) * 0xBF58'476D'1CE4'E5B9;
  h = (h ^ (h >> 30)) * 0xBF58'476D'1CE4'E5B9;
  h = (h ^ (h >> 27)) * 0x94D0'49BB'1331'11EB;
  return static_cast<uint32_t>((h ^ (h >> 31)) >> 32);
}

// Whether two dots follow each other somewhere in `text`, eight bytes at a time.
bool dot_dot(std::string_view text) {
  namespace bytes = common::bytes;
  uint64_t dot_before = 0;  // the high bit of the first byte, where the last byte read was a dot
  const auto pair = [&](uint64_t word) {
    const uint64_t dots = bytes::within(word, '.', '.');
    const bool found = (dots & ((dots << 8) | dot_before)) != 0;
    dot_before = (dots >> 56) & 0x80;
    return found;
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (pair(bytes::load(text.data() + i))) return true;
  }
  return i < text.size() && pair(bytes::load_tail(text, 0));
}

std::size_t home_of(uint32_t hash, std::size_t slots) {
  return hash >> (32 - std::countr_zero(slots));
}

// The row whose key (read from `text`) is `key`, or nothing.
template <class Table>
auto* find_row(const Table& table, const std::string& text, std::string_view key) {
  const auto* found = table.rows.data();
  if (table.slots.empty()) return found = nullptr;
  const uint32_t hash = hash_of(key);
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t i = home_of(hash, table.slots.size()); table.slots[i] != 0; i = (i + 1) & mask) {
    if (table.slots[i] >> 32 != hash) continue;
    const auto& row = table.rows[(table.slots[i] & 0xFFFF'FFFF) - 1];
    if (std::string_view(text.data() + row.key.at, row.key.size) == key) return found = &row;
  }
  return found = nullptr;
}

// Sorts records by their `hash`, equal hashes in the order given: three passes of a radix sort,
// each a sequential read and sequential writes to 2048 places.
template <class Record>
void sort_by_hash(std::vector<Record>& records) {
  static_assert(std::is_trivially_default_constructible_v<Record>);  // room left unwritten
  const auto room = std::make_unique_for_overwrite<Record[]>(records.size());
  const std::span<Record> sorted(room.get(), records.size());
  const std::span<Record> given(records);
  for (const int shift : {0, 11, 22}) {
    const std::span<Record> from = shift == 11 ? sorted : given;
    const std::span<Record> to = shift == 11 ? given : sorted;
    std::array<uint32_t, 2048> starts{};
    for (const Record& r : from) ++starts[(r.hash >> shift) & 2047];
    uint32_t next = 0;
    for (uint32_t& start : starts) next += std::exchange(start, next);
    for (const Record& r : from) to[starts[(r.hash >> shift) & 2047]++] = r;
  }
  std::copy(sorted.begin(), sorted.end(), given.begin());
}

// Calls `group` with each run of sorted records whose texts (`text_of`) are equal, each run in
// the records' order, and `ahead` with the record sixteen places on, to fetch what `group` will
// read of it. Records of one hash and different texts (rare) are parted first.
template <class Record, class TextOf, class Ahead, class Group>
void each_group(std::vector<Record>& records, TextOf text_of, Ahead ahead, Group group) {
  const auto same_text = [&](const Record& a, std::string_view b) {
    const std::string_view text = text_of(a);
    return (text.data() == b.data() && text.size() == b.size()) || text == b;
  };
  for (std::size_t begin = 0; begin < records.size();) {
    std::size_t end = begin + 1;
    while (end < records.size() && records[end].hash == records[begin].hash) ++end;
    for (std::size_t i = begin + 16; i < std::min(end + 16, records.size()); ++i) {
      ahead(records[i]);
    }
    std::span<Record> run(records.data() + begin, end - begin);
    if (run.size() > 1) {
      // Texts about to be compared lie all over the document: fetch them together.
      for (const Record& r : run.subspan(0, std::min<std::size_t>(run.size(), 16))) {
        __builtin_prefetch(text_of(r).data());
      }
    }
    while (!run.empty()) {
      const std::string_view first = text_of(run.front());
      std::size_t same = 1;
      while (same < run.size() && same_text(run[same], first)) {
        if (same + 16 < run.size()) __builtin_prefetch(text_of(run[same + 16]).data());
        ++same;
      }
      if (same < run.size()) {
        same = static_cast<std::size_t>(
            std::stable_partition(run.begin() + same, run.end(),
                                  [&](const Record& r) { return same_text(r, first); }) -
            run.begin());
      }
      group(std::span<const Record>(run.first(same)));
      run = run.subspan(same);
    }
    begin = end;
  }
}

// Lays rows, sorted by their hashes, into slots at most half full: each row in the first free
// slot from its home on, which in this order is its home or the slot after the previous row's;
// rows that run past the last slot continue from the first, as probing does.
void place(std::vector<uint64_t>& slots, std::span<const uint32_t> hashes) {
  std::size_t size = 16;
  while (size < hashes.size() * 2) size *= 2;
  slots.assign(size, 0);
  std::size_t next = 0;
  std::size_t wrapped = 0;
  for (std::size_t row = 0; row < hashes.size(); ++row) {
    std::size_t at = std::max(home_of(hashes[row], size), next);
    if (at < size) {
      next = at + 1;
    } else {
      while (slots[wrapped] != 0) ++wrapped;
      at = wrapped;
    }
    slots[at] = static_cast<uint64_t>(hashes[row]) << 32 | (row + 1);
  }
}

}  // namespace

// Builds an index from entries and alias groups as they come, keeping their texts in document
// order; each table is made at the end by sorting its keys' hashes and walking them in order, so
// that no step reads a table at random. Alias groups wait until every entry is known, since a
// group counts only for a game's title.
class Index::Builder final : public DocumentSink {
 public:
  // `room`: the text the index is likely to keep; `entries`: how many entries are likely.
  Builder(std::size_t room, std::size_t entries) {
    text_.reserve(room);
    found_.reserve(entries);
  }

  void entry(Platform platform, std::string_view name, std::string_view title, Kind kind) override {
    if (name.empty() || name.size() > kMaxNameBytes || title.empty() ||
        title.size() > kMaxTitleBytes || !clean_lower_case(name) || !clean_text(title) ||
        name.starts_with('/') || name.starts_with('>') || dot_dot(name)) {
      return;
    }
    // The entries of one game usually follow each other: their title is kept once. Titles that
    // differ mostly differ in their last byte.
    const std::string_view previous =
        found_.empty() ? std::string_view() : view(found_.back().target.title);
    if (previous.size() != title.size() || previous.back() != title.back() || previous != title) {
      last_title_ = store(title);
    }
    const Piece stored = store(name);
    const std::string_view file = file_name(name);
    found_.push_back(
        {{stored, last_title_, kind}, platform, static_cast<uint16_t>(name.size() - file.size())});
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
    join_titles();
    for (std::size_t platform = 0; platform < kPlatformCount; ++platform) fill_buckets(platform);
    fill_titles();
    index_.text_ = std::make_shared<const std::string>(std::move(text_));
    return std::move(index_);
  }

 private:
  struct Found {
    Target target;
    Platform platform;
    uint16_t file;  // where the file name starts in the name
  };
  struct Group {
    Piece title;
    uint32_t first = 0;  // its names: names_[first, first + names)
    uint32_t names = 0;
  };
  // A key to sort by hash: the position of what holds it, and its text (sixteen bytes, as
  // sorting moves each record three times).
  struct Keyed {
    uint32_t hash;
    uint32_t at;
    uint32_t text_at;
    uint16_t text_size;
    Kind kind;  // an entry's, where the key is its title

    Piece text() const { return {text_at, text_size}; }
  };
  // A normalised key and the title it stands for.
  struct Word {
    uint32_t hash;
    uint32_t text_at;
    uint32_t title_at;
    uint16_t text_size;
    uint8_t title_size;

    Piece text() const { return {text_at, text_size}; }
    Piece title() const { return {title_at, title_size}; }
  };
  static_assert(sizeof(Keyed) == 16 && sizeof(Word) == 16);
  static_assert(kMaxNameBytes <= UINT16_MAX && kMaxTitleBytes <= UINT8_MAX);

  // Every entry naming one title takes the first one's text, so that one title is one position
  // (the index tells titles apart by position); the first entry of a title that some entry names
  // as a game is marked, and so is each alias group naming such a title. Group titles are kept
  // apart from the index's text: their positions are told from entries' by `entries`.
  void join_titles() {
    const std::size_t entries = found_.size();
    std::vector<Keyed> keyed;
    keyed.reserve(entries + groups_.size());
    uint32_t hash = 0;
    for (std::size_t at = 0; at < entries; ++at) {
      const Piece title = found_[at].target.title;
      if (at == 0 || title.at != found_[at - 1].target.title.at) hash = hash_of(view(title));
      keyed.push_back({hash, static_cast<uint32_t>(at), title.at, static_cast<uint16_t>(title.size),
                       found_[at].target.kind});
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const Piece title = groups_[g].title;
      if (title.size > kMaxTitleBytes) continue;  // names no entry's title
      keyed.push_back({hash_of(kept(title)), static_cast<uint32_t>(entries + g), title.at,
                       static_cast<uint16_t>(title.size), Kind::Game});
    }
    sort_by_hash(keyed);
    game_title_.assign(entries, false);
    group_title_.assign(groups_.size(), std::nullopt);
    const auto text_of = [&](const Keyed& k) {
      return k.at < entries ? view(k.text()) : kept(k.text());
    };
    each_group(
        keyed, text_of, [](const Keyed&) {},
        [&](std::span<const Keyed> same) {
          if (same.front().at >= entries) return;  // alias groups whose title no entry names
          const Piece title = same.front().text();
          bool game = false;
          std::size_t i = 0;
          for (; i < same.size() && same[i].at < entries; ++i) {
            if (same[i].text_at != title.at) found_[same[i].at].target.title = title;
            game = game || same[i].kind == Kind::Game;
          }
          game_title_[same.front().at] = game;
          for (; game && i < same.size(); ++i) group_title_[same[i].at - entries] = title;
        });
  }

  // The targets of one platform by file name: each bucket's targets side by side, in document
  // order.
  void fill_buckets(std::size_t platform) {
    // Room reserved and never written costs no memory; growing would copy.
    std::vector<Keyed> keyed;
    keyed.reserve(found_.size());
    index_.targets_.reserve(found_.size());
    for (std::size_t at = 0; at < found_.size(); ++at) {
      const Found& found = found_[at];
      if (static_cast<std::size_t>(found.platform) != platform) continue;
      const Piece file{found.target.name.at + found.file,
                       static_cast<uint32_t>(found.target.name.size - found.file)};
      keyed.push_back({hash_of(view(file)), static_cast<uint32_t>(at), file.at,
                       static_cast<uint16_t>(file.size), found.target.kind});
    }
    sort_by_hash(keyed);
    auto& table = index_.buckets_[platform];
    table.rows.reserve(keyed.size());
    std::vector<uint32_t> hashes;
    hashes.reserve(keyed.size());
    const auto text_of = [&](const Keyed& k) { return view(k.text()); };
    const auto ahead = [&](const Keyed& k) { __builtin_prefetch(&found_[k.at]); };
    each_group(keyed, text_of, ahead, [&](std::span<const Keyed> same) {
      const Target& first = found_[same.front().at].target;
      Bucket bucket{same.front().text(), static_cast<uint32_t>(index_.targets_.size()),
                    static_cast<uint32_t>(same.size()), true};
      for (const Keyed& k : same) {
        const Target& target = found_[k.at].target;
        bucket.one_title =
            bucket.one_title && target.kind == first.kind && target.title.at == first.title.at;
        index_.targets_.push_back(target);
      }
      table.rows.push_back(bucket);
      hashes.push_back(same.front().hash);
    });
    place(table.slots, hashes);
  }

  // A key answers only while it stands for one title, so each key keeps its first title (game
  // titles in document order, then alias names group by group) and whether another one joined
  // it.
  void fill_titles() {
    std::vector<Word> words;
    words.reserve(found_.size() + names_.size());
    std::string normalized;
    const auto add = [&](std::string_view text, Piece title) {
      if (!normalize_into(text, normalized)) return;
      const Piece key = store(normalized);
      words.push_back({hash_of(normalized), key.at, title.at, static_cast<uint16_t>(key.size),
                       static_cast<uint8_t>(title.size)});
    };
    for (std::size_t at = 0; at < found_.size(); ++at) {
      const Piece title = found_[at].target.title;
      if (game_title_[at]) add(view(title), title);
    }
    found_ = {};
    game_title_ = {};
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (!group_title_[g]) continue;
      for (uint32_t i = 0; i < groups_[g].names; ++i) {
        add(kept(names_[groups_[g].first + i]), *group_title_[g]);
      }
    }
    sort_by_hash(words);
    auto& table = index_.titles_;
    table.rows.reserve(words.size());
    std::vector<uint32_t> hashes;
    hashes.reserve(words.size());
    const auto text_of = [&](const Word& w) { return view(w.text()); };
    each_group(
        words, text_of, [](const Word&) {},
        [&](std::span<const Word> same) {
          Titles row{same.front().text(), same.front().title(), false};
          for (const Word& w : same) row.several = row.several || w.title_at != row.title.at;
          table.rows.push_back(row);
          hashes.push_back(same.front().hash);
        });
    words = {};
    place(table.slots, hashes);
  }

  std::string_view view(Piece piece) const { return {text_.data() + piece.at, piece.size}; }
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
  std::vector<Found> found_;  // in document order
  Piece last_title_{};
  std::vector<bool> game_title_;                   // by entry: the first one of a game title
  std::vector<std::optional<Piece>> group_title_;  // by alias group: the game title it names
  std::string aliases_;  // alias titles and the names that count, until the end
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
