/*
 * Finds the folder that holds a storage volume by a small JSON marker file with a random id and a
 * role, not by path alone. resolve_volume looks at the configured folder first: a matching marker
 * means it is ready, and a folder without one is given a marker by write_volume_marker. If the
 * folder is gone or carries another marker, search goes through the mounted roots for the expected
 * id and role. Markers are read by read_marker_file, which checks the file's type and size, and
 * parsed by VolumeMarker::deserialize; during the search a failed read counts as no match.
 */
#include "desktop/state/storage_volume.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/crypto/uuid.h"
#include "core/ui/json_writer.h"
#include "core/wire/strict_json.h"

namespace quorbelle::desktop::state {
namespace {

using Json = nlohmann::json;

// Names are compared whole and with case, hence the two spellings of the recycle bin. The search
// skips folders with these names at both levels below a root.
constexpr std::array<std::string_view, 18> kSystemFolders = {
    "sys",
    "dev",
    "run",
    "proc",
    "Windows",
    "Recovery",
    "PerfLogs",
    ".Trashes",
    "Config.Msi",
    "lost+found",
    "ProgramData",
    "$RECYCLE.BIN",
    "$Recycle.Bin",
    "Program Files",
    ".Spotlight-V100",
    "Program Files (x86)",
    ".DocumentRevisions-V100",
    "System Volume Information",
};

// The error number comes in as an argument because a close() before the call may overwrite errno.
// ENOENT must stay kNotFound: read_volume_marker takes that code to mean that no marker exists.
Error errno_error(std::string_view what, const fs::path& path, int err) {
  const ErrorCode code = err == ENOENT ? ErrorCode::kNotFound
                         : (err == EACCES || err == EPERM) ? ErrorCode::kPermissionDenied
                                                            : ErrorCode::kIo;
  return Error(code, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// The marker's bytes, read without following a link at its name and refused once
// longer than kMaxMarkerBytes (a link or device there could otherwise feed the
// reader forever).
Result<std::string> read_marker_file(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO has the marker's name. The
  // file type is checked on the open descriptor, so the check and the reads concern the same file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno_error("cannot open", file, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return errno_error("cannot read", file, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return invalid_data(fmt::format("{} is not a regular file", file.string()));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return errno_error("cannot read", file, err);
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds the limit; a file of exactly
    // kMaxMarkerBytes is still accepted.
    if (out.size() + static_cast<std::size_t>(n) > kMaxMarkerBytes) {
      ::close(fd);
      return Error(ErrorCode::kInvalidData, fmt::format("{} is larger than {} bytes", file.string(), kMaxMarkerBytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> marker_string(const Json& value, std::string_view key) { return wire::json_string(value, key); }

// The array form goes by position: volume_id, role, created_at, then an optional version. With
// three elements the version keeps VolumeMarker's own default.
Result<VolumeMarker> marker_from_array(const Json& value) {
  if (value.size() < 3 || value.size() > 4) {
    return invalid_data(fmt::format("invalid length {}, expected 3 or 4 elements in sequence", value.size()));
  }
  VolumeMarker marker;
  auto id = marker_string(value[0], "volume_id");
  if (!id) return id.error();
  auto role = marker_string(value[1], "role");
  if (!role) return role.error();
  auto created = marker_string(value[2], "created_at");
  if (!created) return created.error();
  marker.volume_id = std::move(*id);
  marker.role = std::move(*role);
  marker.created_at = std::move(*created);
  if (value.size() == 4) {
    auto version = wire::json_unsigned(value[3], UINT32_MAX, "version");
    if (!version) return version.error();
    marker.version = static_cast<std::uint32_t>(*version);
  }
  return marker;
}

Result<VolumeMarker> marker_from_object(const Json& value) {
  VolumeMarker marker;
  // Checked before any lookup, because operator[] on a const nlohmann object requires the key to
  // exist. The optional `version` is guarded the same way below.
  for (const char* key : {"volume_id", "role", "created_at"}) {
    if (!value.contains(key)) return invalid_data(fmt::format("missing field `{}`", key));
  }
  auto id = marker_string(value["volume_id"], "volume_id");
  if (!id) return id.error();
  auto role = marker_string(value["role"], "role");
  if (!role) return role.error();
  auto created = marker_string(value["created_at"], "created_at");
  if (!created) return created.error();
  marker.volume_id = std::move(*id);
  marker.role = std::move(*role);
  marker.created_at = std::move(*created);
  if (value.contains("version")) {
    auto version = wire::json_unsigned(value["version"], UINT32_MAX, "version");
    if (!version) return version.error();
    marker.version = static_cast<std::uint32_t>(*version);
  }
  return marker;
}

// The current UTC time as RFC 3339 with "+00:00" and the fraction digits the
// sub-second part needs: none, 3, 6 or 9.
std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // floor, not a cast towards zero, keeps nanos between 0 and 999,999,999 even for a clock set
  // before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::int64_t nanos = (since_epoch - secs).count();
  const std::chrono::sys_seconds whole{secs};
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", whole);
  // Picks the shortest of the three lengths that loses nothing: 120,000,000 ns gives .120,
  // 1,500,000 gives .001500 and 1,234,567 gives .001234567.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

// Whether `candidate` is still inside `root` once links are resolved.
bool stays_inside(const fs::path& candidate, const fs::path& root) {
  std::error_code ec;
  // canonical fails on a path that does not exist, so a missing candidate counts as not inside.
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return false;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  auto r = real_root.begin();
  auto c = real.begin();
  // Compared component by component, so /mnt/ab does not count as inside /mnt/a, as a plain text
  // prefix would allow.
  for (; r != real_root.end(); ++r, ++c) {
    if (c == real.end() || *r != *c) return false;
  }
  return true;
}

// A real folder (not a link to one).
bool is_plain_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

// The first `limit` entries of `folder` in listing order (files count too); an
// unreadable folder gives none.
std::vector<fs::directory_entry> first_entries(const fs::path& folder, std::size_t limit) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator() && out.size() < limit; it.increment(ec)) {
    out.push_back(*it);
  }
  return out;
}

// The part of the configured path that lies on its own volume: below the deepest
// mount point other than "/" that holds it; otherwise, when the path no longer
// exists, below its first component that is gone (the folder the volume used to
// be mounted on, the counterpart of a drive letter); otherwise below "/".
std::optional<fs::path> volume_relative_path(const fs::path& path, const std::vector<fs::path>& roots) {
  if (!path.is_absolute()) return std::nullopt;
  const fs::path clean = path.lexically_normal();
  std::optional<fs::path> best;
  std::size_t best_depth = 0;
  for (const fs::path& root : roots) {
    const fs::path base = root.lexically_normal();
    if (base == base.root_path()) continue;
    const fs::path rel = clean.lexically_relative(base);
    // Skips the mount point itself (".") and roots that do not hold the path: /data against
    // /mnt/usb gives ../../data.
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    const auto depth = static_cast<std::size_t>(std::distance(base.begin(), base.end()));
    // With both /mnt and /mnt/usb mounted, /mnt/usb/photos lies below both; /mnt/usb has 3
    // components against 2, so the result is photos, not usb/photos.
    if (!best || depth > best_depth) {
      best = rel;
      best_depth = depth;
    }
  }
  if (best) return best;
  fs::path prefix = clean.root_path();
  for (auto it = clean.begin(); it != clean.end(); ++it) {
    if (*it == clean.root_directory() || *it == clean.root_name()) continue;
    prefix /= *it;
    // For /media/usb1/photos with /media still there but usb1 gone, the loop stops at /media/usb1
    // and returns photos.
    if (!path_exists(prefix)) {
      fs::path rest;
      for (auto after = std::next(it); after != clean.end(); ++after) rest /= *after;
      // The missing folder was the last component, so nothing lies below it; search then goes on
      // with its other passes.
      if (rest.empty()) return std::nullopt;
      return rest;
    }
  }
  const fs::path rel = clean.relative_path();
  if (rel.empty()) return std::nullopt;
  return rel;
}

// Makes three passes: the same relative path on each mounted root, then the roots themselves, then
// up to two folder levels below them. The first marker with the expected id and role wins, so when
// two copies match in the same pass, the order of mounts.roots() decides.
std::optional<fs::path> search(const fs::path& configured, const std::string& expected, std::string_view role,
                               const platform::MountTable& mounts) {
  std::vector<fs::path> roots;
  for (fs::path& root : mounts.roots()) {
    if (path_exists(root)) roots.push_back(std::move(root));
  }
  auto matches = [&](const fs::path& folder) { return marker_matches(folder, expected, role); };

  if (auto rel = volume_relative_path(configured, roots)) {
    for (const fs::path& root : roots) {
      const fs::path candidate = root / *rel;
      // A link on the volume could lead the relative path to another disk; such a candidate is
      // refused before its marker is read.
      if (stays_inside(candidate, root) && matches(candidate)) return candidate;
    }
  }
  for (const fs::path& root : roots) {
    if (matches(root)) return root;
  }
  for (const fs::path& root : roots) {
    for (const auto& entry : first_entries(root, kRootEntriesSearched)) {
      if (!is_plain_folder(entry) || is_system_folder_name(entry.path())) continue;
      if (matches(entry.path())) return entry.path();
      for (const auto& sub : first_entries(entry.path(), kSubEntriesSearched)) {
        if (!is_plain_folder(sub) || is_system_folder_name(sub.path())) continue;
        if (matches(sub.path())) return sub.path();
      }
    }
  }
  return std::nullopt;
}

// write_volume_marker fails on a marker that exists but cannot be read or parsed, so a damaged
// marker ends as Unavailable and is not overwritten with a new id.
VolumeResolution bootstrap(const fs::path& configured, const std::optional<std::string>& expected,
                           std::string_view role) {
  auto written = write_volume_marker(configured, role);
  if (!written) return {VolumeResolution::Unavailable{configured, expected}};
  return {VolumeResolution::Bootstrapped{configured, written->volume_id}};
}

}  // namespace

std::string VolumeMarker::serialize() const {
  std::string out = "{\n  \"volume_id\": ";
  ui::append_json_string(out, volume_id);
  out += ",\n  \"role\": ";
  ui::append_json_string(out, role);
  out += ",\n  \"created_at\": ";
  ui::append_json_string(out, created_at);
  out += fmt::format(",\n  \"version\": {}\n}}", version);
  return out;
}

Result<VolumeMarker> VolumeMarker::deserialize(std::string_view json) {
  auto parsed = wire::parse_strict_json(json);
  if (!parsed) return parsed.error();
  // Refused before the shape is looked at, as the parsed object can hold just one value for each
  // key and would hide the conflict.
  if (!parsed->repeated_keys.empty()) {
    return invalid_data(fmt::format("duplicate field `{}`", parsed->repeated_keys.front()));
  }
  const Json& value = parsed->value;
  if (value.is_array()) return marker_from_array(value);
  if (value.is_object()) return marker_from_object(value);
  return wire::json_invalid_type(value, "struct VolumeMarker", "volume marker");
}

Result<std::optional<VolumeMarker>> read_volume_marker(const fs::path& folder) {
  auto text = read_marker_file(folder / kVolumeMarkerFileName);
  if (!text) {
    // Neither a missing file nor a missing folder is an error: both give an empty optional, so
    // callers can tell an absent marker from one that cannot be read.
    if (text.error().code() == ErrorCode::kNotFound) return std::optional<VolumeMarker>{};
    return text.error();
  }
  auto marker = VolumeMarker::deserialize(*text);
  if (!marker) return marker.error();
  return std::optional<VolumeMarker>(std::move(*marker));
}

Result<VolumeMarker> write_volume_marker(const fs::path& folder, std::string_view role) {
  auto existing = read_volume_marker(folder);
  if (!existing) return existing.error();
  // A marker already there is returned unchanged, whatever its role, so the volume keeps its id
  // when this is called again.
  if (*existing) return std::move(**existing);

  VolumeMarker marker{crypto::random_uuid_v4(), std::string(role), rfc3339_now(), 1};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error(ErrorCode::kIo, fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  // The temporary file is created anew (never through a link left at its name)
  // and renamed over the marker's name, so nothing outside the folder is written.
  const std::string text = marker.serialize();
  Status written = write_file_atomic(folder / kVolumeMarkerFileName, as_bytes(text));
  if (!written) return written.error();
  return marker;
}

bool is_system_folder_name(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty()) return false;
  const std::string text = name.string();
  if (!is_valid_utf8(text)) return false;
  return std::find(kSystemFolders.begin(), kSystemFolders.end(), text) != kSystemFolders.end();
}

bool marker_matches(const fs::path& folder, std::string_view expected_volume_id, std::string_view role) {
  auto marker = read_volume_marker(folder);
  return marker && *marker && (*marker)->volume_id == expected_volume_id && (*marker)->role == role;
}

std::string_view VolumeResolution::status() const {
  // The cases are positions in the list of alternatives of `outcome`, so reordering that list
  // would attach these words to the wrong results.
  switch (outcome.index()) {
    case 0: return "ok";
    case 1: return "relocated";
    case 2: return "bootstrapped";
    default: return "unavailable";
  }
}

VolumeResolution resolve_volume(const fs::path& configured, const std::optional<std::string>& expected_volume_id,
                                std::string_view role, const platform::MountTable& mounts) {
  std::error_code ec;
  if (fs::is_directory(configured, ec)) {
    auto marker = read_volume_marker(configured);
    if (!marker || !*marker) return bootstrap(configured, expected_volume_id, role);
    const VolumeMarker& found = **marker;
    // Without an expected id any readable marker will do, and its role is not compared.
    if (!expected_volume_id || (found.volume_id == *expected_volume_id && found.role == role)) {
      return {VolumeResolution::Ready{configured}};
    }
  } else if (!expected_volume_id) {
    return {VolumeResolution::Unavailable{configured, std::nullopt}};
  }
  // expected_volume_id has a value here, as both branches above return when it is empty. The
  // configured path is either no directory or marked for another volume or role.
  if (auto found = search(configured, *expected_volume_id, role, mounts)) {
    return {VolumeResolution::Relocated{configured, std::move(*found)}};
  }
  return {VolumeResolution::Unavailable{configured, expected_volume_id}};
}

}  // namespace quorbelle::desktop::state
