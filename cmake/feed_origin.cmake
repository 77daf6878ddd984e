# The rule for a release feed origin, "https://host[:port]", which a build (CORVANE_FEED_ORIGIN),
# the release tool (--feed-origin, through the C library's matcher) and scripts/release (before it
# builds anything) all apply.
#
# The pattern has no bound of its own (CMake's matcher has no {m,n}): the host is held to a DNS
# name's 253 bytes and the port to five digits, so that the signed feed naming the archive stays
# well inside the 64 KiB the updater reads of it.
#
#   cmake -P cmake/feed_origin.cmake   checks CORVANE_FEED_ORIGIN from the environment, if set

set(CORVANE_ORIGIN_PATTERN "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
set(CORVANE_ORIGIN_MAX_HOST_BYTES 253)
set(CORVANE_ORIGIN_MAX_PORT_DIGITS 5)

# Stops with the reason unless `origin` is https://host[:port] within the bounds above.
function(corvane_check_feed_origin origin)
  set(valid FALSE)
  if(origin MATCHES "${CORVANE_ORIGIN_PATTERN}")
    string(REGEX REPLACE "^https://([^:]*).*$" "\\1" host "${origin}")
    string(REGEX REPLACE "^https://[^:]*:?" "" port "${origin}")
    string(LENGTH "${host}" host_bytes)
    string(LENGTH "${port}" port_digits)
    if(host_bytes LESS_EQUAL CORVANE_ORIGIN_MAX_HOST_BYTES AND
       port_digits LESS_EQUAL CORVANE_ORIGIN_MAX_PORT_DIGITS)
      set(valid TRUE)
    endif()
  endif()
  if(NOT valid)
    message(FATAL_ERROR "CORVANE_FEED_ORIGIN must be https://host[:port] with nothing after it, "
                        "a host of at most ${CORVANE_ORIGIN_MAX_HOST_BYTES} bytes and a port of at "
                        "most ${CORVANE_ORIGIN_MAX_PORT_DIGITS} digits (updates are fetched over "
                        "HTTPS only): '${origin}'")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND
   NOT "$ENV{CORVANE_FEED_ORIGIN}" STREQUAL "")
  corvane_check_feed_origin("$ENV{CORVANE_FEED_ORIGIN}")
endif()
