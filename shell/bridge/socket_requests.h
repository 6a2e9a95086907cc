#pragma once
// The page's requests on the event socket, as text frames of JSON:
//   {"listen":"<event>","seq":<any>}   answered {"listening":<id>,"seq":<the same>}
//   {"unlisten":"<event>","id":<id>}   not answered
// Anything else is answered with {"error":"<why>"} and the socket stays open.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorbelle::shell {

struct SocketRequest {
  enum class Kind { kListen, kUnlisten, kInvalid };
  Kind kind = Kind::kInvalid;
  std::string event;
  std::uint64_t id = 0;  // kUnlisten: the subscription
  nlohmann::json seq;    // kListen: given back as it came (null when absent)
  std::string error;     // kInvalid: "request is not a JSON object", "expected listen or unlisten"
};

SocketRequest parse_socket_request(std::string_view text);

}  // namespace quorbelle::shell
