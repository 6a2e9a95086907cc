/*
 * Turns Kademlia events, query results and errors into text for people to read. The calls nest: an
 * event prints the result it carries, and a result prints its error. Events and results are
 * variants, each visited by a local struct with one overload per alternative, so a new alternative
 * does not compile until it has its text here. Nothing is shared between calls.
 */
#include "p2p/kad/events.h"

#include <fmt/format.h>

namespace p2p::kad {

namespace {

std::string peer_list(const std::vector<PeerId>& peers) {
  std::string out = "[";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i) out += ", ";
    out += peers[i].to_string();
  }
  return out + "]";
}

}  // namespace

// Keeps the bytes 0x20 to 0x7e and writes the others as \x and two hex digits, so a key of any
// bytes is printable. The backslash is escaped too, as \x5c; otherwise a key holding the four
// characters \x0a would look the same as one holding a newline.
std::string printable_key(quorbelle::ByteView key) {
  std::string out;
  // A lower bound, as an escaped byte takes four characters.
  out.reserve(key.size());
  for (auto b : key) {
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out.push_back(static_cast<char>(b));
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  return out;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view query_kind_name(QueryKind kind) {
  switch (kind) {
    case QueryKind::kBootstrap:
      return "Bootstrap";
    case QueryKind::kGetClosestPeers:
      return "GetClosestPeers";
    case QueryKind::kGetProviders:
      return "GetProviders";
    case QueryKind::kStartProviding:
      return "StartProviding";
    case QueryKind::kRepublishProvider:
      return "RepublishProvider";
    case QueryKind::kGetRecord:
      return "GetRecord";
    case QueryKind::kPutRecord:
      return "PutRecord";
    case QueryKind::kRepublishRecord:
      return "RepublishRecord";
  }
  // Reached only by a value that is none of the enumerators.
  return "Unknown";
}

std::string QueryError::to_string() const {
  switch (kind) {
    case Kind::kTimeout:
      return "the request timed out";
    case Kind::kNotFound:
      return "the record was not found";
    case Kind::kQuorumFailed:
      return fmt::format("the quorum failed; needed {} peers", quorum);
    case Kind::kNoPeers:
      return "the provider record reached no peer";
  }
  return "unknown error";
}

// The kind supplies the name in front and the outcome the rest: a failed lookup prints as
// GetRecord(Err(key: ..., the record was not found)).
std::string QueryResult::to_string() const {
  auto name = query_kind_name(kind);
  struct Visitor {
    // A local struct cannot capture, so the name is handed in as a member.
    std::string_view name;
    std::string operator()(const BootstrapOk& ok) const {
      return fmt::format("{}(Ok(peer: {}, num_remaining: {}))", name, ok.peer.to_string(), ok.num_remaining);
    }
    std::string operator()(const GetClosestPeersOk& ok) const {
      return fmt::format("{}(Ok(key: {}, peers: {}))", name, printable_key(ok.key), peer_list(ok.peers));
    }
    std::string operator()(const FoundProviders& ok) const {
      return fmt::format("{}(Ok(FoundProviders(key: {}, providers: {})))", name, printable_key(ok.key),
                         peer_list(ok.providers));
    }
    std::string operator()(const FoundRecord& ok) const {
      // Prints the size of the value, not its bytes, and "local" when no peer supplied the record.
      return fmt::format("{}(Ok(FoundRecord(key: {}, peer: {}, {} bytes)))", name, printable_key(ok.record.key),
                         ok.peer ? ok.peer->to_string() : std::string("local"), ok.record.value.size());
    }
    std::string operator()(const FinishedWithNoAdditionalRecord& ok) const {
      return fmt::format("{}(Ok(FinishedWithNoAdditionalRecord(peers: {})))", name, peer_list(ok.peers));
    }
    std::string operator()(const KeyOk& ok) const {
      return fmt::format("{}(Ok(key: {}))", name, printable_key(ok.key));
    }
    std::string operator()(const QueryError& e) const {
      return fmt::format("{}(Err(key: {}, {}))", name, printable_key(e.key), e.to_string());
    }
  };
  return std::visit(Visitor{name}, outcome);
}

std::string to_string(const Event& event) {
  struct Visitor {
    std::string operator()(const OutboundQueryProgressed& e) const {
      // A closing step reads "step: 2 last", an earlier one just "step: 1".
      return fmt::format("OutboundQueryProgressed(id: {}, step: {}{}, {})", e.id, e.step.count,
                         e.step.last ? " last" : "", e.result.to_string());
    }
    std::string operator()(const InboundRequest& e) const {
      return fmt::format("InboundRequest(peer: {}, {})", e.peer.to_string(), message_type_name(e.type));
    }
    std::string operator()(const RoutingUpdated& e) const {
      // Addresses are given as a number only.
      return fmt::format("RoutingUpdated(peer: {}, new: {}, bucket: {}, addresses: {}, old_peer: {})",
                         e.peer.to_string(), e.is_new_peer, e.bucket, e.addresses.size(),
                         e.old_peer ? e.old_peer->to_string() : std::string("None"));
    }
    std::string operator()(const RoutablePeer& e) const {
      return fmt::format("RoutablePeer(peer: {}, address: {})", e.peer.to_string(), e.address.to_string());
    }
    std::string operator()(const UnroutablePeer& e) const {
      return fmt::format("UnroutablePeer(peer: {})", e.peer.to_string());
    }
  };
  return std::visit(Visitor{}, event);
}

}  // namespace p2p::kad
