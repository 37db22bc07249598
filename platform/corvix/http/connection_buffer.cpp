#include "connection_buffer.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <new>

namespace corvix::http::detail {
namespace {

class MappedBlocks {
 public:
  static constexpr std::size_t BLOCK_BYTES = 128 * 1024;
  static constexpr std::size_t KEPT_BLOCKS = 32;

  MappedBlocks() = default;
  MappedBlocks(const MappedBlocks&) = delete;
  MappedBlocks& operator=(const MappedBlocks&) = delete;
  ~MappedBlocks() {
    for (std::size_t i = 0; i < count_; ++i) ::munmap(kept_[i], BLOCK_BYTES);
  }

  // A block of BLOCK_BYTES; nullptr when no mapping can be had.
  char* take() {
    if (count_ > 0) return kept_[--count_];
    return map(BLOCK_BYTES);
  }
  void give_back(char* block) {
    if (count_ < KEPT_BLOCKS) {
      kept_[count_++] = block;
    } else {
      ::munmap(block, BLOCK_BYTES);
    }
  }

  static char* map(std::size_t bytes) {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
  }

  // The blocks of the calling thread (a loop's buffers are made and freed
  // on its thread).
  static MappedBlocks& of_this_thread() {
    thread_local MappedBlocks blocks;
    return blocks;
  }

 private:
  std::array<char*, KEPT_BLOCKS> kept_{};
  std::size_t count_ = 0;
};

// In front of a heap buffer of MAPPED_FROM or more (when no mapping could
// be had): its offset from where the heap block starts, in the byte just
// before it; chosen so that the buffer is never aligned to MAPPED_FROM.
constexpr std::size_t HEAP_MARK = 16;

}  // namespace

char* ConnectionBufferAllocator::allocate(std::size_t n) {
  if (n < MAPPED_FROM) return static_cast<char*>(::operator new(n));
  char* mapped = n <= MappedBlocks::BLOCK_BYTES ? MappedBlocks::of_this_thread().take() : MappedBlocks::map(n);
  if (mapped) return mapped;
  // Out of mappings (the system caps their number): the heap will do.
  char* raw = static_cast<char*>(::operator new(n + 2 * HEAP_MARK));
  std::size_t offset = HEAP_MARK;
  if (reinterpret_cast<std::uintptr_t>(raw + offset) % MAPPED_FROM == 0) offset += HEAP_MARK;
  raw[offset - 1] = static_cast<char>(offset);
  return raw + offset;
}

void ConnectionBufferAllocator::deallocate(char* buffer, std::size_t n) noexcept {
  if (n < MAPPED_FROM) {
    ::operator delete(buffer);
  } else if (reinterpret_cast<std::uintptr_t>(buffer) % MAPPED_FROM != 0) {
    ::operator delete(buffer - static_cast<unsigned char>(buffer[-1]));
  } else if (n <= MappedBlocks::BLOCK_BYTES) {
    MappedBlocks::of_this_thread().give_back(buffer);
  } else {
    ::munmap(buffer, n);
  }
}

}  // namespace corvix::http::detail
