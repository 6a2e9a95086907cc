#include "p2p/node/node_behaviour.h"

#include <any>

#include "p2p/node/identifiers.h"

namespace p2p::node {

void NodeBehaviour::attach(Swarm& swarm) const {
  auto add = [&](const auto& member) {
    if (member) swarm.add_behaviour(member);
  };
  add(gossipsub);
  add(kademlia);
  add(mdns);
  add(identify);
  add(relay_client);
  add(relay_server);
  add(dcutr);
  add(autonat);
  add(ping);
  add(media_v1);
  add(media_v2);
  add(history_sync);
  add(thumbs_sync);
  add(repl_query);
  add(dir_sync);
  add(pin_request);
  add(lethe_query);
  add(nerve_sync);
}

static_assert(std::variant_size_v<NodeBehaviourEvent> == 18, "one alternative per member");

namespace {

template <class Alternative, class Event>
std::optional<NodeBehaviourEvent> take(std::any& value) {
  auto* e = std::any_cast<Event>(&value);
  if (!e) return std::nullopt;
  return NodeBehaviourEvent(Alternative{std::move(*e)});
}

}  // namespace

std::optional<NodeBehaviourEvent> to_node_behaviour_event(BehaviourEvent&& event) {
  const std::string& name = event.behaviour;
  std::any& value = event.event;
  if (name == "gossipsub") return take<events::Gossipsub, gossipsub::Event>(value);
  if (name == "kademlia") return take<events::Kademlia, kad::Event>(value);
  if (name == "mdns") return take<events::Mdns, mdns::Event>(value);
  if (name == "identify") return take<events::Identify, identify::Event>(value);
  if (name == "relay_client") return take<events::RelayClient, relay::ClientEvent>(value);
  if (name == "relay_server") return take<events::RelayServer, relay::ServerEvent>(value);
  if (name == "dcutr") return take<events::Dcutr, dcutr::Event>(value);
  if (name == "autonat") return take<events::Autonat, autonat::Event>(value);
  if (name == "ping") return take<events::Ping, ping::Event>(value);
  if (name == "media_v1") return take<events::MediaV1, MediaV1Behaviour::Event>(value);
  if (name == "media_v2") return take<events::MediaV2, MediaV2Behaviour::Event>(value);
  if (name == "history_sync") return take<events::HistorySync, HistorySyncBehaviour::Event>(value);
  if (name == "thumbs_sync") return take<events::ThumbsSync, ThumbsSyncBehaviour::Event>(value);
  if (name == "repl_query") return take<events::ReplQuery, ReplQueryBehaviour::Event>(value);
  if (name == "dir_sync") return take<events::DirSync, DirSyncBehaviour::Event>(value);
  if (name == "pin_request") return take<events::PinRequest, PinRequestBehaviour::Event>(value);
  if (name == "lethe_query") return take<events::LetheQuery, LetheQueryBehaviour::Event>(value);
  if (name == "nerve_sync") return take<events::NerveSync, NerveSyncBehaviour::Event>(value);
  return std::nullopt;
}

std::string_view event_label(std::string_view member) {
  if (member == "relay_server" || member == "nerve_sync") return "behaviour_other";
  return member;
}

Result<NodeBehaviour> build_node_behaviour(const Ed25519KeyPair& identity, std::optional<std::string> agent_version,
                                           std::shared_ptr<relay::ClientBehaviour> relay_client,
                                           NodeSwitches switches, const boost::asio::any_io_executor& executor,
                                           mdns::Config mdns, ReachabilityOptions reachability,
                                           std::string protocol_version) {
  NodeBehaviour b;
  // The gossipsub defaults are this network's settings: signed messages checked
  // strictly, the data's hash as message id, 1 MiB frames, a mesh of 2 (1 to 4)
  // and flood publishing.
  auto gossip = gossipsub::Behaviour::create(gossipsub::Config{}, identity);
  if (!gossip) return gossip.error();
  b.gossipsub = std::move(*gossip);

  // The Kademlia defaults are this network's settings: a memory store of 65,536
  // records (values up to 66,560 bytes, 20 providers a key, 65,536 keys of our
  // own), 16 KiB messages, k 20 and alpha 3 with a 60 s query limit, 60 s for a
  // full bucket's pending entry, records and provider records for 24 h,
  // replication every hour and publication every 8 h, a bootstrap every 300 s
  // and 500 ms after new peers. Server mode from the start; the routing table
  // takes only the addresses the application adds.
  kad::Config kad;
  kad.protocol = std::string(kKademliaProtocol);
  b.kademlia = std::make_shared<kad::Behaviour>(PeerId::from_ed25519(identity.public_key()), std::move(kad));

  // IPv4 only; it watches the LAN from the moment it exists, so a socket that
  // cannot be opened or joined to the group stops the build.
  mdns.ttl = std::chrono::seconds(360);
  mdns.query_interval = std::chrono::seconds(300);
  auto discovery = mdns::Behaviour::create(executor, std::move(mdns));
  if (!discovery) return Error(discovery.error().code(), "mDNS cannot start: " + discovery.error().message());
  b.mdns = std::move(*discovery);

  identify::Config id{PublicKey(identity.public_key())};
  id.protocol_version = std::move(protocol_version);
  if (agent_version) id.agent_version = std::move(*agent_version);
  id.interval = std::chrono::seconds(60);
  id.cache_size = 100;
  b.identify = std::make_shared<identify::Behaviour>(std::move(id));

  // ---- reachability
  if (!relay_client) return Error(ErrorCode::kInvalidArgument, "the node needs its relay client");
  b.relay_client = std::move(relay_client);
  dcutr::Config punch;
  punch.clock = reachability.clock;
  b.dcutr = std::make_shared<dcutr::Behaviour>(punch);
  // AutoNAT's settings are the stack's: the first probe after 10 s, then every 30 s
  // until 3 answers agree and every 60 s after; each server asked at most every 90 s.
  autonat::Config nat;
  nat.only_global_ips = reachability.autonat_only_global_ips;
  nat.clock = reachability.clock;
  b.autonat = std::make_shared<autonat::Behaviour>(nat);
  if (switches.enable_relay_server) {
    // A relay for the node's own peers: room for all of them, a day's
    // reservations and circuits, and no cap on a circuit's bytes.
    relay::ServerConfig serve;
    serve.max_reservations = 100'000;
    serve.max_reservations_per_peer = 100;
    serve.reservation_duration = std::chrono::seconds(86'400);
    serve.max_circuits = 100'000;
    serve.max_circuits_per_peer = 100;
    serve.max_circuit_duration = std::chrono::seconds(86'400);
    serve.max_circuit_bytes = std::nullopt;
    serve.clock = reachability.clock;
    b.relay_server = std::make_shared<relay::Server>(serve);
  }
  // ----

  ping::Config ping;
  ping.interval = std::chrono::seconds(15);
  ping.timeout = std::chrono::seconds(20);
  b.ping = std::make_shared<ping::Behaviour>(ping);

  // One budget of answers in flight for every request-response member: what
  // peers that do not read can make the node hold is bounded as a whole.
  auto answers = std::make_shared<rr::AnswerBudget>();
  auto budgeted = [&answers](rr::Config c) {
    c.node_answers = answers;
    return c;
  };
  b.media_v1 = std::make_shared<MediaV1Behaviour>("media_v1", budgeted(rr::media_v1_config()));
  b.media_v2 = std::make_shared<MediaV2Behaviour>("media_v2", budgeted(rr::media_v2_config()));
  b.history_sync = std::make_shared<HistorySyncBehaviour>("history_sync", budgeted(rr::history_sync_config()));
  b.thumbs_sync = std::make_shared<ThumbsSyncBehaviour>("thumbs_sync", budgeted(rr::thumbs_sync_config()));
  b.repl_query = std::make_shared<ReplQueryBehaviour>("repl_query", budgeted(rr::repl_query_config()));
  b.dir_sync = std::make_shared<DirSyncBehaviour>("dir_sync", budgeted(rr::dir_sync_config()));
  b.pin_request = std::make_shared<PinRequestBehaviour>("pin_request", budgeted(rr::pin_request_config()));
  if (switches.enable_lethe_query) {
    b.lethe_query = std::make_shared<LetheQueryBehaviour>("lethe_query", budgeted(rr::lethe_query_config()));
  }
  if (switches.enable_nerve_sync) {
    b.nerve_sync = std::make_shared<NerveSyncBehaviour>("nerve_sync", budgeted(rr::nerve_sync_config()));
  }
  return b;
}

}  // namespace p2p::node
