// The JSON readers over arbitrary text. A side record that reads must write a
// text that reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/wire/lethe_peer.h"
#include "core/wire/nerve_messages.h"
#include "core/wire/partial_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::wire;
  const quorbelle::ByteView in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_nerve_messages(in);
  (void)json_name_field(in);
  if (auto meta = PartialMeta::deserialize(text)) {
    auto again = PartialMeta::deserialize(meta->serialize());
    if (!again || !(*again == *meta)) std::abort();
  }
  (void)LethePeer::deserialize(text);
  (void)deserialize_reachability_text(text);
  return 0;
}
