// The companion's process entry.
#include <malloc.h>

#include "native-app/shell/start.hpp"

int main(int argc, char** argv) {
  // Two malloc heaps for all threads instead of one for each thread that ever allocated: the
  // companion's threads mostly wait, and every heap keeps free pages of its own resident.
  mallopt(M_ARENA_MAX, 2);
  return corvane::shell::main_entry(argc, argv);
}
