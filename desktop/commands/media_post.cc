#include "desktop/commands/media_post.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/file_io.h"
#include "core/base/huge_pages.h"
#include "core/crypto/uuid.h"
#include "core/lethe/registry.h"
#include "core/log/log.h"
#include "core/media/faststart.h"
#include "core/io/block_cache.h"
#include "core/media/hls.h"
#include "core/media/hls_cache.h"
#include "core/media/image_decode.h"
#include "core/media/media_jobs.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/thumbnails.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/ui/to_json.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/media_posting.h"
#include "desktop/commands/media_share.h"
#include "desktop/commands/media_stats.h"
#include "desktop/events/command_projections.h"
#include "desktop/nerve/nerve_push.h"
#include "desktop/network/conversions.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/content_filter.h"
#include "desktop/state/storage_volume_runtime.h"
#include "desktop/state/upload_record.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using runtime::Task;
using state::UploadRecord;

constexpr std::size_t kReadChunk = 8u << 20;

// --- Progress.

// Moves bytes_sent up to `permille` of the total (never down).
void advance(UploadRecord& upload, std::uint64_t permille) {
  const std::uint64_t target = upload.bytes_total / 1000 * permille + upload.bytes_total % 1000 * permille / 1000;
  std::uint64_t now = upload.bytes_sent.load();
  while (now < target && !upload.bytes_sent.compare_exchange_weak(now, target)) {
  }
}

constexpr std::uint64_t kReadDone = 500;
constexpr std::uint64_t kStored = 650;
constexpr std::uint64_t kThumbnailsDone = 750;
constexpr std::uint64_t kPackaged = 900;
constexpr std::uint64_t kPublished = 1000;

// --- Preparation.

struct PreparedMedia {
  std::shared_ptr<const Bytes> bytes;  // shared with the HLS cut running beside
  std::string cid;
  std::string stored_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string thumb_cid;
  Bytes preview;
  std::string playlist;
  std::string init_cid;
  std::vector<std::string> segment_cids;
};

enum class Kind { kImage, kVideo, kFile };

// By the MIME type's first six bytes, exactly as written.
Kind kind_of(std::string_view mime) {
  if (mime.substr(0, 6) == "image/") return Kind::kImage;
  if (mime.substr(0, 6) == "video/") return Kind::kVideo;
  return Kind::kFile;
}

std::string os_text(int err) { return std::system_category().message(err); }

// The whole file, counting half of the upload's progress as it comes in. The
// file is checked again once open, so a file swapped for a folder or a pipe
// after the path was resolved is not read.
Result<Bytes> read_upload(const fs::path& file, UploadRecord& upload) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(ErrorCode::kIo, os_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(ErrorCode::kIo, os_text(errno));
  if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kPermissionDenied, "Ruta no permitida: no es un archivo normal");
  // The buffer is read into directly, in 2 MiB pages where the kernel grants
  // them; the size only sizes it (a file that grows while it is read is read to
  // its end, one that shrinks is cut to what was read).
  Bytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  advise_huge_pages(out.data(), out.capacity());
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  std::vector<std::uint8_t> spill;
  for (;;) {
    std::uint8_t* into = nullptr;
    std::size_t room = 0;
    if (used < out.size()) {
      into = out.data() + used;
      room = std::min(kReadChunk, out.size() - used);
    } else {
      spill.resize(kReadChunk);
      into = spill.data();
      room = spill.size();
    }
    const ssize_t n = ::read(fd, into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrorCode::kIo, os_text(errno));
    }
    if (n == 0) break;
    if (into == spill.data()) out.insert(out.end(), spill.begin(), spill.begin() + n);
    used += static_cast<std::size_t>(n);
    if (upload.bytes_total > 0) {
      const std::uint64_t share = std::min<std::uint64_t>(used, upload.bytes_total);
      advance(upload, share * kReadDone / upload.bytes_total);
    }
  }
  out.resize(used);
  return out;
}

