// Any bytes as /proc/self/mountinfo: every mount point kept is an absolute path,
// each once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> points;
  for (const auto& p : quorbelle::desktop::platform::parse_mountinfo(
           std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (!p.is_absolute()) std::abort();
    points.push_back(p.native());
  }
  std::sort(points.begin(), points.end());
  if (std::adjacent_find(points.begin(), points.end()) != points.end()) std::abort();
  return 0;
}
