// The C library allocator's settings for processes that run large jobs on
// the blocking pool (a product-data job's reply and rows), and for servers
// whose event loop must keep answering while other threads free them.
#pragma once

namespace corvix::support {

// Has every thread of the process allocate from one arena (glibc;
// elsewhere: nothing).
//
// glibc gives each new thread an arena of its own, up to eight per CPU, and
// memory freed in an arena serves only that arena's threads. A job's steps
// run on whichever threads of the blocking pool are free: the reply parsed
// on one, its rows made on another, so the rows took fresh pages while the
// freed reply sat unused in the first arena, and a server that ran job
// after job kept one job's worth in each of a dozen arenas (5 GB after
// twelve 100k-row jobs). With one arena the next step, and the next job,
// reuse what the last one freed.
//
// Call once at start-up, before any thread but the main one allocates (an
// arena a thread already has stays its own).
void share_one_allocator_arena();

// For server processes: glibc's fast bins off and its mmap threshold held
// at 1 MiB for the whole process (elsewhere: nothing).
//
// Fast bins keep small freed blocks aside uncoalesced; the next large
// allocation or free in the same arena coalesces them all at once. After a
// job frees a response of 100k rows on the blocking pool, that bill (about
// 100 ms) would land on whichever thread next frees a few kilobytes there,
// the event loop included, and every request waiting on the loop would wait
// with it. Without fast bins each free coalesces at once, on the thread that
// frees.
//
// Servers keep an arena per thread: with one arena for all, the loop and the
// pool's threads queue for its lock, which cut the scenario list's
// throughput by a third and raised its 99th percentile up to twofold. What a
// job frees they give back with release_freed_memory() instead, and the
// large blocks go back whole when freed (the threshold: see the source).
//
// Call once at start-up.
void tune_allocator_for_serving();

// Gives the whole pages inside freed blocks back to the system, in every
// arena (glibc's malloc_trim; elsewhere: nothing). For a server once a job's
// large values are freed: they lie in the arenas of whichever pool threads
// ran the job, and would otherwise stay resident until those threads happen
// to allocate as much again (a dozen arenas kept a job's worth each).
// Walks every arena's free blocks, each arena locked in turn (milliseconds
// for hundreds of megabytes): call it on the blocking pool, not on the
// event loop.
void release_freed_memory();

}  // namespace corvix::support
