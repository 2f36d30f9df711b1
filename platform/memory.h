#pragma once
// The process's memory as the system sees it.
#include <cstddef>

namespace kestrum::platform {

// Blocks of at least ASize bytes are mapped from the system each on its own and
// handed back the moment they are freed. Left to itself the allocator raises
// that size to the largest block freed so far and keeps such blocks in its
// arenas, where a thread's arena holds on to the memory after a burst.
void MapBlocksFrom(std::size_t ASize);

// Hands the pages that the process has freed back to the system. The allocator
// keeps freed memory for later use, so a burst of large requests would leave
// the process as large as at its peak.
void ReturnFreedMemory();

}  // namespace kestrum::platform
