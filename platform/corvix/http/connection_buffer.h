// Internal to the HTTP server: what a connection reads into. A buffer of a
// page or more is a mapping of its own.
//
// A client holds its buffer as long as it takes to send a head (up to
// max_header_bytes) or a body asked for. Taken from the heap, the buffers
// of thousands of such connections lay among what the loop keeps (the
// reactor's records of its sockets), so the pages they had stayed with the
// process after every one of those connections had closed. A mapping goes
// back to the system when the connection is done with it. Requests of the
// usual size (a head under a few kilobytes) never reach a page and cost no
// mapping.
//
// Mapping and unmapping cost more than a heap block (a fault per page, and
// the unmapping waits for every CPU the process runs on), and a buffer
// grows by doubling. So every buffer from a page up to BLOCK_BYTES takes a
// whole block of BLOCK_BYTES (its untouched pages cost nothing), and a
// handful of freed blocks are kept for the next buffer of the same thread:
// a buffer growing through its sizes takes turns with one kept block, and
// the next large head takes pages already there. The blocks kept hold at
// most KEPT_BLOCKS * BLOCK_BYTES per thread (connection_buffer.cpp).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <type_traits>

namespace corvix::http::detail {

struct ConnectionBufferAllocator {
  using value_type = char;
  // Buffers are of bytes only.
  template <class U>
  struct rebind {
    static_assert(std::is_same_v<U, char>);
    using other = ConnectionBufferAllocator;
  };

  // Smallest buffer that is mapped; also what tells a mapped buffer
  // (aligned to it) from one that came from the heap.
  static constexpr std::size_t MAPPED_FROM = 4096;

  char* allocate(std::size_t n);
  void deallocate(char* buffer, std::size_t n) noexcept;

  friend bool operator==(const ConnectionBufferAllocator&, const ConnectionBufferAllocator&) noexcept { return true; }
};

using ConnectionBuffer = boost::beast::basic_flat_buffer<ConnectionBufferAllocator>;

}  // namespace corvix::http::detail
