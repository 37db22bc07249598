// Handing large values back to the blocking pool to be freed there.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace corvix::support::runtime {

namespace detail {
// Runs `job` on the blocking pool of the calling thread's loop without
// waiting for it; false (and `job` untouched) when not on a loop thread.
bool post_to_blocking_pool(std::function<void()>& job);
}  // namespace detail

// Destroys `value` on the blocking pool of the current loop, soon, instead
// of here; on any other thread, at once. For large values a pool thread
// made (an answer's text, a job's rows): freeing one on the loop would hold
// it while tens of megabytes are unmapped, or while it waits for the lock
// of the allocator arena they came from, which the pool thread that made
// them may hold for as long (freeing, or giving pages back). Returns at
// once; nothing waits for the destruction.
template <class T>
void release_on_blocking_pool(T&& value) {
  static_assert(!std::is_reference_v<T>, "pass the value itself (std::move), not a reference to it");
  // The job holds the only reference, so the value goes wherever the job does.
  std::function<void()> job = [held = std::make_shared<T>(std::move(value))]() mutable { held.reset(); };
  detail::post_to_blocking_pool(job);
}

}  // namespace corvix::support::runtime
