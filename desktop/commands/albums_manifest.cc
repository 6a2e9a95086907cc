// The album manifest: share_album writes an album as a manifest kept as a
// shared file of its own and announces it; import_album makes a new album from
// another node's manifest.
#include <fmt/format.h>

#include <array>
#include <fstream>
#include <string>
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
#include "core/media/thumbnails.h"
#include "core/store/store.h"
#include "core/ui/to_json.h"
#include "desktop/commands/albums.h"
#include "desktop/commands/albums_internal.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using runtime::Task;

constexpr std::string_view kManifestMime = "application/json";
// A stored file larger than this is not read to make a thumbnail.
constexpr std::uint64_t kMaxThumbSource = 64ull << 20;
// A large thumbnail of our own making is far smaller; a bigger file in its
// place is not taken into a manifest.
constexpr std::uint64_t kMaxStoredThumb = 4ull << 20;

// Whether the first bytes of the file name a picture the decoder reads.
bool looks_like_image(const fs::path& path) {
  std::array<std::uint8_t, 32> head{};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  const auto got = static_cast<std::size_t>(in.gcount());
  return media::detect_image_format(ByteView(head.data(), got)).has_value();
}

// The large thumbnail of a file, read from the thumbnail folder or made from
// the stored picture (and kept for the next manifest).
std::optional<std::string> manifest_thumb(state::AppState& s, const fs::path& media_root, std::string_view cid) {
  const fs::path thumb = large_thumb_path(s, cid);
  if (path_exists(thumb)) {
    auto bytes = read_file(thumb, kMaxStoredThumb);
    if (!bytes) return std::nullopt;
    return base64_encode(*bytes);
  }
  auto place = media::locate_media_file(s.data_dir, media_root, cid, recorded_path(s, cid));
  if (!place || !place->exists) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(place->file, ec);
  if (ec || size > kMaxThumbSource || !looks_like_image(place->file)) return std::nullopt;
  auto bytes = read_file(place->file, kMaxThumbSource);
  if (!bytes) return std::nullopt;
  auto made = media::make_image_thumbnail(*bytes, media::kLargeThumbnail.box, media::kLargeThumbnail.quality);
  if (!made) return std::nullopt;
  write_thumb_file(thumb, *made);
  return base64_encode(*made);
}

ManifestFile manifest_file_entry(state::AppState& s, const fs::path& media_root, const store::SharedFile& row) {
  ManifestFile entry{row.cid, row.filename, row.mime_type, row.size, std::nullopt};
  if (media::is_cid(row.cid)) entry.thumb = manifest_thumb(s, media_root, row.cid);
  return entry;
}

struct SharedManifest {
  std::string cid;
  std::vector<std::string> announce;  // the manifest, then the held files
  std::size_t files = 0;
};

Result<SharedManifest> write_shared_manifest(state::AppState& s, const std::string& album_id) {
  auto files = s.store->albums().list_album_files(album_id);
  if (!files) return files.error();
  if (files->empty()) return Error(ErrorCode::kNotFound, std::string(kEmptyAlbum));
  auto name = album_name(s, album_id);
  if (!name) return name.error();
  const fs::path root = albums_media_root(s);

  std::vector<ManifestFile> entries;
  entries.reserve(files->size());
  for (const store::SharedFile& row : *files) entries.push_back(manifest_file_entry(s, root, row));
  const std::string text = write_album_manifest(*name, entries, ManifestForm::kIndented);

  auto cid = media::store_shared_media(s.data_dir, as_bytes(text), kManifestMime);
  if (!cid) return Error(cid.error().code(), fmt::format("Error guardando manifest: {}", cid.error().message()));
  (void)s.store->media().set_media_path(*cid, fmt::format("{}/{}", media::kSharedDirName, *cid));
  if (auto saved = s.store->albums().save_shared_file(*cid, *name + ".json", kManifestMime,
                                                      static_cast<std::int64_t>(text.size()), "");
      !saved) {
    return saved.error();
  }
  SharedManifest out{*cid, {*cid}, files->size()};
  // Peers that look a file up should find nodes that can serve it: this node
  // announces only the files whose bytes it holds.
  for (const store::SharedFile& row : *files)
    if (holds_media(s, root, row.cid)) out.announce.push_back(row.cid);
  return out;
}

