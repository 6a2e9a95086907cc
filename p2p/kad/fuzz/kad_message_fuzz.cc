// Any bytes as a Kademlia message body: decoding never crashes, and whatever
// decodes encodes and decodes again to the same message.
#include <cstddef>
#include <cstdint>

#include "p2p/kad/message.h"

namespace {

bool same_peers(const std::vector<p2p::kad::PeerInfo>& a, const std::vector<p2p::kad::PeerInfo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].addrs != b[i].addrs || a[i].connection != b[i].connection) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = p2p::kad::decode_message(quorbelle::ByteView(data, size));
  if (!m) return 0;
  auto again = p2p::kad::decode_message(p2p::kad::encode_message(*m));
  if (!again || again->type != m->type || again->key != m->key || !same_peers(again->closer_peers, m->closer_peers) ||
      !same_peers(again->provider_peers, m->provider_peers)) {
    __builtin_trap();
  }
  // An all-empty record encodes to nothing, so only a record with content must
  // come back.
  if (m->record && (!m->record->key.empty() || !m->record->value.empty())) {
    const auto& r = *m->record;
    if (!again->record || again->record->key != r.key || again->record->value != r.value ||
        again->record->publisher != r.publisher || again->record->ttl_seconds != r.ttl_seconds ||
        again->record->time_received != r.time_received) {
      __builtin_trap();
    }
  }
  return 0;
}
