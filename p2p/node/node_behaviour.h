#pragma once
// The node's members, one behaviour per protocol it speaks, added to its swarm in
// this order, which is also the order the swarm hands their events on in and the
// order of NodeBehaviourEvent's alternatives. Optional members that are switched
// off stay null for the node's whole life: they take part in no connection and
// announce no protocol.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/crypto/ed25519.h"
#include "core/media/media_codecs.h"
#include "core/runtime/clock.h"
#include "core/wire/dir_sync.h"
#include "core/wire/history_sync.h"
#include "core/wire/lethe_query.h"
#include "core/wire/nerve_sync.h"
#include "core/wire/pin_request.h"
#include "core/wire/repl_query.h"
#include "core/wire/thumbs.h"
#include "p2p/autonat/autonat.h"
#include "p2p/dcutr/behaviour.h"
#include "p2p/gossipsub/behaviour.h"
#include "p2p/identify/identify.h"
#include "p2p/kad/behaviour.h"
#include "p2p/mdns/mdns.h"
#include "p2p/node/identifiers.h"
#include "p2p/ping/ping.h"
#include "p2p/relay/client.h"
#include "p2p/relay/server.h"
#include "p2p/request_response/behaviour.h"

namespace p2p::node {

namespace rr = p2p::request_response;

using MediaV1Behaviour = rr::Behaviour<quorbelle::media::MediaV1Codec>;
using MediaV2Behaviour = rr::Behaviour<quorbelle::media::MediaV2Codec>;
using HistorySyncBehaviour = rr::Behaviour<quorbelle::wire::SyncCodec>;
using ThumbsSyncBehaviour = rr::Behaviour<quorbelle::wire::ThumbsCodec>;
using ReplQueryBehaviour = rr::Behaviour<quorbelle::wire::ReplQueryCodec>;
using DirSyncBehaviour = rr::Behaviour<quorbelle::wire::DirSyncCodec>;
using PinRequestBehaviour = rr::Behaviour<quorbelle::wire::PinCodec>;
using LetheQueryBehaviour = rr::Behaviour<quorbelle::wire::LetheQueryCodec>;
using NerveSyncBehaviour = rr::Behaviour<quorbelle::wire::NerveSyncCodec>;

struct NodeSwitches {
  bool enable_relay_server = false;
  bool enable_nerve_sync = false;
  bool enable_lethe_query = true;
};

// What the host decides for the reachability members rather than the network.
struct ReachabilityOptions {
  // Time source of the relay, DCUtR and AutoNAT members; the process clock when null.
  quorbelle::runtime::Clock* clock = nullptr;
  // AutoNAT asks, and answers, only peers seen at a global IP address; nodes that
  // test each other on the loopback turn this off.
  bool autonat_only_global_ips = true;
};

struct NodeBehaviour {
  std::shared_ptr<gossipsub::Behaviour> gossipsub;
  std::shared_ptr<kad::Behaviour> kademlia;
  std::shared_ptr<mdns::Behaviour> mdns;
  std::shared_ptr<identify::Behaviour> identify;
  // ---- reachability: circuits through relays, hole punching, NAT status
  std::shared_ptr<relay::ClientBehaviour> relay_client;
  std::shared_ptr<relay::Server> relay_server;  // null unless switched on
  std::shared_ptr<dcutr::Behaviour> dcutr;
  std::shared_ptr<autonat::Behaviour> autonat;
  // ----
  std::shared_ptr<ping::Behaviour> ping;
  std::shared_ptr<MediaV1Behaviour> media_v1;
  std::shared_ptr<MediaV2Behaviour> media_v2;
  std::shared_ptr<HistorySyncBehaviour> history_sync;
  std::shared_ptr<ThumbsSyncBehaviour> thumbs_sync;
  std::shared_ptr<ReplQueryBehaviour> repl_query;
  std::shared_ptr<DirSyncBehaviour> dir_sync;
  std::shared_ptr<PinRequestBehaviour> pin_request;
  std::shared_ptr<LetheQueryBehaviour> lethe_query;  // null unless switched on
  std::shared_ptr<NerveSyncBehaviour> nerve_sync;    // null unless switched on

  // Adds every present member to `swarm`, in member order.
  void attach(Swarm& swarm) const;
};

// Every member's own event, whole, in the alternative of its member.
namespace events {
struct Gossipsub { gossipsub::Event event; };
struct Kademlia { kad::Event event; };
struct Mdns { mdns::Event event; };
struct Identify { identify::Event event; };
struct RelayClient { relay::ClientEvent event; };
struct RelayServer { relay::ServerEvent event; };
struct Dcutr { dcutr::Event event; };
struct Autonat { autonat::Event event; };
struct Ping { ping::Event event; };
struct MediaV1 { MediaV1Behaviour::Event event; };
struct MediaV2 { MediaV2Behaviour::Event event; };
struct HistorySync { HistorySyncBehaviour::Event event; };
struct ThumbsSync { ThumbsSyncBehaviour::Event event; };
struct ReplQuery { ReplQueryBehaviour::Event event; };
struct DirSync { DirSyncBehaviour::Event event; };
struct PinRequest { PinRequestBehaviour::Event event; };
struct LetheQuery { LetheQueryBehaviour::Event event; };
struct NerveSync { NerveSyncBehaviour::Event event; };
}  // namespace events

using NodeBehaviourEvent =
    std::variant<events::Gossipsub, events::Kademlia, events::Mdns, events::Identify,
                 events::RelayClient, events::RelayServer, events::Dcutr, events::Autonat,
                 events::Ping, events::MediaV1, events::MediaV2, events::HistorySync,
                 events::ThumbsSync, events::ReplQuery, events::DirSync, events::PinRequest, events::LetheQuery,
                 events::NerveSync>;

// The member's event inside its alternative; nullopt for an event of no member
// (or one whose value is not that member's event type).
std::optional<NodeBehaviourEvent> to_node_behaviour_event(BehaviourEvent&& event);

// The label the network loop logs a member's events under: the member's name, and
// "behaviour_other" for the relay server and nerve sync.
std::string_view event_label(std::string_view member);

// Builds the members for `identity`. `agent_version` is announced by identify when
// given. `relay_client` is the behaviour of the relay client whose transport the
// node's swarm dials circuits with. mDNS starts on `executor` with `mdns` (record
// lifetime and query interval are the node's own and replace those given); when it
// cannot start, nothing is built and its error is returned. Identify announces
// `protocol_version`.
Result<NodeBehaviour> build_node_behaviour(const Ed25519KeyPair& identity, std::optional<std::string> agent_version,
                                           std::shared_ptr<relay::ClientBehaviour> relay_client,
                                           NodeSwitches switches, const boost::asio::any_io_executor& executor,
                                           mdns::Config mdns, ReachabilityOptions reachability = {},
                                           std::string protocol_version = std::string(kIdentifyProtocolVersion));

}  // namespace p2p::node
