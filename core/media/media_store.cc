#include "core/media/media_store.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/lethe/storage.h"
#include "core/media/os_error.h"

namespace quorbelle::media {
namespace {

// The data file goes through a temporary file and a rename, so a crash never
// leaves a short file under a name that a later store takes as present.
Status write_whole(const fs::path& final_path, ByteView bytes, const fs::path& temp) {
  return write_file_atomic(final_path, bytes, {.mode = 0644, .temp_path = temp});
}

// A file that may be handed out from under `base`: a regular file reached from
// `base` through no symbolic link. The folder the user chose (`base`, a link or
// not) is trusted; a link inside it may lead anywhere (the identity key, the
// database) and is never followed, nor is anything but a regular file served.
bool servable_file(const fs::path& base, const fs::path& file) {
  if (base.empty() || file.empty()) return false;
  const fs::path rel = file.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return false;
  fs::path at = base;
  fs::file_status status;
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    std::error_code ec;
    status = fs::symlink_status(at, ec);
    if (ec || fs::is_symlink(status)) return false;
  }
  return fs::is_regular_file(status);
}

// A side file is read only as a regular file, never through a link: its text
// goes to peers as the item's type.
bool plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec)) && !ec;
}

std::string read_sidecar(const fs::path& path) {
  if (!plain_file(path)) return std::string(kDefaultMime);
  auto text = read_text_file(path);
  if (!text) return std::string(kDefaultMime);
  return std::move(*text);
}

std::optional<std::string> read_sidecar_if_any(const fs::path& path) {
  if (!plain_file(path)) return std::nullopt;
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<std::string> store_flat(const fs::path& dir, ByteView bytes, std::string_view mime) {
  std::string cid = compute_cid(bytes);
  if (auto made = create_media_dir(dir); !made) return made.error();
  const fs::path file = dir / cid;
  if (path_exists(file)) return cid;
  if (auto st = write_whole(file, bytes, unique_temp_beside(file)); !st) return st.error();
  const fs::path sidecar = dir / (cid + ".mime");
  if (auto st = write_whole(sidecar, as_bytes(mime), unique_temp_beside(sidecar)); !st) return st.error();
  return cid;
}

// The stored-name path of an item when the caller gave one that is safe.
std::optional<fs::path> named_place(const fs::path& folder, const std::optional<std::string>& rel_path) {
  if (!rel_path || !is_safe_relative_path(*rel_path)) return std::nullopt;
  return folder / *rel_path;
}

fs::path lethe_place(const fs::path& root, std::string_view cid) {
  return lethe::lethe_fragment_path(root, cid).value_or(fs::path());
}

// The sidecar of an item found under its stored name: beside the file, else where
// a group store puts it (<folder>/_fragments), the only place that one writes it.
std::optional<std::string> named_sidecar(const fs::path& folder, const fs::path& file, std::string_view cid) {
  const std::string name = std::string(cid) + ".mime";
  if (auto beside = read_sidecar_if_any(file.parent_path() / name)) return beside;
  return read_sidecar_if_any(folder / kFragmentsDirName / name);
}

}  // namespace

namespace {

constexpr std::string_view kTempPrefix = ".qb-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kRunTagDigits = 16;
// Runs kept on the record: a folder that is away at one start (a disk not
// plugged in) still has its leftovers removed at one of the next.
constexpr std::size_t kRecordedRuns = 16;

// This process's tag: random, so that no file a person names can carry it.
const std::string& run_tag() {
  static const std::string tag = [] {
    std::random_device random;
    const std::uint64_t value = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    return fmt::format("{:016x}", value);
  }();
  return tag;
}

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return !text.empty();
}

