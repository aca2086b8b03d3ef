#include "base/memory.h"

#include <malloc.h>

namespace kestrel {

void settleAllocator() {
  // Setting the mapping threshold turns off its adjustment (and the trim threshold's).
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
}

size_t releaseFreeMemory(size_t slack) {
  const struct mallinfo2 info = ::mallinfo2();
  const size_t free = info.fordblks;
  if (free <= slack) return 0;
  (void)::malloc_trim(0);
  return free;
}

}  // namespace kestrel
