/*
 * Caps malloc arenas at kHeapArenas through mallopt; its result is ignored.
 */
#include "core/heap_arenas.h"

#include <malloc.h>

namespace vaxo {

void limit_heap_arenas() { mallopt(M_ARENA_MAX, kHeapArenas); }

}  // namespace vaxo
