/*
 * Compresses a prefix, a long run of one padding byte and a suffix into a single gzip stream. The
 * padding is fed to deflate in slices, so the uncompressed reply is never held in memory all at
 * once. A local lambda pushes each slice through one 64 KiB output buffer and appends whatever
 * deflate produced to the result. Only the suffix is fed with Z_FINISH, which closes the stream.
 */
#include "testing/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace corvix::testing {

std::string gzip_padded(std::string_view prefix, std::uint64_t padding, char pad, std::string_view suffix) {
  z_stream stream{};
  // 15 window bits, +16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  auto feed = [&](const char* data, std::size_t size, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(size);
    // This loop repeats while deflate filled the whole buffer, because a full buffer can mean more
    // output is still pending; under Z_FINISH this is also how the trailer gets written.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      const int result = deflate(&stream, flush);
      if (result == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  feed(prefix.data(), prefix.size(), Z_NO_FLUSH);
  const std::string block(1 << 20, pad);
  for (std::uint64_t left = padding; left > 0;) {
    // The padding is fed in 1 MiB slices: a padding of 2.5 MiB goes in as 1 MiB, 1 MiB, then 0.5
    // MiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    feed(block.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  feed(suffix.data(), suffix.size(), Z_FINISH);
  deflateEnd(&stream);
  return out;
}

}  // namespace corvix::testing
