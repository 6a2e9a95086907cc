// Intake into the shared-file library: share_files takes files from the disk by
// path, share_file_data one file the page hands over as Base64.
//
// A file from the disk is worked from in pieces: one pass reads it, hashes it,
// rewrites a video for fast start on the way and writes the result into
// "_shared" under a temporary name, hashing that too; the content filter then
// judges both digests (the bytes as received, and the bytes that will be stored
// and announced) before the file takes its name. Only a picture small enough to
// decode is read whole, so the filter can also compare its perceptual hash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/base/unique_fd.h"
#include "core/log/log.h"
#include "core/media/faststart.h"
#include "core/media/image_decode.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/thumbnails.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/ui/media_records.h"
#include "core/ui/to_json.h"
#include "desktop/commands/albums.h"
#include "desktop/commands/albums_internal.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/media_posting.h"
#include "desktop/state/app_state.h"
#include "desktop/state/content_filter.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using runtime::Task;

constexpr std::size_t kChunk = 1u << 20;

std::string hex_of(const Sha256Digest& d) { return to_hex(ByteView(d.data(), d.size())); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

Error storing_error(const Error& e) { return Error(e.code(), fmt::format("Error guardando: {}", e.message())); }
Error reading_error(std::string_view why) { return io_error(fmt::format("Error leyendo archivo: {}", why)); }

bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Status write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The filter's verdict on a digest, under the filter's read lock.
Status filter_digest(state::AppState& s, const std::string& sha256, std::string_view context) {
  return s.content_filter->read(
      [&](const state::ContentFilter& f) { return f.check_sha256(sha256, *s.store, context); });
}
Status filter_bytes(state::AppState& s, ByteView bytes, std::string_view context) {
  return s.content_filter->read(
      [&](const state::ContentFilter& f) { return f.check_media(bytes, *s.store, context); });
}

// What one intake did.
struct Taken {
  ui::SharedFileView record;
  bool image_in_memory = false;
};

// Puts a finished temporary file in "_shared" under its CID, unless that CID is
// stored already; the side file is written with a new file only.
Status place_shared(const fs::path& temp, const fs::path& dir, const std::string& cid, std::string_view mime) {
  const fs::path target = dir / cid;
  std::error_code ec;
  if (path_exists(target)) {
    fs::remove(temp, ec);
    return {};
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return io_error(ec.message());
  }
  const fs::path side = dir / (cid + ".mime");
  return write_file_atomic(side, as_bytes(mime), {.mode = 0644, .temp_path = media::unique_temp_beside(side)});
}

// The one pass over a file: `out` receives the bytes to store (rewritten for
// fast start when `plan` is given); both digests are taken on the way.
struct Digests {
  std::string received;
  std::string stored;
};
Result<Digests> copy_file(int in, std::uint64_t len, int out, const std::optional<media::FaststartPlan>& plan) {
  Sha256 received;
  Sha256 stored;
  std::vector<std::uint8_t> buf(kChunk);
  auto emit = [&](ByteView bytes) -> Status {
    stored.update(bytes);
    return write_all(out, bytes);
  };
  std::uint64_t at = 0;
  while (at < len) {
    // Stop at the places where the rewrite changes the order of the output.
    std::uint64_t end = std::min<std::uint64_t>(len, at + kChunk);
    if (plan) {
      for (std::uint64_t mark : {plan->mdat_at, plan->moov_at, plan->moov_at + plan->moov_size})
        if (mark > at && mark < end) end = mark;
      if (at == plan->mdat_at) {
        if (auto st = emit(plan->moov); !st) return st.error();
      }
    }
    const std::span<std::uint8_t> piece(buf.data(), static_cast<std::size_t>(end - at));
    if (!read_at(in, at, piece)) return reading_error(std::strerror(errno ? errno : EIO));
    received.update(piece);
    const bool moved_moov = plan && at >= plan->moov_at && at < plan->moov_at + plan->moov_size;
    if (!moved_moov) {
      if (auto st = emit(piece); !st) return storing_error(st.error());
    }
    at = end;
  }
  return Digests{hex_of(received.finish()), hex_of(stored.finish())};
}

// The two thumbnails of a shared file and their folders.
struct ThumbPlace {
  media::ThumbnailKind kind;
  std::string_view folder;
};
constexpr std::array<ThumbPlace, 2> kThumbPlaces{{{media::kSmallThumbnail, "thumbs"},
                                                  {media::kLargeThumbnail, "thumbs_hq"}}};

void write_thumbs_from_bytes(state::AppState& s, const std::string& cid, ByteView bytes) {
  for (const ThumbPlace& t : kThumbPlaces) {
    if (auto made = media::make_image_thumbnail(bytes, t.kind.box, t.kind.quality)) {
      write_thumb_file(s.data_dir / t.folder / cid, *made);
    }
  }
}

// One frame decode serves both sizes: the small thumbnail is made from the
// large one, and from the video itself only when the large one failed.
void write_video_thumbs(state::AppState& s, const std::string& cid, std::string_view mime) {
  const std::string source = (media::flat_media_dir(s.data_dir) / media::kSharedDirName / cid).string();
  const ThumbPlace& small = kThumbPlaces[0];
  const ThumbPlace& large = kThumbPlaces[1];
  auto big = media::make_video_thumbnail(source, mime, large.kind.box, large.kind.quality);
  std::optional<Bytes> little;
  if (big) {
    write_thumb_file(s.data_dir / large.folder / cid, *big);
    little = media::make_image_thumbnail(*big, small.kind.box, small.kind.quality);
  }
  if (!little) little = media::make_video_thumbnail(source, mime, small.kind.box, small.kind.quality);
  if (little) write_thumb_file(s.data_dir / small.folder / cid, *little);
}

// Steps after the bytes are stored: the location, the thumbnails, the row.
Result<ui::SharedFileView> record_shared(state::AppState& s, const std::string& cid, const std::string& name,
                                         const std::string& mime, std::uint64_t size, ByteView image_bytes) {
  (void)s.store->media().set_media_path(cid, fmt::format("{}/{}", media::kSharedDirName, cid));
  if (mime.size() > 5) {
    if (starts_with(mime, "image/") && !image_bytes.empty()) {
      write_thumbs_from_bytes(s, cid, image_bytes);
    } else if (starts_with(mime, "video/")) {
      write_video_thumbs(s, cid, mime);
    }
  }
  if (auto saved = s.store->albums().save_shared_file(cid, name, mime, static_cast<std::int64_t>(size), ""); !saved)
    return saved.error();
  ui::SharedFileView v;
  v.cid = cid;
  v.filename = name;
  v.mime_type = mime;
  v.size = size;
  v.added_at = std::max<std::int64_t>(0, runtime::unix_seconds());
  v.is_own = true;
  return v;
}

}  // namespace

