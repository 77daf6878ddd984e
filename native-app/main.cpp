// The companion's process entry.
#include "native-app/shell/companion.hpp"

int main(int argc, char** argv) {
  return corvane::shell::main_entry(argc, argv);
}
