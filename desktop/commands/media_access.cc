// Local media access and transfer control (see media_access.h).
#include "desktop/commands/media_access.h"

#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/file_io.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/ui/media_records.h"
#include "core/ui/to_json.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/media_fetch.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/notfound_park.h"
#include "desktop/state/upload_record.h"

namespace quorbelle::desktop::commands {

namespace fs = std::filesystem;
namespace keys = store::config_keys;
using crypto::PeerId;
using runtime::Task;

// The setting is read again on each call and nothing is cached here, so callers that need one
// consistent root across several steps must keep the returned path.
fs::path configured_media_root(store::Store& store, const fs::path& data_dir) {
  return media::media_root_dir(data_dir, setting_or_none(store, keys::kMediaCustomPath));
}

// The CID check comes first, so a malformed string from a command argument never reaches the file
// search.
bool MediaLookup::holds(const fs::path& data_dir, std::string_view cid) const {
  return media::is_cid(cid) && media::find_media_file(data_dir, root, cid, indexed);
}

// Pairs the media root with the path the store has on record for the CID. The root is filled in
// even for a malformed CID, while `indexed` stays empty for a malformed CID, a failed query or a
// missing row.
MediaLookup media_lookup(store::Store& store, const fs::path& data_dir, std::string_view cid) {
  MediaLookup out;
  out.root = configured_media_root(store, data_dir);
  if (media::is_cid(cid)) {
    // Two layers are tested: `path` says whether the query worked, `*path` whether it found a row.
    // Hence the double dereference.
    if (auto path = store.media().get_media_path(cid); path && *path) out.indexed = std::move(**path);
  }
  return out;
}

namespace {

std::string path_string(const fs::path& path) { return path.string(); }

// ---------------------------------------------------------------- download by CID

// The record of a shared file keeps what an existing row says of the file's
// name and type: the row may come from the user's own library.
void record_shared_file(store::Store& store, const std::string& cid, const std::string& mime, std::uint64_t size) {
  // The CID stands in as the file name until an existing row offers a better one. An empty field
  // in that row does not count, so name and type fall back separately.
  std::string filename = cid;
  std::string type = mime;
  if (auto row = store.albums().get_shared_file(cid); row && *row) {
    if (!(**row).filename.empty()) filename = (**row).filename;
    if (!(**row).mime_type.empty()) type = (**row).mime_type;
  }
  // The store takes a signed size, so the value is capped at INT64_MAX before the cast; a larger
  // one would otherwise turn negative.
  const auto stored_size = static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX));
  // A failed write is only logged. The file itself is already on disk, so callers carry on as if
  // the record had been made.
  if (Status saved = store.albums().save_shared_file(cid, filename, type, stored_size, ""); !saved) {
    log::warn(kMediaFetchTarget, "[SHARE] Could not record shared file {}: {}", media::short_cid(cid),
              saved.error().message());
  }
}

// What the detached download needs after the command has answered. The fields are held by value,
// and the shared pointer keeps the store alive; `app` is the exception, a raw pointer that must
// outlive the task or be null.
struct ShareJob {
  state::AppHandle* app = nullptr;
  std::vector<PeerId> peers;
  std::string cid;
  state::NetworkHandle network;
  std::shared_ptr<store::Store> store;
  fs::path data_dir;
};

// The event carries the CID as its payload, which lets the listener tell which download failed.
// Without an app handle nothing is sent.
void emit_share_error(state::AppHandle* app, const std::string& cid) {
  if (app != nullptr) (void)app->emit("share-download-error", ui::to_json(cid));
}

