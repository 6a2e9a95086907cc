/*
 * Runs pairs of swarms over loopback TCP in one io_context and checks what the upgrade makes of
 * matching keys, differing keys, names and a wrong peer id. SecureNode builds a listening swarm
 * with an echo behaviour; a case dials from one node to the other and reads the outcome with
 * next_of. The last case goes below the swarm and drives two upgraders over a raw socket pair, to
 * look at the first bytes sent.
 */
#include "p2p/swarm/secure_upgrader.h"

#include <cstdlib>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "p2p/swarm/echo_behaviour.h"
#include "p2p/tcp/dial_filter.h"
#include "p2p/tcp/loopback_testing.h"

namespace p2p {
namespace {

namespace asio = boost::asio;
using p2p::tcp::testing::run;
using quorbelle::io::Task;

// Repeats one byte to the 32 bytes of a key, so equal arguments put nodes in one private network
// (7 and 7) and different ones keep them apart (1 and 2).
pnet::PreSharedKey key_of(std::uint8_t fill) {
  Bytes raw(32, fill);
  return *pnet::PreSharedKey::from_bytes(raw);
}

// Every name stands for a link-local address (which the dial filter refuses, so
// nothing is sent there) and then 127.0.0.1.
class LoopbackResolver final : public dns::Resolver {
 public:
  // The refused address comes first, so a dial by name succeeds only if that refusal does not end
  // it and the second address is tried too.
  Task<Result<std::vector<asio::ip::address>>> lookup_ip(std::string, dns::Family family) override {
    if (family == dns::Family::kV6) co_return Error(ErrorCode::kNotFound, "no AAAA records");
    co_return std::vector<asio::ip::address>{asio::ip::make_address("169.254.1.1"),
                                             asio::ip::make_address("127.0.0.1")};
  }
  Task<Result<std::vector<std::string>>> lookup_txt(std::string) override {
    co_return Error(ErrorCode::kNotFound, "no TXT records");
  }
};

// A node that already listens when the constructor returns. The loopback variable is set for the
// whole process and stays set after the node is gone.
struct SecureNode {
  SecureNode(asio::io_context& io, std::optional<pnet::PreSharedKey> psk, SwarmConfig config = {})
      : identity(Ed25519KeyPair::generate()) {
    ::setenv(tcp::kAllowLoopbackEnv, "1", 1);
    TcpSwarmOptions options;
    options.resolver = std::make_shared<LoopbackResolver>();
    options.psk = std::move(psk);
    options.swarm = config;
    auto built = build_tcp_swarm(io.get_executor(), identity, std::move(options));
    EXPECT_TRUE(built);
    swarm = *built;
    echo = std::make_shared<EchoBehaviour>(std::vector<std::string>{"/x/echo/1"});
    swarm->add_behaviour(echo);
    // Port 0 lets the kernel choose a free port, so the address to dial has to be read back below.
    EXPECT_TRUE(swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")));
    address = *swarm->listen_addresses().at(0).with_p2p(swarm->local_peer_id());
  }
  ~SecureNode() { swarm->shutdown(); }

  Ed25519KeyPair identity;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<EchoBehaviour> echo;
  Multiaddr address;
};

// Takes events until one of type E comes and throws the others away, so a case has to ask for the
// events of one swarm in the order they arrive.
template <class E>
Task<E> next_of(Swarm& swarm) {
  for (;;) {
    auto event = co_await swarm.next_event();
    if (auto* e = std::get_if<E>(&event)) co_return std::move(*e);
  }
}

TEST(SecureUpgrader, PskNoiseYamuxConnectionAuthenticatesAndEchoes) {
  asio::io_context io;
  SecureNode a(io, key_of(7)), b(io, key_of(7));
  auto body = [&]() -> Task<void> {
    EXPECT_EQ(a.swarm->local_peer_id(), PeerId::from_ed25519(a.identity.public_key()));
    EXPECT_TRUE(a.swarm->dial(DialOpts::address(b.address)));
    auto out = co_await next_of<ConnectionEstablished>(*a.swarm);
    auto in = co_await next_of<ConnectionEstablished>(*b.swarm);
    EXPECT_EQ(out.peer, b.swarm->local_peer_id());
    EXPECT_EQ(in.peer, a.swarm->local_peer_id());
    Bytes data(3 * 1024 * 1024 + 5);
    // The second term changes the pattern from one 512-byte block to the next: i = 0 gives 0 and i
    // = 512 gives 1, where i * 13 alone would give 0 for both. A block put in its neighbour's
    // place thus shows as a difference.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
    auto payload = std::make_shared<const Bytes>(std::move(data));
    std::vector<std::string> protocols{std::string("/x/echo/1")};
    auto negotiated = co_await a.swarm->open_stream(b.swarm->local_peer_id(), std::move(protocols));
    EXPECT_TRUE(negotiated);
    // The ASSERT macros use a plain return statement, which a coroutine may not contain, so a
    // failed step is left with EXPECT and co_return.
    if (!negotiated) co_return;
    auto echoed = co_await send_and_collect(std::move(negotiated->stream), payload, payload->size() + 1);
    EXPECT_TRUE(echoed);
    if (echoed) {
      EXPECT_EQ(echoed->size(), payload->size());
      auto mismatch = std::mismatch(echoed->begin(), echoed->end(), payload->begin(), payload->end());
      EXPECT_TRUE(mismatch.first == echoed->end()) << "first difference at " << (mismatch.first - echoed->begin());
    }
  };
  run(io, body());
}

TEST(SecureUpgrader, NamesAreResolvedAndTheirAddressesFiltered) {
  asio::io_context io;
  SecureNode a(io, key_of(7)), b(io, key_of(7));
  auto body = [&]() -> Task<void> {
    auto named = Multiaddr::from_string(
        fmt::format("/dns4/b.test/tcp/{}/p2p/{}", *b.address.tcp_port(), b.swarm->local_peer_id().to_base58()));
    EXPECT_TRUE(a.swarm->dial(DialOpts::address(*named)));
    auto out = co_await next_of<ConnectionEstablished>(*a.swarm);
    EXPECT_EQ(out.peer, b.swarm->local_peer_id());
    // The endpoint keeps the name as it was dialled, not the address it resolved to.
    EXPECT_EQ(out.endpoint.address, *named);
  };
  run(io, body());
}

// The pnet layer does not check that the keys agree: a wrong key only garbles the bytes above it,
// so the failure shows in the negotiation that follows and the dial ends as a transport error.
TEST(SecureUpgrader, WrongPskFailsOnBothSidesAndNoConnectionIsMade) {
  asio::io_context io;
  SecureNode a(io, key_of(1)), b(io, key_of(2));
  auto body = [&]() -> Task<void> {
    EXPECT_TRUE(a.swarm->dial(DialOpts::address(b.address)));
    auto out = co_await next_of<OutgoingConnectionError>(*a.swarm);
    auto in = co_await next_of<IncomingConnectionError>(*b.swarm);
    EXPECT_EQ(out.error.kind, DialError::Kind::kTransport);
    EXPECT_EQ(a.swarm->num_connections(), 0u);
    EXPECT_EQ(b.swarm->num_connections(), 0u);
    EXPECT_FALSE(in.error.message().empty());
  };
  run(io, body());
}

TEST(SecureUpgrader, DialUnderAnotherPeerIdIsAWrongPeerId) {
  asio::io_context io;
  SecureNode a(io, key_of(3)), b(io, key_of(3));
  auto body = [&]() -> Task<void> {
    PeerId other = PeerId::random();
    // The real id is taken off first, so the address ends with the false one alone. The keys agree
    // here; the mismatch lies between the id proven by Noise and the one expected.
    auto address = *b.address.without_p2p().with_p2p(other);
    EXPECT_TRUE(a.swarm->dial(DialOpts::address(address)));
    auto out = co_await next_of<OutgoingConnectionError>(*a.swarm);
    EXPECT_EQ(out.error.kind, DialError::Kind::kWrongPeerId);
    EXPECT_EQ(out.error.obtained, b.swarm->local_peer_id());
  };
  run(io, body());
}

// A circuit through a relay runs inside a connection to the relay that has the
// private-network layer already: its upgrade starts with multistream-select at
// once and meets a peer that upgrades circuits without a key; a connection that is
// not relayed starts with the pnet nonce.
TEST(SecureUpgrader, RelayedConnectionsGetNoPrivateNetworkLayer) {
  asio::io_context io;
  auto no_abort = [] {};
  auto a_identity = Ed25519KeyPair::generate();
  auto b_identity = Ed25519KeyPair::generate();
  SecureUpgrader a(*noise::NoiseConfig::from_identity(a_identity), key_of(7));
  SecureUpgrader b(*noise::NoiseConfig::from_identity(b_identity), std::nullopt);
  // The first multistream-select message on the wire: a length that counts the text and its
  // newline, then both. One byte is enough for a length below 128.
  const std::string header = std::string(1, static_cast<char>(multistream::kHeader.size() + 1)) +
                             std::string(multistream::kHeader) + "\n";
  for (bool relayed : {false, true}) {
    auto pair = tcp::testing::loopback_pair(io);
    std::unique_ptr<quorbelle::io::AsyncStream> far = std::move(pair.second);
    RawConnection out{std::move(pair.first), no_abort};
    out.relayed = relayed;
    std::optional<Result<UpgradedConnection>> accepted;
    quorbelle::runtime::Notify accepted_ready;
    auto accept = [&](RawConnection in) -> Task<void> {
      accepted = co_await b.upgrade(std::move(in), Role::kListener);
      accepted_ready.notify_one();
    };
    auto body = [&]() -> Task<void> {
      if (!relayed) {
        // The remote is read by hand: what arrives first is the nonce.
        auto read_first = [&]() -> Task<void> {
          Bytes first(header.size());
          auto read = co_await quorbelle::io::read_exact(*far, first);
          EXPECT_TRUE(read);
          EXPECT_NE(std::string(first.begin(), first.end()), header);
          // Closing the far end makes the dialer's upgrade fail instead of waiting for an answer;
          // until then body cannot return, so the captured references stay valid.
          far.reset();
        };
        quorbelle::runtime::spawn(io.get_executor(), read_first());
        auto dialled = co_await a.upgrade(std::move(out), Role::kDialer);
        EXPECT_FALSE(dialled);
        co_return;
      }
      quorbelle::runtime::spawn(io.get_executor(), accept(RawConnection{std::move(far), no_abort}));
      auto dialled = co_await a.upgrade(std::move(out), Role::kDialer);
      // The dialer may be done before the listener is, so `accepted` is read only after this wait.
      auto woke = co_await accepted_ready.notified();
      EXPECT_TRUE(woke);
      EXPECT_TRUE(dialled) << (dialled ? "" : dialled.error().to_string());
      EXPECT_TRUE(accepted && *accepted) << (accepted && !*accepted ? accepted->error().to_string() : "");
      if (!dialled || !accepted || !*accepted) co_return;
      EXPECT_EQ(dialled->peer, PeerId::from_ed25519(b_identity.public_key()));
      EXPECT_EQ((*accepted)->peer, PeerId::from_ed25519(a_identity.public_key()));
    };
    run(io, body());
  }
}

}  // namespace
}  // namespace p2p