// The filter's verdict on `bytes`, whose CID is `cid`: the one hash serves the
// filter and the store.
Status filter_check(state::AppState& s, const Bytes& bytes, const std::string& cid) {
  return s.content_filter->read([&](const state::ContentFilter& filter) {
    return filter.check_media_hashed(bytes, cid, *s.store, "send_media_file");
  });
}

struct Thumbnails {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<Bytes> small;  // 200 px
  std::optional<Bytes> large;  // 500 px, videos only
};

// Stores the small thumbnail as a content-addressed file and indexes it; its CID
// or empty.
std::string store_thumbnail(state::AppState& s, const fs::path& root, const Bytes& thumb, std::string_view what) {
  auto stored = media::store_in_fragments_folder(root, thumb, "image/jpeg");
  if (!stored) {
    log::warn(kMediaTarget, "[THUMB] Failed to store {} thumbnail: {}", what, stored.error().message());
    return {};
  }
  (void)s.store->media().set_media_path(*stored, "_fragments/" + *stored);  // best effort
  log::info(kMediaTarget, "[THUMB] {} thumbnail stored: {} ({} bytes)", what == "image" ? "Image" : "Video",
            *stored, thumb.size());
  return *stored;
}

// Writes a thumbnail named by the video's CID into `folder` of the data folder;
// failures only cost the page a thumbnail.
void write_video_thumb(const fs::path& data_dir, std::string_view folder, const std::string& cid, const Bytes& jpeg) {
  std::error_code ec;
  fs::create_directories(data_dir / folder, ec);
  if (ec) return;
  (void)write_file_atomic(data_dir / folder / cid, jpeg, {.temp_path = media::unique_temp_beside(data_dir / folder / cid)});
}

// Cuts the package on the blocking pool and hands it over; the bytes stay alive
// for as long as the cut runs, whatever became of the upload.
Task<void> cut_package(std::shared_ptr<const Bytes> bytes, runtime::OneshotSender<Result<media::HlsPackage>> done) {
  Result<media::HlsPackage> package = co_await runtime::spawn_blocking([&] { return media::segment_video(*bytes); });
  (void)done.send(std::move(package));  // nobody waits once the upload ended
}

struct PrepareInput {
  runtime::Executor executor;
  std::string group_id;
  std::string path_text;
  std::string mime;
  std::shared_ptr<UploadRecord> upload;
  const CheckpointHook* hook = nullptr;
};

bool cancelled_at(const PrepareInput& in, UploadCheckpoint point) {
  if (*in.hook) (*in.hook)(point, *in.upload);
  return in.upload->cancelled.load();
}

