#include "corvix/support/allocator_tuning.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvix::support {
namespace {

// glibc's default, set explicitly: a value set by hand also fixes the mmap
// threshold where it starts (128 KiB) instead of letting the first large
// free raise it to 32 MiB, so a job's large buffers (the reply, an answer's
// text) stay mappings of their own and go back to the system when freed.
constexpr int kServingTrimThreshold = 128 * 1024;

}  // namespace

void share_one_allocator_arena() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void tune_allocator_for_serving() {
#if defined(__GLIBC__)
  ::mallopt(M_MXFAST, 0);
  ::mallopt(M_TRIM_THRESHOLD, kServingTrimThreshold);
#endif
}

void release_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace corvix::support
