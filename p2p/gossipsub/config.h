#pragma once
// The node's gossipsub settings. The defaults are this network's values: every
// node must run with the same mesh, timing and message-id rule to interoperate.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "p2p/gossipsub/rpc.h"

namespace p2p::gossipsub {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Config {
  // Protocol ids are the prefix followed by "/1.1.0" and "/1.0.0", offered in that
  // order. Floodsub is not spoken.
  std::string protocol_prefix = "/qrbl3/meshsub";

  // Largest encoded RPC in one frame, and so the largest message.
  std::size_t max_transmit_size = 1'048'576;

  // Mesh degree: target, low and high water marks, outbound peers kept on pruning.
  std::size_t mesh_n = 2;
  std::size_t mesh_n_low = 1;
  std::size_t mesh_n_high = 4;
  std::size_t mesh_outbound_min = 0;
  // Peers that get IHAVE per topic and heartbeat: the gossip factor of the candidates,
  // at least gossip_lazy.
  std::size_t gossip_lazy = 1;
  double gossip_factor = 0.25;
  // Our own messages go to every peer in the topic, not only to the mesh.
  bool flood_publish = true;

  milliseconds heartbeat_interval = seconds(1);
  milliseconds heartbeat_initial_delay = seconds(5);
  // Message cache: heartbeats of history kept, and of history announced in IHAVE.
  std::size_t history_length = 5;
  std::size_t history_gossip = 3;
  milliseconds fanout_ttl = seconds(60);
  // How long a message id counts as seen: a message with the same data within
  // this time is a duplicate.
  milliseconds duplicate_cache_time = seconds(60);

  milliseconds prune_backoff = seconds(60);
  milliseconds unsubscribe_backoff = seconds(10);
  // Heartbeats added to a backoff before we graft again.
  std::uint32_t backoff_slack = 1;
  // A GRAFT this soon after our PRUNE counts as flooding.
  milliseconds graft_flood_threshold = seconds(10);
  std::uint64_t opportunistic_graft_ticks = 60;
  std::size_t opportunistic_graft_peers = 2;

  // Per peer and heartbeat: message ids we ask for after its IHAVEs, and IHAVE
  // messages we look at.
  std::size_t max_ihave_length = 5000;
  std::size_t max_ihave_messages = 10;
  // A peer whose IHAVE we answered with IWANT must deliver within this time.
  milliseconds iwant_followup_time = seconds(3);
  // Ids of our own messages, recognised when they come back.
  milliseconds published_message_ids_cache_time = seconds(10);
  // Times one peer gets the same message for its IWANTs.
  std::uint32_t gossip_retransmission = 3;
  std::uint64_t check_explicit_peers_ticks = 300;
  // Peers offered in a PRUNE (peer exchange); 0: none, and none taken.
  std::size_t prune_peers = 0;
  // Heartbeats a peer's score is kept after it disconnects. No scoring is
  // configured, so nothing is kept.
  std::size_t retain_scores = 4;

  std::vector<std::string> protocol_ids() const {
    return {protocol_prefix + "/1.1.0", protocol_prefix + "/1.0.0"};
  }
};

// Refuses settings the router cannot work with (kInvalidArgument).
quorbelle::Status validate(const Config& config);

// This network's message id: the lower-case hex SHA-256 of the data alone (64
// characters, carried as their ASCII bytes). Source, sequence number and topic do
// not enter it, so the same data is the same message whoever sends it.
MessageId gossip_message_id(const RawMessage& message);

}  // namespace p2p::gossipsub