Task<Result<PreparedMedia>> prepare_media(state::AppState& s, const PrepareInput& in) {
  PreparedMedia out;
  const Kind kind = kind_of(in.mime);

  // 1-2. The file, from a path the page may name.
  auto file = resolve_page_file(in.path_text, s.data_dir);
  if (!file) {
    if (file.error().code() == ErrorCode::kPermissionDenied) co_return file.error();
    co_return Error(file.error().code(), "Error leyendo archivo: " + file.error().message());
  }
  UploadRecord& upload = *in.upload;
  const fs::path& path = *file;
  auto read = co_await runtime::spawn_blocking([&] { return read_upload(path, upload); });
  if (!read) {
    if (read.error().code() == ErrorCode::kPermissionDenied) co_return read.error();
    co_return Error(read.error().code(), "Error leyendo archivo: " + read.error().message());
  }
  Bytes raw = std::move(*read);
  if (raw.empty()) co_return Error(ErrorCode::kInvalidArgument, "Archivo vacío");

  // 3. Checkpoint 1.
  if (cancelled_at(in, UploadCheckpoint::kRead)) co_return Error(ErrorCode::kCancelled, std::string(kUploadCancelled));

  // 4-5. The filter sees the bytes as read and, when fast start rewrote a video,
  // the bytes that will be published under their CID. The last digest taken is
  // that CID, and the store takes it as it is.
  std::string cid = co_await runtime::spawn_blocking([&] { return media::compute_cid(raw); });
  Status allowed = co_await runtime::spawn_blocking([&] { return filter_check(s, raw, cid); });
  if (!allowed) co_return allowed.error();
  if (kind == Kind::kVideo) {
    const bool rewritten = co_await runtime::spawn_blocking([&] { return media::faststart_in_place(raw); });
    if (rewritten) {
      cid = co_await runtime::spawn_blocking([&] { return media::compute_cid(raw); });
      Status again = co_await runtime::spawn_blocking([&] { return filter_check(s, raw, cid); });
      if (!again) co_return again.error();
    }
  }
  out.bytes = std::make_shared<const Bytes>(std::move(raw));
  const Bytes& bytes = *out.bytes;

  // The HLS cut needs only the bytes: it runs on the blocking pool while the file
  // is stored and its thumbnails made. Its pieces reach the cache only at step 12,
  // after checkpoint 2; a cut whose upload ended early is dropped when it is done.
  std::optional<runtime::OneshotReceiver<Result<media::HlsPackage>>> cut;
  if (kind == Kind::kVideo && bytes.size() <= media::kMaxHlsSourceBytes) {
    auto [cut_tx, cut_rx] = runtime::oneshot<Result<media::HlsPackage>>();
    runtime::spawn(in.executor, cut_package(out.bytes, std::move(cut_tx)));
    cut.emplace(std::move(cut_rx));
  }

  // 6. The media folder must be attached.
  auto root_found = state::ensure_role_volume_available(*s.store, s.data_dir);
  if (!root_found) co_return root_found.error();
  const fs::path root = *root_found;

  // 7. The group's folder.
  std::string group_name;
  if (auto g = s.store->groups().get_group(in.group_id); g && *g) group_name = (*g)->name;
  auto folder = media::group_folder_name(in.group_id, group_name);
  if (!folder) co_return Error(folder.error().code(), "Error guardando: " + folder.error().message());

  // 8. The bytes into the group's folder, under the name the page's file had.
  std::optional<std::string> name = network::file_name_text(fs::path(in.path_text));
  if (!name) name = std::string();
  const std::string& folder_name = *folder;
  auto stored = co_await runtime::spawn_blocking(
      [&] { return media::store_group_media(root, folder_name, bytes, in.mime, name, cid); });
  if (!stored) co_return Error(stored.error().code(), "Error guardando: " + stored.error().message());
  out.cid = stored->cid;
  out.stored_name = stored->stored_name;
  (void)s.store->media().set_media_path(out.cid, folder_name + "/" + out.stored_name);  // best effort
  advance(upload, kStored);

  // 9. Thumbnails and dimensions.
  const fs::path stored_path = root / folder_name / out.stored_name;
  Thumbnails thumbs = co_await runtime::spawn_blocking([&] {
    Thumbnails t;
    if (kind == Kind::kImage) {
      auto decoded = media::decode_image(bytes, {.fit_box = media::kSmallThumbnail.box});
      if (decoded) {
        t.width = decoded->stored_width != 0 ? decoded->stored_width : decoded->width;
        t.height = decoded->stored_height != 0 ? decoded->stored_height : decoded->height;
      }
      t.small = media::make_image_thumbnail(bytes, media::kSmallThumbnail.box, media::kSmallThumbnail.quality);
    } else if (kind == Kind::kVideo) {
      // One frame decode serves both sizes: the small one is made from the large
      // one, and only made from the video itself when the large one failed.
      t.large = media::make_video_thumbnail(stored_path.string(), in.mime, media::kLargeThumbnail.box,
                                            media::kLargeThumbnail.quality);
      if (t.large) t.small = media::make_image_thumbnail(*t.large, media::kSmallThumbnail.box, media::kSmallThumbnail.quality);
      if (!t.small) {
        t.small = media::make_video_thumbnail(stored_path.string(), in.mime, media::kSmallThumbnail.box,
                                              media::kSmallThumbnail.quality);
      }
      if (t.small) write_video_thumb(s.data_dir, "thumbs", out.cid, *t.small);
      if (t.large) write_video_thumb(s.data_dir, "thumbs_hq", out.cid, *t.large);
    }
    return t;
  });
  out.width = thumbs.width;
  out.height = thumbs.height;
  if (thumbs.small) out.thumb_cid = store_thumbnail(s, root, *thumbs.small, kind == Kind::kImage ? "image" : "video");
  advance(upload, kThumbnailsDone);

  // 10. Checkpoint 2.
  if (cancelled_at(in, UploadCheckpoint::kThumbnails))
    co_return Error(ErrorCode::kCancelled, std::string(kUploadCancelled));

  // 11. The inline preview.
  std::optional<Bytes> preview;
  if (kind == Kind::kImage) {
    preview = co_await runtime::spawn_blocking([&] {
      return media::make_image_thumbnail(bytes, media::kInlineThumbnail.box, media::kInlineThumbnail.quality);
    });
  } else if (kind == Kind::kVideo) {
    preview = co_await runtime::spawn_blocking([&]() -> std::optional<Bytes> {
      auto stored_thumb = read_file(s.data_dir / "thumbs" / out.cid, media::kMaxThumbnailSourceBytes);
      if (!stored_thumb) return std::nullopt;
      return network::make_inline_thumbnail(std::optional<Bytes>(std::move(*stored_thumb)));
    });
  }
  if (preview) {
    out.preview = std::move(*preview);
    log::info(kMediaTarget, "[THUMB-INLINE] Generated inline thumbnail: {} bytes", out.preview.size());
  }

  // 12. The HLS package, in memory only.
  if (kind == Kind::kVideo) {
    Result<media::HlsPackage> package = Error(ErrorCode::kResourceExhausted, "video too large to package in memory");
    if (cut) {
      auto received = co_await cut->recv();
      package = received ? std::move(*received) : Result<media::HlsPackage>(received.error());
    }
    if (!package) {
      log::warn(kMediaTarget, "[HLS] Segmentation failed: {}", package.error().message());
    } else {
      log::info(kMediaTarget, "[HLS] Init segment generated: {} ({} bytes, in-memory)", package->init_cid,
                package->init_segment.size());
      {
        auto guard = co_await s.hls_cache->mutex.lock();
        media::HlsPackageCache& cache = s.hls_cache->cache;
        // The package's bytes move into the cache: nothing below needs them, and
        // a copy of a whole video's segments costs as much as the cut itself.
        cache.insert(package->init_cid, std::move(package->init_segment));
        for (std::size_t i = 0; i < package->segments.size(); ++i) {
          media::HlsSegment& seg = package->segments[i];
          const std::size_t length = seg.bytes.size();
          cache.insert(package->segment_cids[i], std::move(seg.bytes));
          log::debug(kMediaTarget, "[HLS] Segment {} cached: {} ({} bytes, {:.2f}s)", i, package->segment_cids[i],
                     length, seg.duration_secs);
        }
      }
      log::info(kMediaTarget, "[HLS] Video segmented in-memory: {} segments, manifest {} bytes (no disk write)",
                package->segments.size(), package->playlist.size());
      out.playlist = std::move(package->playlist);
      out.init_cid = std::move(package->init_cid);
      out.segment_cids = std::move(package->segment_cids);
    }
  }
  advance(upload, kPackaged);

  // 13. Checkpoint 3: after it the upload can no longer be cancelled.
  if (cancelled_at(in, UploadCheckpoint::kPackaged))
    co_return Error(ErrorCode::kCancelled, std::string(kUploadCancelled));
  co_return out;
}

