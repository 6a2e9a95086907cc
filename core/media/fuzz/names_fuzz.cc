// Any bytes as a file name, a folder path or a group name from a peer or the
// page, and as the chunk bitmap of a partial download's side file: a name that
// is kept is one safe component, and the bitmap has the length asked for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/media/media_paths.h"
#include "core/media/part_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::media;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& name : {safe_file_name(text), peer_file_name(text)}) {
    if (name && (!is_safe_relative_path(*name) || name->find('/') != std::string::npos)) std::abort();
  }
  (void)is_safe_relative_path(text);
  (void)is_cid(text);
  auto folder = group_folder_name(std::string(64, 'a'), text);
  if (!folder || !is_safe_relative_path(*folder)) std::abort();
  if (bitmap_from_hex(text, 1000).size() != 1000) std::abort();
  return 0;
}
