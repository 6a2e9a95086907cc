// send_album_to_group: one of the user's albums posted into a group as one
// message whose text is the album's compact manifest, with a cover made from
// its first usable picture. The files themselves travel only when members ask
// for them; this node announces those it holds.
#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/file_io.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/thumbnails.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/ui/to_json.h"
#include "desktop/commands/albums.h"
#include "desktop/commands/albums_internal.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/media_posting.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using runtime::Task;

// Pictures larger than this are passed over for the cover.
constexpr std::uint64_t kMaxCoverSource = 64ull << 20;

struct AlbumPost {
  std::string name;
  std::string manifest;
  Bytes cover;
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  std::vector<std::string> held;  // the files this node can serve
};

// The first picture of the album (newest first) that yields a thumbnail.
Bytes album_cover(state::AppState& s, const fs::path& root, const std::vector<store::SharedFile>& files) {
  for (const store::SharedFile& f : files) {
    if (f.mime_type.rfind("image/", 0) != 0 || !media::is_cid(f.cid)) continue;
    auto place = media::locate_media_file(s.data_dir, root, f.cid, recorded_path(s, f.cid));
    if (!place || !place->exists) continue;
    std::error_code ec;
    const auto size = fs::file_size(place->file, ec);
    if (ec || size > kMaxCoverSource) continue;
    auto bytes = read_file(place->file, kMaxCoverSource);
    if (!bytes) continue;
    auto cover = media::make_image_thumbnail(*bytes, media::kInlineThumbnail.box, media::kInlineThumbnail.quality);
    if (cover) return std::move(*cover);
  }
  return {};
}

Result<AlbumPost> prepare_album_post(state::AppState& s, const std::string& album_id) {
  auto files = s.store->albums().list_album_files(album_id);
  if (!files) return files.error();
  if (files->empty()) return Error(ErrorCode::kNotFound, std::string(kEmptyAlbum));
  AlbumPost post;
  auto name = album_name(s, album_id);
  if (!name) return name.error();
  post.name = std::move(*name);
  const fs::path root = albums_media_root(s);
  std::vector<ManifestFile> entries;
  entries.reserve(files->size());
  for (const store::SharedFile& f : *files) {
    entries.push_back({f.cid, f.filename, f.mime_type, f.size, std::nullopt});
    post.total += f.size < 0 ? 0 : static_cast<std::uint64_t>(f.size);
    if (holds_media(s, root, f.cid)) post.held.push_back(f.cid);
  }
  post.count = static_cast<std::uint32_t>(files->size());
  post.manifest = write_album_manifest(post.name, entries, ManifestForm::kCompact);
  post.cover = album_cover(s, root, *files);
  return post;
}

Task<CommandReply> send_album_to_group(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string album_id = args.string(0);
  const std::string group_id = args.string(1);
  Result<AlbumPost> post = co_await counted_blocking([&s, &album_id]() { return prepare_album_post(s, album_id); });
  if (!post) co_return error_answer(post.error());

  wire::ChatMessage message;
  message.group_id = group_id;
  message.text = post->manifest;
  message.media_type = std::string(kAlbumMime);
  message.media_filename = post->name;
  message.media_size = post->total;
  message.media_width = post->count;
  message.thumb_data = std::move(post->cover);
  // The posting recipe fits the message for gossip: a smaller cover, then none;
  // a manifest too large even then fails here, before anything is stored.
  Result<PostedMessage> posted = co_await post_into_group(s, std::move(message));
  if (!posted) co_return error_answer(posted.error());

  for (const std::string& cid : post->held) co_await s.network.provide_media(cid);
  log::info(kAlbumsTarget, "[CMD] send_album_to_group: {} ({} files, {} bytes) to group {}", post->name, post->count,
            post->total, log_prefix(group_id, 16));
  co_return json_answer(ui::to_json(posted->view));
}

}  // namespace

void register_album_post_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("send_album_to_group", send_album_to_group);
}

}  // namespace quorbelle::desktop::commands
