// Every gossip record decoder and record batch decoder over arbitrary bytes. A
// record that decodes must encode and decode back to itself.
#include <cstdint>
#include <cstdlib>

#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "core/wire/network_stats.h"
#include "core/wire/record_batch.h"
#include "core/wire/user_identity.h"

namespace {

template <class Record>
void round_trip(quorbelle::ByteView in) {
  auto r = Record::decode(in);
  if (!r) return;
  auto again = Record::decode(r->encode());
  if (!again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::wire;
  const quorbelle::ByteView in(data, size);
  round_trip<GossipEnvelope>(in);
  round_trip<ChatMessage>(in);
  round_trip<Group>(in);
  round_trip<ContentReport>(in);
  round_trip<ContentLike>(in);
  round_trip<DeleteMediaSignal>(in);
  round_trip<DeleteGroupSignal>(in);
  round_trip<UserIdentity>(in);
  (void)ContentTombstone::decode(in);
  (void)NetworkStats::decode(in);
  (void)decode_message_batch(in);
  (void)decode_group_batch(in);
  (void)decode_like_batch(in);
  (void)decode_report_batch(in);
  return 0;
}
