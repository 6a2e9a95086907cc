#pragma once
// The local media server: a small HTTP/1.1 server of our own on 127.0.0.1 from
// which the page's img and video elements and its HLS player load media,
// thumbnails and HLS objects. One request per connection, only GET, fixed heads.
//
//   auto listener = MediaListener::bind_loopback();      // start-up, before the window
//   state.media_server_port = listener->port();
//   std::thread([l = std::move(*listener), ctx] mutable { run_media_server_thread(std::move(l), ctx); });
//
// Who may read: a request must name the server itself in Host
// ("127.0.0.1:<port>" or "localhost:<port>"), and a request that carries an
// Origin must carry the page's; CORS answers name the page's origin, never "*".
// The page loads everything with CORS: a browser's load from another site's page
// without an Origin (an <img>, a <video>) is refused before any lookup, and every
// answer forbids other origins to embed it (Cross-Origin-Resource-Policy). So a
// web page elsewhere on the machine can neither read the user's media, nor learn
// whether an item is held, nor, through "/debug/fetch/" (off unless the setting
// turns it on), make the node fetch.
//
// Bounds: at most `max_connections` connections at once (a new one pushes out the
// connection that has waited longest for its head; when every slot is serving,
// accepting pauses), a time and size limit for the request head, and bodies
// sent from the open file in pieces, never read whole into memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/media/hls_cache.h"
#include "core/media/media_jobs.h"
#include "core/media/seek_request.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"

namespace quorbelle::media::server {

inline constexpr std::string_view kServerLogTarget = "quorbelle_desktop::media_server";

// What every connection shares. The channels are how the server reaches the
// parts of the node that are built elsewhere: the download scheduler (seeks) and
// the background workers that fetch HLS objects and debug requests from peers.
// An unset sender is a part that is not running; what would go to it is dropped.
struct MediaServerContext {
  StoreHandle store;  // the server's own handle; it only reads
  std::filesystem::path data_dir;
  std::optional<runtime::UnboundedSender<SeekRequest>> seek_tx;
  std::optional<runtime::UnboundedSender<std::string>> hls_fetch_tx;
  HlsCacheHandle hls_cache;
  std::optional<runtime::UnboundedSender<std::string>> debug_fetch_tx;
  // The page's origin (the shell's), named in Access-Control-Allow-Origin and
  // the only Origin a request may carry. Empty: no CORS field, and a request with
  // any Origin is refused.
  std::string page_origin;
  // "/debug/fetch/" exists only when this is set.
  bool debug_fetch_enabled = false;
  // Every wait of the routes sleeps on this clock (tests pass a ManualClock).
  runtime::Clock* clock = &runtime::system_clock();
  // Permits the disk limiter offers, for the start line only.
  std::size_t disk_concurrency_cap = 0;
};

struct MediaServerLimits {
  std::size_t max_connections = 256;
  // Real time from the accept, whatever clock the context names: the limit is
  // kept by one timer of the server, not by the routes' clock.
  runtime::Duration head_timeout = std::chrono::seconds(10);
  std::size_t max_head_bytes = 8192;
  // Requests waiting for an item that is on its way (a hold) at once; past it an
  // absent item is answered 404 at once. A quarter of the connections: holds for
  // ids a peer makes the page ask for never take the slots of its other requests.
  std::size_t max_held_requests = 64;
};

// The listening socket on 127.0.0.1 at a port the system picks, bound (blocking)
// before the server runs. Move-only; closes the socket unless handed on.
class MediaListener {
 public:
  static Result<MediaListener> bind_loopback();
  MediaListener(MediaListener&& other) noexcept;
  MediaListener& operator=(MediaListener&& other) noexcept;
  MediaListener(const MediaListener&) = delete;
  MediaListener& operator=(const MediaListener&) = delete;
  ~MediaListener();

  std::uint16_t port() const { return port_; }
  // Hands the descriptor over; the listener no longer owns it.
  int release();

 private:
  MediaListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class MediaServer {
 public:
  // Starts the accept loop on `runtime` (its blocking pool runs the server's jobs).
  static Result<std::shared_ptr<MediaServer>> start(runtime::Runtime& runtime, MediaListener listener,
                                                    MediaServerContext context, MediaServerLimits limits = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::uint16_t port() const;
  // Connections open right now.
  std::size_t connection_count() const;
  // Closes the listener and every connection; idempotent.
  void stop();

  struct Impl;

 private:
  explicit MediaServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The server's runtime. A few worker threads for the accept loop, the head
// sweeper and the work a request starts detached; the connections themselves
// run on the lanes below. Bodies leave in pieces of the open file and never
// hold a thread while the socket is full. The blocking pool runs the store
// lookups, thumbnails and HLS packaging; its threads come with that work and
// end when it is over.
inline constexpr std::size_t kMediaServerWorkerThreads = 2;
// File bodies leave in pieces of this many bytes, read from the open file into
// one buffer per response and each written whole. Once a piece costs only its
// send calls, 64 KiB moved a large file over loopback as fast as 256 KiB or
// faster: the buffer stays in the core's cache between the read and the send.
inline constexpr std::size_t kMediaServerFilePiece = 64 * 1024;
inline constexpr std::size_t kMediaServerBlockingThreads = 64;
// The event loops of one thread each that the connections are shared out to
// (the one with the fewest open connections takes the next), beside the worker
// threads, which keep the accept loop and the head sweeper: at most this many.
inline constexpr std::size_t kMediaServerLanes = 4;
// The threads' names, as `top -H` shows them (the kernel keeps 15 bytes).
inline constexpr const char* kMediaServerWorkerName = "media-server-worker";
inline constexpr const char* kMediaServerBlockingName = "media-blocking";
inline constexpr const char* kMediaServerLaneName = "media-lane";

// On a machine of `processors` processors: the worker threads (one on two
// processors or fewer, else kMediaServerWorkerThreads) and the lanes (a third
// of the processors, at least 2, at most kMediaServerLanes). An idle node keeps these
// threads, so they do not grow with the machine beyond what a page asks of them.
std::size_t media_server_worker_threads(std::size_t processors);
std::size_t media_server_lanes(std::size_t processors);

// Body of the "media-server-runtime" thread: a runtime of
// media_server_worker_threads() workers with at most
// kMediaServerBlockingThreads blocking threads, the accept loop, and never a
// return while the process lives. When the runtime or the listener cannot be set up it logs why and
// returns; the rest of the application runs on without a media server.
void run_media_server_thread(MediaListener listener, MediaServerContext context);

}  // namespace quorbelle::media::server
