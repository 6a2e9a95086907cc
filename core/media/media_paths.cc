/*
 * Derives and checks the names and paths under which media is kept. Names from outside are reduced
 * to one cleaned file name or refused, and group names are mapped to folder names that end in the
 * group id. The lethe roots come from two process-wide lists, an override and former roots, both
 * guarded by one shared mutex. Readers get copies of these lists, and all_lethe_roots joins them
 * with the default under the data folder. Apart from create_media_dir, the code works on text and
 * path values without touching the disk.
 */
#include "core/media/media_paths.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/media/os_error.h"

namespace quorbelle::media {
namespace {

// Bounds a folder name from group_folder_name: at most 60 bytes, an underscore and the group id.
constexpr std::size_t kMaxNamePartBytes = 60;
// Leaves room below the usual 255-byte limit for the ".<name>.tmp-<pid>" file
// that a group store writes first.
constexpr std::size_t kMaxFileNameBytes = 240;
// Counts the dot too, so ".jpeg" takes 5 of the 16.
constexpr std::size_t kMaxKeptExtensionBytes = 16;

// Guards both lists below. Being a function-local static, it is built on first use, whatever the
// order in which other globals start up.
std::shared_mutex& overrides_mutex() {
  static std::shared_mutex m;
  return m;
}
// Holds one entry at most, as the setter clears it before adding.
std::vector<fs::path>& overrides() {
  static std::vector<fs::path> list;
  return list;
}
std::vector<fs::path>& former_roots() {
  static std::vector<fs::path> list;
  return list;
}

// Takes an unsigned char because plain char may be signed: a UTF-8 byte such as 0xc3 would then be
// negative and count as a control character.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The longest prefix of `text` of at most `limit` bytes that ends on a character
// boundary of UTF-8 text. A character has at most three continuation bytes: a
// longer run is no UTF-8, and is cut at the limit itself rather than backed up
// over (to nothing, for a name of one letter and a run of them).
std::string_view cut_on_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is in range because the text is longer than the limit. With a limit of 60 and a
  // two-byte character at bytes 59 and 60, byte 60 is a continuation byte, so the cut moves back
  // to 59.
  std::size_t end = limit;
  while (end > 0 && limit - end < 3 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  if ((static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end = limit;
  return text.substr(0, end);
}

bool usable_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// The number categories reach beyond decimal digits, so Roman numeral characters and superscripts
// such as ² are kept in folder names too.
bool is_letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string compute_cid(ByteView bytes) { return sha256_hex(bytes); }

// Checks the form only and hashes nothing; group_folder_name applies the same test to group ids.
bool is_cid(std::string_view text) { return is_lower_hex_id(text); }

Status check_cid(std::string_view cid) {
  if (!is_cid(cid)) return invalid_argument("invalid cid");
  return {};
}

// Returns a view into the caller's text, which must outlive it. A shorter text comes back whole.
std::string_view short_cid(std::string_view cid) { return cid.substr(0, std::min<std::size_t>(cid.size(), 16)); }

std::optional<std::string> safe_file_name(std::string_view name) {
  // Both separators count on every platform: "a/b\c.txt" becomes "c.txt", and a name that ends in
  // a separator is left empty and refused below.
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string clean;
  clean.reserve(name.size());
  for (char c : name) {
    if (!is_control(static_cast<unsigned char>(c))) clean.push_back(c);
  }
  // Tested after the control characters are gone, since removing one from between two dots leaves
  // "..".
  if (!usable_name(clean)) return std::nullopt;
  if (clean.size() > kMaxFileNameBytes) {
    auto dot = clean.rfind('.');
    std::string ext;
    // With dot > 0, a name whose only dot comes first is not taken for an extension. A 300-byte
    // name ending in ".jpeg" keeps those 5 bytes and has its stem cut to at most 235, 240 in all.
    if (dot != std::string::npos && dot > 0 && clean.size() - dot <= kMaxKeptExtensionBytes) ext = clean.substr(dot);
    std::string stem(cut_on_boundary(std::string_view(clean).substr(0, clean.size() - ext.size()),
                                     kMaxFileNameBytes - ext.size()));
    clean = stem + ext;
    if (!usable_name(clean)) return std::nullopt;
  }
  return clean;
}

// Works on the cleaned name, so a folder prefix or control characters cannot hide a refused form.
std::optional<std::string> peer_file_name(std::string_view name) {
  std::optional<std::string> clean = safe_file_name(name);
  if (!clean) return std::nullopt;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // Items in the flat store are files named by their CID. Capital digits are refused as well,
  // because a file system that ignores case would take both spellings for one file.
  if (clean->size() == 64 && std::all_of(clean->begin(), clean->end(), hex)) return std::nullopt;
  constexpr std::string_view kSide = ".mime";
  if (clean->size() >= kSide.size()) {
    const std::string_view tail = std::string_view(*clean).substr(clean->size() - kSide.size());
    // Folds ASCII capitals, so "x.MIME" is refused too. The tail is exactly as long as kSide,
    // which the three-iterator form of std::equal relies on.
    const bool side = std::equal(tail.begin(), tail.end(), kSide.begin(), [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    if (side) return std::nullopt;
  }
  return clean;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  // The <= gives a trailing slash one more round: for "a/" the second part starts at 2, the size,
  // is empty and is refused. For "a" the next start is 2, past the size of 1, and the loop ends.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (c == '\\' || is_control(static_cast<unsigned char>(c))) return false;
    }
    start = end + 1;
  }
  return true;
}

fs::path flat_media_dir(const fs::path& data_dir) { return data_dir / kMediaDirName; }

// An empty custom path counts as not set.
fs::path media_root_dir(const fs::path& data_dir, const std::optional<std::string>& custom_path) {
  if (custom_path && !custom_path->empty()) return fs::path(*custom_path);
  return flat_media_dir(data_dir);
}

// A custom path is itself the root, with no "lethe" folder added.
fs::path lethe_root_dir(const fs::path& media_root, const std::optional<std::string>& custom_path) {
  if (custom_path && !custom_path->empty()) return fs::path(*custom_path);
  // "media/" names the same folder as "media"; look at the last real component.
  fs::path root = media_root.has_filename() ? media_root : media_root.parent_path();
  // "/data/media" gives "/data/lethe", beside the media folder, while "/mnt/fotos" gives
  // "/mnt/fotos/lethe". A bare "media" has no parent and gets the folder inside it.
  if (root.filename() == kMediaDirName && root.has_parent_path() && root.parent_path() != root) {
    return root.parent_path() / "lethe";
  }
  return media_root / "lethe";
}

void set_lethe_root_override(const std::optional<fs::path>& root) {
  // One exclusive lock covers both the clear and the push, so no reader sees the list empty in
  // between.
  std::unique_lock lock(overrides_mutex());
  overrides().clear();
  if (root) overrides().push_back(*root);
}

// Returns a copy, so callers can go through the list without holding the lock.
std::vector<fs::path> lethe_root_overrides() {
  std::shared_lock lock(overrides_mutex());
  return overrides();
}

void set_lethe_former_roots(std::vector<fs::path> roots) {
  std::unique_lock lock(overrides_mutex());
  former_roots() = std::move(roots);
}

std::vector<fs::path> lethe_former_roots() {
  std::shared_lock lock(overrides_mutex());
  return former_roots();
}

// Lies inside the media folder, unlike the sibling that lethe_root_dir gives for a folder named
// "media".
fs::path default_lethe_root(const fs::path& data_dir) { return flat_media_dir(data_dir) / "lethe"; }

fs::path primary_lethe_root(const fs::path& data_dir) {
  auto list = lethe_root_overrides();
  return list.empty() ? default_lethe_root(data_dir) : list.front();
}

// The order is override, former roots, default; a path that occurs twice keeps its first place.
std::vector<fs::path> all_lethe_roots(const fs::path& data_dir) {
  std::vector<fs::path> roots;
  auto add = [&](const fs::path& p) {
    // path::operator== compares component by component.
    if (std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(p);
  };
  for (const auto& p : lethe_root_overrides()) add(p);
  for (const auto& p : lethe_former_roots()) add(p);
  add(default_lethe_root(data_dir));
  return roots;
}

// Characters other than letters, numbers and '-' become '_', and underscores at both ends are
// trimmed: "Año 2024!" gives "Año_2024", then '_' and the group id. The id keeps groups with equal
// names apart.
Result<std::string> group_folder_name(std::string_view group_id, std::string_view group_name) {
  if (!is_cid(group_id)) return invalid_argument("invalid group id");
  std::string mapped;
  mapped.reserve(group_name.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(group_name.data());
  const auto n = static_cast<std::int32_t>(group_name.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    // Moves i past one character and sets c negative for malformed bytes, which turn into '_'.
    // Valid characters are copied as their original bytes from start to i.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && (c == '-' || is_letter_or_digit(c))) {
      mapped.append(group_name.substr(start, i - start));
    } else {
      mapped.push_back('_');
    }
  }
  auto first = mapped.find_first_not_of('_');
  std::string part = first == std::string::npos ? std::string() : mapped.substr(first, mapped.find_last_not_of('_') - first + 1);
  // Reached by an empty name and by one such as "!!!", of which nothing is left after trimming.
  if (part.empty()) part = "group";
  part = std::string(cut_on_boundary(part, kMaxNamePartBytes));
  return fmt::format("{}_{}", part, group_id);
}

Status create_media_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The error code decides, not the return value: create_directories returns false for a folder
  // that already exists, and that counts as success here.
  if (ec) {
    return os_error(ec, fmt::format("no se pudo crear el directorio {}: {} (volumen no disponible o ruta inválida)",
                                    dir.string(), ec.message()));
  }
  return {};
}

}  // namespace quorbelle::media
