/*
 * Sets glibc's allocator, through mallopt and malloc_trim, to give freed memory back to the
 * system.
 */
#include "platform/memory.h"

#include <malloc.h>

#include <climits>

namespace kestrum::platform {

// mallopt takes an int, so a larger size is clamped to INT_MAX rather than wrapping negative.
void MapBlocksFrom(std::size_t ASize) {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(ASize > INT_MAX ? INT_MAX : ASize));
}

void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace kestrum::platform
