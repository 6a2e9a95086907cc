// Any bytes as the Range, Origin or stored type text a head is made from: a
// range that reads lies inside the file it is applied to, and no type text puts
// a line break into a head.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/media/server/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::media::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)is_valid_origin(text);
  if (header_safe_mime(text).find_first_of("\r\n") != std::string::npos) std::abort();
  const auto range = parse_range_header(text);
  for (const std::uint64_t file : {std::uint64_t{1}, std::uint64_t{4096}, std::uint64_t{1} << 40}) {
    const ResolvedRange r = resolve_range(range, file);
    if (r.kind == ResolvedRange::Kind::kPart && (r.first > r.last || r.last >= file)) std::abort();
  }
  return 0;
}
