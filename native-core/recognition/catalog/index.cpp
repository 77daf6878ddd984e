#include "native-core/recognition/catalog/index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "native-core/recognition/catalog/normalize.hpp"
#include "platform/common/byte_scan.hpp"

namespace corvane::game_catalog {

namespace {

constexpr std::size_t kAliasNamesUsed = 10;
// Records from which sort_by_hash parts them by their top bits first.
constexpr std::size_t kPartedSortFrom = 16'384;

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

// A title to hand out. Out of line: where it sees that a title's size fits in a byte, the
// compiler copies it with a string instruction that costs more to start than a short copy takes.
[[gnu::noinline]] std::string copy_of(std::string_view text) {
  return std::string(text);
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
    if (std::string_view(text.data() + row.key().at, row.key().size) == key) return found = &row;
  }
  return found = nullptr;
}

// Sorts records by their `hash`, with radix sorts: all 32 bits of few records in three passes of
// eleven bits over the whole; the top 24 bits of many, which first go by their top eight bits
// into 256 parts, each small enough to stay in the cache while two passes of eight bits sort it:
// the records cross memory three times instead of five, and no pass writes to more places than
// the cache holds lines for (this machine's memory, not its arithmetic, sets the pace). Records
// whose sorted bits are equal stay in the order given. (each_group needs no more: a hash's home
// slot is in its top bits, and records of one key have one hash.)
template <class Record>
void sort_by_hash(std::vector<Record>& records) {
  static_assert(std::is_trivially_default_constructible_v<Record>);  // room left unwritten
  const auto room = std::make_unique_for_overwrite<Record[]>(records.size());
  const std::span<Record> other(room.get(), records.size());
  const std::span<Record> given(records);
  if (records.size() >= kPartedSortFrom) {
    std::array<uint32_t, 257> parts{};
    for (const Record& r : given) ++parts[(r.hash >> 24) + 1];
    for (std::size_t i = 1; i < parts.size(); ++i) parts[i] += parts[i - 1];
    std::array<uint32_t, 256> next;
    std::copy(parts.begin(), parts.end() - 1, next.begin());
    for (const Record& r : given) other[next[r.hash >> 24]++] = r;
    for (std::size_t part = 0; part < 256; ++part) {
      std::span<Record> at = other.subspan(parts[part], parts[part + 1] - parts[part]);
      std::span<Record> to = given.subspan(parts[part], at.size());
      if (at.size() > 1) {
        std::array<std::array<uint32_t, 256>, 2> starts{};
        for (const Record& r : at) {
          ++starts[0][(r.hash >> 8) & 255];
          ++starts[1][(r.hash >> 16) & 255];
        }
        for (std::size_t digit = 0; digit < 2; ++digit) {
          const unsigned shift = 8 + 8 * digit;
          // A digit all records share (as records of one hash do) leaves them where they are.
          if (starts[digit][(at.front().hash >> shift) & 255] == at.size()) continue;
          uint32_t sum = 0;
          for (uint32_t& start : starts[digit]) sum += std::exchange(start, sum);
          for (const Record& r : at) to[starts[digit][(r.hash >> shift) & 255]++] = r;
          std::swap(at, to);
        }
      }
      if (at.data() != given.data() + parts[part]) std::copy(at.begin(), at.end(), to.begin());
    }
    return;
  }
  for (const int shift : {0, 11, 22}) {
    const std::span<Record> from = shift == 11 ? other : given;
    const std::span<Record> to = shift == 11 ? given : other;
    std::array<uint32_t, 2048> starts{};
    for (const Record& r : from) ++starts[(r.hash >> shift) & 2047];
    uint32_t next = 0;
    for (uint32_t& start : starts) next += std::exchange(start, next);
    for (const Record& r : from) to[starts[(r.hash >> shift) & 2047]++] = r;
  }
  std::copy(other.begin(), other.end(), given.begin());
}

// Calls `group` with each run of records sorted by sort_by_hash that are the `same` (only records
// of one hash are compared), each run in the records' order, and `ahead` with each record sixteen
// places before it is compared or grouped, to fetch what `group` will read of it; `text_of` gives
// the text `same` compares, fetched as far ahead where hashes are equal. Fetching moves on with
// the records one by one, also through a long run of one hash: fetched all at once, its texts
// would be more than the processor can wait for. Records of one run of sorted bits that are not
// the same (rare) are parted first.
template <class Record, class TextOf, class Same, class Ahead, class Group>
void each_group(std::vector<Record>& records, TextOf text_of, Same same, Ahead ahead, Group group) {
  constexpr std::size_t kAhead = 16;
  std::size_t fetched = 0;  // the records before were fetched
  const auto fetch_to = [&](std::size_t limit) {
    for (limit = std::min(limit, records.size()); fetched < limit; ++fetched) {
      const Record& r = records[fetched];
      ahead(r);
      if (fetched > 0 && r.hash == records[fetched - 1].hash) {  // texts to compare
        if (fetched == 1 || records[fetched - 1].hash != records[fetched - 2].hash) {
          __builtin_prefetch(text_of(records[fetched - 1]).data());
        }
        __builtin_prefetch(text_of(r).data());
      }
    }
  };
  for (std::size_t begin = 0; begin < records.size();) {
    std::size_t end = begin + 1;
    // Records whose hashes share the sorted bits: mostly of one hash.
    while (end < records.size() && (records[end].hash ^ records[begin].hash) >> 8 == 0) ++end;
    std::span<Record> run(records.data() + begin, end - begin);
    while (!run.empty()) {
      const auto at = static_cast<std::size_t>(run.data() - records.data());
      fetch_to(at + kAhead);
      const Record& first = run.front();
      std::size_t equal = 1;
      const auto same_as_first = [&](const Record& r) {
        return r.hash == first.hash && same(r, first);
      };
      while (equal < run.size() && same_as_first(run[equal])) {
        fetch_to(at + equal + kAhead);
        ++equal;
      }
      if (equal < run.size()) {
        equal = static_cast<std::size_t>(
            std::stable_partition(run.begin() + equal, run.end(), same_as_first) - run.begin());
      }
      group(run.first(equal));
      run = run.subspan(equal);
    }
    begin = end;
  }
}

// Records are the same where their texts (`text_of`) are.
template <class TextOf>
auto same_text(TextOf text_of) {
  return [text_of](const auto& a, const auto& b) {
    const std::string_view x = text_of(a);
    const std::string_view y = text_of(b);
    return (x.data() == y.data() && x.size() == y.size()) || x == y;
  };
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
// that no step reads a table at random. Each new title, alias group title and alias name is keyed
// by its normalised words as it comes by (a title that has none by its own text), so that one
// sort brings together both the titles that are one text and the keys the titles table answers
// for. Alias groups wait until every entry is known, since a group counts only for a game's
// title.
class Index::Builder final : public DocumentSink {
 public:
  // `room`: the text the index is likely to keep; `entries`: how many entries are likely.
  Builder(std::size_t room, std::size_t entries) {
    text_.reserve(room);
    found_.reserve(entries);
    titles_.reserve(entries + entries / 2);
    for (std::vector<Keyed>& keyed : files_) keyed.reserve(entries);
  }

  void entry(Platform platform, std::string_view name, std::string_view title, Kind kind) override {
    if (name.empty() || name.size() > kMaxNameBytes || title.empty() ||
        title.size() > kMaxTitleBytes) {
      return;
    }
    const auto file = entry_file_at(name);
    if (!file) return;
    // The entries of one game usually follow each other: their title is kept and keyed once
    // (it was found clean then). Titles that differ mostly differ in their last byte.
    const std::string_view previous =
        found_.empty() ? std::string_view() : view(found_.back().title());
    if (previous.size() != title.size() || previous.back() != title.back() || previous != title) {
      const CleanWords words = clean_words(title, normalized_);
      if (words == CleanWords::kUnclean) return;
      last_title_ = store(title);
      run_ = static_cast<uint32_t>(titles_.size());
      add_title(kEntryTitle, title, last_title_, static_cast<uint32_t>(found_.size()),
                words == CleanWords::kWords);
    }
    if (kind == Kind::Game) titles_[run_].flags |= kAnyGame;
    // The file name is keyed while it is at hand.
    const Piece stored = store(name);
    const std::string_view file_text = name.substr(*file);
    files_[static_cast<std::size_t>(platform)].push_back(
        {hash_of(file_text), static_cast<uint32_t>(found_.size()),
         stored.at + static_cast<uint32_t>(*file), static_cast<uint16_t>(file_text.size()), kind});
    found_.push_back({stored, last_title_, kind});
  }

  // An alias group's title, then its names: only the first few names count.
  void group(std::string_view title) override {
    names_left_ = kAliasNamesUsed;
    group_keyed_ = title.size() <= kMaxTitleBytes;  // a longer one names no entry's title
    if (group_keyed_) {
      add_title(kGroupTitle, title, keep(title), groups_, normalize_into(title, normalized_));
    }
    ++groups_;
  }
  void name(std::string_view alias) override {
    if (names_left_ == 0) return;
    --names_left_;
    if (!group_keyed_ || !normalize_into(alias, normalized_)) return;
    const Piece key = keep(normalized_);
    titles_.push_back({hash_of(normalized_), key.at, groups_ - 1, static_cast<uint16_t>(key.size),
                       0, kAliasName});
  }

  std::optional<Index> finish(uint8_t version) {
    if (version != 1 || found_.empty()) return std::nullopt;
    sort_by_hash(titles_);
    join_titles();
    fill_titles();
    for (std::size_t platform = 0; platform < kPlatformCount; ++platform) fill_buckets(platform);
    index_.text_ = std::make_shared<const std::string>(std::move(text_));
    return std::move(index_);
  }

 private:
  // A key to sort by hash: the position of what holds it, and its text (sixteen bytes, as
  // sorting moves each record two or three times).
  struct Keyed {
    uint32_t hash;
    uint32_t at;
    uint32_t text_at;
    uint16_t text_size;
    Kind kind;

    Piece text() const { return {text_at, text_size}; }
  };
  // An entries' title, an alias group's title or an alias name, with its key: its normalised
  // words or, for a title without any, its own text. Entries' titles and their keys lie in
  // text_, the others in aliases_; a title's key is the title itself or follows it (sixteen
  // bytes, as for Keyed).
  struct Title {
    uint32_t hash;
    uint32_t key_at;
    uint32_t of;  // an entries' title: its first entry; the others: their alias group
    uint16_t key_size;
    uint8_t title_size;  // none for an alias name
    uint8_t flags;

    Piece key() const { return {key_at, key_size}; }
    Piece title() const {
      return {key_at - ((flags & kKeyAfterTitle) != 0 ? title_size : 0u), title_size};
    }
  };
  static_assert(sizeof(Keyed) == 16 && sizeof(Title) == 16 && sizeof(Target) == 12 &&
                sizeof(Titles) == 12);
  static_assert(kMaxNameBytes <= UINT16_MAX && kMaxTitleBytes <= UINT8_MAX);
  // Title::flags: what it is (the two low bits) and what is known of it.
  static constexpr uint8_t kEntryTitle = 0;
  static constexpr uint8_t kGroupTitle = 1;
  static constexpr uint8_t kAliasName = 2;
  static constexpr uint8_t kWhat = 3;
  static constexpr uint8_t kOwnText = 4;     // keyed by its own text: it has no normalised words
  static constexpr uint8_t kAnyGame = 8;     // an entries' title some of whose entries are games
  static constexpr uint8_t kGameTitle = 16;  // the first entries' title of a game title's text
  static constexpr uint8_t kFirstOfKey = 32;
  static constexpr uint8_t kKeyAfterTitle = 64;
  // Keys of a title's own text never meet normalised ones in a table, and seldom in a run of
  // one hash.
  static constexpr uint32_t kOwnTextHash = 0x9E37'79B9;

  static uint8_t what(const Title& t) { return t.flags & kWhat; }
  std::string_view key_of(const Title& t) const {
    return what(t) == kEntryTitle ? view(t.key()) : kept(t.key());
  }
  std::string_view title_of(const Title& t) const {
    return what(t) == kEntryTitle ? view(t.title()) : kept(t.title());
  }

  // Keys a title, kept at `at` (in text_ for an entries' title, else in aliases_) just now, by
  // the normalised words in normalized_ (`words`) or else by its own text: its key, where it is
  // not the title itself, is kept next.
  void add_title(uint8_t what, std::string_view text, Piece at, uint32_t of, bool words) {
    Title t{0, at.at, of, static_cast<uint16_t>(at.size), static_cast<uint8_t>(at.size), what};
    if (!words) {
      t.flags |= kOwnText;
      t.hash = hash_of(text) ^ kOwnTextHash;
    } else {
      t.hash = hash_of(normalized_);
      if (normalized_ != text) {
        const Piece key = what == kEntryTitle ? store(normalized_) : keep(normalized_);
        t.key_at = key.at;
        t.key_size = static_cast<uint16_t>(key.size);
        t.flags |= kKeyAfterTitle;
      }
    }
    titles_.push_back(t);
  }

  // Walks the titles' runs of one key: in each, the entries' titles that are one text take the
  // first one's position (the index tells titles apart by position), the first of them is marked
  // where some entry of that text is a game, and so is each alias group naming it.
  void join_titles() {
    group_title_.assign(groups_, Piece{});
    const auto key = [&](const Title& t) { return key_of(t); };
    const auto same_key = [same = same_text(key)](const Title& a, const Title& b) {
      return ((a.flags ^ b.flags) & kOwnText) == 0 && same(a, b);
    };
    each_group(
        titles_, key, same_key, [](const Title&) {},
        [&](std::span<Title> same) {
          same.front().flags |= kFirstOfKey;
          if (same.size() == 1) {  // mostly: the key of one title or alias name alone
            Title& t = same.front();
            if (what(t) == kEntryTitle && (t.flags & kAnyGame) != 0) t.flags |= kGameTitle;
            return;
          }
          join_key(same);
        });
  }

  // The titles and alias names of one key, more than one: mostly the key of one title's text,
  // or of alias names alone. Kept out of the walk over every key, which it would slow.
  [[gnu::noinline]] void join_key(std::span<Title> same) {
    const auto titles = [&](auto each) {
      for (Title& t : same) {
        if (what(t) != kAliasName) each(t);
      }
    };
    const Title* first = nullptr;
    bool one_text = true;
    titles([&](const Title& t) {
      if (!first && what(t) == kEntryTitle) first = &t;
    });
    if (!first) return;
    const auto same_title = same_text([&](const Title& t) { return title_of(t); });
    titles([&](const Title& t) { one_text = one_text && same_title(t, *first); });
    if (one_text) return join_text(titles);
    // Several spellings of one key: part them by text.
    std::vector<Keyed> spellings;
    for (std::size_t i = 0; i < same.size(); ++i) {
      if (what(same[i]) == kAliasName) continue;
      spellings.push_back({hash_of(title_of(same[i])), static_cast<uint32_t>(i), 0, 0, {}});
    }
    sort_by_hash(spellings);
    const auto text = [&](const Keyed& k) { return title_of(same[k.at]); };
    each_group(
        spellings, text, same_text(text), [](const Keyed&) {},
        [&](std::span<const Keyed> one) {
          join_text([&](auto each) {
            for (const Keyed& k : one) each(same[k.at]);
          });
        });
  }

  // Joins the entries' and groups' titles of one text that `titles` calls its argument with.
  template <class Each>
  void join_text(Each titles) {
    Title* first = nullptr;
    bool game = false;
    titles([&](Title& t) {
      if (what(t) != kEntryTitle) return;
      if (!first) first = &t;
      game = game || (t.flags & kAnyGame) != 0;
      const uint32_t at = t.title().at;
      if (at == first->title().at) return;
      for (std::size_t i = t.of; i < found_.size() && found_[i].title_at == at; ++i) {
        found_[i].set_title(first->title());
      }
    });
    if (!first || !game) return;
    first->flags |= kGameTitle;
    titles([&](const Title& t) {
      if (what(t) == kGroupTitle) group_title_[t.of] = first->title();
    });
  }

  // A key answers only while it stands for one title, so each key keeps a title (of a game's, or
  // of the alias group a name of it counts for) and whether another one joined it.
  void fill_titles() {
    auto& table = index_.titles_;
    table.rows.reserve(titles_.size());
    std::vector<uint32_t> hashes;
    hashes.reserve(titles_.size());
    for (std::size_t begin = 0, end = 0; begin < titles_.size(); begin = end) {
      for (end = begin + 1; end < titles_.size() && !(titles_[end].flags & kFirstOfKey);) ++end;
      if (titles_[begin].flags & kOwnText) continue;
      const Title* keyed = nullptr;  // an entries' title where there is one: its key is in text_
      Titles row{};
      for (const Title& t : std::span(titles_).subspan(begin, end - begin)) {
        Piece title{};
        if (t.flags & kGameTitle) {
          title = t.title();
        } else if (what(t) == kAliasName && group_title_[t.of].size != 0) {
          title = group_title_[t.of];
        } else {
          continue;
        }
        if (!keyed) {
          row.title_at = title.at;
          row.title_size = static_cast<uint8_t>(title.size);
        } else {
          row.several = row.several || title.at != row.title_at;
        }
        if (!keyed || (what(*keyed) != kEntryTitle && what(t) == kEntryTitle)) keyed = &t;
      }
      if (!keyed) continue;
      const Piece key = what(*keyed) == kEntryTitle ? keyed->key() : store(kept(keyed->key()));
      row.key_at = key.at;
      row.key_size = static_cast<uint16_t>(key.size);
      table.rows.push_back(row);
      hashes.push_back(titles_[begin].hash);
    }
    titles_ = {};
    group_title_ = {};
    aliases_ = {};
    place(table.slots, hashes);
  }

  // The targets of one platform by file name: each bucket's targets side by side, in document
  // order.
  void fill_buckets(std::size_t platform) {
    std::vector<Keyed>& keyed = files_[platform];
    // Room reserved and never written costs no memory; growing would copy.
    index_.targets_.reserve(found_.size());
    sort_by_hash(keyed);
    auto& table = index_.buckets_[platform];
    table.rows.reserve(keyed.size());
    std::vector<uint32_t> hashes;
    hashes.reserve(keyed.size());
    const auto text_of = [&](const Keyed& k) { return view(k.text()); };
    const auto ahead = [&](const Keyed& k) { __builtin_prefetch(&found_[k.at]); };
    each_group(keyed, text_of, same_text(text_of), ahead, [&](std::span<const Keyed> same) {
      const Target& first = found_[same.front().at];
      Bucket bucket{same.front().text(), static_cast<uint32_t>(index_.targets_.size()),
                    static_cast<uint32_t>(same.size()), true};
      for (const Keyed& k : same) {
        const Target& target = found_[k.at];
        bucket.one_title =
            bucket.one_title && target.kind == first.kind && target.title_at == first.title_at;
        index_.targets_.push_back(target);
      }
      table.rows.push_back(bucket);
      hashes.push_back(same.front().hash);
    });
    keyed = {};
    place(table.slots, hashes);
  }

  std::string_view view(Piece piece) const { return {text_.data() + piece.at, piece.size}; }
  // Keeps a name, title or key (never a piece of text_, which may move as it grows) at the end
  // of text_. Three come with each entry, mostly short: they are copied here sixteen or eight
  // bytes at a time (overlapping at the end), not by a call.
  Piece store(std::string_view piece) {
    const std::size_t at = text_.size();
    const std::size_t size = piece.size();
    text_.resize_and_overwrite(at + size, [&](char* out, std::size_t) {
      char* to = out + at;
      const char* from = piece.data();
      if (size >= 16) {
        for (std::size_t i = 0; i + 16 <= size; i += 16) std::memcpy(to + i, from + i, 16);
        std::memcpy(to + size - 16, from + size - 16, 16);
      } else if (size >= 8) {
        const uint64_t first = common::bytes::load(from);
        const uint64_t last = common::bytes::load(from + size - 8);
        std::memcpy(to, &first, 8);
        std::memcpy(to + size - 8, &last, 8);
      } else {
        for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
      }
      return at + size;
    });
    return {static_cast<uint32_t>(at), static_cast<uint32_t>(size)};
  }
  Piece keep(std::string_view piece) {
    const Piece kept{static_cast<uint32_t>(aliases_.size()), static_cast<uint32_t>(piece.size())};
    aliases_.append(piece);
    return kept;
  }
  std::string_view kept(Piece piece) const { return {aliases_.data() + piece.at, piece.size}; }

  Index index_;
  std::string text_;
  std::vector<Target> found_;                 // in document order
  std::vector<Keyed> files_[kPlatformCount];  // each target's file name, by platform
  Piece last_title_{};
  std::vector<Title> titles_;
  uint32_t run_ = 0;        // the entries' title of the last entry, in titles_
  std::string normalized_;  // reused
  std::string aliases_;     // alias group titles and the keys of alias names, until the end
  uint32_t groups_ = 0;
  bool group_keyed_ = false;  // the last group's title can name an entries' title
  std::size_t names_left_ = 0;
  std::vector<Piece> group_title_;  // by alias group: the game title it names, if any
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
    const std::string_view name = view(t.name());
    const bool matches = (path == name || (path.size() > name.size() && path.ends_with(name) &&
                                           path[path.size() - name.size() - 1] == '/')) &&
                         (name.find('/') != std::string_view::npos || bucket->one_title);
    if (!matches) continue;
    if (!best || name.size() > best->name_size) {
      best = &t;
      ambiguous = false;
    } else if (name.size() == best->name_size &&
               (t.title_at != best->title_at || t.kind != best->kind)) {
      ambiguous = true;
    }
  }
  if (!best || ambiguous) return std::nullopt;
  return Match{copy_of(view(best->title())), best->kind};
}

std::optional<std::string> Index::unique_title(std::string_view text) const {
  std::string words;
  if (!normalize_into(text, words)) return std::nullopt;
  const Titles* row = find_row(titles_, *text_, words);
  if (!row || row->several) return std::nullopt;
  return copy_of(view(row->title()));
}
}  // namespace corvane::game_catalog
