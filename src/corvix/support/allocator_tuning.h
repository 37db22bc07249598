// The C library allocator's settings for a process whose event loop must
// keep answering while other threads free large values.
#pragma once

namespace corvix::support {

// Turns glibc's fast bins off for the whole process (elsewhere: nothing).
//
// Fast bins keep small freed blocks aside uncoalesced; the next large
// allocation or free in the same arena coalesces them all at once. After a
// job frees a response of 100k rows on the blocking pool, that bill (about
// 100 ms) lands on whichever thread next frees a few kilobytes there, the
// event loop included, and every request waiting on the loop waits with it.
// Without fast bins each free coalesces at once, on the thread that frees.
//
// For server processes: call once at start-up.
void tune_allocator_for_serving();

}  // namespace corvix::support