Task<CommandReply> share_album(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string album_id = args.string(0);
  Result<SharedManifest> shared =
      co_await counted_blocking([&s, &album_id]() { return write_shared_manifest(s, album_id); });
  if (!shared) co_return error_answer(shared.error());
  for (const std::string& cid : shared->announce) co_await s.network.provide_media(cid);
  log::info(kAlbumsTarget, "[CMD] share_album: {} -> manifest {} ({} files announced)", log_prefix(album_id, 16),
            log_prefix(shared->cid, 16), shared->announce.size() - 1);
  co_return json_answer(ui::to_json(shared->cid));
}

// ---------------------------------------------------------------- import

std::int64_t manifest_size(const nlohmann::json& entry) {
  auto it = entry.find("size");
  if (it == entry.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
  }
  const auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : v;
}

std::string member_text(const nlohmann::json& entry, std::string_view key, std::string_view fallback) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// A thumbnail from the manifest, kept only where the file has none yet and
// only when it is a picture within the thumbnail's bounds.
void import_thumb(state::AppState& s, const std::string& cid, const nlohmann::json& entry) {
  auto it = entry.find("thumb");
  if (it == entry.end() || !it->is_string()) return;
  const fs::path thumb = large_thumb_path(s, cid);
  if (path_exists(thumb)) return;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > (kMaxThumbBytes / 3 + 1) * 4) return;
  auto bytes = base64_decode(text);
  if (!bytes || !acceptable_thumbnail(*bytes)) return;
  write_thumb_file(thumb, *bytes);
}

// Rows only for content the library does not know: a file the user already
// has keeps its name, type and size, and joins the new album only when it is
// in none.
void import_entry(state::AppState& s, const std::string& album_id, const std::string& cid,
                  const nlohmann::json& entry) {
  auto existing = s.store->albums().get_shared_file(cid);
  if (!existing) return;
  if (!*existing) {
    (void)s.store->albums().save_shared_file(cid, member_text(entry, "filename", ""),
                                             checked_mime(member_text(entry, "mime", media::kDefaultMime)),
                                             manifest_size(entry), album_id);
  } else if ((*existing)->album_id.empty()) {
    (void)s.store->albums().set_file_album(cid, album_id);
  }
}

Result<std::string> import_manifest(state::AppState& s, const std::string& text) {
  if (text.size() > kMaxManifestBytes) {
    return invalid_data(fmt::format("Manifest demasiado grande (más de {} bytes)", kMaxManifestBytes));
  }
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return invalid_data(fmt::format("JSON inválido: {}", e.what()));
  }
  const bool is_object = manifest.is_object();
  std::string name = std::string(kImportedAlbum);
  if (is_object) {
    if (auto it = manifest.find("name"); it != manifest.end() && it->is_string()) name = it->get<std::string>();
  }
  const auto files = is_object ? manifest.find("files") : manifest.end();
  if (!is_object || files == manifest.end() || !files->is_array()) return invalid_data("No files array");
  if (files->size() > kMaxManifestFiles) {
    return invalid_data(fmt::format("Demasiados archivos en el manifest (más de {})", kMaxManifestFiles));
  }

  const std::string album_id = crypto::random_uuid_v4();
  if (auto saved = s.store->albums().save_album(album_id, name); !saved) return saved.error();
  std::error_code ignored;
  fs::create_directories(s.data_dir / "thumbs_hq", ignored);
  std::size_t count = 0;
  for (const nlohmann::json& entry : *files) {
    if (!entry.is_object()) continue;
    const std::string cid = member_text(entry, "cid", "");
    if (!media::is_cid(cid)) continue;
    import_entry(s, album_id, cid, entry);
    import_thumb(s, cid, entry);
    ++count;
  }
  log::info(kAlbumsTarget, "[CMD] import_album: '{}' with {} files (thumbnails only)", name, count);
  return album_id;
}

Task<CommandReply> import_album(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& text = args.string(0);
  Result<std::string> id = co_await counted_blocking([&s, &text]() { return import_manifest(s, text); });
  if (!id) co_return error_answer(id.error());
  co_return json_answer(ui::to_json(*id));
}

}  // namespace

void register_album_manifest_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("share_album", share_album);
  dispatcher.set_body("import_album", import_album);
}

}  // namespace quorbelle::desktop::commands
