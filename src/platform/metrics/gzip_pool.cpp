/*
 * Streams data through zlib's deflate into a fixed 64 KiB buffer, hands what comes out to a
 * callback, and keeps compressors for reuse. An answer calls Begin once, Write as often as it
 * needs, then Finish. A refused output or a zlib error sets failed_, and Write and Finish then
 * return false until the next Begin. The pool's lock covers just the list of idle compressors,
 * since a leased one belongs to its holder.
 */
#include "platform/metrics/gzip_pool.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mirt::metrics {
namespace {

constexpr int kLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // 15-bit window, gzip header and trailer
constexpr int kMemLevel = 8;
constexpr std::size_t kOutputSize = 64 * 1024;

}  // namespace

struct GzipCompressor::Stream {
  z_stream z{};
  bool started = false;
  unsigned char out[kOutputSize];
};

GzipCompressor::GzipCompressor() : stream_(std::make_unique<Stream>()) {
  if (deflateInit2(&stream_->z, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

GzipCompressor::~GzipCompressor() { deflateEnd(&stream_->z); }

void GzipCompressor::Begin(Output output) {
  // A stream fresh from deflateInit2 needs no reset. A reused one does, because its last answer
  // may have stopped before Finish.
  if (stream_->started) deflateReset(&stream_->z);
  stream_->started = true;
  output_ = std::move(output);
  failed_ = false;
}

bool GzipCompressor::Deflate(int flush) {
  z_stream& z = stream_->z;
  for (;;) {
    z.next_out = stream_->out;
    z.avail_out = kOutputSize;
    const int rc = deflate(&z, flush);
    const std::size_t produced = kOutputSize - z.avail_out;
    if (produced > 0 &&
        !output_(std::string_view(reinterpret_cast<const char*>(stream_->out), produced))) {
      failed_ = true;
      return false;
    }
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR just means that no progress was possible. If the previous call filled the buffer
    // exactly as the input ran out, this one produces nothing, leaves the whole buffer free and so
    // ends a Z_NO_FLUSH loop.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed_ = true;
      return false;
    }
    // Done when deflate left room in the output: it has taken all the input
    // (and, when finishing, more calls follow until Z_STREAM_END).
    if (z.avail_out != 0 && flush == Z_NO_FLUSH) return true;
  }
}

bool GzipCompressor::Write(std::string_view data) {
  if (failed_) return false;
  z_stream& z = stream_->z;
  // avail_in is 32 bits wide: hand over huge inputs in pieces.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  while (!data.empty()) {
    const std::size_t piece = std::min(data.size(), kMaxPiece);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(piece);
    const bool ok = Deflate(Z_NO_FLUSH);
    z.next_in = nullptr;
    z.avail_in = 0;
    if (!ok) return false;
    data.remove_prefix(piece);
  }
  return true;
}

bool GzipCompressor::Finish() {
  if (failed_) return false;
  return Deflate(Z_FINISH);
}

GzipPool::Lease GzipPool::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto compressor = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(compressor));
    }
  }
  // Built after the lock is released, so that setting up a stream does not hold up other leases.
  return Lease(*this, std::make_unique<GzipCompressor>());
}

void GzipPool::Release(std::unique_ptr<GzipCompressor> compressor) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(compressor));
}

}  // namespace mirt::metrics