std::optional<pid_t> pid_of(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  const unsigned long long pid = std::stoull(std::string(text));
  if (pid == 0 || pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// A temporary name of ours: its run's tag and its writer's process.
struct TempName {
  std::string run;
  pid_t pid = 0;
};

// ".qb-<run tag>-<pid>-<n>.tmp", the only form this release writes.
std::optional<TempName> parse_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return std::nullopt;
  std::string_view body = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  if (body.size() < kRunTagDigits + 4 || body[kRunTagDigits] != '-') return std::nullopt;
  const std::string_view tag = body.substr(0, kRunTagDigits);
  if (!lower_hex(tag)) return std::nullopt;
  body.remove_prefix(kRunTagDigits + 1);
  const auto dash = body.find('-');
  if (dash == std::string_view::npos || !all_digits(body.substr(dash + 1))) return std::nullopt;
  const auto pid = pid_of(body.substr(0, dash));
  if (!pid) return std::nullopt;
  return TempName{std::string(tag), *pid};
}

// The writer of a temporary file an older release left under a name no person
// gives a file: "<cid>.tmp-<pid>-<n>" and "<cid>.mime.tmp-<pid>-<n>" of its
// atomic writes, ".upload.tmp-<pid>-<n>" and "intake.tmp-<pid>-<n>" of its
// uploads. (Its hidden ".<file name>.tmp-<pid>" of a group store carries the
// person's own file name and is left alone.)
std::optional<pid_t> older_temp_writer(std::string_view name) {
  const auto mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view stem = name.substr(0, mark);
  const std::string_view tail = name.substr(mark + 5);
  const auto dash = tail.find('-');
  if (dash == std::string_view::npos || !all_digits(tail.substr(dash + 1))) return std::nullopt;
  if (stem.ends_with(".mime")) stem.remove_suffix(5);
  if (!(is_cid(stem) || stem == ".upload" || stem == "intake")) return std::nullopt;
  return pid_of(tail.substr(0, dash));
}

bool process_runs(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

fs::path record_path(const fs::path& data_dir) { return data_dir / kWriteRunsFileName; }

std::vector<std::string> recorded_runs(const fs::path& data_dir) {
  std::vector<std::string> runs;
  auto text = read_text_file(record_path(data_dir));
  if (!text) return runs;
  std::string_view rest = *text;
  while (!rest.empty() && runs.size() < kRecordedRuns) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.size() == kRunTagDigits && lower_hex(line)) runs.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return runs;
}

void sweep_folder(const fs::path& folder, const std::vector<std::string>& runs, SweptLeftovers& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    std::optional<pid_t> writer;
    if (auto ours = parse_temp_name(name)) {
      if (std::find(runs.begin(), runs.end(), ours->run) != runs.end()) writer = ours->pid;
    } else {
      writer = older_temp_writer(name);
    }
    if (!writer || process_runs(*writer)) continue;
    std::error_code size_ec;
    const auto size = entry.file_size(size_ec);
    std::error_code remove_ec;
    if (!fs::remove(entry.path(), remove_ec) || remove_ec) continue;
    ++out.files;
    if (!size_ec) out.bytes += size;
  }
}

}  // namespace

fs::path unique_temp_beside(const fs::path& final_path) {
  static std::atomic<std::uint64_t> counter{0};
  return final_path.parent_path() /
         fmt::format("{}{}-{}-{}{}", kTempPrefix, run_tag(), ::getpid(), counter.fetch_add(1), kTempSuffix);
}

bool is_temporary_write_name(std::string_view name) {
  return parse_temp_name(name).has_value() || older_temp_writer(name).has_value();
}

SweptLeftovers sweep_unfinished_writes(const fs::path& data_dir, const std::vector<fs::path>& folders) {
  SweptLeftovers out;
  std::vector<std::string> runs = recorded_runs(data_dir);
  for (const fs::path& folder : folders) {
    sweep_folder(folder, runs, out);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const fs::directory_entry& entry : it) {
      std::error_code type_ec;
      if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) sweep_folder(entry.path(), runs, out);
    }
  }
  // This run goes on the record before it writes anything, first in line.
  std::erase(runs, run_tag());
  runs.insert(runs.begin(), run_tag());
  if (runs.size() > kRecordedRuns) runs.resize(kRecordedRuns);
  std::string text;
  for (const std::string& run : runs) text += run + "\n";
  if (auto written = write_file_atomic(record_path(data_dir), as_bytes(text), {.mode = 0600}); !written) {
    out.record_error = written.error().message();
  }
  return out;
}

Result<std::string> store_media_bytes(const fs::path& data_dir, ByteView bytes, std::string_view mime) {
  return store_flat(flat_media_dir(data_dir), bytes, mime);
}

Result<std::string> store_shared_media(const fs::path& data_dir, ByteView bytes, std::string_view mime) {
  return store_flat(flat_media_dir(data_dir) / kSharedDirName, bytes, mime);
}

Result<std::string> store_media_in_folder(const fs::path& root, std::string_view folder, ByteView bytes,
                                          std::string_view mime) {
  if (!is_safe_relative_path(folder)) return invalid_argument(fmt::format("unsafe media folder name"));
  return store_flat(root / std::string(folder), bytes, mime);
}

Result<std::string> store_in_fragments_folder(const fs::path& root, ByteView bytes, std::string_view mime) {
  return store_media_in_folder(root, kFragmentsDirName, bytes, mime);
}

namespace {

// The CID of the file at `path`, read in pieces; nothing when it cannot be read.
std::optional<std::string> file_cid(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  Sha256 digest;
  std::vector<std::uint8_t> buf(1u << 20);
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) digest.update(ByteView(buf.data(), n));
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  const Sha256Digest d = digest.finish();
  return to_hex(ByteView(d.data(), d.size()));
}

