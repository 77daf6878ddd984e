# Writes OUTPUT, a C++ source holding every file of FILES (a ;-list) as bytes,
# reachable through corvane::embedded::FUNCTION(). Run by corvane_embed.
#
# With THEME set instead, writes OUTPUT, a header naming every colour that both
# appearances of that theme file have (corvane::resources::generated::kPaletteNames),
# so the code's colour names are checked when it is compiled. Run by corvane_embed_palette.
cmake_minimum_required(VERSION 3.25)
if(DEFINED THEME)
  file(READ ${THEME} json)
  foreach(appearance light dark)
    set(names_${appearance} "")
    string(JSON count LENGTH "${json}" ${appearance} colors)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON key MEMBER "${json}" ${appearance} colors ${i})
      string(JSON type TYPE "${json}" ${appearance} colors ${key})
      if(type STREQUAL "STRING")
        list(APPEND names_${appearance} ${key})
      elseif(key STREQUAL "palette")
        string(JSON base_count LENGTH "${json}" ${appearance} colors palette)
        math(EXPR base_last "${base_count} - 1")
        foreach(j RANGE ${base_last})
          string(JSON base_key MEMBER "${json}" ${appearance} colors palette ${j})
          list(APPEND names_${appearance} ${base_key})
        endforeach()
      endif()
    endforeach()
  endforeach()
  set(names ${names_light})
  list(FILTER names INCLUDE REGEX "^[A-Za-z][A-Za-z0-9]*$")
  set(common "")
  foreach(name IN LISTS names)
    if(name IN_LIST names_dark)
      list(APPEND common ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES common)
  list(SORT common)
  list(LENGTH common size)
  if(size EQUAL 0)
    message(FATAL_ERROR "${THEME} names no colour in both appearances")
  endif()
  set(lines "")
  foreach(name IN LISTS common)
    string(APPEND lines "    \"${name}\",\n")
  endforeach()
  file(WRITE ${OUTPUT} "// Generated at build time by cmake/embed_files.cmake from theme.json; do not edit.
#pragma once

#include <array>
#include <string_view>

namespace corvane::resources::generated {

// The colours both appearances have, tokens and base palette entries, sorted.
inline constexpr std::array<std::string_view, ${size}> kPaletteNames = {
${lines}};

}  // namespace corvane::resources::generated
")
  return()
endif()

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
