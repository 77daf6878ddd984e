# cmake -DIN=... -DOUT=... -DKEY_FILE=<public key file> -DCORVANE_BUILD_*=... -P this file
# Writes a variant's build header at build time, with the public key read from KEY_FILE.
file(READ "${KEY_FILE}" CORVANE_BUILD_RELEASE_KEY)
string(STRIP "${CORVANE_BUILD_RELEASE_KEY}" CORVANE_BUILD_RELEASE_KEY)
set(CORVANE_BUILD_TEST_TRANSPORT 1)
configure_file("${IN}" "${OUT}" @ONLY)