// ---------------------------------------------------------------- the pipeline

Result<ui::SharedFileView> take_shared_bytes(state::AppState& s, Bytes bytes, const std::string& name,
                                             const std::string& mime, std::string_view context) {
  if (auto ok = filter_bytes(s, bytes, context); !ok) return ok.error();
  if (starts_with(mime, "video/")) {
    const std::string received = sha256_hex(bytes);
    bytes = media::apply_faststart(std::move(bytes));
    // What is stored and announced is what the filter must have seen.
    if (sha256_hex(bytes) != received) {
      if (auto ok = filter_bytes(s, bytes, context); !ok) return ok.error();
    }
  }
  auto cid = media::store_shared_media(s.data_dir, bytes, mime);
  if (!cid) return storing_error(cid.error());
  const bool image = starts_with(mime, "image/");
  return record_shared(s, *cid, name, mime, bytes.size(), image ? ByteView(bytes) : ByteView());
}

namespace {

// A picture up to this size is read whole, for the filter's perceptual hash and
// the thumbnails; anything larger is worked from in pieces.
constexpr std::uint64_t kWholePictureLimit = 64ull << 20;

Result<std::optional<ui::SharedFileView>> take_shared_file(state::AppState& s, const fs::path& path,
                                                           const std::string& name, const std::string& mime) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return reading_error(std::strerror(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return reading_error(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return reading_error("no es un archivo normal");
  const auto len = static_cast<std::uint64_t>(st.st_size);
  if (len == 0) return std::optional<ui::SharedFileView>();

  std::array<std::uint8_t, 32> head{};
  const auto head_len = static_cast<std::size_t>(std::min<std::uint64_t>(len, head.size()));
  if (!read_at(in.get(), 0, std::span(head.data(), head_len))) return reading_error(std::strerror(errno ? errno : EIO));
  if (len <= kWholePictureLimit && media::detect_image_format(ByteView(head.data(), head_len))) {
    auto bytes = read_file(path, kWholePictureLimit);
    if (!bytes) return reading_error(bytes.error().message());
    auto taken = take_shared_bytes(s, std::move(*bytes), name, mime, state::filter_context::kShareFiles);
    if (!taken) return taken.error();
    return std::optional<ui::SharedFileView>(std::move(*taken));
  }

  std::optional<media::FaststartPlan> plan;
  if (starts_with(mime, "video/")) {
    plan = media::plan_faststart(len, [&](std::uint64_t offset, std::span<std::uint8_t> out) {
      return read_at(in.get(), offset, out);
    });
    media::log_faststart(len, plan.has_value());
  }
  const fs::path dir = media::flat_media_dir(s.data_dir) / media::kSharedDirName;
  if (auto made = media::create_media_dir(dir); !made) return storing_error(made.error());
  const fs::path temp = media::unique_temp_beside(dir / "intake");
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) return storing_error(io_error(std::strerror(errno)));
  struct TempGuard {
    fs::path path;
    bool keep = false;
    ~TempGuard() {
      std::error_code ignored;
      if (!keep) fs::remove(path, ignored);
    }
  } guard{temp};

  auto digests = copy_file(in.get(), len, out.get(), plan);
  if (!digests) return digests.error();
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return storing_error(io_error(std::strerror(errno)));
  if (auto ok = filter_digest(s, digests->received, state::filter_context::kShareFiles); !ok) return ok.error();
  if (digests->stored != digests->received) {
    if (auto ok = filter_digest(s, digests->stored, state::filter_context::kShareFiles); !ok) return ok.error();
  }
  guard.keep = true;
  if (auto placed = place_shared(temp, dir, digests->stored, mime); !placed) return storing_error(placed.error());
  auto recorded = record_shared(s, digests->stored, name, mime, len, ByteView());
  if (!recorded) return recorded.error();
  return std::optional<ui::SharedFileView>(std::move(*recorded));
}

}  // namespace

// ---------------------------------------------------------------- names and types

std::string display_name_of(std::string_view path_text) {
  const fs::path path{std::string(path_text)};
  const std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "file";
  return name;
}

std::string mime_for_name(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"gif", "image/gif"},        {"bmp", "image/bmp"},       {"webp", "image/webp"},
      {"mp4", "video/mp4"},        {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"}, {"webm", "video/webm"},
  };
  for (const auto& [e, mime] : kTable)
    if (e == ext) return std::string(mime);
  return std::string(media::kDefaultMime);
}

