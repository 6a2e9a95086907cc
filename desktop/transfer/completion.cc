#include "desktop/transfer/completion.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <system_error>
#include <utility>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "desktop/state/notices.h"
#include "desktop/state/room_wait.h"
#include "desktop/transfer/media_watchdog.h"

namespace quorbelle::desktop::transfer {
namespace {

constexpr std::string_view kTarget = kTransferLogTarget;
using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::optional<std::string> custom_media_path(store::Store* store) {
  if (!store) return std::nullopt;
  auto value = store->settings().get_config(store::config_keys::kMediaCustomPath);
  if (!value) return std::nullopt;
  return *value;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A name free in `folder`: the name itself, else "<stem>_<cid8>.<ext>".
std::string free_name(const fs::path& folder, const std::string& name, std::string_view cid) {
  if (!path_exists(folder / name)) return name;
  const fs::path p(name);
  const std::string ext = p.has_extension() ? p.extension().string().substr(1) : std::string();
  const std::string stem = p.has_extension() ? p.stem().string() : name;
  const std::string cid8(cid.substr(0, 8));
  if (!ext.empty()) return fmt::format("{}_{}.{}", stem.empty() ? std::string(cid) : stem, cid8, ext);
  return fmt::format("{}_{}", stem.empty() ? std::string(cid) : stem, cid8);
}

struct Piece {
  std::uint64_t read = 0;
  bool failed = false;
  std::string error;
};

}  // namespace

Destination media_destination(store::Store* store, const fs::path& data_dir, const fs::path& media_root,
                              std::string_view cid) {
  const std::string id(cid);
  Destination flat{media::flat_media_dir(data_dir) / id, id};
  if (!store) return flat;
  auto origin = store->media().get_media_origin(cid);
  if (!origin) return flat;
  std::string group_name;
  auto group = store->groups().get_group(origin->group_id);
  if (group && *group) group_name = (**group).name;
  // A group id from a message is outside text: only the id form names a folder.
  auto folder = media::group_folder_name(origin->group_id, group_name);
  if (!folder) return flat;
  const fs::path dir = media_root / *folder;
  // The file name is the sender's: one shaped like a CID or a side file would
  // pass the item off as another; the item's own CID names it then.
  const std::string name = free_name(dir, media::peer_file_name(origin->filename).value_or(id), cid);
  return Destination{dir / name, fmt::format("{}/{}", *folder, name)};
}

runtime::Task<std::optional<std::string>> hash_file_in_pieces(fs::path path, std::string cid,
                                                               std::optional<Sha256> start,
                                                               std::uint64_t start_offset) {
  FilePtr file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    log::error(kTarget, "[MEDIA-SWARM] Cannot open part file for hash: {}", std::strerror(errno));
    co_return std::nullopt;
  }
  Sha256 hasher = start ? std::move(*start) : Sha256();
  if (!start) start_offset = 0;
  if (start_offset > 0 && ::fseeko(file.get(), static_cast<off_t>(start_offset), SEEK_SET) != 0) {
    log::error(kTarget, "[MEDIA-SWARM] Cannot seek part file for hash: {}", std::strerror(errno));
    co_return std::nullopt;
  }
  std::vector<std::uint8_t> block(kHashBlock);
  for (;;) {
    Piece piece = co_await runtime::spawn_blocking([&]() {
      Piece out;
      while (out.read < kHashPiece) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
        if (n > 0) hasher.update(ByteView(block.data(), n));
        out.read += n;
        if (n < block.size()) {
          if (std::ferror(file.get())) {
            out.failed = true;
            out.error = std::strerror(errno);
          }
          break;
        }
      }
      return out;
    });
    if (piece.failed) {
      log::error(kTarget, "[MEDIA-SWARM] Hash read error for {}: {}", cid, piece.error);
      break;
    }
    if (piece.read < kHashPiece) break;
  }
  const Sha256Digest digest = hasher.finish();
  co_return to_hex(ByteView(digest.data(), digest.size()));
}

