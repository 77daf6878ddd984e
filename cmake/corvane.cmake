# corvane_library(<target> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_ENV <VAR=value>...]
#                 [PCH <headers>...] [EXCLUDE <file names>...])
#
# Builds every .cpp below the current directory into <target>, except *_test.cpp
# *_bench.cpp, main.cpp (an executable's entry) and the file names given with EXCLUDE.
# Every *_test.cpp becomes part of one test binary, <target>_tests,
# whose cases are registered with ctest one by one. New modules need no edit here.
# The library and its tests get precompiled headers: the standard library, GoogleTest for the
# tests, and the heavy headers given with PCH (Qt, asio), which keeps the build fast on two cores.
set(CORVANE_STD_PCH
  <algorithm> <array> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <utility> <variant> <vector>)
# Each test's time limit, in seconds. Under a sanitizer the end-to-end tests (the release tool
# packaging instrumented bundles, an install, an update, each running instrumented companions)
# take several times as long as in a plain build, and more again on a busy machine: under
# ThreadSanitizer at a load of 25 on 8 cores two of them ran past fifteen minutes. The tests
# know it too (tests/support/time_limit.hpp): what they wait for, they wait for within it.
set(CORVANE_TEST_TIMEOUT 300)
if(CORVANE_SANITIZE)
  set(CORVANE_TEST_TIMEOUT 1800)
endif()
function(corvane_library target)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;TEST_ENV;TEST_LABELS;PCH;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "(_(test|bench)|/main)\\.cpp$")
  foreach(excluded ${A_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${excluded}$")
  endforeach()
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(NOT sources)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "// This layer has no sources yet.\n")
    endif()
    set(sources ${empty})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${A_DEPS})
  target_precompile_headers(${target} PRIVATE ${CORVANE_STD_PCH} ${A_PCH})
  if(tests AND BUILD_TESTING)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target}_tests PRIVATE
      ${CORVANE_STD_PCH} ${A_PCH} <gtest/gtest.h> <gmock/gmock.h>)
    set(props LABELS "${target};${A_TEST_LABELS}")
    if(A_TEST_ENV)
      list(APPEND props ENVIRONMENT "${A_TEST_ENV}")
    endif()
    gtest_discover_tests(${target}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props} TIMEOUT ${CORVANE_TEST_TIMEOUT})
  endif()
endfunction()
