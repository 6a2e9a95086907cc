#pragma once
// The commands through which everything outside the network loop reaches the
// peer-to-peer node. The loop is the only receiver of one bounded channel of these
// (capacity kCommandChannelCapacity); it takes them one at a time in arrival order.
//
// A command that needs an answer carries the sending half of a one-shot reply. The
// loop answers it, keeps it under a DHT query id or request id for the event
// handling to answer later, or drops it; a dropped reply looks to the requester
// exactly like a loop that is gone. A command owns all its fields, so a command
// refused by a closed channel releases its reply with it.
//
// Send modes (NetworkHandle follows them; senders outside the handle must too):
//   wait for room   every command except the four below;
//   try once        Keepalive, Publish, LanDial and AttestationPush: offered once and
//                   lost when the channel is full or closed;
//   room within 10 s  RequestMediaFromAll only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/peer_id.h"
#include "core/runtime/channel.h"
#include "core/runtime/oneshot.h"
#include "core/wire/attestation.h"
#include "core/wire/group.h"
#include "core/wire/lethe_query.h"
#include "core/wire/repl_query.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::desktop::state {

using crypto::PeerId;
using p2p::Multiaddr;

inline constexpr std::size_t kCommandChannelCapacity = 1'000'000;

template <class T>
using Reply = runtime::OneshotSender<T>;

using PeerSet = std::unordered_set<PeerId>;

// What a media v2 META request learns of a file.
struct MediaMeta {
  std::string mime;
  std::uint64_t total_size = 0;
  // The peer serves the item from its Vezuz store.
  bool from_lethe = false;

  bool operator==(const MediaMeta&) const = default;
};

// One pin request: the loop copies both values unchanged into the record it sends.
struct PinItem {
  std::string cid;
  std::uint32_t replicas = 0;

  bool operator==(const PinItem&) const = default;
};

