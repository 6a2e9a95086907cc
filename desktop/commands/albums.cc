// The library and album commands that work on store rows and thumbnails:
// listing, count and deletion of shared files, album assignment, creation,
// listing, rename and deletion of albums; and the helpers the manifest, intake
// and posting commands share.
#include "desktop/commands/albums.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/crypto/uuid.h"
#include "core/log/log.h"
#include "core/media/image_decode.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/runtime/wall_clock.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/ui/media_records.h"
#include "core/ui/to_json.h"
#include "core/wire/chat_message.h"
#include "desktop/commands/albums_internal.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {

namespace fs = std::filesystem;
using runtime::Task;

// ---------------------------------------------------------------- helpers

std::string_view log_prefix(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  // Back off over UTF-8 continuation bytes so the cut falls between characters.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

}  // namespace

std::string checked_mime(std::string_view mime) {
  constexpr std::size_t kMaxMime = 127;
  const auto slash = mime.find('/');
  if (mime.size() <= kMaxMime && slash != std::string_view::npos && is_token(mime.substr(0, slash)) &&
      is_token(mime.substr(slash + 1))) {
    return std::string(mime);
  }
  return std::string(media::kDefaultMime);
}

bool acceptable_thumbnail(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxThumbBytes) return false;
  const ByteView view(bytes.data(), bytes.size());
  if (!media::detect_image_format(view)) return false;
  // Four bytes a pixel at the largest side allowed, twice over for the decoder's
  // own buffers: a larger picture is refused from its header.
  constexpr std::uint64_t kBound = std::uint64_t{kMaxThumbSide} * kMaxThumbSide * 4 * 2;
  auto image = media::decode_image(view, {.max_alloc_bytes = kBound});
  return image && image->width > 0 && image->height > 0 && image->width <= kMaxThumbSide &&
         image->height <= kMaxThumbSide;
}

