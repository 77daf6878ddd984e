# The rule for a release feed origin, "https://host[:port]", which a build (CORVANE_FEED_ORIGIN),
# the release tool (--feed-origin) and the updater (through the C library's matcher), and
# scripts/release (before it builds anything) all apply.
#
# The host is a name a resolver can look up: labels of letters, digits and hyphens joined by
# dots, none empty and none beginning or ending with a hyphen, with a final dot if wished (a
# fully qualified name, which the updater fetches from as written). The pattern has no bound of
# its own (CMake's matcher has no {m,n}): each label is held to DNS's 63 bytes and the name to a
# DNS name's 253 bytes before its final dot, so that the signed feed naming the archive stays
# well inside the 64 KiB the updater reads of it, and the port to the ports a connection can use,
# 1 to 65535, written as the updater's URL parser writes it back (no leading zeros), so that the
# feed names the origin as given.
#
# A host of numbers alone (decimal, or hexadecimal after 0x) is an IPv4 address to the updater's
# URL parser and to the resolver, which read one to four parts and write them back as another
# host ("1.2.3" is 1.2.0.3, "123" is 0.0.0.123, "0x7f.0.0.1" is 127.0.0.1) or look a part over
# 255 up as a name: such a host is taken only as the address written the way the parser writes
# it, four decimal parts of 0 to 255 without leading zeros. An IPv6 address is not taken: the
# parser rewrites its brackets' contents too, in ways this rule does not follow.
#
#   cmake -P cmake/feed_origin.cmake   checks CORVANE_FEED_ORIGIN from the environment, if set

set(CORVANE_ORIGIN_PATTERN
    "^https://[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*[.]?(:[1-9][0-9]*)?$")
# A host, final dot and all, that is an address to the parser and the resolver.
set(CORVANE_ORIGIN_NUMERIC_HOST_PATTERN
    "^([0-9]+|0[xX][0-9A-Fa-f]*)([.]([0-9]+|0[xX][0-9A-Fa-f]*))*[.]?$")
# The only form such a host may take.
set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
set(CORVANE_ORIGIN_IPV4_PATTERN "^${octet}[.]${octet}[.]${octet}[.]${octet}$")
unset(octet)
set(CORVANE_ORIGIN_MAX_HOST_BYTES 253)
set(CORVANE_ORIGIN_MAX_LABEL_BYTES 63)
set(CORVANE_ORIGIN_MAX_PORT 65535)
# What a refused origin is told, by the build and the release tool alike.
set(CORVANE_ORIGIN_RULE
    "https://host[:port] with nothing after it: a host name of at most "
    "${CORVANE_ORIGIN_MAX_HOST_BYTES} bytes before an optional final dot, in dot-separated labels "
    "of 1 to ${CORVANE_ORIGIN_MAX_LABEL_BYTES} letters, digits and hyphens, none beginning or "
    "ending with a hyphen, or an IPv4 address in four decimal parts of 0 to 255 without leading "
    "zeros (a host of numbers alone is taken for one, and an IPv6 address is not taken), and a "
    "port from 1 to ${CORVANE_ORIGIN_MAX_PORT} without leading zeros (updates are fetched over "
    "HTTPS only)")
string(CONCAT CORVANE_ORIGIN_RULE ${CORVANE_ORIGIN_RULE})

# Sets `result` to TRUE when `origin` is https://host[:port] within the bounds above, else FALSE.
function(corvane_feed_origin_valid origin result)
  set(valid FALSE)
  # Matched only up to the longest origin the rule allows ("https://", the host and its final
  # dot, ":65535"): CMake's matcher recurses once a label and overflows its stack on a long
  # enough argument (and if() evaluates every operand, so the bound is a test of its own).
  string(LENGTH "${origin}" origin_bytes)
  math(EXPR max_origin_bytes "8 + ${CORVANE_ORIGIN_MAX_HOST_BYTES} + 1 + 6")
  if(origin_bytes GREATER max_origin_bytes)
    set(origin "")
  endif()
  if(origin MATCHES "${CORVANE_ORIGIN_PATTERN}")
    string(REGEX REPLACE "^https://([^:]*).*$" "\\1" host "${origin}")
    string(REGEX REPLACE "^https://[^:]*:?" "" port "${origin}")
    string(REGEX REPLACE "[.]$" "" name "${host}")
    string(LENGTH "${name}" host_bytes)
    # Compared by its digits first: CMake reads a longer number as a floating-point value.
    string(LENGTH "${port}" port_digits)
    string(LENGTH "${CORVANE_ORIGIN_MAX_PORT}" max_port_digits)
    if(port STREQUAL "")
      set(port_valid TRUE)
    elseif(port_digits LESS_EQUAL max_port_digits AND port LESS_EQUAL CORVANE_ORIGIN_MAX_PORT)
      set(port_valid TRUE)
    else()
      set(port_valid FALSE)
    endif()
    set(labels_valid TRUE)
    string(REPLACE "." ";" labels "${name}")
    foreach(label IN LISTS labels)
      string(LENGTH "${label}" label_bytes)
      if(label_bytes GREATER CORVANE_ORIGIN_MAX_LABEL_BYTES)
        set(labels_valid FALSE)
      endif()
    endforeach()
    if(host MATCHES "${CORVANE_ORIGIN_NUMERIC_HOST_PATTERN}" AND
       NOT host MATCHES "${CORVANE_ORIGIN_IPV4_PATTERN}")
      set(labels_valid FALSE)
    endif()
    if(host_bytes LESS_EQUAL CORVANE_ORIGIN_MAX_HOST_BYTES AND port_valid AND labels_valid)
      set(valid TRUE)
    endif()
  endif()
  set(${result} ${valid} PARENT_SCOPE)
endfunction()

# Stops with the reason unless `origin` is https://host[:port] within the bounds above.
function(corvane_check_feed_origin origin)
  corvane_feed_origin_valid("${origin}" valid)
  if(NOT valid)
    message(FATAL_ERROR "CORVANE_FEED_ORIGIN must be ${CORVANE_ORIGIN_RULE}: '${origin}'")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND
   NOT "$ENV{CORVANE_FEED_ORIGIN}" STREQUAL "")
  corvane_check_feed_origin("$ENV{CORVANE_FEED_ORIGIN}")
endif()
