/*
 * Inflates a whole gzip string with zlib, one 16 KiB chunk at a time.
 */
#include "support/gzip.h"

#include <zlib.h>

namespace mirt::test_support {

std::string Gunzip(const std::string& compressed) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "broken gzip: ";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char chunk[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  // A cut-off stream leaves the loop with Z_BUF_ERROR, once inflate can make no progress.
  return result == Z_STREAM_END ? out : "broken gzip: " + out;
}

}  // namespace mirt::test_support
