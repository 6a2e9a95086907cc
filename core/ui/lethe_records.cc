/*
 * Writes the page's storage and network records as JSON objects, and works out the figures that
 * LetheStatus derives from its inputs. Each serialize() opens an object, writes its members in a
 * fixed order and closes it again, so it can be called wherever the writer expects a value. The
 * coverage label and fraction both come from shard_bits: the share covered is one part in
 * 2^shard_bits.
 */
#include "core/ui/lethe_records.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/ui/to_json.h"

namespace quorbelle::ui {
namespace {

constexpr double kBytesPerGb = 1073741824.0;  // 2^30

// 2^exponent in decimal for any exponent, by repeated doubling of a little-endian
// digit string; only reached above 63 bits, where a 64-bit shift would be undefined.
std::string power_of_two_decimal(unsigned exponent) {
  // Exponent 4 runs 1, 2, 4, 8, and then 8 doubles to 16: the digit becomes 6 and the carry 1 is
  // added as a new digit, giving "61", which is reversed to "16".
  std::string digits = "1";  // least significant digit first
  for (unsigned i = 0; i < exponent; ++i) {
    int carry = 0;
    for (char& d : digits) {
      const int v = (d - '0') * 2 + carry;
      d = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    // One extra digit is enough, as the carry is at most 1: 9 * 2 + 1 is 19.
    if (carry != 0) digits += static_cast<char>('0' + carry);
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

// 0 bits means the whole network and has its own wording; 3 bits give "1/8". A shift by 63 still
// fits the unsigned type, so the digit routine serves 64 to 255.
std::string coverage_label_for(std::uint8_t shard_bits) {
  if (shard_bits == 0) return "toda la red";
  if (shard_bits < 64) return "1/" + std::to_string(std::uint64_t{1} << shard_bits);
  return "1/" + power_of_two_decimal(shard_bits);
}

// ldexp only changes the exponent, so the result is exact: 0 bits give 1.0 and 3 bits give 0.125.
// Even 255 bits stay far above the smallest double.
double coverage_fraction_for(std::uint8_t shard_bits) {
  return std::ldexp(1.0, -static_cast<int>(shard_bits));
}

// Fills the derived fields together with their sources, so that used_gb matches used_bytes and
// both coverage fields match shard_bits. Code that changes a source field afterwards has to update
// them itself. For example, 1610612736 bytes give a used_gb of 1.5.
LetheStatus LetheStatus::make(bool enabled, std::uint32_t capacity_gb, std::uint64_t used_bytes,
                              std::uint64_t fragments_count, std::uint64_t hits_served_today,
                              std::vector<std::string> shard_prefixes, std::uint8_t shard_bits) {
  LetheStatus s;
  s.enabled = enabled;
  s.capacity_gb = capacity_gb;
  s.used_bytes = used_bytes;
  s.used_gb = static_cast<double>(used_bytes) / kBytesPerGb;
  s.fragments_count = fragments_count;
  s.hits_served_today = hits_served_today;
  s.shard_prefixes = std::move(shard_prefixes);
  s.shard_bits = shard_bits;
  s.coverage_fraction = coverage_fraction_for(shard_bits);
  s.coverage_label = coverage_label_for(shard_bits);
  return s;
}

// Derived fields are written as stored and not computed again here.
void LetheStatus::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "enabled", enabled);
  write_member(w, "capacity_gb", capacity_gb);
  write_member(w, "used_bytes", used_bytes);
  write_member(w, "used_gb", used_gb);
  write_member(w, "fragments_count", fragments_count);
  write_member(w, "hits_served_today", hits_served_today);
  write_member(w, "shard_prefixes", shard_prefixes);
  write_member(w, "shard_bits", shard_bits);
  write_member(w, "coverage_fraction", coverage_fraction);
  write_member(w, "coverage_label", coverage_label);
  w.end_object();
}

// Only shard_bits goes out, without the coverage figures that LetheStatus derives from it.
void LetheConfig::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "enabled", enabled);
  write_member(w, "capacity_gb", capacity_gb);
  write_member(w, "shard_prefixes", shard_prefixes);
  write_member(w, "shard_bits", shard_bits);
  write_member(w, "updated_at", updated_at);
  w.end_object();
}

void LethePeerView::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "peer_id", peer_id);
  write_member(w, "shard_prefixes", shard_prefixes);
  write_member(w, "shard_bits", shard_bits);
  write_member(w, "capacity_gb", capacity_gb);
  write_member(w, "used_gb", used_gb);
  write_member(w, "last_seen", last_seen);
  write_member(w, "reachability", reachability);
  write_member(w, "multiaddrs", multiaddrs);
  w.end_object();
}

// count is written as stored and is not taken from attesters, so whoever fills the record keeps
// the two in step.
void AttestationSummary::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "count", count);
  write_member(w, "attesters", attesters);
  write_member(w, "latest_ts_ns", latest_ts_ns);
  w.end_object();
}

// The short id is a field of its own and is not cut from peer_id here.
void NerveInfo::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "peer_id", peer_id);
  write_member(w, "peer_id_short", peer_id_short);
  write_member(w, "api_url", api_url);
  write_member(w, "storage_used_mb", storage_used_mb);
  write_member(w, "messages_count", messages_count);
  write_member(w, "groups_count", groups_count);
  write_member(w, "media_count", media_count);
  write_member(w, "connected", connected);
  w.end_object();
}

// The totals are not summed from nerves at this point; they must be set before the call.
void NerveNetwork::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "nerves", nerves);
  write_member(w, "total_nerves", total_nerves);
  write_member(w, "discovered_nerves", discovered_nerves);
  write_member(w, "total_storage_mb", total_storage_mb);
  write_member(w, "total_messages", total_messages);
  write_member(w, "total_groups", total_groups);
  write_member(w, "total_media", total_media);
  write_member(w, "total_clients", total_clients);
  w.end_object();
}

void NerveStats::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "enabled", enabled);
  write_member(w, "scope", scope);
  write_member(w, "groups_pinned", groups_pinned);
  write_member(w, "messages_stored", messages_stored);
  write_member(w, "media_count", media_count);
  write_member(w, "storage_bytes", storage_bytes);
  w.end_object();
}

void SyncReport::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "synced", synced);
  write_member(w, "errors", errors);
  w.end_object();
}

}  // namespace quorbelle::ui
