// Answers requests of the interoperability test, one JSON object a line on
// standard input, one JSON answer a line on standard output:
//   {"op":"keys","phrase":P}                    -> {"secret":hex,"pubkey":hex}
//   {"op":"sign","phrase":P,"kind":K,"content":C,"tags":T,"created_at":N} -> {"event":E}
//   {"op":"verify","event":E}                   -> {"ok":true} or {"ok":false,"error":text}
// Any failure answers {"error":text}.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/identity/nostr_keys.h"
#include "core/nostr/event.h"

namespace {

using nlohmann::json;
using namespace quorbelle;

json answer(const json& request) {
  // A missing op becomes the empty string and falls through to the unknown op answer. Fields read
  // with at() and get() throw instead when they are absent or of another type, and main turns that
  // exception into an error answer.
  const std::string op = request.value("op", "");
  if (op == "keys" || op == "sign") {
    auto keys = identity::nostr_keys_from_mnemonic(request.value("phrase", ""));
    if (!keys) return {{"error", keys.error().message()}};
    if (op == "keys") return {{"secret", to_hex(keys->secret_key)}, {"pubkey", keys->public_key_hex()}};
    nostr::Tags tags = request.at("tags").get<nostr::Tags>();
    auto event = nostr::sign_event(keys->secret_key, request.at("kind").get<std::uint32_t>(),
                                   request.at("content").get<std::string>(), std::move(tags),
                                   request.at("created_at").get<std::int64_t>());
    if (!event) return {{"error", event.error().message()}};
    // event_to_json returns text, so it is parsed again to nest the event as an object; otherwise
    // the answer would hold it as one quoted string.
    return {{"event", json::parse(nostr::event_to_json(*event))}};
  }
  if (op == "verify") {
    auto event = nostr::event_from_json(request.at("event").dump());
    if (!event) return {{"ok", false}, {"error", event.error().message()}};
    auto valid = nostr::verify_event(*event);
    if (!valid) return {{"ok", false}, {"error", valid.error().message()}};
    return {{"ok", true}};
  }
  return {{"error", "unknown op"}};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json reply;
    // The try block sits inside the loop, so a line that fails to parse or lacks a field gets its
    // own error answer and the next line is still read.
    try {
      reply = answer(json::parse(line));
    } catch (const std::exception& e) {
      reply = {{"error", e.what()}};
    }
    // std::endl flushes, so a peer that waits for each answer before sending its next request is
    // not left waiting.
    std::cout << reply.dump() << std::endl;
  }
  return 0;
}