struct NetworkCommand {
  struct Keepalive {};
  struct Publish {
    std::string topic;
    Bytes data;
    // When given: whether gossip took the message for at least one peer.
    std::optional<Reply<Status>> reply;
  };
  struct Subscribe {
    std::string topic;
    std::optional<Reply<Status>> reply;  // success or the subscription error's text
  };
  struct Unsubscribe {
    std::string topic;
  };
  struct Dial {
    Multiaddr addr;  // with the peer id of its /p2p/ component when it has one
    std::optional<Reply<Status>> reply;  // success or the dial error's text
  };
  struct ListenOn {
    Multiaddr addr;
  };
  struct PutRecord {
    std::string key;
    Bytes value;
  };
  struct GetRecord {
    Bytes key;  // the DHT record key
    // Answered at once with the receiver on which the lookup's group arrives
    // (nothing when no record was found).
    Reply<runtime::OneshotReceiver<std::optional<wire::Group>>> reply;
  };
  struct KadAddAddress {
    PeerId peer;
    Multiaddr addr;
  };
  struct LanDial {
    PeerId peer;
    std::vector<Multiaddr> addrs;
  };
  struct KadBootstrap {};
  struct GetConnectedPeers {
    Reply<std::vector<PeerId>> reply;
  };
  struct GetUserPeers {
    Reply<std::vector<PeerId>> reply;
  };
  struct IsMediaRequestPending {
    std::string cid;
    Reply<bool> reply;
  };
  struct GetListenAddrs {
    Reply<std::vector<std::string>> reply;
    // Also the swarm's confirmed external addresses (AutoNAT, UPnP, observed).
    bool with_external = false;
  };
  struct RequestMediaFromAll {
    std::string cid;
  };
  struct RequestMediaFrom {
    PeerId peer;
    std::vector<std::string> cids;
  };
  // The group's history may lack what was said after `gap_from` (a join, a
  // rejoin): the connected members are asked for it, one at a time.
  struct SyncGroupFromPeers {
    std::string group_id;
    std::int64_t gap_from = 0;
  };
  struct SyncGroupsFromPeer {
    PeerId peer;
    std::vector<std::string> group_ids;
  };
  struct ReplQuery {
    std::vector<PeerId> peers;
    std::string group_id;
    // One receiver per request sent, each later carrying that peer's answer.
    Reply<std::vector<runtime::OneshotReceiver<wire::ReplQueryResponse>>> reply;
  };
  struct MediaV2Meta {
    PeerId peer;
    std::string cid;
    Reply<Result<MediaMeta>> reply;
  };
  struct ListByShard {
    PeerId peer;
    std::string shard_prefix;
    std::uint8_t shard_bits = 0;
    std::uint64_t cursor = 0;
    std::uint32_t limit = 0;
    Reply<Result<wire::LetheQueryResponse::ListByShardResp>> reply;
  };
  struct HasCid {
    PeerId peer;
    std::string cid;
    Reply<wire::LetheQueryResponse::HasCid> reply;
  };
  struct HasCids {
    PeerId peer;
    std::vector<std::string> cids;
    // One presence flag per asked content id, in order (empty for an answer of
    // another kind); none when the request failed before the peer answered.
    Reply<std::optional<Bytes>> reply;
  };
  struct Notify {
    PeerId peer;
    std::string cid;
    std::string mime;
    std::uint64_t size = 0;
    Reply<bool> reply;  // the storage peer accepted the notice
  };
  struct AttestationPush {
    PeerId peer;
    wire::Attestation attestation;
  };
  struct AttestationQuery {
    PeerId peer;
    std::vector<std::string> cids;
  };
  struct MediaV2Chunk {
    PeerId peer;
    std::string cid;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    Reply<Result<Bytes>> reply;
  };
  struct ProvideMedia {
    std::string cid;
  };
  struct FindMediaProviders {
    std::string cid;
    Reply<PeerSet> reply;
  };
  struct AddExternalAddress {
    Multiaddr addr;
  };
  struct ProvideGroupMembership {
    std::string group_id;
  };
  struct FindGroupMembers {
    std::string group_id;
    Reply<PeerSet> reply;
  };
  struct RequestDirectory {
    PeerId peer;
    std::uint64_t after_ts = 0;
  };
  struct RequestSyncPage {
    PeerId peer;
    std::string group_id;
    std::uint64_t after_ts = 0;
  };
  struct RequestThumbs {
    PeerId peer;
    std::string group_id;
    std::vector<std::string> cids;
  };
  struct PinRequests {
    std::vector<PinItem> items;
  };
  struct DialPeer {
    PeerId peer;
  };
  struct ReconnectPeer {
    PeerId peer;
  };
  struct CloseZombieConnection {
    PeerId peer;
  };
  // Leaving a group: this node no longer announces itself as a member.
  struct StopProvidingGroupMembership {
    std::string group_id;
  };
  // An external address registered earlier that no longer reaches this node (a
  // router mapping that moved to another IP or port).
  struct RemoveExternalAddress {
    Multiaddr addr;
  };
  // What a history page brought, once stored off the loop: the catch-up goes on
  // from it (the next page, a retry, the end of its transfer).
  struct HistoryPageTaken {
    PeerId peer;
    std::string group_id;
    std::uint64_t after_ts = 0;        // of the request the page answers
    std::size_t rows = 0;              // rows taken (at most the rows asked)
    std::size_t beyond_asked = 0;      // rows past the rows asked, left out
    std::int64_t last_ts = 0;          // the greatest timestamp among all its rows
    bool all_in_first_second = false;  // every row lies in the second after after_ts
    std::string last_id;               // of its last row in the messages' order
    std::size_t stored = 0;            // rows new to this node
    std::uint64_t total_messages = 0;  // the peer's count of the group's messages
    bool truncated = false;
    std::int64_t held = 0;             // what this node then holds of the group, deletions counted
    bool failed = false;               // the store could not take the page
    bool not_joined = false;           // the group is not held here (left meanwhile)
  };
  // A timer of the catch-up ran out.
  struct CatchUpWake {};

  // The forty-four variants in their fixed order.
  using Kind = std::variant<Keepalive, Publish, Subscribe, Unsubscribe, Dial, ListenOn, PutRecord, GetRecord,
                            KadAddAddress, LanDial, KadBootstrap, GetConnectedPeers, GetUserPeers,
                            IsMediaRequestPending, GetListenAddrs, RequestMediaFromAll, RequestMediaFrom,
                            SyncGroupFromPeers, SyncGroupsFromPeer, ReplQuery, MediaV2Meta, ListByShard, HasCid,
                            HasCids, Notify, AttestationPush, AttestationQuery, MediaV2Chunk, ProvideMedia,
                            FindMediaProviders, AddExternalAddress, ProvideGroupMembership, FindGroupMembers,
                            RequestDirectory, RequestSyncPage, RequestThumbs, PinRequests, DialPeer, ReconnectPeer,
                            CloseZombieConnection, StopProvidingGroupMembership, RemoveExternalAddress,
                            HistoryPageTaken, CatchUpWake>;

  Kind kind;

  // The variant's name as log lines show it ("Publish", "ListByShard").
  std::string_view name() const;
};

static_assert(std::variant_size_v<NetworkCommand::Kind> == 44);

// The name of the variant at `index` ("?" past the last one).
std::string_view network_command_name(std::size_t index);

using CommandSender = runtime::Sender<NetworkCommand>;
using CommandReceiver = runtime::Receiver<NetworkCommand>;

// The command channel, with its fixed capacity.
std::pair<CommandSender, CommandReceiver> command_channel();

}  // namespace quorbelle::desktop::state
