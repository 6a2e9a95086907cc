#include "desktop/commands/media_post.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/base/unique_fd.h"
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
#include "core/media/mp4_reader.h"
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

constexpr std::size_t kCopyChunk = 1u << 20;
// A picture up to this size is read whole, for its dimensions, its thumbnails and
// the filter's perceptual hash; anything larger, and every video and plain file,
// is copied in pieces into the group's folder, so a file of any size costs a
// chunk of memory and not its length.
constexpr std::uint64_t kWholeUploadLimit = 64ull << 20;
// What the format of a picture or a video is told by.
constexpr std::size_t kHeadBytes = 512;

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

// Half of the upload's progress as the file comes in, `done` bytes so far.
void advance_read(UploadRecord& upload, std::uint64_t done) {
  if (upload.bytes_total == 0) return;
  const std::uint64_t share = std::min<std::uint64_t>(done, upload.bytes_total);
  advance(upload, share * kReadDone / upload.bytes_total);
}

// --- Preparation.

struct PreparedMedia {
  std::uint64_t size = 0;
  std::shared_ptr<const Bytes> picture;  // the bytes when read whole (a small picture), else none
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

// --- Reading.

// A read-only view of a written file through the page cache: the structure
// check and the HLS cut read a large video without a copy of it in the
// process's own memory. The file is ours (a temporary, then its stored place).
class MappedUpload {
 public:
  MappedUpload(void* data, std::size_t len) : data_(data), len_(len) {}
  ~MappedUpload() { ::munmap(data_, len_); }
  MappedUpload(const MappedUpload&) = delete;
  MappedUpload& operator=(const MappedUpload&) = delete;
  ByteView view() const { return ByteView(static_cast<const std::uint8_t*>(data_), len_); }

 private:
  void* data_;
  std::size_t len_;
};

std::shared_ptr<const MappedUpload> map_upload(int fd, std::uint64_t len) {
  if (len == 0 || len > std::numeric_limits<std::size_t>::max()) return nullptr;
  void* at = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  return std::make_shared<const MappedUpload>(at, static_cast<std::size_t>(len));
}

std::string os_text(int err) { return std::system_category().message(err); }

// The file the page named, opened once: everything below reads this one file,
// so a file swapped for a folder or a pipe after the path was resolved is not
// read. Its length is taken now; a file that grows while it is read is read to
// that length.
struct UploadSource {
  std::unique_ptr<UniqueFd> fd;
  std::uint64_t len = 0;
  bool whole_picture = false;  // a decodable picture small enough to hold
  Bytes head;                  // the first bytes of a picture or a video
};

bool upload_read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Result<UploadSource> open_upload(const fs::path& file, Kind kind) {
  UploadSource out;
  out.fd = std::make_unique<UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (out.fd->get() < 0) return Error(ErrorCode::kIo, os_text(errno));
  struct stat st {};
  if (::fstat(out.fd->get(), &st) != 0) return Error(ErrorCode::kIo, os_text(errno));
  if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kPermissionDenied, "Ruta no permitida: no es un archivo normal");
  out.len = static_cast<std::uint64_t>(st.st_size);
  if (out.len == 0 || kind == Kind::kFile) return out;
  out.head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out.len, kHeadBytes)));
  if (!upload_read_at(out.fd->get(), 0, std::span(out.head.data(), out.head.size()))) {
    return Error(ErrorCode::kIo, os_text(errno));
  }
  out.whole_picture = kind == Kind::kImage && out.len <= kWholeUploadLimit &&
                      media::detect_image_format(ByteView(out.head.data(), out.head.size())).has_value();
  return out;
}

// A picture of at most kWholeUploadLimit bytes, read whole in pieces that count
// half of the upload's progress.
Result<Bytes> read_whole_picture(int fd, std::uint64_t len, UploadRecord& upload) {
  Bytes out(static_cast<std::size_t>(len));
  std::uint64_t at = 0;
  while (at < len) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, len - at));
    if (!upload_read_at(fd, at, std::span(out.data() + at, piece))) return Error(ErrorCode::kIo, os_text(errno));
    at += piece;
    advance_read(upload, at);
  }
  return out;
}

