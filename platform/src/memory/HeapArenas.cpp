/*
 * Limits malloc to one arena shared by all threads; mallopt returns 1 on success.
 */
#include "platform/memory/HeapArenas.h"

#include <malloc.h>

namespace platform {

bool UseOneHeapArena() noexcept { return ::mallopt(M_ARENA_MAX, 1) == 1; }

}  // namespace platform