namespace {

Task<CommandReply> share_files(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::vector<std::string> paths = args.strings(0);
  // Every path is checked before anything is read: a script in the page must
  // not get the identity or the database into the shared area.
  std::vector<fs::path> files;
  files.reserve(paths.size());
  for (const std::string& p : paths) {
    auto resolved = resolve_page_file(p, s.data_dir);
    if (!resolved) {
      if (resolved.error().code() == ErrorCode::kPermissionDenied) co_return error_answer(resolved.error());
      co_return CommandReply::error(fmt::format("Error leyendo archivo: {}", resolved.error().message()));
    }
    files.push_back(std::move(*resolved));
  }
  std::vector<ui::SharedFileView> records;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    const std::string name = display_name_of(paths[i]);
    const std::string mime = mime_for_name(name);
    Result<std::optional<ui::SharedFileView>> taken =
        co_await counted_blocking([&s, &file, &name, &mime]() { return take_shared_file(s, file, name, mime); });
    if (!taken) co_return error_answer(taken.error());
    if (!*taken) continue;
    std::string cid = (*taken)->cid;
    co_await s.network.provide_media(std::move(cid));
    records.push_back(std::move(**taken));
  }
  log::info(kAlbumsTarget, "[CMD] share_files: shared {} files", records.size());
  co_return json_answer(ui::to_json(records));
}

Task<CommandReply> share_file_data(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& data = args.string(0);
  const std::string& name = args.string(1);
  const std::string mime = checked_mime(args.string(2));
  if (data.size() > kMaxShareDataText) {
    co_return CommandReply::error(
        fmt::format("Error decodificando base64: el texto pasa de {} bytes; comparte el archivo desde el disco",
                    kMaxShareDataText));
  }
  Result<ui::SharedFileView> taken = co_await counted_blocking([&s, &data, &name, &mime]() -> Result<ui::SharedFileView> {
    auto bytes = base64_decode(data);
    if (!bytes) return invalid_data(fmt::format("Error decodificando base64: {}", bytes.error().message()));
    if (bytes->empty()) return invalid_data("Archivo vacío");
    return take_shared_bytes(s, std::move(*bytes), name, mime, state::filter_context::kShareFileData);
  });
  if (!taken) co_return error_answer(taken.error());
  std::string cid = taken->cid;
  co_await s.network.provide_media(std::move(cid));
  log::info(kAlbumsTarget, "[CMD] share_file_data: shared {}", name);
  co_return json_answer(ui::to_json(*taken));
}

}  // namespace

void register_album_intake_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("share_files", share_files);
  dispatcher.set_body("share_file_data", share_file_data);
}

}  // namespace quorbelle::desktop::commands
