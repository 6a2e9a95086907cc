#pragma once
// The media store's search (media_store.h) for many CIDs at once.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorbelle::media {

namespace fs = std::filesystem;

// Per CID, whether resolve_media_file finds a file for it (rel_paths: empty, or
// one recorded path per CID). The same places in the same sense, but each folder
// of the search is opened once for the batch, and for a batch of many CIDs read
// once instead of probed once per CID (a folder holding far more items than the
// batch asks for is probed all the same). For the Vezuz and media questions of
// peers, which ask about up to a thousand CIDs at once, most of them absent.
// Blocking file work, like the rest of the media store.
std::vector<bool> find_media_files(const fs::path& data_dir, const fs::path& folder,
                                   std::span<const std::string> cids,
                                   std::span<const std::optional<std::string>> rel_paths);

}  // namespace quorbelle::media