// --- Vezuz notices.

Task<void> lethe_notify_task(state::NetworkHandle network, crypto::PeerId peer, std::string cid, std::string mime,
                             std::uint64_t size) {
  for (std::size_t attempt = 0; attempt < std::size(kNoticeWaits); ++attempt) {
    if (kNoticeWaits[attempt] > 0) {
      Status slept = co_await network.clock().sleep(std::chrono::seconds(kNoticeWaits[attempt]));
      if (!slept) co_return;
    }
    const bool accepted = co_await network.lethe_notify(peer, cid, mime, size);
    if (accepted) {
      if (attempt > 0)
        log::info(kMediaTarget, "[LETHE-NOTIFY] aviso de {} aceptado en reintento {}", first_chars(cid, 16), attempt);
      co_return;
    }
  }
}

Task<void> start_lethe_notices(const DispatchContext& ctx, state::AppState& s, const std::string& cid,
                               const std::string& mime, std::uint64_t size) {
  std::vector<wire::LethePeer> peers;
  {
    auto registry = co_await s.lethe_registry->lock();
    if (registry) {
      for (const auto& [id, entry] : **registry) peers.push_back(entry);
    }
  }
  if (cid.empty() || size == 0) co_return;
  (void)s.network.watch_piece(state::WatchedPiece{cid, mime, size, true});
  const std::int64_t now = runtime::unix_seconds();
  const auto selected =
      lethe::select_lethe_peers_for_cid(cid, peers, lethe::PeerCooldowns{}, now > 0 ? static_cast<std::uint64_t>(now) : 0);
  for (const wire::LethePeer& target : selected) {
    runtime::spawn(ctx.executor, lethe_notify_task(s.network, target.peer_id, cid, mime, size));
  }
}