// Where a group store puts content `cid` of `size` bytes in `dir`: under the
// file's reduced name, the CID without one; a namesake with other content gives
// "<stem>_<cid8>.<ext>". `present` when the name already holds this content.
struct GroupPlace {
  std::string stored_name;
  bool present = false;
};
GroupPlace group_place(const fs::path& dir, const std::optional<std::string>& file_name, const std::string& cid,
                       std::uint64_t size) {
  std::optional<std::string> name = file_name ? safe_file_name(*file_name) : std::nullopt;
  if (!name) return {cid, false};
  if (!path_exists(dir / *name)) return {*name, false};
  // Another size is other content; only a namesake of the same size is read.
  std::error_code size_ec;
  const auto existing_size = fs::file_size(dir / *name, size_ec);
  if (!size_ec && existing_size == size && file_cid(dir / *name) == cid) return {*name, true};
  // The stem is the name up to its last dot; a name whose only dot leads it has
  // no extension.
  auto dot = name->rfind('.');
  std::string stem = *name;
  std::string ext;
  if (dot != std::string::npos && dot > 0) {
    stem = name->substr(0, dot);
    ext = name->substr(dot + 1);
  }
  const std::string cid8 = cid.substr(0, 8);
  return {ext.empty() ? fmt::format("{}_{}", stem, cid8) : fmt::format("{}_{}.{}", stem, cid8, ext), false};
}

Status write_group_sidecar(const fs::path& media_root, const std::string& cid, std::string_view mime) {
  const fs::path fragments = media_root / kFragmentsDirName;
  std::error_code ignored;
  fs::create_directories(fragments, ignored);
  const fs::path sidecar = fragments / (cid + ".mime");
  return write_whole(sidecar, as_bytes(mime), unique_temp_beside(sidecar));
}

}  // namespace

Result<fs::path> group_media_dir(const fs::path& media_root, std::string_view group_folder) {
  if (!is_safe_relative_path(group_folder) || group_folder.find('/') != std::string_view::npos) {
    return invalid_argument("unsafe media folder name");
  }
  fs::path dir = media_root / std::string(group_folder);
  if (auto made = create_media_dir(dir); !made) return made.error();
  return dir;
}

Result<StoredGroupMedia> store_group_media(const fs::path& media_root, std::string_view group_folder, ByteView bytes,
                                           std::string_view mime, const std::optional<std::string>& file_name,
                                           std::optional<std::string> cid) {
  auto dir = group_media_dir(media_root, group_folder);
  if (!dir) return dir.error();
  StoredGroupMedia out;
  out.cid = cid ? std::move(*cid) : compute_cid(bytes);
  const GroupPlace place = group_place(*dir, file_name, out.cid, bytes.size());
  out.stored_name = place.stored_name;
  if (place.present) return out;

  const fs::path final_path = *dir / out.stored_name;
  if (path_exists(final_path)) return out;
  const fs::path temp = unique_temp_beside(final_path);
  if (auto st = write_whole(final_path, bytes, temp); !st) return st.error();
  if (auto st = write_group_sidecar(media_root, out.cid, mime); !st) return st.error();
  return out;
}

Result<StoredGroupMedia> place_group_media(const fs::path& media_root, std::string_view group_folder,
                                           const fs::path& temp, std::uint64_t size, std::string_view mime,
                                           const std::optional<std::string>& file_name, const std::string& cid) {
  auto dir = group_media_dir(media_root, group_folder);
  if (!dir) return dir.error();
  StoredGroupMedia out;
  out.cid = cid;
  const GroupPlace place = group_place(*dir, file_name, out.cid, size);
  out.stored_name = place.stored_name;
  const fs::path final_path = *dir / out.stored_name;
  std::error_code ec;
  if (place.present || path_exists(final_path)) {
    fs::remove(temp, ec);
    return out;
  }
  fs::rename(temp, final_path, ec);
  if (ec) return Error(ErrorCode::kIo, ec.message());
  if (auto st = write_group_sidecar(media_root, out.cid, mime); !st) return st.error();
  return out;
}

bool find_media_file(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                     const std::optional<std::string>& rel_path) {
  if (!is_cid(cid)) return false;
  const std::string id(cid);
  const fs::path flat = flat_media_dir(data_dir);
  if (auto named = named_place(folder, rel_path); named && servable_file(folder, *named)) return true;
  if (servable_file(folder, folder / id)) return true;
  if (servable_file(flat, flat / kSharedDirName / id)) return true;
  const fs::path lethe_root = lethe::find_lethe_fragment(data_dir, cid);
  if (servable_file(lethe_root, lethe_place(lethe_root, cid))) return true;
  return servable_file(flat, flat / id);
}

