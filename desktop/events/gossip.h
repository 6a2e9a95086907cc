#pragma once
// Gossip intake: every group message, moderation record and group announcement
// travels as one GossipEnvelope on a group's topic or the directory topic. The
// intake decodes the envelope and hands its payload, with who published it, to
// the handler of its type.
//
// Gossipsub has verified who published each message (`source`). A record that
// names its author (a chat message's sender, a deletion's sender, the author of a
// like or report) is taken only from that author: a claimed author other than the
// publisher is dropped with a warning. The wire stays as it is.
#include <string>

#include "desktop/events/handler_context.h"
#include "p2p/gossipsub/router.h"

namespace quorbelle::events {

// Where one gossip message came from.
struct GossipOrigin {
  PeerId source;              // the verified publisher
  PeerId propagation_source;  // the peer that passed it on
  std::string topic;
};

// Every gossipsub event: messages, and peers (un)subscribing or without gossipsub.
void handle_gossipsub_event(p2p::gossipsub::Event event, HandlerContext& ctx);

void handle_gossip_message(p2p::gossipsub::Message message, HandlerContext& ctx);
// A peer's subscription to a joined group's topic also queues that group's
// catch-up with the peer (sync_events.h).
void handle_gossip_subscription(const p2p::gossipsub::Event& event, HandlerContext& ctx);

// The payload handlers, one per envelope type.
void handle_chat_message(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx);            // 0
void handle_delete_message(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx);          // 2
void handle_group_meta(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx);              // 7
void handle_group_announce(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx);          // 8
void handle_content_report(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx);          // 10
void handle_content_like(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx);            // 11
void handle_content_tombstone(ByteView payload, HandlerContext& ctx);                                   // 12
void handle_delete_group(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx);            // 13

// True when `peer` may add one more group to the directory (DirectoryAdmissions,
// made on first use).
bool admit_directory_entry(HandlerShared& shared, const PeerId& peer);

// True when the record's claimed author (peer id bytes) is the verified publisher;
// otherwise logs "[AUTH] Dropped {} from {}: claims author {}" at warning level.
bool claimed_author_is_publisher(std::string_view record, ByteView claimed, const GossipOrigin& origin);

}  // namespace quorbelle::events
