/*
 * Converts records between the stored form, which expires at an instant on this node's clock, and
 * the wire form, which carries the seconds left, so two nodes need not agree on the time.
 */
#include "p2p/kad/record.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace p2p::kad {

std::string rfc3339_millis(std::int64_t unix_millis) {
  std::time_t seconds = static_cast<std::time_t>(unix_millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(unix_millis % 1000));
}

WireRecord to_wire(const Record& record, TimePoint now) {
  WireRecord w;
  w.key = record.key;
  w.value = record.value;
  w.time_received = rfc3339_millis(quorbelle::runtime::unix_millis());
  w.publisher = record.publisher;
  if (record.expires) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*record.expires - now).count();
    // Fractions are cut off, so 0.4 s left would become 0. The lower bound sends 1 instead, also
    // for an expired record.
    w.ttl_seconds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 1, 0xffffffff));
  }
  return w;
}

Record from_wire(WireRecord wire, TimePoint now, Duration max_ttl) {
  Record r;
  r.key = std::move(wire.key);
  r.value = std::move(wire.value);
  r.publisher = std::move(wire.publisher);
  Duration ttl = max_ttl;
  // With a maximum of 24 h, a carried 36 h becomes 24 h and 1 h stays 1 h.
  if (wire.ttl_seconds) ttl = std::min<Duration>(ttl, std::chrono::seconds(*wire.ttl_seconds));
  r.expires = now + ttl;
  return r;
}

}  // namespace p2p::kad