runtime::Task<bool> finalise_download(CompletionContext ctx, FinishedDownload d) {
  const std::string& cid = d.cid;
  struct Unmark {
    DownloadNetwork* network;
    const std::string& cid;
    ~Unmark() {
      if (network) network->unmark_requested(cid);
    }
  } unmark{ctx.network.get(), cid};

  // 1-3. The bytes must be the item the CID names. What the running hash has
  // not covered (all of it once voided) is read here.
  std::optional<SettledHash> settled;
  if (d.running_hash) settled = co_await d.running_hash->settle();
  std::optional<Sha256> start;
  std::uint64_t start_offset = 0;
  if (settled) {
    start = std::move(settled->hasher);
    start_offset = settled->bytes;
  }
  std::optional<std::string> digest = co_await hash_file_in_pieces(d.part_path, cid, std::move(start), start_offset);
  if (!digest) co_return false;
  if (*digest != cid) {
    log::error(kTarget, "[MEDIA-SWARM] CID mismatch for {}: got {}", cid, media::short_cid(*digest));
    // The record first: a part file never outlives it by accident of order.
    remove_quietly(d.partmeta_path);
    remove_quietly(d.part_path);
    co_return false;
  }

  // 4. The content filter.
  if (ctx.content_filter) {
    bool blocked = false;
    if (d.total_size <= kWholeFilterLimit && ctx.store) {
      blocked = co_await runtime::spawn_blocking([&]() {
        auto bytes = read_file(d.part_path, kWholeFilterLimit);
        // An unreadable file skips the check: the hash above has read it whole.
        if (!bytes) return false;
        return ctx.content_filter->read([&](const state::ContentFilter& filter) {
          return !filter.check_media(*bytes, *ctx.store, state::filter_context::kP2pV2Chunked);
        });
      });
    } else {
      blocked = ctx.content_filter->read(
          [&](const state::ContentFilter& filter) { return filter.is_blocked_sha256(cid); });
    }
    if (blocked) {
      log::warn(kTarget, "[CONTENT-FILTER] Blocked completed v2 download {}", cid);
      remove_quietly(d.partmeta_path);
      remove_quietly(d.part_path);
      co_return false;
    }
  }

  // 5-6. The destination.
  set_scheduler_phase(SchedulerPhase::kCompletion);
  struct Moved {
    bool ok = false;
    bool disk_full = false;
    Destination dest;
    std::string rename_error;
    std::string copy_error;
  };
  Moved moved = co_await runtime::spawn_blocking([&]() {
    Moved out;
    const fs::path root = media::media_root_dir(ctx.data_dir, custom_media_path(ctx.store.get()));
    out.dest = media_destination(ctx.store.get(), ctx.data_dir, root, cid);
    std::error_code ec;
    fs::create_directories(out.dest.path.parent_path(), ec);
    // 7. A rename, or across volumes a copy and a delete; neither replaces a
    // file already there (another item's, or one that raced this one in).
    const int renamed = rename_no_replace(d.part_path, out.dest.path);
    if (renamed == 0) {
      out.ok = true;
      return out;
    }
    out.rename_error = std::error_code(renamed, std::generic_category()).message();
    if (renamed == EEXIST) return out;
    // The copy counts only whole and with the item's own bytes: a short one
    // (a full disk) is removed again and the part file stays for a later try.
    Status copied = copy_file_checked(d.part_path, out.dest.path, media::unique_temp_beside(out.dest.path),
                                      {.size = d.total_size, .sha256_hex = cid});
    if (!copied) {
      out.copy_error = copied.error().message();
      out.disk_full = copied.error().code() == ErrorCode::kResourceExhausted;
      return out;
    }
    std::error_code remove_ec;
    fs::remove(d.part_path, remove_ec);
    if (remove_ec) log::warn(kTarget, "[MEDIA-SWARM] Part file of {} kept after its copy: {}", cid, remove_ec.message());
    out.ok = true;
    return out;
  });
  if (!moved.ok) {
    log::error(kTarget, "[MEDIA-SWARM] Move failed for {}: rename={}, copy={}", cid, moved.rename_error,
               moved.copy_error);
    if (moved.disk_full) {
      // The part file stays, whole: the next request finishes it without the
      // network once the disk has room.
      state::wait_for_room(cid, moved.dest.path.parent_path(), d.total_size);
      state::emit_notice(ctx.app.get(), state::disk_full_notice(moved.dest.path.parent_path().string()));
    }
    co_return false;
  }

  // 8-10. Index, sidecar, record.
  if (ctx.store) (void)ctx.store->media().set_media_path(cid, moved.dest.index_path);
  const fs::path sidecar = moved.dest.path.parent_path() / (cid + ".mime");
  (void)write_file_atomic(sidecar, as_bytes(d.mime_type));
  remove_quietly(d.partmeta_path);
  log::info(kTarget, "[MEDIA-SWARM] Download complete: {} -> {} ({} bytes, {} peers)", cid, moved.dest.path.string(),
            d.total_size, d.peer_count);

  // 12-13. Announce, then tell the page.
  co_await ctx.network->provide_media(cid);
  if (ctx.app) (void)ctx.app->emit("media-ready", nlohmann::json(cid).dump());

  // 15. No longer foreground.
  if (ctx.recent_cids) {
    const std::size_t removed = ctx.recent_cids->with([&](RecentCids& list) { return remove_recent_cid(list, cid); });
    if (removed > 0) log::info(kTarget, "[MEDIA-SWARM] Foreground cleared after completion of {}", cid);
  }
  co_return true;
}

}  // namespace quorbelle::desktop::transfer
