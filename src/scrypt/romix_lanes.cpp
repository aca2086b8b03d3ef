// The lane-parallel ROMix kernels: romix_lanes.inc compiled once per instruction set, each
// with a function-level target attribute, so the binary runs on any x86-64 CPU and the
// caller picks a kernel only when the CPU has its instructions. Nothing on other targets.

#include "scrypt/romix_lanes.h"

#include <cstring>

#if defined(__x86_64__)

namespace kestrel::romix_lanes {

namespace sse2 {
#define KESTREL_LANES 4
#define KESTREL_LANES_TARGET __attribute__((target("sse2")))
#define KESTREL_LANES_ENTRY roMixSSE2Impl
#include "scrypt/romix_lanes.inc"
#undef KESTREL_LANES
#undef KESTREL_LANES_TARGET
#undef KESTREL_LANES_ENTRY
}  // namespace sse2

namespace avx2 {
#define KESTREL_LANES 8
#define KESTREL_LANES_TARGET __attribute__((target("avx2")))
#define KESTREL_LANES_ENTRY roMixAVX2Impl
#include "scrypt/romix_lanes.inc"
#undef KESTREL_LANES
#undef KESTREL_LANES_TARGET
#undef KESTREL_LANES_ENTRY
}  // namespace avx2

namespace avx512 {
#define KESTREL_LANES 16
#define KESTREL_LANES_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))
#define KESTREL_LANES_ENTRY roMixAVX512Impl
#include "scrypt/romix_lanes.inc"
#undef KESTREL_LANES
#undef KESTREL_LANES_TARGET
#undef KESTREL_LANES_ENTRY
}  // namespace avx512

void roMixSSE2(uint32_t* x, uint32_t* v, uint32_t n) { sse2::roMixSSE2Impl(x, v, n); }
void roMixAVX2(uint32_t* x, uint32_t* v, uint32_t n) { avx2::roMixAVX2Impl(x, v, n); }
void roMixAVX512(uint32_t* x, uint32_t* v, uint32_t n) { avx512::roMixAVX512Impl(x, v, n); }

}  // namespace kestrel::romix_lanes

#endif
