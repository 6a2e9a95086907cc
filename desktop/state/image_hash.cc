// The content filter's image step: decode with the media library's decoders
// (JPEG, PNG, WebP, GIF first frame; the memory bound checked from the header
// before any pixel is allocated), then the perceptual hash.
//
// The rows go straight from the decoder into the resampler, so a JPEG is never
// held whole; for a large picture the resampler runs on a second thread while the
// decoder makes the next rows, so the check takes little longer than the decode.
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/media/image_decode.h"
#include "desktop/state/content_filter.h"
#include "desktop/state/perceptual_hash.h"

namespace quorbelle::desktop::state {
namespace {

// From this many pixels on, the second thread saves more than it costs.
constexpr std::uint64_t kPipelinePixels = 1u << 20;
// Rows travel between the threads in batches; a few batches in flight let both
// threads keep working without holding more than a sliver of the picture.
constexpr std::size_t kBatchRows = 16;
constexpr std::size_t kBatches = 4;

class HashSink final : public media::RowSink {
 public:
  HashSink() = default;
  HashSink(const HashSink&) = delete;
  HashSink& operator=(const HashSink&) = delete;
  ~HashSink() override { stop(); }

  bool start(std::uint32_t width, std::uint32_t height, media::PixelFormat format) override {
    if (width == 0 || height == 0 || resampler_) return false;
    const std::size_t channels = media::channel_count(format);
    const std::size_t sample = media::bytes_per_sample(format);
    row_bytes_ = std::size_t{width} * channels * sample;
    resampler_.emplace(width, height, static_cast<std::uint32_t>(channels), sample == 2);
    if (std::uint64_t{width} * height >= kPipelinePixels) {
      try {
        batches_.resize(kBatches * kBatchRows * row_bytes_);
        for (std::size_t b = 0; b < kBatches; ++b) free_.push_back(b);
        worker_ = std::thread([this] {
          (void)pthread_setname_np(pthread_self(), "image-hash");
          work();
        });
        threaded_ = true;
      } catch (const std::exception&) {
        // No thread (or no room for the batches): resample in line instead.
        batches_ = {};
        free_.clear();
      }
    }
    if (!threaded_) line_.resize(row_bytes_);
    return true;
  }

  std::uint8_t* next_row() override {
    if (!threaded_) return line_.data();
    if (!current_) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !free_.empty(); });
      current_ = free_.front();
      free_.pop_front();
      filled_ = 0;
    }
    return batches_.data() + (*current_ * kBatchRows + filled_) * row_bytes_;
  }

  void row_done() override {
    if (!threaded_) {
      resampler_->add_row(line_.data());
      return;
    }
    if (++filled_ == kBatchRows) hand_over();
  }

  // The hash of the rows given, once the decoder has given them all.
  std::optional<std::uint64_t> hash() {
    if (!resampler_) return std::nullopt;
    if (threaded_) {
      if (current_ && filled_ > 0) hand_over();
      stop();
      if (failed_) return std::nullopt;
    }
    return perceptual_hash_of_luma(resampler_->finish());
  }

 private:
  struct Full {
    std::size_t batch;
    std::size_t rows;
  };

  void hand_over() {
    {
      std::lock_guard lock(mutex_);
      full_.push_back({*current_, filled_});
    }
    current_.reset();
    changed_.notify_all();
  }

  void work() {
    for (;;) {
      Full next;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty() || done_; });
        if (full_.empty()) return;
        next = full_.front();
        full_.pop_front();
      }
      if (!failed_) {
        try {
          const std::uint8_t* at = batches_.data() + next.batch * kBatchRows * row_bytes_;
          for (std::size_t r = 0; r < next.rows; ++r) resampler_->add_row(at + r * row_bytes_);
        } catch (const std::exception&) {
          failed_ = true;  // out of memory for the sums: no hash rather than a wrong one
        }
      }
      {
        std::lock_guard lock(mutex_);
        free_.push_back(next.batch);
      }
      changed_.notify_all();
    }
  }

  // Lets the worker finish the batches handed over, then joins it.
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  std::size_t row_bytes_ = 0;
  std::optional<LumaResampler> resampler_;
  bool threaded_ = false;
  std::vector<std::uint8_t> line_;  // the one row, when resampling in line

  std::vector<std::uint8_t> batches_;  // kBatches x kBatchRows rows
  std::optional<std::size_t> current_;  // the batch being filled by the decoder
  std::size_t filled_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> free_;
  std::deque<Full> full_;
  bool done_ = false;
  bool failed_ = false;  // written by the worker, read after the join
  std::thread worker_;
};

}  // namespace

std::optional<std::string> image_perceptual_hash(ByteView bytes, std::uint64_t memory_limit) {
  if (!media::detect_image_format(bytes)) return std::nullopt;
  media::DecodeOptions options;
  options.max_alloc_bytes = memory_limit;
  HashSink sink;
  if (!media::decode_image_rows(bytes, sink, options)) return std::nullopt;
  const auto hash = sink.hash();
  if (!hash) return std::nullopt;
  return perceptual_hash_text(*hash);
}

}  // namespace quorbelle::desktop::state
