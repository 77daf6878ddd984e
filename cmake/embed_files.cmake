# Writes OUTPUT, a C++ source holding every file of FILES (a ;-list) as bytes,
# reachable through corvane::embedded::FUNCTION(). Run by corvane_embed.
set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the initialiser into lines of 32 bytes to keep the file readable.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  get_filename_component(name ${file} NAME)
  if(size EQUAL 0)
    set(bytes "0x00,")
  endif()
  string(APPEND arrays "const unsigned char k${index}[] = {\n${bytes}\n};\n")
  string(APPEND entries
    "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(k${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time by cmake/embed_files.cmake; do not edit.
#include \"native-ui/resources/embedded.hpp\"

namespace {
${arrays}}  // namespace

namespace corvane::embedded {

std::span<const File> ${FUNCTION}() {
  static const File files[] = {
${entries}  };
  return files;
}

}  // namespace corvane::embedded
")

file(WRITE ${OUTPUT} "${content}")
