#include "core/media/media_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/lethe/storage.h"
#include "core/media/media_paths.h"

namespace quorbelle::media {
namespace {

constexpr std::size_t kCidChars = 64;
constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
// From this many CIDs in a batch a folder is read whole instead of probed per CID.
constexpr std::size_t kListFromBatch = 16;
// A folder is read whole only while it holds at most this many CID names per CID
// asked (and at least kListedAtLeast): past that, reading it costs more than
// probing.
constexpr std::size_t kListedPerCid = 16;
constexpr std::size_t kListedAtLeast = 256;

using CidName = std::array<char, kCidChars>;

CidName cid_name(std::string_view cid) {
  CidName out{};
  std::copy_n(cid.data(), kCidChars, out.begin());
  return out;
}

// One folder of the search, opened once for the batch. An item counts only as a
// regular file reached through no symbolic link, as resolve_media_file serves
// it: the answers are those of lstat on <folder>/<name> and on each folder on the
// way. A folder that cannot be opened holds nothing, as no path under it could be
// stat'ed either. A folder that is itself a link is opened only when `trusted`
// (a root the user chose), never when it lies inside one.
class SearchedFolder {
 public:
  explicit SearchedFolder(fs::path dir, bool trusted = true) : dir_(std::move(dir)) {
    fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (trusted ? 0 : O_NOFOLLOW));
  }
  SearchedFolder(const SearchedFolder&) = delete;
  SearchedFolder& operator=(const SearchedFolder&) = delete;
  ~SearchedFolder() {
    if (fd_ >= 0) ::close(fd_);
  }

  const fs::path& dir() const { return dir_; }
  bool open() const { return fd_ >= 0; }

  // Reads the folder once: its CID names while there are at most `bound` of them
  // (past that the folder is probed per name), and its sub-folders into
  // `subfolders` when given (a link to a folder counts, as the search follows it).
  void read(std::size_t bound, std::vector<fs::path>* subfolders) {
    if (fd_ < 0) return;
    DIR* listing = ::opendir(dir_.c_str());
    if (listing == nullptr) return;  // unreadable: probed per name, no sub-folders
    bool within = bound > 0;
    names_.clear();
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (within && name.size() == kCidChars && is_regular(*entry)) {
        if (names_.size() < bound) {
          names_.push_back(cid_name(name));
        } else {
          within = false;
          names_.clear();
          names_.shrink_to_fit();
          if (subfolders == nullptr) break;
        }
      }
      if (subfolders != nullptr && is_folder(*entry)) subfolders->push_back(dir_ / name);
    }
    ::closedir(listing);
    listed_ = within;
    if (listed_) std::sort(names_.begin(), names_.end());
  }

  bool holds(std::string_view cid) const {
    if (fd_ < 0) return false;
    if (listed_) return std::binary_search(names_.begin(), names_.end(), cid_name(cid));
    return holds_path(cid);
  }

  // Any relative name under the folder, probed.
  bool holds_path(std::string_view rel) const {
    if (fd_ < 0) return false;
    // Names of the search are short; a longer one is built on the heap.
    char buffer[256];
    std::string long_name;
    char* name = buffer;
    if (rel.size() < sizeof buffer) {
      std::copy(rel.begin(), rel.end(), buffer);
      buffer[rel.size()] = '\0';
    } else {
      long_name.assign(rel);
      name = long_name.data();
    }
    struct stat st;
    // Every folder on the way a real one, the item a regular file.
    for (std::size_t i = 0; i < rel.size(); ++i) {
      if (rel[i] != '/') continue;
      char* cut = name + i;
      *cut = '\0';
      const bool folder = ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      *cut = '/';
      if (!folder) return false;
    }
    return ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }

