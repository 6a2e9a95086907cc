/*
 * Turns one text frame into a SocketRequest; the kind stays kInvalid, with a reason in error,
 * unless a complete listen or unlisten is found.
 */
#include "shell/bridge/socket_requests.h"

namespace quorbelle::shell {

SocketRequest parse_socket_request(std::string_view text) {
  SocketRequest out;
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  // Malformed text does not throw but parses to a discarded value, which is not an object either.
  if (!msg.is_object()) {
    out.error = "request is not a JSON object";
    return out;
  }
  auto listen = msg.find("listen");
  auto unlisten = msg.find("unlisten");
  auto id = msg.find("id");
  // listen is tested first, so a message that carries both as strings counts as a listen.
  if (listen != msg.end() && listen->is_string()) {
    out.kind = SocketRequest::Kind::kListen;
    out.event = listen->get<std::string>();
    if (auto seq = msg.find("seq"); seq != msg.end()) out.seq = std::move(*seq);
  } else if (unlisten != msg.end() && unlisten->is_string() && id != msg.end() && id->is_number_unsigned()) {
    out.kind = SocketRequest::Kind::kUnlisten;
    out.event = unlisten->get<std::string>();
    out.id = id->get<std::uint64_t>();
  } else {
    out.error = "expected listen or unlisten";
  }
  return out;
}

}  // namespace quorbelle::shell
