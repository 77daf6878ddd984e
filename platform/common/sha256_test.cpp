/*
 * Compares digests with known SHA-256 values, and the incremental hasher with the one-shot
 * functions.
 */
#include "platform/common/sha256.hpp"

#include <gtest/gtest.h>

#include "platform/common/hex.hpp"

namespace corvane::common {
namespace {

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 hasher;
  // Fed in two pieces to show that chunk boundaries do not affect the digest.
  hasher.update("a");
  hasher.update("bc");
  EXPECT_EQ(hex_lower(hasher.finish()), sha256_hex("abc"));
  EXPECT_EQ(hasher.finish(), sha256(""));  // finish starts over
}

}  // namespace
}  // namespace corvane::common