Status upload_write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(ErrorCode::kIo, os_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string digest_hex(Sha256& digest) {
  const Sha256Digest d = digest.finish();
  return to_hex(ByteView(d.data(), d.size()));
}

// What one pass over a large file gave: the digests of the bytes as read and as
// written (rewritten for fast start when a video needed it), and for a video a
// view of what was written.
struct UploadCopy {
  std::string received;
  std::string cid;
  std::shared_ptr<const MappedUpload> written;
};

// Copies the file into `temp` (a new file), hashing both sides; a video whose
// movie header lies after its data is rewritten on the way. The output has the
// input's length. Read failures are "Error leyendo archivo: …", write failures
// "Error guardando: …".
Result<UploadCopy> copy_upload(int in, std::uint64_t len, Kind kind, const fs::path& temp, UploadRecord& upload) {
  std::optional<media::FaststartPlan> plan;
  if (kind == Kind::kVideo) {
    plan = media::plan_faststart(
        len, [&](std::uint64_t offset, std::span<std::uint8_t> out) { return upload_read_at(in, offset, out); });
    media::log_faststart(len, plan.has_value());
  }
  auto reading = [](int err) { return Error(ErrorCode::kIo, "Error leyendo archivo: " + os_text(err)); };
  auto storing = [](const Error& e) { return Error(e.code(), "Error guardando: " + e.message()); };
  UniqueFd out(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) return storing(Error(ErrorCode::kIo, os_text(errno)));
  Sha256 received;
  Sha256 stored;
  std::vector<std::uint8_t> buf(kCopyChunk);
  auto emit = [&](ByteView bytes) -> Status {
    stored.update(bytes);
    return upload_write_all(out.get(), bytes);
  };
  std::uint64_t at = 0;
  while (at < len) {
    // Pieces stop where the rewrite changes the order of the output.
    std::uint64_t end = std::min<std::uint64_t>(len, at + kCopyChunk);
    if (plan) {
      for (std::uint64_t mark : {plan->mdat_at, plan->moov_at, plan->moov_at + plan->moov_size}) {
        if (mark > at && mark < end) end = mark;
      }
      if (at == plan->mdat_at) {
        if (auto st = emit(plan->moov); !st) return storing(st.error());
      }
    }
    const std::span<std::uint8_t> piece(buf.data(), static_cast<std::size_t>(end - at));
    if (!upload_read_at(in, at, piece)) return reading(errno);
    received.update(piece);
    const bool moved_moov = plan && at >= plan->moov_at && at < plan->moov_at + plan->moov_size;
    if (!moved_moov) {
      if (auto st = emit(piece); !st) return storing(st.error());
    }
    at = end;
    advance_read(upload, at);
  }
  if (::fsync(out.get()) != 0) return storing(Error(ErrorCode::kIo, os_text(errno)));
  UploadCopy copy{digest_hex(received), digest_hex(stored), nullptr};
  if (kind == Kind::kVideo) copy.written = map_upload(out.get(), len);
  if (const int err = out.close(); err != 0) return storing(Error(ErrorCode::kIo, os_text(err)));
  return copy;
}

// A temporary file of the copy, removed unless it was given its place; a copy
// cut short by a killed process is removed by the next start's sweep instead.
struct UploadTemp {
  fs::path path;
  bool placed = false;
  ~UploadTemp() {
    std::error_code ignored;
    if (!path.empty() && !placed) fs::remove(path, ignored);
  }
};

// The filter's verdict on `bytes`, whose CID is `cid`: the one hash serves the
// filter and the store.
Status filter_check(state::AppState& s, const Bytes& bytes, const std::string& cid) {
  return s.content_filter->read([&](const state::ContentFilter& filter) {
    return filter.check_media_hashed(bytes, cid, *s.store, "send_media_file");
  });
}
Status filter_upload_digest(state::AppState& s, const std::string& sha256) {
  return s.content_filter->read([&](const state::ContentFilter& filter) {
    return filter.check_sha256(sha256, *s.store, "send_media_file");
  });
}

// --- Damaged media.

constexpr std::string_view kDamagedImage = "No se puede publicar la imagen: el archivo está dañado o incompleto";
constexpr std::string_view kHugeImage = "No se puede publicar la imagen: sus dimensiones son demasiado grandes";
constexpr std::string_view kDamagedVideo = "No se puede publicar el video: el archivo está dañado o incompleto";

// A picture of a format we decode that does not decode, or claims a size no
// memory holds, is refused: posted, it would show as nothing at 0 x 0 on every
// member's screen. Its dimensions otherwise (as the file states them).
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<PictureSize> probe_picture(const Bytes& bytes) {
  media::DecodeOptions options;
  options.fit_box = media::kSmallThumbnail.box;
  options.strict = true;
  auto decoded = media::decode_image(bytes, options);
  if (!decoded) {
    log::warn(kMediaTarget, "[MEDIA] Refused picture: {}", decoded.error().message());
    const bool huge = decoded.error().code() == ErrorCode::kResourceExhausted;
    return Error(ErrorCode::kInvalidData, std::string(huge ? kHugeImage : kDamagedImage));
  }
  return PictureSize{decoded->stored_width != 0 ? decoded->stored_width : decoded->width,
                     decoded->stored_height != 0 ? decoded->stored_height : decoded->height};
}

// Whether `head` holds `magic` at `offset`.
bool holds_at(ByteView head, std::size_t offset, std::string_view magic) {
  return head.size() >= offset + magic.size() &&
         std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The signatures of picture formats we do not decode and that people post (BMP,
// TIFF, icons, HEIF and AVIF, JPEG XL, and SVG when the type names it).
bool other_picture_format(ByteView head, std::string_view mime) {
  auto at = [&](std::size_t offset, std::string_view magic) { return holds_at(head, offset, magic); };
  using namespace std::string_view_literals;
  if (at(0, "BM") || at(0, "II*\0"sv) || at(0, "MM\0*"sv) || at(0, "\0\0\1\0"sv)) return true;
  if (at(0, "\xFF\x0A") || at(0, "\0\0\0\x0CJXL \r\n\x87\n"sv)) return true;
  if (at(4, "ftyp")) {
    for (std::string_view brand : {"heic", "heix", "hevc", "heim", "mif1", "msf1", "avif", "avis"}) {
      if (at(8, brand)) return true;
    }
  }
  if (mime.find("svg") != std::string_view::npos) {
    std::size_t i = at(0, "\xEF\xBB\xBF") ? 3 : 0;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
    return i < head.size() && head[i] == '<';
  }
  return false;
}

// The signatures of video containers other than the MP4 family: Matroska and
// WebM, AVI, Ogg, FLV, MPEG program and transport streams, ASF.
bool other_video_container(ByteView head) {
  auto at = [&](std::size_t offset, std::string_view magic) { return holds_at(head, offset, magic); };
  using namespace std::string_view_literals;
  if (at(0, "\x1A\x45\xDF\xA3") || (at(0, "RIFF") && at(8, "AVI ")) || at(0, "OggS") || at(0, "FLV\x01")) return true;
  if (at(0, "\0\0\1\xBA"sv) || at(0, "\0\0\1\xB3"sv)) return true;
  if (at(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11")) return true;
  return head.size() > 188 && head[0] == 0x47 && head[188] == 0x47;
}

// A picture or a video whose first bytes are no format of its kind at all (text,
// noise, a header wiped out) is refused: posted, it would show as nothing at
// 0 x 0 on every member's screen.
Status probe_format(Kind kind, std::string_view mime, ByteView head) {
  if (kind == Kind::kImage && !media::detect_image_format(head) && !other_picture_format(head, mime)) {
    log::warn(kMediaTarget, "[MEDIA] Refused picture: no picture format");
    return Error(ErrorCode::kInvalidData, std::string(kDamagedImage));
  }
  if (kind == Kind::kVideo && !media::looks_like_mp4(head.first(std::min<std::size_t>(head.size(), 8))) &&
      !other_video_container(head)) {
    log::warn(kMediaTarget, "[MEDIA] Refused video: no video container");
    return Error(ErrorCode::kInvalidData, std::string(kDamagedVideo));
  }
  return {};
}

// A video of the MP4 family whose boxes do not hold together is refused; other
// containers (WebM, Matroska, AVI…) are not ours to judge and are posted as
// they are.
Status probe_movie(ByteView bytes) {
  if (!media::looks_like_mp4(bytes.first(std::min<std::size_t>(bytes.size(), 8)))) return {};
  Status checked = media::check_movie(bytes);
  if (checked) return {};
  log::warn(kMediaTarget, "[MEDIA] Refused video: {}", checked.error().message());
  return Error(ErrorCode::kInvalidData, std::string(kDamagedVideo));
}

struct Thumbnails {
  std::optional<Bytes> small;  // 200 px
  std::optional<Bytes> large;  // 500 px, videos only
};

// Stores a thumbnail as a content-addressed file and indexes it; its CID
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
Task<void> cut_package(std::shared_ptr<const MappedUpload> video,
                       runtime::OneshotSender<Result<media::HlsPackage>> done) {
  Result<media::HlsPackage> package =
      co_await runtime::spawn_blocking([&] { return media::segment_video(video->view()); });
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
  auto opened = co_await runtime::spawn_blocking([&] { return open_upload(path, kind); });
  if (!opened) {
    if (opened.error().code() == ErrorCode::kPermissionDenied) co_return opened.error();
    co_return Error(opened.error().code(), "Error leyendo archivo: " + opened.error().message());
  }
  const UploadSource& source = *opened;
  if (source.len == 0) co_return Error(ErrorCode::kInvalidArgument, "Archivo vacío");
  out.size = source.len;

  // 6-7. The media folder must be attached; the group's folder is where a large
  // file is copied to as it is read.
  auto root_found = state::ensure_role_volume_available(*s.store, s.data_dir);
  if (!root_found) co_return root_found.error();
  const fs::path root = *root_found;
  std::string group_name;
  if (auto g = s.store->groups().get_group(in.group_id); g && *g) group_name = (*g)->name;
  auto folder = media::group_folder_name(in.group_id, group_name);
  if (!folder) co_return Error(folder.error().code(), "Error guardando: " + folder.error().message());
  const std::string& folder_name = *folder;

  // 1. The bytes: a small picture into memory, anything else into a hidden
  // temporary file in the group's folder, rewritten for fast start on the way.
  UploadTemp temp;
  std::shared_ptr<const MappedUpload> written;
  std::string as_read;
  std::string cid;
  if (source.whole_picture) {
    auto read = co_await runtime::spawn_blocking([&] { return read_whole_picture(source.fd->get(), source.len, upload); });
    if (!read) co_return Error(read.error().code(), "Error leyendo archivo: " + read.error().message());
    out.picture = std::make_shared<const Bytes>(std::move(*read));
  } else {
    auto dir = media::group_media_dir(root, folder_name);
    if (!dir) co_return Error(dir.error().code(), "Error guardando: " + dir.error().message());
    temp.path = media::unique_temp_beside(*dir / ".upload");
    auto copied =
        co_await runtime::spawn_blocking([&] { return copy_upload(source.fd->get(), source.len, kind, temp.path, upload); });
    if (!copied) co_return copied.error();
    as_read = std::move(copied->received);
    cid = std::move(copied->cid);
    written = std::move(copied->written);
  }

  // 3. Checkpoint 1.
  if (cancelled_at(in, UploadCheckpoint::kRead)) co_return Error(ErrorCode::kCancelled, std::string(kUploadCancelled));

  // 4-5. The filter sees the bytes as read and, when fast start rewrote a video,
  // the bytes that will be published under their CID; a picture held whole is
  // also compared by its perceptual hash.
  if (out.picture) {
    const Bytes& picture = *out.picture;
    cid = co_await runtime::spawn_blocking([&] { return media::compute_cid(picture); });
    Status allowed = co_await runtime::spawn_blocking([&] { return filter_check(s, picture, cid); });
    if (!allowed) co_return allowed.error();
  } else {
    // A refusal is recorded in the store: off the runtime's threads.
    Status allowed = co_await runtime::spawn_blocking([&] { return filter_upload_digest(s, as_read); });
    if (!allowed) co_return allowed.error();
    if (cid != as_read) {
      Status again = co_await runtime::spawn_blocking([&] { return filter_upload_digest(s, cid); });
      if (!again) co_return again.error();
    }
  }

  // A picture or a video that is damaged goes no further.
  if (Status known = probe_format(kind, in.mime, ByteView(source.head.data(), source.head.size())); !known) {
    co_return known.error();
  }
  if (kind == Kind::kImage && out.picture) {
    const Bytes& picture = *out.picture;
    auto size = co_await runtime::spawn_blocking([&] { return probe_picture(picture); });
    if (!size) co_return size.error();
    out.width = size->width;
    out.height = size->height;
  } else if (kind == Kind::kVideo && written) {
    const ByteView video = written->view();
    Status playable = co_await runtime::spawn_blocking([&] { return probe_movie(video); });
    if (!playable) co_return playable.error();
  }

  // 8. The bytes into the group's folder, under the name the page's file had.
  std::optional<std::string> name = network::file_name_text(fs::path(in.path_text));
  if (!name) name = std::string();
  Result<media::StoredGroupMedia> stored = Error(ErrorCode::kInternal, "not stored");
  if (out.picture) {
    const Bytes& picture = *out.picture;
    stored = co_await runtime::spawn_blocking(
        [&] { return media::store_group_media(root, folder_name, picture, in.mime, name, cid); });
  } else {
    stored = co_await runtime::spawn_blocking(
        [&] { return media::place_group_media(root, folder_name, temp.path, out.size, in.mime, name, cid); });
    temp.placed = stored.has_value();
  }
  if (!stored) co_return Error(stored.error().code(), "Error guardando: " + stored.error().message());
  out.cid = stored->cid;
  out.stored_name = stored->stored_name;
  (void)s.store->media().set_media_path(out.cid, folder_name + "/" + out.stored_name);  // best effort
  advance(upload, kStored);

  // The HLS cut needs only the bytes: it runs on the blocking pool while the
  // thumbnails are made. Its pieces reach the cache only at step 12, after
  // checkpoint 2; a cut whose upload ended early is dropped when it is done.
  std::optional<runtime::OneshotReceiver<Result<media::HlsPackage>>> cut;
  if (kind == Kind::kVideo && written && out.size <= media::kMaxHlsSourceBytes) {
    auto [cut_tx, cut_rx] = runtime::oneshot<Result<media::HlsPackage>>();
    runtime::spawn(in.executor, cut_package(written, std::move(cut_tx)));
    cut.emplace(std::move(cut_rx));
  }
  written.reset();  // the cut keeps its own view

  // 9. Thumbnails.
  const fs::path stored_path = root / folder_name / out.stored_name;
  Thumbnails thumbs = co_await runtime::spawn_blocking([&] {
    Thumbnails t;
    if (kind == Kind::kImage) {
      if (out.picture) {
        t.small = media::make_image_thumbnail(*out.picture, media::kSmallThumbnail.box, media::kSmallThumbnail.quality);
      }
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
  advance(upload, kThumbnailsDone);

  // 10. Checkpoint 2.
  if (cancelled_at(in, UploadCheckpoint::kThumbnails))
    co_return Error(ErrorCode::kCancelled, std::string(kUploadCancelled));

  // 11. The inline preview.
  const std::string_view what = kind == Kind::kImage ? "image" : "video";
  std::optional<Bytes> preview;
  if (kind == Kind::kImage && out.picture) {
    const Bytes& picture = *out.picture;
    preview = co_await runtime::spawn_blocking([&] {
      return media::make_image_thumbnail(picture, media::kInlineThumbnail.box, media::kInlineThumbnail.quality);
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
  // The thumbnail the message names is the one it carries, so that any member
  // holding the message can hand it on by its name (a batch takes only bytes
  // that hash to the name asked for); the small one stands in without a preview.
  if (!out.preview.empty()) {
    out.thumb_cid = store_thumbnail(s, root, out.preview, what);
  } else if (thumbs.small) {
    out.thumb_cid = store_thumbnail(s, root, *thumbs.small, what);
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
  m.timestamp = request.batch_ts ? *request.batch_ts : 0;  // 0: stamped when posted
  m.media_cid = prepared.cid;
  m.media_type = request.mime_type;
  m.media_filename = filename;
  m.media_size = prepared.size;
  m.media_width = prepared.width;
  m.media_height = prepared.height;
  m.thumb_cid = prepared.thumb_cid;
  m.thumb_data = std::move(prepared.preview);
  m.hls_manifest = std::move(prepared.playlist);
  m.hls_init_cid = std::move(prepared.init_cid);
  m.hls_segment_cids = std::move(prepared.segment_cids);
  const std::uint64_t size = prepared.size;
  prepared.picture.reset();  // the file is on disk now; the message does not need it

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