// Works in two phases: ask the peers in turn until one reports a size, start the transfer, then
// poll the disk until the file shows up. The job is taken by value so that it lives in the
// coroutine frame across every suspension.
Task<void> run_share_download(ShareJob job) {
  const std::string shown(media::short_cid(job.cid));
  runtime::Clock& clock = job.network.clock();
  std::uint64_t reported = 0;
  for (const PeerId& peer : job.peers) {
    // An unanswered question must not hold the remaining peers back.
    Result<state::MediaMeta> meta =
        co_await runtime::timeout(clock, kMetaQuestionLimit, job.network.request_media_v2_meta(peer, job.cid));
    // A timeout, a failed request and a reported size of zero all count as "this peer does not
    // have it", and the next peer is asked.
    if (!meta || meta->total_size == 0) continue;
    reported = meta->total_size;
    // The size picks the route: above the limit the item is queued for this one peer and the call
    // returns at once; at or below it, the request is awaited here.
    if (reported > kSmallItemLimit) {
      log::info(kMediaFetchTarget, "[SHARE] Peer {} has large CID {} ({} bytes), enqueuing V2", peer.to_base58(),
                shown, reported);
      const std::vector<std::string> one{job.cid};
      state::queue_downloads_from_peer(job.network, peer, one);
    } else {
      log::info(kMediaFetchTarget, "[SHARE] Peer {} has small CID {} ({} bytes), V1 atomic", peer.to_base58(), shown,
                reported);
      co_await job.network.request_media_from_all(job.cid);
    }
    // The first peer with a usable answer decides; the remaining ones are not asked for metadata.
    break;
  }
  // Still zero only if no peer gave a usable size, which includes an empty peer list. Nothing was
  // requested in that case, so there is no point in watching the disk.
  if (reported == 0) {
    log::warn(kMediaFetchTarget, "[SHARE] No peer has CID {}", shown);
    emit_share_error(job.app, job.cid);
    co_return;
  }

  // The record names a file of this node: it is written once the file is here.
  const auto give_up = clock.now() + kShareWatchLimit;
  for (;;) {
    // The lookup is repeated every round because the indexed path may be written, or the
    // configured root changed, while the transfer runs.
    const MediaLookup where = media_lookup(*job.store, job.data_dir, job.cid);
    if (where.holds(job.data_dir, job.cid)) {
      const std::string mime = media::media_mime_type(job.data_dir, where.root, job.cid, where.indexed);
      auto size = media::media_file_size(job.data_dir, where.root, job.cid, where.indexed);
      // The size on disk is preferred; the peer's figure is used only if the file cannot be
      // measured.
      record_shared_file(*job.store, job.cid, mime, size ? *size : reported);
      log::info(kMediaFetchTarget, "[SHARE] {} complete, recorded as shared file", shown);
      co_return;
    }
    // Tested after the disk check, so a file that lands right at the deadline is still recorded
    // rather than reported as lost.
    if (state::is_cid_parked(job.cid) || clock.now() >= give_up) {
      log::warn(kMediaFetchTarget, "[SHARE] {} did not arrive, no shared file recorded", shown);
      emit_share_error(job.app, job.cid);
      co_return;
    }
    Status slept = co_await clock.sleep(kShareWatchEvery);
    // A failed sleep ends the watch quietly, with neither a record nor an error event.
    if (!slept) co_return;
  }
}

// Answers null both when the file is already local and when a download has merely been started.
// The outcome of a started download shows later, as a shared file record or a
// "share-download-error" event; only the lack of connected peers is an immediate error.
Task<CommandReply> download_by_cid(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string cid = args.string(0);
  const MediaLookup where = media_lookup(*s.store, s.data_dir, cid);
  if (where.holds(s.data_dir, cid)) {
    const std::string mime = media::media_mime_type(s.data_dir, where.root, cid, where.indexed);
    auto size = media::media_file_size(s.data_dir, where.root, cid, where.indexed);
    // No peer was asked on this path, so there is no reported size to fall back on and zero is
    // recorded if measuring fails.
    record_shared_file(*s.store, cid, mime, size ? *size : 0);
    co_return null_answer();
  }
  std::vector<PeerId> peers = co_await s.network.get_connected_peers();
  if (peers.empty()) co_return CommandReply::error("No hay peers conectados");
  ShareJob job{ctx.handle, std::move(peers), cid, s.network, s.store, s.data_dir};
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  // Runs on its own so that the command need not wait for the transfer. The job holds copies
  // because `ctx` and `args` may be gone by the time it resumes.
  runtime::spawn(executor, run_share_download(std::move(job)));
  co_return null_answer();
}

// ---------------------------------------------------------------- transfer control

Task<CommandReply> cancel_media_download(const DispatchContext& ctx, Args args) {
  const std::string cid = args.string(0);
  // The CID is inserted under the set's own lock. Repeating the command changes nothing, and no
  // check is made that such a download exists.
  app_state(ctx).cancelled_downloads->with([&](state::StringSet& set) { set.insert(cid); });
  co_return null_answer();
}

// Raises one shared flag instead of adding CIDs to the cancelled set. The previous value is
// dropped, so a second call has the same effect as the first.
Task<CommandReply> cancel_all_media_downloads(const DispatchContext& ctx, Args) {
  (void)app_state(ctx).cancel_all_downloads->exchange(true);
  co_return null_answer();
}

// The last accepted seek offset per CID, for the life of the process.
struct SeekOffsets {
  std::mutex lock;
  std::unordered_map<std::string, std::uint64_t> last;
};
// The function-local static is built on first use, with thread-safe initialisation, and shared by
// all callers. Hold `lock` for any access to `last`.
SeekOffsets& last_seek_offsets() {
  static SeekOffsets offsets;
  return offsets;
}

