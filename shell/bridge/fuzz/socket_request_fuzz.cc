// Any bytes as a text frame the page sends on the event socket: each is one
// request or one error answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge/socket_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorbelle::shell::SocketRequest;
  const auto r = quorbelle::shell::parse_socket_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if ((r.kind == SocketRequest::Kind::kInvalid) == r.error.empty()) std::abort();
  return 0;
}
