#pragma once
// Failure kinds of request-response exchanges, the parts of the behaviour that do
// not depend on the codec.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/peer_id.h"
#include "core/runtime/clock.h"
#include "core/runtime/notify.h"

namespace p2p::request_response {

// Unique per behaviour across both directions.
using RequestId = std::uint64_t;

// Why a request we sent got no answer.
struct OutboundFailure {
  enum class Kind { kDialFailure, kTimeout, kConnectionClosed, kUnsupportedProtocols, kIo };
  Kind kind = Kind::kIo;
  quorbelle::Error error;  // kIo only

  // "DialFailure", "Timeout", "ConnectionClosed", "UnsupportedProtocols", "Io(<e>)".
  std::string to_string() const;
  bool operator==(const OutboundFailure&) const = default;
};

// Why a request a peer sent us was not answered.
struct InboundFailure {
  enum class Kind { kTimeout, kConnectionClosed, kUnsupportedProtocols, kResponseOmission, kIo };
  Kind kind = Kind::kIo;
  quorbelle::Error error;  // kIo only

  // "Timeout", "ConnectionClosed", "UnsupportedProtocols", "ResponseOmission", "Io(<e>)".
  std::string to_string() const;
  bool operator==(const InboundFailure&) const = default;
};

enum class ProtocolSupport { kFull, kInbound, kOutbound };

// For an entry of answers in flight (bytes, preparing, waiting, room) in `map`:
// forgets it when nothing is in flight or waiting, else wakes its oldest request
// waiting for room when `has_room` says there is (that one passes the wake-up on
// when room is left).
template <class Map, class Key, class HasRoom>
void tidy_answers_of(Map& map, const Key& key, HasRoom has_room) {
  auto it = map.find(key);
  if (it == map.end()) return;
  const auto& a = it->second;
  if (a.bytes == 0 && a.preparing == 0 && a.waiting == 0) {
    map.erase(it);
  } else if (a.waiting > 0 && has_room(a)) {
    a.room->notify_one();
  }
}

// What the answers in flight of a whole node may hold, shared by its
// request-response members (all on the swarm's strand: no lock). An answer is in
// flight from the moment its request is handed to the owner until its last byte
// has gone out; a peer that never reads keeps it there until the time limit.
struct AnswerBudget {
  // Bytes of answers being written; past it new requests are refused, and an
  // answer that would pass it is dropped (unless nothing else is in flight).
  std::size_t max_bytes = std::size_t{128} << 20;
  // Requests handed to the owner and not answered yet; past it new requests are
  // refused.
  std::size_t max_preparing = 64;
  // One peer's share of both, over all its connections and all the members: past
  // either its next requests wait (for it to read what it asked for) within their
  // time limit, so a peer that never reads, on however many connections, holds
  // at most this much and leaves the rest to others.
  std::size_t max_bytes_per_peer = std::size_t{32} << 20;
  std::size_t max_preparing_per_peer = 16;
  std::size_t bytes = 0;
  std::size_t preparing = 0;

  // A peer's answers in flight, and the wake-up of its requests waiting for room.
  struct PeerAnswers {
    std::size_t bytes = 0;
    std::size_t preparing = 0;
    std::size_t waiting = 0;
    std::shared_ptr<quorbelle::runtime::Notify> room = std::make_shared<quorbelle::runtime::Notify>();
  };
  // Only peers with something in flight or waiting.
  std::unordered_map<quorbelle::crypto::PeerId, PeerAnswers> peers;

  bool peer_has_room(const PeerAnswers& p) const {
    return p.bytes < max_bytes_per_peer && p.preparing < max_preparing_per_peer;
  }
  // Wakes the oldest request of the peer waiting for room when there is room
  // (it passes the wake-up on when room is left), and forgets a peer with
  // nothing in flight.
  void tidy_peer(const quorbelle::crypto::PeerId& peer) {
    tidy_answers_of(peers, peer, [this](const auto& p) { return peer_has_room(p); });
  }
  std::size_t bytes_of(const quorbelle::crypto::PeerId& peer) const {
    auto it = peers.find(peer);
    return it == peers.end() ? 0 : it->second.bytes;
  }
};

struct Config {
  // Outbound requests propose these in order; inbound streams are served on all.
  std::vector<std::string> protocols;
  ProtocolSupport support = ProtocolSupport::kFull;
  // Covers the whole exchange: negotiation, request, answer.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // Inbound and outbound exchanges in flight on one connection.
  std::size_t max_concurrent_streams = 1000;
  // Answers in flight on one connection: bytes being written, and requests
  // handed to the owner and not answered yet. Past either, the connection's next
  // requests wait (for the peer to read what it asked for) before the owner sees
  // them, within their time limit.
  std::size_t max_answer_bytes_per_connection = std::size_t{16} << 20;
  std::size_t max_preparing_per_connection = 8;
  // The node's budget, shared by its members; null: one of this member's own.
  std::shared_ptr<AnswerBudget> node_answers;
  // Time source of the request timeout; the process clock when null.
  quorbelle::runtime::Clock* clock = nullptr;
};

// The protocols, limits and time limits of the node's request-response members.
Config media_v1_config();
Config media_v2_config();
Config history_sync_config();
Config thumbs_sync_config();
Config repl_query_config();
Config dir_sync_config();
Config pin_request_config();
Config lethe_query_config();
Config nerve_sync_config();

namespace detail {

// How a failed stream operation counts: a timeout, a protocol the remote refused,
// a connection that ended, or any other I/O error (a reset stream included).
enum class Cause { kTimeout, kUnsupported, kConnectionClosed, kIo };
Cause classify(const quorbelle::Error& error);

OutboundFailure outbound_failure(const quorbelle::Error& error);
InboundFailure inbound_failure(const quorbelle::Error& error);

}  // namespace detail

}  // namespace p2p::request_response