// Filters seek requests so that only real jumps reach the network. The distance is measured from
// the last accepted offset, not the last requested one, so many small steps add up until one of
// them passes the window.
Task<CommandReply> seek_media_download(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string cid = args.string(0);
  const std::uint64_t offset = args.u64(1);
  bool accepted = false;
  {
    SeekOffsets& offsets = last_seek_offsets();
    std::lock_guard guard(offsets.lock);
    auto it = offsets.last.find(cid);
    // A CID not seen before counts as being at offset 0, so a first seek within the forward window
    // is ignored.
    const std::uint64_t last = it == offsets.last.end() ? 0 : it->second;
    // The offsets are unsigned, so the order is compared before subtracting; otherwise a smaller
    // offset would wrap to a huge distance. If both windows were 100 and `last` were 500, 601 and
    // 399 would be accepted, while 400 to 600 would not.
    const bool forward = offset > last && offset - last > kSeekForwardWindow;
    // The first test keeps `last - kSeekBackwardWindow` from wrapping below zero. It also means
    // that no backward seek is accepted while `last` is within the window.
    const bool backward = last > kSeekBackwardWindow && offset < last - kSeekBackwardWindow;
    if (forward || backward) {
      accepted = true;
      log::info(kMediaFetchTarget, "[CMD] seek_media_download: cid={} byte_offset={} (accepted, last={})",
                media::short_cid(cid), offset, last);
      offsets.last.insert_or_assign(cid, offset);
    }
  }
  // Sent after the lock is released, so a slow channel cannot hold up other seeks.
  if (accepted) (void)s.network.seek_hints.send(state::SeekHint{cid, offset});
  co_return null_answer();
}

// Only sets the upload's flag; the entry stays in the map. An unknown id, an empty entry or a
// failed lock still answers null, so the reply does not prove that anything was cancelled.
Task<CommandReply> cancel_upload(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string upload_id = args.string(0);
  auto guard = co_await s.uploads->lock();
  if (guard) {
    auto it = (**guard).find(upload_id);
    if (it != (**guard).end() && it->second) {
      it->second->cancelled.store(true);
      log::info(kMediaFetchTarget, "[UPLOAD] Cancel requested for {} ({})", it->second->filename, upload_id);
    }
  }
  co_return null_answer();
}

Task<CommandReply> get_media_sources(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::vector<std::string>& cids = args.strings(0);
  // The captures by reference hold because this coroutine stays suspended, with `args` in its
  // frame, until the blocking work is done.
  std::unordered_map<std::string, ui::MediaSourceInfo> out = co_await counted_blocking([&s, &cids]() {
    std::unordered_map<std::string, ui::MediaSourceInfo> found;
    // Read once for the whole batch, which is why this loop does not call `media_lookup` for each
    // CID.
    const fs::path root = configured_media_root(*s.store, s.data_dir);
    for (const std::string& cid : cids) {
      if (found.count(cid) != 0) continue;
      std::optional<std::string> indexed;
      if (media::is_cid(cid)) {
        if (auto path = s.store->media().get_media_path(cid); path && *path) indexed = std::move(**path);
      }
      // `operator[]` creates the entry, so each requested CID gets an answer: malformed or absent
      // ones appear with `in_disk` false instead of being left out.
      found[cid].in_disk = media::resolve_media_file(s.data_dir, root, cid, indexed).has_value();
    }
    return found;
  });
  co_return json_answer(ui::to_json(out));
}

// ---------------------------------------------------------------- save, read, port


// "<stem>_<suffix>.<ext>" (no dot without an extension); a name whose only dot
// leads it has no extension.
std::string suffixed_name(const std::string& name, std::string_view suffix) {
  // The last dot decides: with suffix "x", "a.tar.gz" becomes "a.tar_x.gz", and "notes." becomes
  // "notes_x".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{}_{}", name, suffix);
  const std::string stem = name.substr(0, dot);
  const std::string ext = name.substr(dot + 1);
  if (ext.empty()) return fmt::format("{}_{}", stem, suffix);
  return fmt::format("{}_{}.{}", stem, suffix, ext);
}

// Resolves links and ".." in both paths before comparing, so a file reached through a link is
// judged by its real place. A path that cannot be resolved counts as outside.
bool inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(folder, ec);
  if (ec || d.empty()) return false;
  auto fi = f.begin();
  // Compares whole components rather than text, so "/m/ab/f" is not taken to be inside "/m/a".
  for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
    if (di->empty()) continue;  // a trailing separator
    if (fi == f.end() || *fi != *di) return false;
  }
  // Something must be left after the folder's own components: a folder is not inside itself.
  return fi != f.end();
}

