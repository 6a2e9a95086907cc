// Any bytes as a line of "nerve_nodes.txt" or a nerve address a peer announced:
// the checks end in an answer, and text put into a request address is escaped.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/nerve/nerve_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::desktop::nerve;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)is_acceptable_nerve_line(line);
  (void)nerve_base_address(line);
  for (const char c : url_component(line)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '&' || c == '=' || c == '?' || c == '/' || c == '#') std::abort();
  }
  return 0;
}
