// Any bytes as a storage volume's marker file: a marker that reads writes back
// to one that reads as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/state/storage_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorbelle::desktop::state::VolumeMarker;
  auto marker = VolumeMarker::deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!marker) return 0;
  auto again = VolumeMarker::deserialize(marker->serialize());
  if (!again || !(*again == *marker)) std::abort();
  return 0;
}
