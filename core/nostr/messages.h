#pragma once
// The messages of NIP-01 between a client and a relay: filters, REQ/EVENT/CLOSE
// from the client, EVENT/OK/EOSE/CLOSED/NOTICE from the relay.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/nostr/event.h"

namespace quorbelle::nostr {

struct Filter {
  std::vector<std::string> ids;
  std::vector<std::string> authors;
  std::vector<std::uint32_t> kinds;
  std::vector<std::string> d_tags;  // "#d": values of an event's "d" tags
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::uint32_t> limit;

  // NIP-01 matching (limit aside): every given condition holds.
  bool matches(const Event& event) const;
  // Compact JSON object with the given attributes only.
  std::string to_json() const;
  bool operator==(const Filter&) const = default;
};

// A subscription id as NIP-01 allows it: 1 to 64 characters.
bool is_valid_subscription_id(std::string_view id);

std::string req_message(std::string_view subscription_id, const std::vector<Filter>& filters);
std::string close_message(std::string_view subscription_id);
std::string event_message(const Event& event);

struct RelayMessage {
  enum class Type { kEvent, kOk, kEose, kClosed, kNotice };
  Type type = Type::kNotice;
  std::string subscription_id;  // EVENT, EOSE, CLOSED
  Event event;                  // EVENT (not yet verified)
  std::string event_id;         // OK
  bool accepted = false;        // OK
  std::string message;          // OK, CLOSED, NOTICE
};

// Parses one text frame from a relay. Anything malformed, or larger than
// kMaxMessageBytes, is an kInvalidData error naming what was wrong.
Result<RelayMessage> parse_relay_message(std::string_view text);

struct ClientMessage {
  enum class Type { kEvent, kReq, kClose };
  Type type = Type::kEvent;
  std::string subscription_id;  // REQ, CLOSE
  std::vector<Filter> filters;  // REQ
  Event event;                  // EVENT
};

// Parses one text frame from a client (what a relay reads).
Result<ClientMessage> parse_client_message(std::string_view text);

}  // namespace quorbelle::nostr
