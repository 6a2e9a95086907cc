/*
 * Turns queries, answers and meta-query answers into DNS packet bytes, and sorts and reads the
 * parsed messages that come back. The builders fill a dns::Message and encode it, keeping no state
 * between calls. On the way in, classify looks at the questions, and read_response then joins PTR
 * answers to TXT records within that single message. This is why the answer builder repeats the
 * PTR in each packet it makes.
 */
#include "p2p/mdns/packets.h"

#include <algorithm>

#include <sodium/randombytes.h>

namespace p2p::mdns {

namespace {

constexpr std::string_view kDnsaddr = "dnsaddr=";

std::string qualified(const std::string& peer_name) { return peer_name + "." + kServiceName; }

}  // namespace

// Zero and negative durations give 0. The bound is applied in 64 bits before the cast: 200 years
// of 365 days is 6307200000 s, which would wrap in 32 bits.
std::uint32_t ttl_seconds(std::chrono::nanoseconds ttl) {
  if (ttl.count() <= 0) return 0;
  auto whole = std::chrono::ceil<std::chrono::seconds>(ttl).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(whole, 0xFFFFFFFFLL));
}

Bytes build_query(std::uint16_t id) {
  dns::Message m;
  m.id = id;
  m.questions.push_back(dns::Question{kServiceName, dns::kTypePtr, dns::kClassIn});
  return *dns::encode_message(m);
}

std::vector<Bytes> build_query_response(std::uint16_t id, const std::string& peer_name, const PeerId& peer,
                                        const std::vector<Multiaddr>& addresses, std::chrono::nanoseconds ttl) {
  std::uint32_t seconds = ttl_seconds(ttl);
  std::string name = qualified(peer_name);
  std::vector<dns::Record> records;
  for (const auto& address : addresses) {
    // Fails for an address that already ends with another peer's id; that address is skipped and
    // the rest are still announced.
    auto full = address.with_p2p(peer);
    if (!full) continue;
    auto data = dns::encode_txt({std::string(kDnsaddr) + full->to_string()});
    if (!data) continue;
    records.push_back(dns::Record{name, dns::kTypeTxt, dns::kClassIn, seconds, std::move(*data), {}});
  }
  std::vector<Bytes> packets;
  std::size_t at = 0;
  // The body runs once even without records, so an empty address list still yields the PTR. With
  // 30 records the slices are 0 to 29 and 29 to 30.
  do {
    dns::Message m;
    m.id = id;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.answers.push_back(*dns::ptr_record(kServiceName, dns::kClassIn, seconds, name));
    std::size_t end = std::min(records.size(), at + kAddressesPerPacket);
    m.additionals.assign(records.begin() + static_cast<std::ptrdiff_t>(at),
                         records.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
    packets.push_back(*dns::encode_message(m));
  } while (at < records.size());
  return packets;
}

Bytes build_service_discovery_response(std::uint16_t id, std::chrono::nanoseconds ttl) {
  dns::Message m;
  m.id = id;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers.push_back(*dns::ptr_record(kMetaQueryName, dns::kClassIn | dns::kClassTopBit, ttl_seconds(ttl),
                                       kServiceName));
  return *dns::encode_message(m);
}

PacketKind classify(const dns::Message& message) {
  if (message.questions.empty()) return PacketKind::kResponse;
  auto asks = [&](std::string_view name) {
    return std::any_of(message.questions.begin(), message.questions.end(),
                       [&](const dns::Question& q) { return q.name == name; });
  };
  // Our own name is tested first, so a message asking both questions counts as a query.
  if (asks(kServiceName)) return PacketKind::kQuery;
  if (asks(kMetaQueryName)) return PacketKind::kServiceDiscovery;
  return PacketKind::kIgnored;
}

// Duplicates stay: two PTR answers with the same target list its addresses twice.
std::vector<Announced> read_response(const dns::Message& message) {
  std::vector<Announced> out;
  for (const auto& answer : message.answers) {
    if (answer.name != kServiceName || answer.type != dns::kTypePtr) continue;
    for (const auto* section : {&message.answers, &message.additionals}) {
      for (const auto& record : *section) {
        if (record.type != dns::kTypeTxt || record.name != answer.target) continue;
        auto strings = dns::parse_txt(record.data);
        if (!strings) continue;
        for (const auto& s : *strings) {
          if (s.rfind(kDnsaddr, 0) != 0) continue;
          auto address = Multiaddr::from_string(std::string_view(s).substr(kDnsaddr.size()));
          if (!address) continue;
          auto peer = address->peer_id();
          if (!peer) continue;
          // The shorter lifetime wins: a TXT of 360 s under a PTR of 120 s is announced with 120.
          out.push_back(Announced{*peer, std::move(*address), std::min(record.ttl, answer.ttl)});
        }
      }
    }
  }
  return out;
}

std::string random_peer_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(32, 'a');
  // The size less one leaves out the terminating NUL, so the index runs from 0 to 35.
  for (auto& c : out) c = kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
  return out;
}

}  // namespace p2p::mdns
