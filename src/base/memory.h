// How the process's heap gives memory back to the system after a burst: long lines from
// peers, large answers, encoded chains. Without this the allocator keeps what such a burst
// took: glibc raises its mapping threshold with every large block freed, so later large
// blocks come from the heap and stay resident, and free pages inside the per-thread arenas
// are only returned when they happen to lie at an arena's top.
//
//   int main(...) {
//     kestrel::settleAllocator();                 // first thing, before any thread
//     ...
//   }
//   while (!stop.waitFor(std::chrono::seconds(1))) kestrel::releaseFreeMemory();
//
// Thread-safety: settleAllocator before any other thread starts; releaseFreeMemory from
// any thread.
#pragma once

#include <cstddef>

namespace kestrel {

// Blocks of at least this size are mapped on their own and unmapped when freed.
inline constexpr size_t kOwnMappingBytes = 128 * 1024;

// Fixes the allocator's mapping threshold at kOwnMappingBytes (and with it its trim
// threshold at the default), so that it no longer grows after large blocks are freed.
void settleAllocator();

// When more than `slack` bytes lie free in the heap's arenas, gives their free pages back
// to the system (malloc_trim) and returns how many bytes were free; 0 otherwise. Cheap
// while little is free.
size_t releaseFreeMemory(size_t slack = size_t{8} << 20);

}  // namespace kestrel