std::string write_album_manifest(std::string_view name, const std::vector<ManifestFile>& files, ManifestForm form) {
  // nlohmann's plain json keeps object members in a std::map: byte order of the
  // keys, as Python's sort_keys gives for these ASCII keys.
  nlohmann::json list = nlohmann::json::array();
  for (const ManifestFile& f : files) {
    nlohmann::json entry = {{"cid", f.cid}, {"filename", f.filename}, {"mime", f.mime}, {"size", f.size}};
    if (f.thumb) entry["thumb"] = *f.thumb;
    list.push_back(std::move(entry));
  }
  nlohmann::json manifest = {{"files", std::move(list)}, {"name", std::string(name)}};
  const int indent = form == ManifestForm::kIndented ? 2 : -1;
  return manifest.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> album_name(state::AppState& s, std::string_view album_id) {
  auto albums = s.store->albums().list_albums();
  if (!albums) return albums.error();
  for (const store::SharedAlbum& a : *albums)
    if (a.id == album_id) return a.name;
  return std::string(kUnnamedAlbum);
}

fs::path albums_media_root(state::AppState& s) {
  return media::media_root_dir(s.data_dir, setting_or_none(*s.store, store::config_keys::kMediaCustomPath));
}

std::optional<std::string> recorded_path(state::AppState& s, std::string_view cid) {
  auto path = s.store->media().get_media_path(cid);
  if (!path) return std::nullopt;
  return *path;
}

bool holds_media(state::AppState& s, const fs::path& media_root, std::string_view cid) {
  if (!media::is_cid(cid)) return false;
  return media::find_media_file(s.data_dir, media_root, cid, recorded_path(s, cid));
}

fs::path large_thumb_path(state::AppState& s, std::string_view cid) {
  return s.data_dir / "thumbs_hq" / std::string(cid);
}

void write_thumb_file(const fs::path& path, ByteView bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // A thumbnail is a cache: failing to keep one is no error of the command.
  (void)write_file_atomic(path, bytes, {.mode = 0644, .temp_path = media::unique_temp_beside(path)});
}

namespace {

// ---------------------------------------------------------------- library

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Task<CommandReply> get_shared_files(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::int64_t limit = args.present(0) ? static_cast<std::int64_t>(args.u64(0)) : 80;
  const std::int64_t offset = args.present(1) ? static_cast<std::int64_t>(args.u64(1)) : 0;
  const std::string group = args.present(2) ? args.string(2) : std::string();
  auto rows = s.store->media().list_shared_media_page(limit, offset, group);
  if (!rows) co_return error_answer(rows.error());
  const std::string own = to_hex(s.local_peer_id.to_bytes());
  std::vector<ui::SharedFileView> items;
  items.reserve(rows->size());
  for (store::SharedMediaRow& row : *rows) {
    ui::SharedFileView v;
    v.cid = std::move(row.cid);
    v.filename = std::move(row.filename);
    v.mime_type = std::move(row.mime_type);
    // A size recorded negative (from an old import) shows as nothing, not 2^64-n.
    v.size = row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size);
    v.added_at = row.timestamp;
    if (row.sender_peer_id.empty()) {
      v.album_id = std::move(row.group_id);
      v.is_own = true;
    } else {
      v.is_own = row.sender_peer_id == own;
      v.group_id = std::move(row.group_id);
    }
    items.push_back(std::move(v));
  }
  log::info(kAlbumsTarget, "[CMD] get_shared_files: {} items (off={}, lim={}, group={})", items.size(), offset, limit,
            debug_quoted(group));
  co_return json_answer(ui::to_json(items));
}

Task<CommandReply> get_shared_files_count(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string group = args.present(0) ? args.string(0) : std::string();
  auto count = s.store->media().count_shared_media(group);
  if (!count) co_return error_answer(count.error());
  co_return json_answer(std::to_string(*count));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The copies of a deleted shared file, and their side files. Only a
// well-formed id names a file, and a recorded path only when it stays inside
// the media root.
void remove_shared_copies(state::AppState& s, std::string_view cid, const std::optional<std::string>& rel) {
  if (!media::is_cid(cid)) return;
  const fs::path root = albums_media_root(s);
  const std::string id(cid);
  const std::string side = id + ".mime";
  if (rel && media::is_safe_relative_path(*rel)) {
    remove_quietly(root / *rel);
    remove_quietly(root / side);
  }
  remove_quietly(root / id);
  remove_quietly(root / side);
  const fs::path flat = media::flat_media_dir(s.data_dir);
  remove_quietly(flat / id);
  remove_quietly(flat / side);
  remove_quietly(flat / media::kSharedDirName / id);
  remove_quietly(flat / media::kSharedDirName / side);
}

Task<CommandReply> delete_shared_file(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string cid = args.string(0);
  const std::optional<std::string> rel = recorded_path(s, cid);
  if (auto removed = s.store->albums().remove_shared_file(cid); !removed) co_return error_answer(removed.error());
  co_await counted_blocking([&s, &cid, &rel]() { remove_shared_copies(s, cid, rel); });
  log::info(kAlbumsTarget, "[CMD] delete_shared_file: {} (DB + disk)", log_prefix(cid, 16));
  co_return null_answer();
}

Task<CommandReply> set_file_album(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string cid = args.string(0);
  const std::string album = args.string(1);
  if (auto set = s.store->albums().set_file_album(cid, album); !set) co_return error_answer(set.error());
  log::info(kAlbumsTarget, "[CMD] set_file_album: {} -> {}", log_prefix(cid, 16),
            album.empty() ? std::string_view("(none)") : log_prefix(album, 16));
  co_return null_answer();
}

// ---------------------------------------------------------------- albums

Task<CommandReply> create_shared_album(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string id = crypto::random_uuid_v4();
  const std::string name = args.string(0);
  if (auto saved = s.store->albums().save_album(id, name); !saved) co_return error_answer(saved.error());
  // The time the store wrote, read back, rather than a second reading of the clock.
  ui::SharedAlbum record{id, name, runtime::unix_seconds()};
  if (auto albums = s.store->albums().list_albums(); albums) {
    for (const store::SharedAlbum& a : *albums)
      if (a.id == id) record.created_at = a.created_at;
  }
  co_return json_answer(ui::to_json(record));
}

Task<CommandReply> get_shared_albums(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  auto albums = s.store->albums().list_albums();
  if (!albums) co_return error_answer(albums.error());
  std::vector<ui::SharedAlbum> out;
  out.reserve(albums->size());
  for (store::SharedAlbum& a : *albums) out.push_back({std::move(a.id), std::move(a.name), a.created_at});
  co_return json_answer(ui::to_json(out));
}

Task<CommandReply> rename_shared_album(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string id = args.string(0);
  if (auto renamed = s.store->albums().rename_album(id, args.string(1)); !renamed)
    co_return error_answer(renamed.error());
  log::info(kAlbumsTarget, "[CMD] rename_shared_album: {}", log_prefix(id, 16));
  co_return null_answer();
}

Task<CommandReply> delete_shared_album(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string id = args.string(0);
  if (auto deleted = s.store->albums().delete_album(id); !deleted) co_return error_answer(deleted.error());
  log::info(kAlbumsTarget, "[CMD] delete_shared_album: {}", log_prefix(id, 16));
  co_return null_answer();
}

// One media item joins an album: its file recorded under the album, and its
// inline preview kept as the large thumbnail where none exists and it is a
// picture within the thumbnail's bounds. `Item` is a stored message or a row of
// a group's media page; both name the same fields.
template <class Item>
Result<void> add_to_album(state::AppState& s, const std::string& album_id, const Item& m) {
  const std::string& file_name = m.media_filename.empty() ? m.media_cid : m.media_filename;
  if (auto saved = s.store->albums().save_shared_file(m.media_cid, file_name, checked_mime(m.media_type),
                                                      static_cast<std::int64_t>(m.media_size), album_id);
      !saved) {
    return saved.error();
  }
  if (media::is_cid(m.media_cid) && !m.thumb_data.empty()) {
    const fs::path thumb = large_thumb_path(s, m.media_cid);
    if (!path_exists(thumb) && acceptable_thumbnail(m.thumb_data)) write_thumb_file(thumb, m.thumb_data);
  }
  return {};
}

// The group's media messages, newest first, page by page; each content id
// joins the album, ending with its oldest message's description. Inline
// previews become large thumbnails only where none exists and they are
// pictures within the thumbnail's bounds.
Result<std::string> album_from_group(state::AppState& s, const std::string& group_id, const std::string& name) {
  auto albums = s.store->albums().list_albums();
  if (!albums) return albums.error();
  for (const store::SharedAlbum& a : *albums)
    if (a.name == name) return a.id;
  const std::string id = crypto::random_uuid_v4();
  if (auto saved = s.store->albums().save_album(id, name); !saved) return saved.error();
  std::error_code ignored;
  fs::create_directories(s.data_dir / "thumbs_hq", ignored);

  constexpr std::int64_t kPage = 200;
  std::optional<store::MediaPageCursor> cursor;
  std::size_t count = 0;
  for (;;) {
    auto page = s.store->messages().list_group_media_page(group_id, cursor, kPage);
    if (!page) return page.error();
    for (const store::GroupMediaRow& m : *page) {
      if (auto added = add_to_album(s, id, m); !added) return added.error();
      ++count;
    }
    if (page->size() < static_cast<std::size_t>(kPage)) break;
    cursor = store::MediaPageCursor{page->back().timestamp, page->back().id};
  }
  log::info(kAlbumsTarget, "[CMD] create_album_from_group: album '{}' with {} files + thumbs from group {}", name,
            count, log_prefix(group_id, 8));
  return id;
}

Task<CommandReply> create_album_from_group(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string group_id = args.string(0);
  const std::string name = args.string(1);
  Result<std::string> id =
      co_await counted_blocking([&s, &group_id, &name]() { return album_from_group(s, group_id, name); });
  if (!id) co_return error_answer(id.error());
  co_return json_answer(ui::to_json(*id));
}

// A new album of the given media items, each found by its content id among the
// stored messages and recorded as the group album does it. The ids come from the
// page: one given twice counts once, and one that no stored message carries has
// no name, type or size to record, so it is left out.
Result<std::string> album_from_cids(state::AppState& s, const std::string& name, const std::vector<std::string>& cids) {
  const std::string id = crypto::random_uuid_v4();
  if (auto saved = s.store->albums().save_album(id, name); !saved) return saved.error();
  std::error_code ignored;
  fs::create_directories(s.data_dir / "thumbs_hq", ignored);
  std::set<std::string_view> seen;
  std::size_t count = 0;
  for (const std::string& cid : cids) {
    if (cid.empty() || !seen.insert(cid).second) continue;
    auto found = s.store->messages().get_message_by_media(cid);
    if (!found) return found.error();
    if (!*found) continue;
    if (auto added = add_to_album(s, id, **found); !added) return added.error();
    ++count;
  }
  log::info(kAlbumsTarget, "[CMD] create_album_from_cids: album '{}' with {} of {} files", name, count, cids.size());
  return id;
}

Task<CommandReply> create_album_from_cids(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string name = args.string(0);
  const std::vector<std::string> cids = args.strings(1);
  Result<std::string> id =
      co_await counted_blocking([&s, &name, &cids]() { return album_from_cids(s, name, cids); });
  if (!id) co_return error_answer(id.error());
  co_return json_answer(ui::to_json(*id));
}

}  // namespace

void register_album_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("get_shared_files", get_shared_files);
  dispatcher.set_body("get_shared_files_count", get_shared_files_count);
  dispatcher.set_body("delete_shared_file", delete_shared_file);
  dispatcher.set_body("set_file_album", set_file_album);
  dispatcher.set_body("create_shared_album", create_shared_album);
  dispatcher.set_body("get_shared_albums", get_shared_albums);
  dispatcher.set_body("rename_shared_album", rename_shared_album);
  dispatcher.set_body("delete_shared_album", delete_shared_album);
  dispatcher.set_body("create_album_from_group", create_album_from_group);
  dispatcher.set_body("create_album_from_cids", create_album_from_cids);
  register_album_manifest_commands(dispatcher);
  register_album_intake_commands(dispatcher);
  register_album_post_commands(dispatcher);
}

}  // namespace quorbelle::desktop::commands
