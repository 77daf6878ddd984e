# The build's identity and release settings, written once into one generated header
# (generated/corvane_build.h), which only platform/common/build_info.cpp includes.
#
#   version        project(VERSION)
#   platform       the target system ("linux")
#   architecture   the target processor ("x86_64", "aarch64")
#   release key    CORVANE_RELEASE_KEY: the Ed25519 public key that signs releases, standard
#                  Base64 (44 characters); empty by default, and the updater then reports itself
#                  unavailable
#   feed origin    CORVANE_FEED_ORIGIN: "https://host[:port]" of the release feed
#
# corvane_build_variant() makes a second build_info object with another version, key and feed
# (the update test links two companions that differ only in it); its header is written at build
# time, since the test's key is made at build time.

set(CORVANE_RELEASE_KEY "" CACHE STRING "Ed25519 public key that signs releases, standard Base64")
set(CORVANE_FEED_ORIGIN "https://updates.corvane-molvend-placeholder.example" CACHE STRING
    "Origin of the release feed, https://host[:port]")

# The release tool checks its --feed-origin by the same rule.
include(${CMAKE_CURRENT_LIST_DIR}/feed_origin.cmake)
corvane_check_feed_origin("${CORVANE_FEED_ORIGIN}")
if(NOT CORVANE_RELEASE_KEY STREQUAL "" AND NOT CORVANE_RELEASE_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "CORVANE_RELEASE_KEY must be the standard Base64 of a 32-byte Ed25519 "
                      "public key (44 characters), or empty")
endif()
string(LENGTH "${CORVANE_RELEASE_KEY}" key_length)
if(NOT key_length EQUAL 0 AND NOT key_length EQUAL 44)
  message(FATAL_ERROR "CORVANE_RELEASE_KEY must be 44 characters of standard Base64")
endif()
if(CORVANE_RELEASE_KEY STREQUAL "")
  message(STATUS "No release key (CORVANE_RELEASE_KEY): this build's updater is unavailable")
endif()

string(TOLOWER "${CMAKE_SYSTEM_NAME}" CORVANE_BUILD_PLATFORM)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CORVANE_BUILD_ARCHITECTURE x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(CORVANE_BUILD_ARCHITECTURE aarch64)
else()
  message(FATAL_ERROR "Unsupported target processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(CORVANE_BUILD_VERSION "${PROJECT_VERSION}")
set(CORVANE_BUILD_RELEASE_KEY "${CORVANE_RELEASE_KEY}")
set(CORVANE_BUILD_FEED_ORIGIN "${CORVANE_FEED_ORIGIN}")
set(CORVANE_BUILD_TEST_TRANSPORT 0)
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane_build.h.in
               ${PROJECT_BINARY_DIR}/generated/corvane_build.h @ONLY)

# corvane_build_variant(<target> VERSION <v> KEY_FILE <public key file> FEED_ORIGIN <origin>
#                       DEPENDS <what makes the key file>)
# An object library holding build_info.cpp built with these values and the test transport
# (trust store and connect-to from the environment) switched on. Link its objects into an
# executable ahead of the libraries and they take the default's place.
function(corvane_build_variant target)
  cmake_parse_arguments(A "" "VERSION;KEY_FILE;FEED_ORIGIN" "DEPENDS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  add_custom_command(
    OUTPUT ${dir}/corvane_build.h
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/cmake/corvane_build.h.in
            -DOUT=${dir}/corvane_build.h -DKEY_FILE=${A_KEY_FILE}
            -DCORVANE_BUILD_VERSION=${A_VERSION} -DCORVANE_BUILD_PLATFORM=${CORVANE_BUILD_PLATFORM}
            -DCORVANE_BUILD_ARCHITECTURE=${CORVANE_BUILD_ARCHITECTURE}
            -DCORVANE_BUILD_FEED_ORIGIN=${A_FEED_ORIGIN}
            -P ${PROJECT_SOURCE_DIR}/cmake/write_build_header.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/corvane_build.h.in
            ${PROJECT_SOURCE_DIR}/cmake/write_build_header.cmake ${A_KEY_FILE} ${A_DEPENDS}
    VERBATIM)
  add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/platform/common/build_info.cpp
                               ${dir}/corvane_build.h)
  target_include_directories(${target} BEFORE PRIVATE ${dir} ${PROJECT_SOURCE_DIR})
endfunction()
