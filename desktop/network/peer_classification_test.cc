/*
 * Pins the exact outcome of the peer tests and address choices on small hand-written inputs:
 * protocol lists, listen addresses, connection tables and bootstrap entries. Near misses sit
 * beside the matches to mark where a rule stops. The address pickers share one cursor, which has
 * to be reset before a new list is walked. Endpoint lookups are compared by pointer into the list,
 * so the list must not be resized between filling it and checking.
 */
#include "desktop/network/peer_classification.h"

#include <gtest/gtest.h>

namespace quorbelle::network {
namespace {

// The parse result is dereferenced unchecked, so `text` must be a well-formed multiaddress.
p2p::Multiaddr addr(const std::string& text) { return *p2p::Multiaddr::from_string(text); }

TEST(PeerClassificationTest, ProtocolTests) {
  using List = std::vector<std::string>;
  EXPECT_TRUE(supports_lethe_query(List{"/ipfs/id/1.0.0", "/qrbl3/lethe-query/1.1.0"}));
  // The slash after the name is what counts: with it even an empty version is accepted, without
  // it, as in the next check, the name is refused.
  EXPECT_TRUE(supports_lethe_query(List{"/qrbl3/lethe-query/"}));
  EXPECT_FALSE(supports_lethe_query(List{"/qrbl3/lethe-query"}));
  EXPECT_FALSE(supports_lethe_query(List{}));
  EXPECT_TRUE(supports_nerve_sync(List{"/quorbelle/pinner-sync/1.0.0"}));
  EXPECT_TRUE(supports_nerve_sync(List{"/quorbelle/nerve-sync/1.0.0"}));
  EXPECT_TRUE(supports_nerve_sync(List{"/qrbl3/nerve-sync/1.0.0"}));
  // Here the version must match as well: 1.0.0 passed under this same name, 1.0.1 and 2.0.0 do
  // not.
  EXPECT_FALSE(supports_nerve_sync(List{"/qrbl3/nerve-sync/1.0.1", "/qrbl3/nerve-sync/2.0.0"}));
  EXPECT_TRUE(supports_relay_hop(List{"/qrbl3/circuit/relay/0.2.0/hop"}));
  EXPECT_FALSE(supports_relay_hop(List{"/qrbl3/circuit/relay/0.2.0/stop"}));
}

TEST(PeerClassificationTest, AddressChoices) {
  // The first three each miss the rule in their own way: the unspecified address, a private one,
  // and a public one over UDP.
  const std::vector<p2p::Multiaddr> listen = {addr("/ip4/0.0.0.0/tcp/4001"), addr("/ip4/192.168.1.2/tcp/4001"),
                                              addr("/ip4/9.9.9.9/udp/4001/quic-v1"), addr("/ip4/8.8.8.8/tcp/4001")};
  std::size_t next = 0;
  EXPECT_EQ(next_public_tcp_addr(listen, &next), addr("/ip4/8.8.8.8/tcp/4001"));
  // The match stood at index 3, so the cursor is one past it, at the end, and the next call finds
  // nothing.
  EXPECT_EQ(next, 4u);
  EXPECT_EQ(next_public_tcp_addr(listen, &next), std::nullopt);

  const std::vector<p2p::Multiaddr> shown = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip4/10.0.0.2/tcp/4001"),
                                             addr("/ip4/127.0.0.10/tcp/4001"), addr("/ip4/192.168.0.7/tcp/4001"),
                                             addr("/ip4/8.8.8.8/tcp/4001")};
  next = 0;
  // 127.0.0.10 holds "127.0.0.1" in its text: skipped as well.
  EXPECT_EQ(next_non_local_addr(shown, &next), addr("/ip4/192.168.0.7/tcp/4001"));
  EXPECT_EQ(next_non_local_addr(shown, &next), addr("/ip4/8.8.8.8/tcp/4001"));
  EXPECT_EQ(next_non_local_addr(shown, &next), std::nullopt);

  const std::string peer = "12D3KooWRBhwfeP2Y7TCx1Q6YJ3JX6xTyxL2eRdwwwPw5EV2Ue2f";
  EXPECT_EQ(tcp_address_tail("192.168.1.2/tcp/4001/p2p/" + peer), "/tcp/4001/p2p/" + peer);
  EXPECT_EQ(tcp_address_tail(std::string("192.168.1.2/udp/4001/quic-v1")), std::nullopt);
  EXPECT_EQ(tcp_address_tail(std::nullopt), std::nullopt);
  EXPECT_EQ(udp_address_tail(std::string("192.168.1.2/udp/4001/quic-v1")), "/udp/4001/quic-v1");

