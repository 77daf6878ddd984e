/*
 * Serialises trees of typed key-value entries into little-endian bytes, either as one bare block
 * or as a file of app records. A recursive encoder walks a tree and hands each key to a key
 * writer, which puts it inline or swaps it for an index into a string table. The file writer keeps
 * one such table across its apps, so an index means the same key in each encoded record. Record
 * sizes and the table's offset are known only later, so placeholders go in first and are patched
 * afterwards.
 */
#include "tests/support/steam_appinfo_builder.hpp"

#include <map>

namespace corvane::test_support::appinfo {

namespace {

constexpr uint32_t kMagic27 = 0x07564427;
constexpr uint32_t kMagic29 = 0x07564429;

// Low byte first whatever the host's byte order: 0x07564427 is written as 27 44 56 07.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_string(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// With `table` set, a key is written as its position in `order`, given at first use: keys a, b, a
// become 0, 1, 0. `order` must keep that sequence, as finish() writes the table from it.
struct Keys {
  bool table = false;
  std::map<std::string, uint32_t> index;
  std::vector<std::string> order;

  void put(std::vector<uint8_t>& out, const std::string& key) {
    if (!table) return put_string(out, key);
    auto [it, added] = index.emplace(key, static_cast<uint32_t>(order.size()));
    if (added) order.push_back(key);
    put32(out, it->second);
  }
};

void encode(std::vector<uint8_t>& out, const std::vector<Entry>& entries, Keys& keys) {
  for (const Entry& e : entries) {
    out.push_back(e.type);
    keys.put(out, e.key);
    switch (e.type) {
      case 0: encode(out, e.children, keys); break;
      case 1: put_string(out, e.text); break;
      case 7:
      case 10: put64(out, e.number); break;
      default: put32(out, static_cast<uint32_t>(e.number)); break;
    }
  }
  // Closes this level: a nested object ends with its own 8, and the outermost list with one more.
  out.push_back(8);
}

}  // namespace

Entry Entry::object(std::string key, std::vector<Entry> children) {
  return Entry{0, std::move(key), {}, std::move(children), 0};
}
Entry Entry::string(std::string key, std::string value) {
  return Entry{1, std::move(key), std::move(value), {}, 0};
}
Entry Entry::number32(std::string key, uint32_t value, uint8_t type) {
  return Entry{type, std::move(key), {}, {}, value};
}
Entry Entry::number64(std::string key, uint64_t value, uint8_t type) {
  return Entry{type, std::move(key), {}, {}, value};
}

std::vector<Entry> app_tree(const std::string& name, const std::string& type,
                            const std::vector<LaunchOption>& launches) {
  std::vector<Entry> launch;
  for (std::size_t i = 0; i < launches.size(); ++i) {
    std::vector<Entry> option{Entry::string("executable", launches[i].executable)};
    if (!launches[i].type.empty()) option.push_back(Entry::string("type", launches[i].type));
    option.push_back(Entry::object("config", {Entry::string("oslist", launches[i].oslist)}));
    launch.push_back(Entry::object(std::to_string(i), std::move(option)));
  }
  return {Entry::object(
      "appinfo",
      {Entry::number32("appid", 0),
       Entry::object("common", {Entry::string("name", name), Entry::string("type", type)}),
       Entry::object("config", {Entry::object("launch", std::move(launch))})})};
}

std::vector<uint8_t> block(const std::vector<Entry>& tree) {
  std::vector<uint8_t> out;
  Keys keys;
  encode(out, tree, keys);
  return out;
}

struct Writer::State {
  uint32_t magic;
  Keys keys;
  std::size_t header;
  std::vector<uint8_t> out;
};

// The offset's placeholder fills bytes 8 to 15, behind two 4-byte fields, and finish() relies on
// that position.
Writer::Writer(uint32_t magic) : state_(new State{magic, {}, magic == kMagic27 ? 40u : 60u, {}}) {
  state_->keys.table = magic == kMagic29;
  put32(state_->out, magic);
  put32(state_->out, 1);  // universe
  if (state_->keys.table) put64(state_->out, 0);  // string table offset, set by finish()
}

Writer::~Writer() { delete state_; }

std::size_t Writer::size() const { return state_->out.size(); }

void Writer::add(const App& app) {
  auto& out = state_->out;
  put32(out, app.id);
  // Kept as an index, since the vector may reallocate while the block is appended.
  const std::size_t size_at = out.size();
  put32(out, 0);
  out.insert(out.end(), state_->header, 0);
  if (!app.raw_block.empty()) {
    out.insert(out.end(), app.raw_block.begin(), app.raw_block.end());
  } else {
    encode(out, app.tree, state_->keys);
  }
  // Counts the header and the block, but neither the app id nor the size field: a 40-byte header
  // and a 10-byte block give 50.
  const auto size = static_cast<uint32_t>(out.size() - size_at - 4);
  for (int i = 0; i < 4; ++i) out[size_at + i] = static_cast<uint8_t>(size >> (8 * i));
}

std::vector<uint8_t> Writer::finish(bool end_marker) {
  auto& out = state_->out;
  if (end_marker) put32(out, 0);
  if (state_->keys.table) {
    // Taken after any end marker, so the offset points at the key count that starts the table.
    const uint64_t offset = out.size();
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(offset >> (8 * i));
    put32(out, static_cast<uint32_t>(state_->keys.order.size()));
    for (const auto& key : state_->keys.order) put_string(out, key);
  }
  // `out` is a reference, so without the move this would copy the whole file.
  return std::move(out);
}

std::vector<uint8_t> file(uint32_t magic, const std::vector<App>& apps, bool end_marker) {
  Writer writer(magic);
  for (const App& app : apps) writer.add(app);
  return writer.finish(end_marker);
}

}  // namespace corvane::test_support::appinfo
