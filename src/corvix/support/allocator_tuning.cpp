#include "corvix/support/allocator_tuning.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvix::support {
namespace {

// Blocks of 1 MiB or more (a reply's buffer, an answer's text, the arrays of
// a job's rows) are mappings of their own, unmapped when freed. Left to
// itself glibc raises this threshold to each large block freed (up to
// 32 MiB), and those blocks then lie in the arenas, where what a job freed
// stayed resident: a server grew to 3.3 times its size after the first job
// within ten jobs. At 128 KiB every growing array was mapped and unmapped
// again, and the loop's page faults waited for it.
constexpr int kServingMmapThreshold = 1024 * 1024;

}  // namespace

void share_one_allocator_arena() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void tune_allocator_for_serving() {
#if defined(__GLIBC__)
  ::mallopt(M_MXFAST, 0);
  ::mallopt(M_MMAP_THRESHOLD, kServingMmapThreshold);
#endif
}

void release_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace corvix::support
