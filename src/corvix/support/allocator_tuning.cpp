#include "corvix/support/allocator_tuning.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvix::support {

void share_one_allocator_arena() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void tune_allocator_for_serving() {
#if defined(__GLIBC__)
  ::mallopt(M_MXFAST, 0);
#endif
}

void release_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace corvix::support
