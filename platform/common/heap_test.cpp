#include "platform/common/heap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace corvane::common {
namespace {

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(Heap, FreedMemoryBetweenLiveBlocksGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring heaps of their own";
#else
  // 32 MiB in blocks of which every sixteenth stays alive: the freed ones lie between live
  // ones, where the heap does not give them back by itself.
  constexpr std::size_t kBlock = 4000;
  constexpr std::size_t kBlocks = (32u << 20) / kBlock;
  std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
  for (auto& block : blocks) {
    block.reset(new char[kBlock]);
    std::memset(block.get(), 1, kBlock);
  }
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 16 != 0) blocks[i].reset();
  }
  const long before = resident_bytes();
  release_free_heap();
  const long after = resident_bytes();
  EXPECT_GT(before - after, 16l << 20) << "resident " << before << " then " << after;
  long kept = 0;
  for (const auto& block : blocks) kept += block ? block[kBlock - 1] : 0;
  EXPECT_EQ(kept, static_cast<long>((kBlocks + 15) / 16));
#endif
}

}  // namespace
}  // namespace corvane::common
