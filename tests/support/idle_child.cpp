// A stand-in for a game, a Wine loader or an interpreter in tests: it waits until it is killed,
// whatever its arguments.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
