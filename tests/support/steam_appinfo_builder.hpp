// Builds Steam binary app cache files (appinfo.vdf) for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test_support::appinfo {

// One entry of a binary key-value block.
struct Entry {
  uint8_t type = 1;
  std::string key;
  std::string text;             // type 1
  std::vector<Entry> children;  // type 0
  uint64_t number = 0;          // types 2, 3, 4, 6 (4 bytes) and 7, 10 (8 bytes)

  static Entry object(std::string key, std::vector<Entry> children);
  static Entry string(std::string key, std::string value);
  static Entry number32(std::string key, uint32_t value, uint8_t type = 2);
  static Entry number64(std::string key, uint64_t value, uint8_t type = 7);
};

struct App {
  uint32_t id = 0;
  std::vector<Entry> tree;           // the entries of the block's outer object
  std::vector<uint8_t> raw_block;    // when not empty, written instead of `tree`
};

struct LaunchOption {
  std::string oslist;
  std::string executable;
  std::string type = "default";  // empty: no "type" key
};

// The tree of a typical app: appinfo/common (name, type) and appinfo/config/launch.
std::vector<Entry> app_tree(const std::string& name, const std::string& type,
                            const std::vector<LaunchOption>& launches);

// Writes a file app by app, so that large files need no tree of every app at once.
class Writer {
 public:
  explicit Writer(uint32_t magic);
  ~Writer();
  void add(const App& app);
  // The finished file; the writer is then spent.
  std::vector<uint8_t> finish(bool end_marker = true);
  std::size_t size() const;

 private:
  struct State;
  State* state_;
};

// A whole file. For magic 0x07564429 the keys go into a string table at the end. With
// `end_marker` false the terminating app id 0 is left out.
std::vector<uint8_t> file(uint32_t magic, const std::vector<App>& apps, bool end_marker = true);

// The encoded key-value block of `tree` for a format that writes keys inline.
std::vector<uint8_t> block(const std::vector<Entry>& tree);

}  // namespace corvane::test_support::appinfo