// --- Publication.

Task<Result<ui::MessageView>> publish_media(const DispatchContext& ctx, state::AppState& s,
                                            const SendMediaRequest& request, const std::string& filename,
                                            PreparedMedia prepared, UploadRecord& upload) {
  wire::ChatMessage m;
  m.group_id = request.group_id;
  m.timestamp = request.batch_ts ? *request.batch_ts : runtime::unix_seconds();
  m.media_cid = prepared.cid;
  m.media_type = request.mime_type;
  m.media_filename = filename;
  m.media_size = prepared.bytes->size();
  m.media_width = prepared.width;
  m.media_height = prepared.height;
  m.thumb_cid = prepared.thumb_cid;
  m.thumb_data = std::move(prepared.preview);
  m.hls_manifest = std::move(prepared.playlist);
  m.hls_init_cid = std::move(prepared.init_cid);
  m.hls_segment_cids = std::move(prepared.segment_cids);
  const std::uint64_t size = prepared.bytes->size();
  prepared.bytes.reset();  // the file is on disk now; the message does not need it

  // The oldest earlier message of the group with these bytes, looked up before
  // this one is stored.
  if (auto first = s.store->messages().first_message_with_media(m.group_id, m.media_cid); first && *first) {
    m.reshare_of_msg_id = **first;
    log::info(kMediaTarget, "[MEDIA] Reshare detected: cid={} group={} → original msg {}", first_chars(m.media_cid, 16),
              first_chars(m.group_id, 12), first_chars(m.reshare_of_msg_id, 12));
  }

  auto posted = co_await post_into_group(s, std::move(m));
  if (!posted) co_return posted.error();
  const wire::ChatMessage& sent = posted->message;
  advance(upload, kPublished);

  runtime::spawn(ctx.executor, nerve::nerve_push(sent.id, sent.group_id, posted->envelope, s.store, s.nerve_urls));

  // Providers of every content id the message names, in order.
  co_await s.network.provide_media(sent.media_cid);
  if (!sent.thumb_cid.empty()) co_await s.network.provide_media(sent.thumb_cid);
  if (!sent.hls_init_cid.empty()) co_await s.network.provide_media(sent.hls_init_cid);
  for (const std::string& seg : sent.hls_segment_cids) co_await s.network.provide_media(seg);

  log::info(kMediaTarget, "Sent media (file): {} ({}, {} bytes, thumb={})", sent.media_cid, sent.media_type, size,
            sent.thumb_cid);
  co_await start_lethe_notices(ctx, s, sent.media_cid, sent.media_type, size);
  co_return std::move(posted->view);
}

