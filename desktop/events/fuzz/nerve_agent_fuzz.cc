// Any bytes as a peer's identify agent text: a nerve's host name is one piece
// of it, never more.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/events/net_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view agent(reinterpret_cast<const char*>(data), size);
  (void)quorbelle::events::is_desktop_agent(agent);
  const auto details = quorbelle::events::parse_nerve_agent(agent);
  if (details.hostname && details.hostname->find('|') != std::string::npos) std::abort();
  return 0;
}
