// Builds an empty local store by running its statements, in a temporary directory, and writes
// its bytes as a C++ source defining corvane::local_store::empty_file_image():
//   corvane_local_store_image <output.cpp>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "native-core/storage/local_format.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_local_store_image <output.cpp>\n");
    return 2;
  }
  std::string scratch = (fs::temp_directory_path() / "corvane-image-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) {
    std::perror("corvane_local_store_image: mkdtemp");
    return 1;
  }
  const fs::path file = fs::path(scratch) / "local.sqlite";
  const auto created = corvane::local_store::create_by_statements(file);
  std::string bytes;
  if (created) {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (!created || bytes.empty()) {
    std::fprintf(stderr, "corvane_local_store_image: the empty store could not be made\n");
    return 1;
  }
  std::string array;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "%u,", static_cast<unsigned char>(bytes[i]));
    array += byte;
    if (i % 32 == 31) array += '\n';
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Generated at build time by native-core/storage/image; do not edit.\n"
         "#include \"native-core/storage/local_format.hpp\"\n\n"
         "namespace corvane::local_store {\n\n"
         "std::string_view empty_file_image() {\n"
         "  static constexpr unsigned char kImage[] = {\n"
      << array
      << "};\n"
         "  return std::string_view(reinterpret_cast<const char*>(kImage), sizeof kImage);\n"
         "}\n\n"
         "}  // namespace corvane::local_store\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "corvane_local_store_image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