// A file of the Vezuz store: it belongs to the storage layer, which keeps and
// serves it under its own name, so filing must copy it rather than take it.
bool in_vezuz_store(store::Store& store, const fs::path& data_dir, const fs::path& file) {
  std::vector<fs::path> roots = media::all_lethe_roots(data_dir);
  if (auto custom = setting_or_none(store, keys::kLetheCustomPath); custom && !custom->empty()) roots.emplace_back(*custom);
  for (const fs::path& root : roots) {
    if (inside(file, root)) return true;
  }
  return false;
}

struct SaveOutcome {
  std::string answer;  // the path, or "downloading"
  std::optional<std::string> error;
};

// Files an item under its group's folder and points the index at the new place. An item without a
// group stays where it is, and one that is not complete is queued for download. It touches disk
// and store, so it runs as blocking work.
SaveOutcome save_media(state::AppState& s, const std::string& cid, const std::string& proposed) {
  const MediaLookup where = media_lookup(*s.store, s.data_dir, cid);
  std::optional<fs::path> source;
  if (media::is_cid(cid)) source = media::resolve_media_file(s.data_dir, where.root, cid, where.indexed);
  if (!source) {
    (void)s.network.download_queue.send(state::DownloadRequest{s.local_peer_id, cid});
    log::info(kMediaFetchTarget, "[SAVE] Media {} not complete, queued background download", media::short_cid(cid));
    // This is an ordinary answer, not an error: callers must tell the word "downloading" from a
    // path.
    return {"downloading", std::nullopt};
  }
  const std::optional<store::MediaOrigin> origin = s.store->media().get_media_origin(cid);
  // The name recorded with the item's origin wins over the caller's; the proposal is used only
  // when no name is on record.
  const std::string name = origin && !origin->filename.empty() ? origin->filename : proposed;
  if (!origin || origin->group_id.empty()) {
    log::info(kMediaFetchTarget, "[SAVE] Media {} already at {}", media::short_cid(cid), path_string(*source));
    return {path_string(*source), std::nullopt};
  }
  std::string group_name;
  if (auto group = s.store->groups().get_group(origin->group_id); group && *group) group_name = (**group).name;
  auto folder_name = media::group_folder_name(origin->group_id, group_name);
  if (!folder_name) {
    // A group id that cannot name a folder: the file stays where it is.
    log::info(kMediaFetchTarget, "[SAVE] Media {} already at {}", media::short_cid(cid), path_string(*source));
    return {path_string(*source), std::nullopt};
  }
  const fs::path folder = where.root / *folder_name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Already filed in its group's folder: it stays under its name.
  if (source->parent_path() == folder || inside(*source, folder)) {
    (void)s.store->media().set_media_path(cid, fmt::format("{}/{}", *folder_name, source->filename().string()));
    log::info(kMediaFetchTarget, "[SAVE] Media {} already at {}", media::short_cid(cid), path_string(*source));
    return {path_string(*source), std::nullopt};
  }

  // The name may come from outside this node, so it is reduced to a usable file name before being
  // joined to the folder. The CID replaces it when nothing usable remains.
  const std::string plain = media::safe_file_name(name).value_or(cid);
  const std::string suffix(cid.substr(0, 8));
  const bool keep_source = in_vezuz_store(*s.store, s.data_dir, *source);
  fs::path target;
  bool done = false;
  // The proposed name, then "<stem>_<cid8>", then numbered ones: a file that
  // is already there is never replaced.
  for (int attempt = 0; attempt < 100 && !done; ++attempt) {
    // For "photo.jpg" and a CID starting "3fa9c1d2", the names tried are "photo.jpg",
    // "photo_3fa9c1d2.jpg", "photo_3fa9c1d2_2.jpg" and so on up to "_99".
    const std::string candidate = attempt == 0   ? plain
                                  : attempt == 1 ? suffixed_name(plain, suffix)
                                                 : suffixed_name(plain, fmt::format("{}_{}", suffix, attempt));
    target = folder / candidate;
    // `symlink_status` does not follow links, so even a dangling link counts as a taken name.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    if (!keep_source) {
      // The check above can be outdated by now; this call refuses to replace a file that appeared
      // in between.
      const int renamed = rename_no_replace(*source, target);
      if (renamed == 0) {
        done = true;
        break;
      }
      // EEXIST moves on to the next name. Any other failure, such as a move across file systems,
      // falls through to the copy.
      if (renamed == EEXIST) continue;
    }
    // Another drive, or a Vezuz fragment that must stay: a copy (never over an
    // existing file) that holds the item's bytes, all of them, before the
    // source goes; a short one (a full disk) is an error and the source stays.
    Status copied = copy_file_checked(*source, target, media::unique_temp_beside(target), {.sha256_hex = cid});
    if (copied) {
      // If the removal fails, the error is ignored: the verified copy becomes the indexed file and
      // the source remains as a duplicate.
      if (!keep_source) fs::remove(*source, ec);
      done = true;
      break;
    }
    // The name was taken while copying, so the next one is tried. Any other copy error ends the
    // save, since a new name would not cure it.
    if (copied.error().code() == ErrorCode::kAlreadyExists) continue;
    log::warn(kMediaFetchTarget, "[SAVE] Media {} not copied to {}: {}", media::short_cid(cid), path_string(folder),
              copied.error().message());
    return {"", fmt::format("Error: {}", copied.error().message())};
  }
  if (!done) return {"", "Error: no free file name in the group folder"};
  (void)s.store->media().set_media_path(cid, fmt::format("{}/{}", *folder_name, target.filename().string()));
  log::info(kMediaFetchTarget, "[SAVE] Media {} moved to {}", media::short_cid(cid), path_string(target));
  return {path_string(target), std::nullopt};
}