std::optional<fs::path> resolve_media_file(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                                           const std::optional<std::string>& rel_path) {
  if (!is_cid(cid)) return std::nullopt;
  const std::string id(cid);
  const fs::path flat = flat_media_dir(data_dir);
  const fs::path lethe_root = lethe::lethe_root_for_cid(data_dir, cid);
  // Each place with the root it lies under.
  std::vector<std::pair<fs::path, fs::path>> candidates;
  if (auto named = named_place(folder, rel_path)) candidates.emplace_back(folder, *named);
  candidates.emplace_back(folder, folder / id);
  candidates.emplace_back(folder, folder / kFragmentsDirName / id);
  candidates.emplace_back(flat, flat / kSharedDirName / id);
  candidates.emplace_back(lethe_root, lethe_place(lethe_root, cid));
  candidates.emplace_back(flat, flat / id);
  for (const auto& [root, c] : candidates) {
    if (servable_file(root, c)) return c;
  }
  // Last, one level of sub-folders (group folders under the media root).
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    fs::path inside = it->path() / id;
    if (servable_file(folder, inside)) return inside;
  }
  return std::nullopt;
}

std::optional<MediaPlace> locate_media_file(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                                            const std::optional<std::string>& rel_path) {
  if (!is_cid(cid)) return std::nullopt;
  const std::string id(cid);
  if (auto named = named_place(folder, rel_path); named && servable_file(folder, *named)) {
    return MediaPlace{*named, named_sidecar(folder, *named, cid).value_or(std::string(kDefaultMime)), true};
  }
  const fs::path flat = flat_media_dir(data_dir);
  if (servable_file(folder, folder / id)) return MediaPlace{folder / id, read_sidecar(folder / (id + ".mime")), true};
  const fs::path shared = flat / kSharedDirName;
  if (servable_file(flat, shared / id)) return MediaPlace{shared / id, read_sidecar(shared / (id + ".mime")), true};
  return MediaPlace{flat / id, read_sidecar(flat / (id + ".mime")), servable_file(flat, flat / id)};
}

Result<MediaFile> read_media_file(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                                  const std::optional<std::string>& rel_path) {
  auto place = locate_media_file(data_dir, folder, cid, rel_path);
  if (!place) return Error(ErrorCode::kNotFound, "media not found");
  auto bytes = read_file(place->file);
  if (!bytes) return bytes.error();
  return MediaFile{std::move(*bytes), std::move(place->mime)};
}

std::string media_mime_type(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                            const std::optional<std::string>& rel_path) {
  if (!is_cid(cid)) return std::string(kDefaultMime);
  const std::string name = std::string(cid) + ".mime";
  if (auto named = named_place(folder, rel_path)) {
    if (auto mime = read_sidecar_if_any(named->parent_path() / name)) return *mime;
  }
  // "_fragments" holds the sidecars of group stores and of the items stored there.
  for (const auto& path : {folder / name, folder / kFragmentsDirName / name,
                           flat_media_dir(data_dir) / kSharedDirName / name, flat_media_dir(data_dir) / name}) {
    if (auto mime = read_sidecar_if_any(path)) return *mime;
  }
  return std::string(kDefaultMime);
}

Result<Bytes> read_media_bytes(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                               const std::optional<std::string>& rel_path, std::uint64_t offset,
                               std::uint32_t max_len) {
  auto path = resolve_media_file(data_dir, folder, cid, rel_path);
  if (!path) return Error(ErrorCode::kNotFound, "media not found");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path->c_str(), "rb"), &std::fclose);
  if (!file) return errno_error(errno, fmt::format("cannot open {}: {}", path->string(), std::strerror(errno)));
  struct stat st;
  if (::fstat(::fileno(file.get()), &st) != 0) {
    return errno_error(errno, fmt::format("cannot stat {}: {}", path->string(), std::strerror(errno)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset >= size) return Bytes{};
  Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>(max_len, size - offset)));
  if (::fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    return errno_error(errno, fmt::format("cannot seek in {}: {}", path->string(), std::strerror(errno)));
  }
  if (std::fread(out.data(), 1, out.size(), file.get()) != out.size()) {
    if (std::ferror(file.get())) {
      return errno_error(errno, fmt::format("cannot read {}: {}", path->string(), std::strerror(errno)));
    }
    return Error(ErrorCode::kUnexpectedEof, fmt::format("{} ended early", path->string()));
  }
  return out;
}

Result<std::uint64_t> media_file_size(const fs::path& data_dir, const fs::path& folder, std::string_view cid,
                                      const std::optional<std::string>& rel_path) {
  auto path = resolve_media_file(data_dir, folder, cid, rel_path);
  if (!path) return Error(ErrorCode::kNotFound, "media not found");
  std::error_code ec;
  auto size = fs::file_size(*path, ec);
  if (ec) return os_error(ec, fmt::format("cannot read the size of {}: {}", path->string(), ec.message()));
  return static_cast<std::uint64_t>(size);
}

}  // namespace quorbelle::media
