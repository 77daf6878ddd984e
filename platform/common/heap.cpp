/*
 * Wraps glibc's malloc_trim, asking for no spare room on top.
 */
#include "platform/common/heap.hpp"

#include <malloc.h>

namespace corvane::common {

void release_free_heap() {
  malloc_trim(0);
}

}  // namespace corvane::common
