// Any bytes as a frame from a relay: parsing must end in a message or a clear
// error, an event that parses must survive verification and write back to the
// same event, and its id serialisation must hold for any UTF-8 it carries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/nostr/event.h"
#include "core/nostr/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::nostr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = parse_relay_message(text);
  if (!msg) {
    if (msg.error().message().empty()) std::abort();
    return 0;
  }
  if (msg->type != RelayMessage::Type::kEvent) return 0;
  const Event& event = msg->event;
  (void)verify_event(event);
  auto back = event_from_json(event_to_json(event));
  if (!back || !(*back == event)) std::abort();
  // Text that came through the JSON parser is UTF-8, so it always serialises.
  if (!serialize_for_id(event) || !serialize_for_id_escaped(event)) std::abort();
  auto client = parse_client_message(text);
  (void)client;
  return 0;
}