 private:
  bool is_folder(const dirent& entry) const { return entry_is(entry, DT_DIR, S_IFDIR); }
  bool is_regular(const dirent& entry) const { return entry_is(entry, DT_REG, S_IFREG); }
  // The entry's own type (a link is a link), asked of lstat when the listing
  // does not say.
  bool entry_is(const dirent& entry, unsigned char listed, mode_t mode) const {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == listed;
    struct stat st;
    return ::fstatat(fd_, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == mode;
  }

  fs::path dir_;
  int fd_ = -1;
  bool listed_ = false;
  std::vector<CidName> names_;
};

// The folders of one batch, each opened once however often the search names it.
class SearchedFolders {
 public:
  explicit SearchedFolders(std::size_t batch)
      : bound_(batch >= kListFromBatch ? std::max(kListedAtLeast, batch * kListedPerCid) : 0) {}

  bool reads() const { return bound_ > 0; }

  SearchedFolder& get(const fs::path& dir, std::vector<fs::path>* subfolders = nullptr, bool trusted = true) {
    for (auto& f : folders_) {
      if (f->dir() == dir) return *f;
    }
    folders_.push_back(std::make_unique<SearchedFolder>(dir, trusted));
    SearchedFolder& made = *folders_.back();
    if (bound_ > 0 || subfolders != nullptr) made.read(bound_, subfolders);
    return made;
  }

 private:
  std::size_t bound_;
  std::vector<std::unique_ptr<SearchedFolder>> folders_;
};

}  // namespace

std::vector<bool> find_media_files(const fs::path& data_dir, const fs::path& folder,
                                   std::span<const std::string> cids,
                                   std::span<const std::optional<std::string>> rel_paths) {
  std::vector<bool> found(cids.size(), false);
  SearchedFolders folders(cids.size());
  const fs::path flat = flat_media_dir(data_dir);
  // A batch that reads its folders gathers the sub-folders with the same read.
  std::vector<fs::path> subfolders;
  const bool read_subfolders = folders.reads();
  SearchedFolder& root = folders.get(folder, read_subfolders ? &subfolders : nullptr);
  SearchedFolder& fragments = folders.get(folder / kFragmentsDirName, nullptr, false);
  SearchedFolder& shared = folders.get(flat / kSharedDirName, nullptr, false);
  SearchedFolder& flat_store = folders.get(flat);
  // The Vezuz root of a CID is chosen among the configured ones (the default
  // root when none is): the choice is made per CID, the folders opened once.
  const std::vector<fs::path> overrides = lethe_root_overrides();
  const fs::path default_lethe = default_lethe_root(data_dir);
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < cids.size(); ++i) {
    const std::string& cid = cids[i];
    if (!is_cid(cid)) continue;
    const std::optional<std::string>* rel = i < rel_paths.size() ? &rel_paths[i] : nullptr;
    if (rel && *rel && is_safe_relative_path(**rel) && root.holds_path(**rel)) {
      found[i] = true;
    } else if (root.holds(cid) || fragments.holds(cid) || shared.holds(cid) || flat_store.holds(cid)) {
      found[i] = true;
    } else {
      const fs::path& lethe_root = overrides.empty() ? default_lethe : lethe::choose_lethe_root(overrides, cid);
      char rel_name[2 + 1 + kCidChars + 1];
      std::copy_n(cid.data(), 2, rel_name);
      rel_name[2] = '/';
      std::copy_n(cid.data(), kCidChars, rel_name + 3);
      rel_name[sizeof rel_name - 1] = '\0';
      found[i] = folders.get(lethe_root).holds_path(std::string_view(rel_name, sizeof rel_name - 1));
    }
    if (!found[i]) missing.push_back(i);
  }
  if (missing.empty()) return found;
  // Last, one level of sub-folders of the folder (group folders under the media
  // root), read once for all the CIDs still missing.
  if (!read_subfolders) {
    SearchedFolder listing(folder);
    listing.read(0, &subfolders);
  }
  for (const fs::path& sub : subfolders) {
    SearchedFolder& inside = folders.get(sub, nullptr, false);
    for (std::size_t& i : missing) {
      if (i != kNoIndex && inside.holds(cids[i])) {
        found[i] = true;
        i = kNoIndex;
      }
    }
  }
  return found;
}

}  // namespace quorbelle::media