// The reply is the final path or "downloading" as a JSON string; only a failed copy or running out
// of names becomes an error reply.
Task<CommandReply> save_media_to_disk(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string cid = args.string(0);
  const std::string proposed = args.string(1);
  SaveOutcome outcome = co_await counted_blocking([&s, &cid, &proposed]() { return save_media(s, cid, proposed); });
  if (outcome.error) co_return CommandReply::error(*outcome.error);
  co_return json_answer(ui::to_json(outcome.answer));
}

// Loads a whole item into memory for the reply, so the size is checked on disk before any byte is
// read. A malformed CID, a missing file and an unreadable one all give the same "not local" error.
Result<ui::MediaData> read_inline_media(state::AppState& s, const std::string& cid) {
  const MediaLookup where = media_lookup(*s.store, s.data_dir, cid);
  if (!media::is_cid(cid)) return Error(ErrorCode::kNotFound, std::string(kMediaNotLocal));
  auto place = media::locate_media_file(s.data_dir, where.root, cid, where.indexed);
  if (!place || !place->exists) return Error(ErrorCode::kNotFound, std::string(kMediaNotLocal));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(place->file, ec);
  if (ec) return Error(ErrorCode::kNotFound, std::string(kMediaNotLocal));
  if (size > kMaxInlineMediaBytes) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("Media demasiado grande para cargarla en memoria ({} bytes, máximo {} bytes)", size,
                             kMaxInlineMediaBytes));
  }
  auto file = media::read_media_file(s.data_dir, where.root, cid, where.indexed);
  // The limit is applied again to the bytes actually read, because the file may have grown since
  // it was measured.
  if (!file || file->bytes.size() > kMaxInlineMediaBytes) return Error(ErrorCode::kNotFound, std::string(kMediaNotLocal));
  return ui::MediaData::from_bytes(file->bytes, std::move(file->mime));
}

Task<CommandReply> get_media(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string cid = args.string(0);
  Result<ui::MediaData> data = co_await counted_blocking([&s, &cid]() { return read_inline_media(s, cid); });
  if (!data) co_return error_answer(data.error());
  co_return json_answer(ui::to_json(*data));
}

Task<CommandReply> get_media_server_port(const DispatchContext& ctx, Args) {
  co_return json_answer(ui::to_json(app_state(ctx).media_server_port));
}

}  // namespace

// The handlers have internal linkage, so this table is how they are reached from outside. The
// strings are the names callers use; renaming a handler is harmless, but changing a string breaks
// its callers.
void register_media_access_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("download_by_cid", download_by_cid);
  dispatcher.set_body("cancel_media_download", cancel_media_download);
  dispatcher.set_body("cancel_all_media_downloads", cancel_all_media_downloads);
  dispatcher.set_body("seek_media_download", seek_media_download);
  dispatcher.set_body("cancel_upload", cancel_upload);
  dispatcher.set_body("get_media_sources", get_media_sources);
  dispatcher.set_body("save_media_to_disk", save_media_to_disk);
  dispatcher.set_body("get_media", get_media);
  dispatcher.set_body("get_media_server_port", get_media_server_port);
}

}  // namespace quorbelle::desktop::commands
