#pragma once
// What the DHT stores: value records under a key, and provider records naming a
// peer that holds the content behind a key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/runtime/clock.h"
#include "p2p/kad/message.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::kad {

using quorbelle::runtime::Duration;
using quorbelle::runtime::TimePoint;

struct Record {
  Bytes key;
  Bytes value;
  // The peer that first put the record into the DHT; absent when unknown.
  std::optional<PeerId> publisher;
  // Absent: never expires (the node's own records, which it publishes again).
  std::optional<TimePoint> expires;

  bool is_expired(TimePoint now) const { return expires && *expires <= now; }
  bool operator==(const Record&) const = default;
};

struct ProviderRecord {
  Bytes key;
  PeerId provider;
  std::optional<TimePoint> expires;
  // Where the provider said it can be reached.
  std::vector<Multiaddr> addresses;

  bool is_expired(TimePoint now) const { return expires && *expires <= now; }
};

// The wire form of a record sent at `now`: its remaining time to live in whole
// seconds (at least 1) when it expires, and the sender's wall-clock time.
WireRecord to_wire(const Record& record, TimePoint now);
// A record received at `now`: it expires after the time to live it carries,
// never later than `max_ttl` from now (and after `max_ttl` when it carries none).
Record from_wire(WireRecord wire, TimePoint now, Duration max_ttl);
// "2024-05-01T12:00:00.000Z" for a Unix time in milliseconds.
std::string rfc3339_millis(std::int64_t unix_millis);

}  // namespace p2p::kad
