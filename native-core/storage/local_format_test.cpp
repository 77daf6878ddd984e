#include "native-core/storage/local_format.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace corvane::local_store {
namespace {

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// New stores are written from the image: it must be the very file the statements make today,
// which LocalStoreTest checks as a fresh store (header, log mode, vacuum mode, tables).
TEST(LocalFormat, TheImageIsTheFileTheStatementsMake) {
  test::TempDir temp;
  const auto by_statements = temp.path() / "statements" / "local.sqlite";
  ASSERT_TRUE(create_by_statements(by_statements));
  const auto from_image = temp.path() / "image" / "local.sqlite";
  ASSERT_TRUE(sqlite::create_file_from_image(from_image, empty_file_image()));
  EXPECT_EQ(bytes_of(from_image), bytes_of(by_statements));
  EXPECT_EQ(bytes_of(from_image), std::string(empty_file_image()));
}

}  // namespace
}  // namespace corvane::local_store