// --- The command.

Task<void> emit_uploads(const DispatchContext& ctx, state::AppState& s,
                        const std::function<void(events::UploadRegistry&)>& change) {
  auto table = co_await s.uploads->lock();
  if (!table) co_return;
  change(**table);
  if (ctx.handle != nullptr) (void)ctx.handle->emit("upload-progress", ui::to_json(events::collect_upload_snapshots(**table)));
}

Task<CommandReply> send_media_file_body(const DispatchContext& ctx, Args args) {
  SendMediaRequest request{args.string(0), args.string(1), args.string(2),
                           args.present(3) ? std::optional<std::int64_t>(args.i64(3)) : std::nullopt};
  co_return co_await send_media_file(ctx, std::move(request));
}

}  // namespace

Task<CommandReply> send_media_file(const DispatchContext& ctx, SendMediaRequest request, CheckpointHook hook) {
  state::AppState& s = app_state(ctx);
  log::info(kMediaTarget, "[MEDIA] send_media_file called: group={} path={} mime={}", request.group_id,
            request.file_path, request.mime_type);
  (void)s.store->reputation().ensure_reputation_row(request.group_id, s.local_peer_id.to_base58());  // best effort

  const fs::path path(request.file_path);
  std::string filename = network::file_name_text(path).value_or("");
  if (filename.empty()) filename = "file";
  std::error_code ec;
  const std::uintmax_t length = fs::file_size(path, ec);

  auto upload = std::make_shared<UploadRecord>();
  upload->upload_id = crypto::random_uuid_v4();
  upload->filename = filename;
  upload->mime_type = request.mime_type;
  upload->started_at = s.network.clock().now();
  upload->bytes_total = ec ? 0 : static_cast<std::uint64_t>(length);
  upload->last_sample.set(state::UploadSample{upload->started_at, 0});
  const std::string upload_id = upload->upload_id;

  co_await emit_uploads(ctx, s, [&](events::UploadRegistry& table) { table[upload_id] = upload; });
  log::info(kMediaTarget, "[UPLOAD] Preparing start: id={} filename={} size={} bytes", upload_id, filename,
            upload->bytes_total);

  Result<ui::MessageView> result = Error(ErrorCode::kInternal, "no result");
  // Whatever becomes of the preparation, the upload leaves the strip and the
  // command answers: a file too large for memory fails here, not for ever.
  try {
    PrepareInput in{ctx.executor, request.group_id, request.file_path, request.mime_type, upload, &hook};
    auto prepared = co_await prepare_media(s, in);
    if (!prepared) {
      result = prepared.error();
    } else {
      result = co_await publish_media(ctx, s, request, filename, std::move(*prepared), *upload);
    }
  } catch (const std::bad_alloc&) {
    result = Error(ErrorCode::kResourceExhausted, "Memoria insuficiente para preparar el archivo");
  } catch (const std::exception& e) {
    result = Error(ErrorCode::kInternal, std::string("Error preparando el archivo: ") + e.what());
  }

  co_await emit_uploads(ctx, s, [&](events::UploadRegistry& table) { table.erase(upload_id); });
  // The file's bytes, its thumbnails and its HLS cut are freed by now.
  io::note_memory_churn();
  log::info(kMediaTarget, "[UPLOAD] Preparing end: id={} ok={}", upload_id, result.has_value());
  if (!result) co_return error_answer(result.error());
  co_return json_answer(ui::to_json(*result));
}

void register_media_post_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("send_media_file", send_media_file_body);
  register_media_share_commands(dispatcher);
  register_media_stats_commands(dispatcher);
}

}  // namespace quorbelle::desktop::commands