  const std::string observed = "/ip4/1.2.3.4/tcp/1/p2p/" + peer + "/p2p-circuit/p2p/" + peer;
  // The peer id occurs twice: cutting at the circuit keeps the relay's address with its own
  // `/p2p/` part and drops the target's.
  auto at = observed.find("/p2p-circuit");
  EXPECT_EQ(text_before_circuit(observed, at), "/ip4/1.2.3.4/tcp/1/p2p/" + peer);
  EXPECT_EQ(text_before_circuit(observed, std::nullopt), std::nullopt);

  std::vector<std::pair<p2p::Multiaddr, Error>> failed = {
      {addr("/ip4/1.2.3.4/tcp/1"), io_error("refused")}};
  EXPECT_FALSE(has_circuit_addr(failed));
  failed.emplace_back(addr("/ip4/1.2.3.4/tcp/1/p2p/" + peer + "/p2p-circuit"), io_error("no reservation"));
  EXPECT_TRUE(has_circuit_addr(failed));
}

TEST(PeerClassificationTest, DirectConnections) {
  const auto now = TimePoint{};
  // With no address after the prefix the connection still counts as direct, but not as LAN.
  PeerConnectionLabels bare{{1, {"DIRECT:", now}}};
  PeerConnectionLabels relayed{{1, {"RELAY:/ip4/1.2.3.4/tcp/1/p2p-circuit", now}}};
  // The private address comes second, behind a public one: one LAN connection among several is
  // enough for a yes.
  PeerConnectionLabels lan{{1, {"DIRECT:/ip4/8.8.8.8/tcp/1", now}}, {2, {"DIRECT:/ip4/192.168.1.9/tcp/1", now}}};
  PeerConnectionLabels none;
  EXPECT_EQ(has_direct_connection(nullptr), Answer::kAbsent);
  EXPECT_EQ(has_direct_lan_connection(nullptr), Answer::kAbsent);
  EXPECT_EQ(has_direct_connection(&bare), Answer::kYes);
  EXPECT_EQ(has_direct_lan_connection(&bare), Answer::kNo);
  EXPECT_EQ(has_direct_connection(&relayed), Answer::kNo);
  EXPECT_EQ(has_direct_lan_connection(&lan), Answer::kYes);
  // An entry without connections is a no, whereas a missing entry is absent.
  EXPECT_EQ(has_direct_connection(&none), Answer::kNo);
}

TEST(PeerClassificationTest, BootstrapEntries) {
  std::vector<ui::EndpointStatus> empty;
  EXPECT_FALSE(any_endpoint_ok(empty));
  EXPECT_EQ(find_endpoint_by_peer_id(empty, "P"), nullptr);
  EXPECT_EQ(find_server_endpoint(empty, "P", "/ip4/1.2.3.4/tcp/4001"), nullptr);

  std::vector<ui::EndpointStatus> entries = {
      {"relay.example.org:4001", "pending", std::nullopt},  // a name: never looked up here
      {"http://5.6.7.8:4001/", "pending", std::nullopt},
      {"/ip4/1.2.3.4/tcp/4001", "fail", std::string("A")},
      {"9.9.9.9", "fail", std::nullopt},
  };
  EXPECT_EQ(find_endpoint_by_peer_id(entries, "A"), &entries[2]);
  EXPECT_EQ(find_endpoint_by_peer_id(entries, "B"), nullptr);
  // Entries are tried in list order: an earlier one that matches by address wins
  // over a later one that matches by peer id.
  EXPECT_EQ(find_server_endpoint(entries, "A", "/ip4/5.6.7.8/tcp/4001"), &entries[1]);
  EXPECT_EQ(find_server_endpoint(entries, "A", "/ip4/7.7.7.7/tcp/1"), &entries[2]);
  // By the url's address inside the display address, component by component.
  const std::string peer = "12D3KooWRBhwfeP2Y7TCx1Q6YJ3JX6xTyxL2eRdwwwPw5EV2Ue2f";
  EXPECT_EQ(find_server_endpoint(entries, "B", "/ip4/5.6.7.8/tcp/4001/p2p/" + peer), &entries[1]);
  // As text "/ip4/9.9.9.9/tcp/4001" is contained in 9.9.9.99's address; as components it is not.
  EXPECT_EQ(find_server_endpoint(entries, "B", "/ip4/9.9.9.99/tcp/40011"), nullptr);
  // The url names no port, yet it matches this address on TCP 4001.
  EXPECT_EQ(find_server_endpoint(entries, "B", "/ip4/9.9.9.9/tcp/4001"), &entries[3]);
  // By url equal to the display text.
  EXPECT_EQ(find_server_endpoint(entries, "B", "relay.example.org:4001"), &entries[0]);
  EXPECT_FALSE(any_endpoint_ok(entries));
  // Neither `pending` nor `fail` counted above; a single `ok` is enough.
  entries[3].status = "ok";
  EXPECT_TRUE(any_endpoint_ok(entries));
}

}  // namespace
}  // namespace quorbelle::network
