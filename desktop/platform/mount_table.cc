/*
 * Lists the mount points of real file systems by reading the kernel's mountinfo table.
 * LinuxMountTable::roots reads the file and parse_mountinfo does the rest on plain text, so it can
 * run on any input; lines it cannot use are skipped, and an unreadable file gives an empty list.
 */
#include "desktop/platform/mount_table.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/base/file_io.h"

namespace quorbelle::desktop::platform {
namespace {

// Compared as whole names, so "fuse.portal" is dropped while another "fuse." type stays.
constexpr std::array<std::string_view, 26> kPseudoTypes = {
    "proc",      "sysfs",      "devtmpfs",  "devpts",   "tmpfs",      "ramfs",   "cgroup",
    "cgroup2",   "securityfs", "pstore",    "debugfs",  "tracefs",    "configfs", "fusectl",
    "mqueue",    "hugetlbfs",  "bpf",       "autofs",   "binfmt_misc", "efivarfs", "rpc_pipefs",
    "nsfs",      "squashfs",   "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal",
};

// "\040" and the other octal escapes of the kernel's path fields.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A first digit up to 3 keeps the value within a
    // byte; anything else, a cut-off escape included, is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

}  // namespace

bool is_pseudo_file_system(std::string_view type) {
  return std::find(kPseudoTypes.begin(), kPseudoTypes.end(), type) != kPseudoTypes.end();
}

std::vector<std::filesystem::path> parse_mountinfo(std::string_view text) {
  std::vector<std::filesystem::path> roots;
  std::unordered_set<std::string> seen;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::vector<std::string_view> fields = split_spaces(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (fields.size() < 7) continue;
    // The number of optional fields varies, so the type is found from the dash, which is at index
    // 6 at the earliest.
    auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (dash == fields.end() || dash + 1 == fields.end()) continue;
    if (is_pseudo_file_system(*(dash + 1))) continue;
    // Unescaped only after splitting, or a space in the path would break the field in two.
    std::string mount_point = unescape(fields[4]);
    if (mount_point.empty() || mount_point.front() != '/') continue;
    if (seen.insert(mount_point).second) roots.emplace_back(std::move(mount_point));
  }
  return roots;
}

std::vector<std::filesystem::path> LinuxMountTable::roots() const {
  auto text = read_text_file("/proc/self/mountinfo");
  if (!text) return {};
  return parse_mountinfo(*text);
}

const MountTable& system_mount_table() {
  static const LinuxMountTable table;
  return table;
}

}  // namespace quorbelle::desktop::platform
