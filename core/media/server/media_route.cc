// "/media/<cid>": complete files, partial downloads and byte ranges.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/base/file_io.h"
#include "core/log/log.h"
#include "core/media/media_store.h"
#include "core/media/part_files.h"
#include "core/media/server/routes.h"
#include "core/wire/partial_meta.h"

namespace quorbelle::media::server {
namespace {

using runtime::Task;
using namespace std::chrono_literals;

// The most that serve_part_range sends in one call, and also how near a chunk boundary it must be
// before it consults the side record again.
constexpr std::size_t kPiece = 65'536;
// A side record is a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t kMaxSidecarBytes = 1 << 20;
constexpr auto kHoldPoll = 100ms;
constexpr auto kHoldCap = 3s;
// Both caps count from the first lookup, not from the moment a download is noticed: a side record
// that appears after 2 s leaves 28 s more.
constexpr auto kHoldCapDownloading = 30s;
constexpr auto kDataPoll = 500ms;
constexpr int kWaitForRangeTries = 60;  // 30 s before a 416
constexpr int kWaitForMoreTries = 6;    // 3 s elsewhere

std::int64_t millis_since(const runtime::Clock& clock, runtime::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t).count();
}

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so no two
// objects can close the same descriptor.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& o) noexcept {
    // Without this check, moving an object onto itself would close the very file it should keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OpenFile() { reset(); }
  // A link put in place of the file after it was looked up is not followed.
  static OpenFile open(const fs::path& path) {
    return OpenFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The size of what is open, not of whatever the path names by now.
  std::uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// An unreadable record and a malformed one both come back as nullopt, so callers treat either as
// no usable download.
std::optional<wire::PartialMeta> read_sidecar(const fs::path& sidecar) {
  auto text = read_file(sidecar, kMaxSidecarBytes);
  if (!text) return std::nullopt;
  auto meta = wire::PartialMeta::deserialize(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

bool holds_data(const wire::PartialMeta& meta) {
  // The total is checked first because it decides how many bitmap flags are asked for below. When
  // a bitmap exists, its flags decide and bytes_received is not consulted.
  if (!check_total_size(meta.total_size)) return false;
  if (!meta.bitmap_hex) return meta.bytes_received > 0;
  const auto flags = bitmap_from_hex(*meta.bitmap_hex, chunk_count(meta.total_size, meta.chunk_size.value_or(kChunkSize)));
  return std::find(flags.begin(), flags.end(), true) != flags.end();
}

using Sent = ResponseStream::FileSent;

// Answers one request. run() finds the file and sets file_, size_, mime_ and serving_part_; the
// serve_part functions then work on these. serving_part_ means file_ is still the partial
// download, and switch_to_final_file clears it for good once the finished file is open. The object
// keeps references to the stream and the request, so both must outlive the task.
class MediaResponse {
 public:
  MediaResponse(ResponseStream& out, const RouteRequest& req, std::string cid)
      : out_(out), req_(req), ctx_(req.ctx), clock_(*req.ctx.clock), cid_(std::move(cid)) {}

  Task<void> run();

 private:
  Task<std::optional<std::string>> stored_path() {
    // The job is bound first: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.
    auto job = [store = ctx_.store, cid = cid_] { return lookup_media_path_job(store, cid); };
    auto rel = co_await run_media_job(std::move(job));
    if (!rel) co_return std::nullopt;
    co_return std::move(*rel);
  }
  // The finished file, wherever the download put it (a group folder, the flat
  // store): the media index is asked afresh, since it learns the place only when
  // the download completes.
  bool final_present() {
    auto rel = lookup_media_path_job(ctx_.store, cid_);
    return resolve_media_file(ctx_.data_dir, media_root_, cid_, rel).has_value();
  }
  PartAvailability available(std::uint64_t start, std::uint64_t end) {
    return part_range_available(sidecar_, final_present(), start, end, size_);
  }
  Task<bool> switch_to_final_file(std::uint64_t offset);
  Task<void> serve_part_range(std::uint64_t start, std::uint64_t end);
  Task<void> serve_part_whole();

  ResponseStream& out_;
  const RouteRequest& req_;
  const MediaServerContext& ctx_;
  runtime::Clock& clock_;
  std::string cid_;
  fs::path sidecar_;
  OpenFile file_;
  std::string mime_;
  std::uint64_t size_ = 0;
  bool serving_part_ = false;
  fs::path media_root_;
};

// Replaces the open partial file by the finished one, if that exists and reaches `offset`. size_
// and mime_ keep the side record's values, because a head built from them may already be sent.
Task<bool> MediaResponse::switch_to_final_file(std::uint64_t offset) {
  auto rel = co_await stored_path();
  auto found = resolve_media_file(ctx_.data_dir, media_root_, cid_, rel);
  if (!found) co_return false;
  // The new file is opened and measured before file_ is touched, so on failure the partial file
  // stays open and the caller can go on with it.
  OpenFile next = OpenFile::open(*found);
  if (!next.ok() || next.size() < offset) co_return false;
  file_ = std::move(next);
  serving_part_ = false;
  log::info(kServerLogTarget, "[MEDIA-SERVER] {} transición a archivo final (offset={})", cid_, offset);
  co_return true;
}

Task<void> MediaResponse::run() {
  // An id that is not of the CID form has no partial download.
  if (auto p = partmeta_path(ctx_.data_dir, cid_)) sidecar_ = *p;
  fs::path part;
  if (auto p = part_file_path(ctx_.data_dir, cid_)) part = *p;
  media_root_ = co_await req_.media_root();
  std::optional<std::string> rel = co_await stored_path();
  // Only an item some peer is known to hold is waited for: one the media index
  // records (it is being put in place), or, below, one whose download has begun
  // (a peer answered for it). Any other is answered at once, however many
  // messages name it (a message names what its author claims to hold), so
  // requests for such ids hold no connection of the server.
  const bool expected = rel.has_value();
  const auto lookup_started = clock_.now();
  bool held = false;
  std::optional<HoldSlots::Ticket> hold;
  fs::path served_path;
  // Each pass looks for the finished file first and the partial one second, so a completed
  // download wins even while its side record is still there.
  while (true) {
    if (auto found = resolve_media_file(ctx_.data_dir, media_root_, cid_, rel)) {
      served_path = *found;
      mime_ = media_mime_type(ctx_.data_dir, media_root_, cid_, rel);
      break;
    }
    if (auto meta = read_sidecar(sidecar_); meta && holds_data(*meta) && path_exists(part)) {
      log::info(kServerLogTarget, "[MEDIA-SERVER] Serving .part as raw {} ({} bytes received / {})", cid_,
                meta->bytes_received, meta->total_size);
      served_path = part;
      mime_ = meta->mime_type;
      // The announced total, not the current length of the part file: ranges are resolved against
      // the full size, and bytes not yet there are waited for.
      size_ = meta->total_size;
      serving_part_ = true;
      break;
    }
    const bool downloading = path_exists(sidecar_);
    const auto cap = downloading ? kHoldCapDownloading : kHoldCap;
    // A request with a Range field is never held; if nothing was found it goes straight to the 404
    // below. `downloading` is read afresh on each pass, so a side record that disappears brings
    // the shorter cap back.
    if (!req_.range && (expected || downloading) && clock_.now() - lookup_started < cap) {
      // One ticket is taken on the first waiting pass and kept for the later ones. Returning from
      // the coroutine destroys it along with the other locals.
      if (!hold && req_.holds) hold = req_.holds->try_take();
      if (!hold) {
        log::info(kServerLogTarget, "[MEDIA-SERVER] 404 {} (every hold taken)", cid_);
        (void)co_await write_text(out_, head_not_found(ctx_.page_origin));
        co_return;
      }
      if (!held) {
        log::info(kServerLogTarget, "[MEDIA-SERVER] hold {} (cap={}s) — esperando a que la pieza aterrice", cid_,
                  std::chrono::duration_cast<std::chrono::seconds>(cap).count());
        held = true;
      }
      Status slept = co_await clock_.sleep(kHoldPoll);
      // A failed sleep ends the request without writing anything.
      if (!slept) co_return;
      // A download that completed meanwhile is known to the index only now.
      rel = co_await stored_path();
      continue;
    }
    log::info(kServerLogTarget, "[MEDIA-SERVER] 404 {} (tras {}ms, held={})", cid_, millis_since(clock_, lookup_started),
              held);
    (void)co_await write_text(out_, head_not_found(ctx_.page_origin));
    co_return;
  }

  hold.reset();  // found: what follows is an answer, not a hold
  file_ = OpenFile::open(served_path);
  if (!file_.ok()) {
    (void)co_await write_text(out_, kHeadServerError);
    co_return;
  }
  if (!serving_part_) size_ = file_.size();
  // Past this point size_ is at least 1, which the size_ - 1 in serve_part_whole relies on.
  if (size_ == 0) {
    (void)co_await write_text(out_, head_not_found(ctx_.page_origin));
    co_return;
  }
  const ResolvedRange range = resolve_range(req_.range, size_);
  if (range.kind == ResolvedRange::Kind::kUnsatisfiable) {
    (void)co_await write_text(out_, head_range_not_satisfiable(size_, ctx_.page_origin));
    co_return;
  }
  if (serving_part_) {
    if (range.kind == ResolvedRange::Kind::kPart) {
      co_await serve_part_range(range.first, range.last);
    } else {
      co_await serve_part_whole();
    }
    co_return;
  }
  if (range.kind == ResolvedRange::Kind::kWhole) {
    Status st = co_await write_text(out_, head_whole_file(mime_, size_, kCacheImmutable, ctx_.page_origin));
    if (!st) co_return;
    const auto body_start = clock_.now();
    const Sent sent = co_await out_.send_file(file_.fd(), 0, size_);
    log::info(kServerLogTarget, "[MEDIA-SERVER] body sent: {} bytes in {}ms (cid={}.. total={}ms accept->done)",
              sent.bytes, millis_since(clock_, body_start), short_cid(cid_), millis_since(clock_, req_.accepted_at));
    co_return;
  }
  Status st = co_await write_text(
      out_, head_file_range(mime_, range.first, range.last, size_, kCacheImmutable, ctx_.page_origin));
  if (!st) co_return;
  co_await out_.send_file(file_.fd(), range.first, range.last - range.first + 1);
}

// Answers a range of a partial download in three steps: wait up to 30 s for the first byte, wait
// up to 3 s more for the run to grow, then send a 206 for what is there. The answer may end before
// `end`, and its Content-Range says so.
Task<void> MediaResponse::serve_part_range(std::uint64_t start, std::uint64_t end) {
  PartAvailability avail = available(start, end);
  std::uint64_t served_end = avail.served_end;
  if (!avail.available) {
    // The seek request goes out once, before the polling starts, and names only the first byte
    // that is wanted.
    if (ctx_.seek_tx) {
      auto tx = *ctx_.seek_tx;  // a failed send (the scheduler is gone) is ignored
      (void)tx.send(SeekRequest{cid_, start});
    }
    log::info(kServerLogTarget, "[MEDIA-SERVER] Waiting for data: {} range={}-{}", cid_, start, end);
    bool landed = false;
    for (int i = 0; i < kWaitForRangeTries && !landed; ++i) {
      Status slept = co_await clock_.sleep(kDataPoll);
      if (!slept) co_return;
      bool switched = co_await switch_to_final_file(start);
      // The finished file holds everything, so the requested end can be promised in full.
      if (switched) {
        served_end = end;
        landed = true;
        break;
      }
      avail = available(start, end);
      if (avail.available) {
        served_end = avail.served_end;
        landed = true;
      }
    }
    if (!landed) {
      log::info(kServerLogTarget, "[MEDIA-SERVER] 416 data not ready after 30s: {} range={}-{}", cid_, start, end);
      (void)co_await write_text(out_, head_range_not_satisfiable(size_, ctx_.page_origin));
      co_return;
    }
  }
  // Example: 0-999 is asked for and 0-299 is there. If a poll finds 0-599 the end moves to 599,
  // and polling goes on until 999 is reached or the tries run out.
  if (serving_part_ && served_end < end) {
    for (int i = 0; i < kWaitForMoreTries; ++i) {
      Status slept = co_await clock_.sleep(kDataPoll);
      if (!slept) co_return;
      bool switched = co_await switch_to_final_file(start);
      if (switched) {
        served_end = end;
        break;
      }
      avail = available(start, end);
      if (!avail.available) break;
      // The maximum keeps an end already found from moving back when a later reading reports less.
      served_end = std::max(served_end, avail.served_end);
      if (served_end >= end) break;
    }
  }
  Status st = co_await write_text(out_, head_file_range(mime_, start, served_end, size_, kCacheNone, ctx_.page_origin));
  if (!st) co_return;
  std::uint64_t pos = start;
  std::uint64_t remaining = served_end - start + 1;
  while (remaining > 0) {
    // The first boundary above pos. A pos exactly on a boundary gets the next one, a full chunk
    // ahead, so the difference is never 0.
    const std::uint64_t next_boundary = (pos / kChunkSize + 1) * kChunkSize;
    // Reading the side record for every piece would be wasteful, so it is read only when the
    // boundary is within one piece. If the byte at pos is no longer reported, only the finished
    // file can continue the body.
    if (serving_part_ && next_boundary - pos <= kPiece && !available(pos, pos).available) {
      bool switched = co_await switch_to_final_file(pos);
      if (!switched) co_return;
    }
    const std::uint64_t piece = std::min<std::uint64_t>(kPiece, remaining);
    const Sent sent = co_await out_.send_file(file_.fd(), pos, piece);
    // Zero bytes must end the loop too, since pos would not move and the same piece would be tried
    // again without a pause.
    if (sent.write_failed || sent.bytes == 0) co_return;
    pos += sent.bytes;
    remaining -= sent.bytes;
    if (sent.read_short) co_return;
  }
}

// Answers a request for the whole file while it is still being downloaded: the head promises all
// size_ bytes, and the body follows the download as data arrives.
Task<void> MediaResponse::serve_part_whole() {
  const std::uint64_t last = size_ - 1;
  // Available here means that byte 0 is present, not the whole file. Once the head is out the
  // status can no longer change, so a 404 has to be decided before it.
  if (!available(0, last).available) {
    bool ready = false;
    for (int i = 0; i < kWaitForMoreTries && !ready; ++i) {
      Status slept = co_await clock_.sleep(kDataPoll);
      if (!slept) co_return;
      bool switched = co_await switch_to_final_file(0);
      ready = switched || available(0, last).available;
    }
    if (!ready) {
      (void)co_await write_text(out_, head_not_found(ctx_.page_origin));
      co_return;
    }
  }
  Status st = co_await write_text(out_, head_whole_file(mime_, size_, kCacheNone, ctx_.page_origin));
  if (!st) co_return;
  std::uint64_t pos = 0;
  int idle_passes = 0;
  while (pos < size_) {
    // After a switch the rest goes out in one call, with no more polling.
    if (!serving_part_) {
      co_await out_.send_file(file_.fd(), pos, size_ - pos);
      co_return;
    }
    bool switched = co_await switch_to_final_file(pos);
    if (switched) continue;
    const PartAvailability avail = available(pos, last);
    if (avail.available) {
      // Sends only the unbroken run from pos. With pos 300 and served_end 599 that is 300 bytes,
      // and the next pass starts at 600.
      const Sent sent = co_await out_.send_file(file_.fd(), pos, avail.served_end - pos + 1);
      if (sent.write_failed) co_return;
      pos += sent.bytes;
      // The side record may run ahead of the data it describes; a run that
      // keeps finding nothing to read is a stall like any other.
      idle_passes = sent.bytes == 0 ? idle_passes + 1 : 0;
      // With a limit of 6, the seventh empty pass in a row ends the body; any pass that sends
      // bytes sets the count back to 0.
      if (idle_passes > kWaitForMoreTries) co_return;
      Status slept = co_await clock_.sleep(kDataPoll);
      if (!slept) co_return;
      continue;
    }
    bool more = false;
    for (int i = 0; i < kWaitForMoreTries && !more; ++i) {
      Status slept = co_await clock_.sleep(kDataPoll);
      if (!slept) co_return;
      // Either sign only restarts the outer loop, which does the switching or sending itself.
      more = final_present() || available(pos, last).available;
    }
    // Stalled: the body ends short of its length and the connection closes.
    if (!more) co_return;
  }
}

}  // namespace

Task<Status> write_text(io::AsyncStream& out, std::string_view text) {
  // Not a coroutine and keeps no copy, so `text` must live until the task is done. Awaiting the
  // call in the same expression that builds the head is enough.
  return out.write_all(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Task<Status> write_head_and_body(io::AsyncStream& out, std::string_view head, ByteView body) {
  // This array lives in the coroutine frame, and the co_await below keeps it there until the write
  // is over. An empty body is left out of the span.
  const ByteView pieces[] = {ByteView(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), body};
  co_return co_await out.write_vectored(std::span<const ByteView>(pieces, body.empty() ? 1 : 2));
}

// Tells whether the byte at `start` can be read and, if so, how far the unbroken data reaches, at
// most to `end`. When it reports false, served_end is just `end` and says nothing about the data.
PartAvailability part_range_available(const fs::path& sidecar, bool final_present, std::uint64_t start,
                                      std::uint64_t end, std::uint64_t total) {
  if (final_present) return {true, end};
  auto meta = read_sidecar(sidecar);
  if (!meta) return {false, end};
  const std::uint64_t chunk = meta->chunk_size.value_or(kChunkSize);
  if (chunk == 0) return {false, end};
  if (!meta->bitmap_hex) {
    // Without a bitmap the data counts as one run from byte 0: with 500 bytes received, a request
    // for 100-999 is served to 499. The comparison also rules out bytes_received being 0, so the -
    // 1 cannot wrap.
    if (start < meta->bytes_received) return {true, std::min(meta->bytes_received - 1, end)};
    return {false, end};
  }
  const std::uint64_t count = chunk_count(meta->total_size, chunk);
  const auto flags = bitmap_from_hex(*meta->bitmap_hex, count);
  const std::uint64_t first = start / chunk;
  if (first >= flags.size() || !flags[first]) return {false, end};
  std::uint64_t last = first;
  // Stops the scan at the chunk that contains `end`. Example with chunks of 100 bytes, a total of
  // 400 and flags 0, 1, 1, 0: a request for 150-399 starts in chunk 1, runs through chunk 2 and is
  // served to 299.
  const std::uint64_t limit = std::min(count - 1, end / chunk);
  while (last < limit && last + 1 < flags.size() && flags[last + 1]) ++last;
  // Saturates where the product would overflow; the minimum below then falls back on `end` and the
  // total.
  std::uint64_t run_end = (last + 1 > UINT64_MAX / chunk) ? UINT64_MAX : chunk * (last + 1) - 1;
  return {true, std::min({end, total == 0 ? 0 : total - 1, run_end})};
}

// The response object lives in this coroutine's frame, so it stays valid for as long as run() is
// suspended.
Task<void> serve_media_route(ResponseStream& out, const RouteRequest& req, std::string cid) {
  MediaResponse response(out, req, std::move(cid));
  co_await response.run();
}

}  // namespace quorbelle::media::server
