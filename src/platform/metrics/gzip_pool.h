// gzip compression for answers, with compressors kept for reuse: setting up a
// deflate stream costs far more than resetting one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace mirt::metrics {

// One gzip stream at level 6. Not thread-safe; used by one answer at a time.
class GzipCompressor {
 public:
  // Receives compressed bytes; false stops the compression.
  using Output = std::function<bool(std::string_view)>;

  GzipCompressor();
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // Starts a new gzip stream whose bytes go to `output`.
  void Begin(Output output);
  // Compresses `data`; false once the output has refused bytes.
  bool Write(std::string_view data);
  // Ends the stream (the rest of the data and the gzip trailer).
  bool Finish();

 private:
  struct Stream;
  bool Deflate(int flush);

  std::unique_ptr<Stream> stream_;
  Output output_;
  bool failed_ = false;
};

// Thread-safe; mutex_ guards the idle compressors.
class GzipPool {
 public:
  class Lease {
   public:
    Lease(GzipPool& pool, std::unique_ptr<GzipCompressor> compressor)
        : pool_(pool), compressor_(std::move(compressor)) {}
    ~Lease() { pool_.Release(std::move(compressor_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    GzipCompressor& operator*() const { return *compressor_; }
    GzipCompressor* operator->() const { return compressor_.get(); }

   private:
    GzipPool& pool_;
    std::unique_ptr<GzipCompressor> compressor_;
  };

  // An idle compressor, or a new one when none is idle.
  Lease Acquire();

 private:
  // More idle compressors than this are freed on release. Each holds 320 KiB, resident
  // once used, while making a new one takes about 0.1 ms: a burst of concurrent scrapes
  // must not leave megabytes behind for good.
  static constexpr std::size_t kMaxIdle = 2;
  void Release(std::unique_ptr<GzipCompressor> compressor);

  std::mutex mutex_;
  std::vector<std::unique_ptr<GzipCompressor>> idle_;
};

}  // namespace mirt::metrics
