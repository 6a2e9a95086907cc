#pragma once
// The server's routes, behind the connection task of media_server.cc. Each
// writes one complete response (head, then body) to `out` and returns; a failed
// write ends the response where it is.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/io/async_stream.h"
#include "core/media/server/http_head.h"
#include "core/media/server/media_server.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"

namespace quorbelle::media::server {

// One piece of work per key at a time: a second taker of the same key waits
// until the first is done.
class FlightTable {
  struct Entry {
    runtime::Mutex mutex;
    std::size_t users = 0;
  };

 public:
  // Holds the key until destroyed.
  class Ticket {
   public:
    Ticket(FlightTable* table, std::string key, std::shared_ptr<Entry> entry)
        : table_(table), key_(std::move(key)), entry_(std::move(entry)) {}
    Ticket(Ticket&& o) noexcept
        : table_(std::exchange(o.table_, nullptr)), key_(std::move(o.key_)), entry_(std::move(o.entry_)),
          guard_(std::move(o.guard_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class FlightTable;
    FlightTable* table_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
    runtime::MutexGuard guard_;
  };
  runtime::Task<Result<Ticket>> acquire(const std::string& key);
  // Keys taken or waited for right now.
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

// The requests waiting for an item to land (a hold), at most `limit` at once:
// past it the next is answered at once, so holds never take the connections
// the page's other requests need.
class HoldSlots {
 public:
  explicit HoldSlots(std::size_t limit) : limit_(limit) {}
  // One request's place among the holds, given back when destroyed.
  class Ticket {
   public:
    explicit Ticket(HoldSlots* slots) : slots_(slots) {}
    Ticket(Ticket&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        give_back();
        slots_ = std::exchange(o.slots_, nullptr);
      }
      return *this;
    }
    ~Ticket() { give_back(); }

   private:
    void give_back() {
      if (slots_) slots_->held_.fetch_sub(1);
      slots_ = nullptr;
    }
    HoldSlots* slots_;
  };
  // A place, or nothing when `limit` requests hold already.
  std::optional<Ticket> try_take() {
    std::size_t now = held_.load();
    do {
      if (now >= limit_) return std::nullopt;
    } while (!held_.compare_exchange_weak(now, now + 1));
    return Ticket(this);
  }
  std::size_t held() const { return held_.load(); }

 private:
  std::atomic<std::size_t> held_{0};
  std::size_t limit_;
};

// The connection's socket as the routes write to it: a byte stream that can also
// have the kernel send a span of an open file straight from the page cache, so a
// large body is neither copied through the process nor cut into small writes.
class ResponseStream : public io::AsyncStream {
 public:
  struct FileSent {
    std::uint64_t bytes = 0;
    bool write_failed = false;
    bool read_short = false;  // the file ended or failed to read before `count` bytes
  };
  // Up to `count` bytes of the file `fd` from `offset` (the descriptor's own
  // position is left alone), in as few steps as the socket's buffer allows.
  virtual runtime::Task<FileSent> send_file(int fd, std::uint64_t offset, std::uint64_t count) = 0;
};

// What a route gets of one parsed request.
struct RouteRequest {
  const MediaServerContext& ctx;
  runtime::TimePoint accepted_at;
  std::optional<ByteRange> range;
  FlightTable* flights = nullptr;  // on-the-fly HLS packaging, per video
  HoldSlots* holds = nullptr;      // none: no request is held
  // The media folder (the custom one the store names, else the default), read
  // afresh for each request that looks in it; the first call asks the store on
  // the blocking pool, later calls of the same request reuse the answer. Answers
  // from memory or from the thumbnail folders never ask.
  runtime::Task<std::filesystem::path> media_root() const;
  mutable std::optional<std::filesystem::path> cached_media_root = {};
};

// Non-empty and only ASCII hex digits, of any length.
bool is_hex_id(std::string_view id);

// "/hls/<video cid>/<playlist, init or segment>" (`rest` follows "/hls/").
runtime::Task<void> serve_hls_route(ResponseStream& out, const RouteRequest& req, std::string rest);
// "/thumb/<cid>" and "/thumb_hq/<cid>".
runtime::Task<void> serve_thumbnail_route(ResponseStream& out, const RouteRequest& req, std::string cid,
                                          ThumbnailSize size);

// "/media/<cid>": a complete file, or the landed part of a download.
runtime::Task<void> serve_media_route(ResponseStream& out, const RouteRequest& req, std::string cid);

// Whether bytes start..end of a partial download can be served now, and up to
// which byte (inclusive) they run without a gap. `final_present`: the finished
// file is in place, so everything is. Reads the side record afresh; a missing
// or damaged one, or a chunk size of 0, says not available.
struct PartAvailability {
  bool available = false;
  std::uint64_t served_end = 0;
  bool operator==(const PartAvailability&) const = default;
};
PartAvailability part_range_available(const std::filesystem::path& sidecar, bool final_present, std::uint64_t start,
                                      std::uint64_t end, std::uint64_t total);

// Writes all of `text`.
runtime::Task<Status> write_text(io::AsyncStream& out, std::string_view text);
// A head and its body in one write, so a small answer leaves in one segment.
runtime::Task<Status> write_head_and_body(io::AsyncStream& out, std::string_view head, ByteView body);

}  // namespace quorbelle::media::server
