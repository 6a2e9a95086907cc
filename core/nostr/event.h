#pragma once
// Nostr events (NIP-01): the id is the SHA-256 of a fixed JSON serialisation of
// (0, pubkey, created_at, kind, tags, content), and the signature is BIP-340
// Schnorr over that id by the x-only key in `pubkey`.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quorbelle::nostr {

using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

// The largest event (its JSON form) and relay message we take from a relay.
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;

struct Event {
  std::string id;      // 64 lower-case hex digits
  std::string pubkey;  // 64 lower-case hex digits, BIP-340 x-only key
  std::int64_t created_at = 0;
  std::uint32_t kind = 0;  // 0 to 65535
  Tags tags;
  std::string content;
  std::string sig;  // 128 lower-case hex digits

  // The value of the first tag named `name` (its second element), or nullptr.
  const std::string* first_tag_value(std::string_view name) const;
  bool operator==(const Event&) const = default;
};

// The replaceable range of NIP-01 (relays keep the newest event per key and kind).
bool is_replaceable_kind(std::uint32_t kind);

// The text hashed for the id. Strings are written with the seven escapes that
// NIP-01 lists (\n \" \\ \r \t \b \f) and every other character verbatim. Fails
// on text that is not well-formed UTF-8.
Result<std::string> serialize_for_id(const Event& event);
// serialize_for_id as the common JSON writers produce it (JSON.stringify and
// the like), which escape the other control characters as \u00xx. It differs
// from the NIP-01 form only for text holding such characters.
Result<std::string> serialize_for_id_escaped(const Event& event);

// Lower-case hex SHA-256 of serialize_for_id.
Result<std::string> compute_event_id(const Event& event);

// Builds, hashes and signs an event with `secret_key` (BIP-340, fresh auxiliary
// randomness). Fails on text that is not UTF-8, a kind above 65535 or a bad key.
Result<Event> sign_event(const std::array<std::uint8_t, 32>& secret_key, std::uint32_t kind,
                         std::string content, Tags tags, std::int64_t created_at);

// Checks the form of every field, that the id is the hash of the event, and the
// signature. The error says which check failed.
Status verify_event(const Event& event);

// The wire form: a compact JSON object with the seven NIP-01 fields.
std::string event_to_json(const Event& event);
// Parses the wire form (fields of the right types; unknown fields are ignored).
// Does not verify; see verify_event.
Result<Event> event_from_json(std::string_view text);

// Appends `text` as a JSON string (quotes included) with standard escaping:
// the seven short escapes, \u00xx for other control characters, the rest verbatim.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorbelle::nostr
