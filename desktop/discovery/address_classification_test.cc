/*
 * Checks the address questions and the reading of node addresses, mostly through tables in which
 * each row holds an input and the answers expected for it. The predicates run side by side over
 * the same texts, so a row shows where they differ. Relay and peer tests build their texts from
 * random peer ids. Node addresses are tried once with the system's resolver, where only
 * "localhost" reaches it, and once with a fixed table that records each question, which lets the
 * tests check error texts and that literals ask nothing.
 */
#include "desktop/discovery/address_classification.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorbelle::discovery {
namespace {

// Each row goes through all three predicates, so a change to a helper they share shows up in every
// answer it affects.
TEST(AddressClassificationTest, PrivateLanAndNonGlobalIpv6) {
  struct Case {
    std::string text;
    bool is_private;
    bool lan;
    bool non_global_v6;
  };
  // Several rows sit on an edge: 172.16 and 172.31 are the ends of the private block and 172.32 is
  // just past it, while 172.2, 172.200 and 169.25 would match if an octet were compared by its
  // first digits only.
  const std::vector<Case> cases = {
      {"/ip4/172.20.0.5/tcp/4001", true, true, false},
      {"/ip4/172.16.0.1/tcp/4001", true, true, false},
      {"/ip4/172.31.255.1/tcp/4001", true, true, false},
      {"/ip4/172.32.0.5/tcp/4001", false, false, false},
      {"/ip4/172.2.1.1/tcp/4001", false, false, false},
      {"/ip4/172.200.1.1/tcp/4001", false, false, false},
      {"/ip4/127.0.0.1/tcp/4001", true, false, false},
      {"/ip4/192.168.1.2/tcp/4001", true, true, false},
      {"/ip4/10.1.2.3/udp/4001/quic-v1", true, true, false},
      {"/ip4/0.0.0.0/tcp/4001", true, false, false},
      {"/ip4/8.8.8.8/tcp/4001", false, false, false},
      {"/ip6/::1/tcp/4001", true, false, true},
      {"/ip6/::1", false, false, false},  // both tests need the slash after ::1
      {"/ip6/fe80::1/tcp/4001", true, false, true},
      {"/ip6/fd12:3456::1/tcp/4001", false, false, true},
      {"/ip6/fc00::1/tcp/4001", false, false, true},
      {"/ip6/2001:0:4136::1/udp/4001/quic-v1", false, false, true},
      {"/ip6/2002:c000:204::1/tcp/4001", false, false, true},
      {"/ip6/2001:db8::1/tcp/4001", false, false, false},
      // Not an IPv6 address, whatever else it holds.
      {"/dns4/fd.example/tcp/4001", false, false, false},
      // A relayed address is judged by every part of its text: its first hop is public
      // here, yet the target's private address makes it private.
      {"/ip4/8.8.8.8/tcp/4001/p2p-circuit/ip4/192.168.0.9", true, true, false},
      // Loopback anywhere rules out the LAN.
      {"/ip4/192.168.1.2/tcp/1/ip4/127.0.0.1", true, false, false},
      {"", false, false, false},
      // Spellings of the same private addresses that a plain substring misses.
      {"/ip6/0:0:0:0:0:0:0:1/tcp/4001", true, false, false},
      {"/ip6/0000:0000:0000:0000:0000:0000:0000:0001/tcp/4001", true, false, false},
      {"/ip6/::0001/tcp/4001", true, false, false},
      {"/ip6/0:0:0:0:0:0:0:1", false, false, false},  // loopback needs its slash here too
      {"/ip6/FE80::1/tcp/4001", true, false, false},
      {"/ip6/fe80:0000::abcd/tcp/4001", true, false, true},
      {"/ip6/FEBF::1/udp/1/quic-v1", true, false, false},  // fe80::/10 ends at febf
      {"/ip6/fec0::1/tcp/1", false, false, false},
      {"/ip6/::ffff:127.0.0.1/tcp/4001", true, false, false},
      {"/ip6/::FFFF:192.168.1.9/tcp/4001", true, false, false},
      {"/ip6/::ffff:7f00:1/tcp/4001", true, false, false},  // the same loopback in hex
      {"/ip6/::ffff:8.8.8.8/tcp/4001", false, false, false},
      {"/ip6/::ffff:169.254.1.1/tcp/4001", true, false, false},
      {"/ip4/169.254.10.20/tcp/4001", true, false, false},
      {"/ip4/169.25.1.1/tcp/4001", false, false, false},
      {"/dns4/localhost/tcp/4001", true, false, false},
      {"/dns/LocalHost/tcp/4001", true, false, false},
      {"/dns6/localhost", true, false, false},
      {"/dns4/localhost.example.com/tcp/4001", false, false, false},
      {"/dns4/notlocalhost/tcp/4001", false, false, false},
      // Not addresses: nothing to decode, no answer changes.
      {"/ip6/:::1/tcp/1", false, false, false},
      {"/ip6/1:2:3:4:5:6:7:8:9/tcp/1", false, false, false},
      {"/ip6/::ffff:300.1.1.1/tcp/1", false, false, false},
      {"/ip6/", false, false, false},
  };
  for (const auto& c : cases) {
    // All rows share the same check lines, so the trace is what names the failing text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_private_addr(c.text), c.is_private);
    EXPECT_EQ(is_lan_addr(c.text), c.lan);
    EXPECT_EQ(is_non_global_ipv6(c.text), c.non_global_v6);
  }
}

// The relay and the target get separate ids, so each check can tell which of the two the code
// looked at.
TEST(AddressClassificationTest, DirectOrTrustedRelayAndPeerIds) {
  const PeerId relay = PeerId::random();
  const PeerId target = PeerId::random();
  const std::string direct = "/ip4/1.2.3.4/tcp/4001/p2p/" + target.to_string();
  const std::string relayed =
      "/ip4/1.2.3.4/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit/p2p/" + target.to_string();
  const std::unordered_set<PeerId> none;
  const std::unordered_set<PeerId> trusted{relay};
  // This set holds the peer at the far end of the circuit and not the relay; a check that looked
  // at the wrong /p2p would accept it.
  const std::unordered_set<PeerId> only_target{target};

  // A direct address needs no entry in the set, so even an empty one gives true.
  EXPECT_TRUE(is_direct_or_trusted_relay(direct, none));
  EXPECT_TRUE(is_direct_or_trusted_relay(relayed, trusted));
  EXPECT_FALSE(is_direct_or_trusted_relay(relayed, none));
  EXPECT_FALSE(is_direct_or_trusted_relay(relayed, only_target));
  // The text mentions a circuit, so it must be parsed, and nothing in it names a relay; a set with
  // entries does not help.
  EXPECT_FALSE(is_direct_or_trusted_relay("/p2p-circuit/garbage", trusted));
  // A circuit with no relay named before it.
  EXPECT_FALSE(is_direct_or_trusted_relay("/p2p-circuit/p2p/" + target.to_string(), only_target));
  // The relay is the last /p2p before the circuit.
  const std::string two_hops = "/p2p/" + target.to_string() + "/ip4/1.2.3.4/tcp/1/p2p/" + relay.to_string() +
                               "/p2p-circuit/p2p/" + target.to_string();
  // `two_hops` names the target first and the relay second, so the later /p2p must replace the
  // earlier one before the circuit is reached.
  EXPECT_TRUE(is_direct_or_trusted_relay(two_hops, trusted));
  EXPECT_FALSE(is_direct_or_trusted_relay(two_hops, only_target));

  EXPECT_EQ(peer_id_from_multiaddr(direct), target);
  EXPECT_EQ(peer_id_from_multiaddr(relayed), relay);  // the first /p2p
  // This text and the next give nullopt for different reasons: the first parses but has no /p2p
  // component, the second does not parse.
  EXPECT_EQ(peer_id_from_multiaddr("/ip4/1.2.3.4/tcp/4001"), std::nullopt);
  EXPECT_EQ(peer_id_from_multiaddr("not an address"), std::nullopt);
}

// Uses the default lookup, the system's resolver. The other rows hold a dotted IPv4 host, a
// leading slash or no host, and are settled before it, so only "localhost" depends on the
// machine's setup.
TEST(AddressClassificationTest, NodeAddressesAsUsersWriteThem) {
  struct Case {
    std::string text;
    // nullopt means that the text must be refused.
    std::optional<std::string> address;
  };
  // The rows pin the trimming as well: a scheme written twice is removed twice, any number of
  // closing slashes goes, and a third piece after a colon is ignored.
  const std::vector<Case> cases = {
      {"1.2.3.4", "/ip4/1.2.3.4/tcp/4001"},
      {"  http://1.2.3.4:5000/  ", "/ip4/1.2.3.4/tcp/5000"},
      {"https://1.2.3.4:5000", "/ip4/1.2.3.4/tcp/5000"},
      {"http://http://1.2.3.4", "/ip4/1.2.3.4/tcp/4001"},
      {"1.2.3.4:5000:extra", "/ip4/1.2.3.4/tcp/5000"},
      {"/ip4/1.2.3.4/tcp/4001/", "/ip4/1.2.3.4/tcp/4001"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1//", "/ip4/1.2.3.4/udp/4001/quic-v1"},
      {"1.2.3.4:port", std::nullopt},
      {"1.2.3.4:70000", std::nullopt},
      {"/not/a/multiaddr", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // From the hosts file: no query leaves the machine.
      {"localhost:4002", "/ip4/127.0.0.1/tcp/4002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = normalize_node_address(c.text);
    // ASSERT leaves the test when the two disagree, so *c.address below is read only if it holds a
    // value.
    ASSERT_EQ(got.has_value(), c.address.has_value());
    if (got) {
      EXPECT_EQ(got->to_string(), *c.address);
    }
  }
  // Without lookups a name gives nothing; literals are unchanged.
  EXPECT_EQ(normalize_node_address("localhost:4002", HostLookup::kNone), std::nullopt);
  // The result is dereferenced unchecked, which relies on a literal IPv4 address giving a value
  // without any lookup.
  EXPECT_EQ(normalize_node_address("http://1.2.3.4:5000/", HostLookup::kNone)->to_string(), "/ip4/1.2.3.4/tcp/5000");
}

// A resolver the test controls: names map to fixed answers, others fail.
HostResolver table_resolver(std::vector<std::string>* asked) {
  // The lambda keeps the bare pointer, so the vector must outlive the resolver. Each question is
  // recorded before it is answered, so failed lookups count too.
  return [asked](const std::string& host, const std::string& port) -> Result<std::vector<std::string>> {
    asked->push_back(host + ":" + port);
    if (host == "v4.example") return std::vector<std::string>{"2001:db8::5", "5.6.7.8", "9.9.9.9"};
    if (host == "v6only.example") return std::vector<std::string>{"2001:db8::5"};
    return Error(ErrorCode::kNotFound, "Name or service not known");
  };
}

// Covers what normalize_node_address hides: the text to save, the exact error and the question put
// to the resolver.
TEST(AddressClassificationTest, NodeAddressesThroughAResolver) {
  struct Case {
    std::string text;
    std::string result;  // the address and saved text, or the error
    std::string asked;   // what the resolver was asked, if anything
  };
  // For v4.example the multiaddress has the resolved number while the saved text keeps the name.
  // That row is also wrapped in a no-break space and an ideographic space, which must be trimmed
  // before the host is read.
  const std::vector<Case> cases = {
      {"1.2.3.4", "/ip4/1.2.3.4/tcp/4001 1.2.3.4:4001", ""},
      {" https://1.2.3.4:5000/ ", "/ip4/1.2.3.4/tcp/5000 1.2.3.4:5000", ""},
      {"\u00a0v4.example:7000\u3000", "/ip4/5.6.7.8/tcp/7000 v4.example:7000", "v4.example:7000"},
      {"v4.example", "/ip4/5.6.7.8/tcp/4001 v4.example:4001", "v4.example:4001"},
      {"v6only.example:1", "No se encontro IPv4 para 'v6only.example'", "v6only.example:1"},
      {"nowhere.example:1", "No se pudo resolver 'nowhere.example': Name or service not known", "nowhere.example:1"},
      {"/ip4/1.2.3.4/tcp/4001/", "/ip4/1.2.3.4/tcp/4001 /ip4/1.2.3.4/tcp/4001", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh list for each row keeps the questions of earlier rows out of the checks.
    std::vector<std::string> asked;
    const std::string& text = c.text;
    auto got = resolve_node_address(text, table_resolver(&asked));
    // Success and failure are both reduced to one string, so a single comparison covers either
    // outcome and a failure prints the error received.
    EXPECT_EQ(got ? got->address.to_string() + " " + got->saved_text : got.error().message(), c.result);
    EXPECT_EQ(asked.empty() ? "" : asked.front(), c.asked);
    // The line above looks at the first question only; this one catches a second lookup.
    EXPECT_LE(asked.size(), 1u);
  }
  // One list serves the calls below, and it must be checked for emptiness before the last call,
  // which does ask the resolver.
  std::vector<std::string> asked;
  auto bad_port = resolve_node_address("1.2.3.4:port", table_resolver(&asked));
  ASSERT_FALSE(bad_port);
  // Only the prefix is compared, because the rest of the message comes from the multiaddress
  // parser.
  EXPECT_TRUE(bad_port.error().message().starts_with("Direccion invalida: ")) << bad_port.error().message();
  auto bad_multiaddr = resolve_node_address("/not/a/multiaddr", table_resolver(&asked));
  ASSERT_FALSE(bad_multiaddr);
  EXPECT_TRUE(bad_multiaddr.error().message().starts_with("Multiaddr invalido: ")) << bad_multiaddr.error().message();
  EXPECT_TRUE(asked.empty());
  // The same failure that gave an error text in the table comes out here as a plain nullopt.
  EXPECT_EQ(normalize_node_address("v6only.example:1", table_resolver(&asked)), std::nullopt);
}

}  // namespace
}  // namespace quorbelle::discovery
