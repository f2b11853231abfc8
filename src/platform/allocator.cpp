#include "platform/allocator.h"

#include <malloc.h>

namespace korvale {

void limit_allocator_arenas() {
  // Two rather than one: the command thread and a worker or two allocate at
  // the same time often enough that one shared arena would serialise them.
  mallopt(M_ARENA_MAX, 2);
}

void release_free_memory() {
  malloc_trim(0);
}

}  // namespace korvale
