/*
 * Tests name resolution at three depths. TableResolver answers from maps, to check the order,
 * filtering and bounds of resolve; RecordingTransport stands in for the wrapped transport, to
 * check which addresses are dialled and which error comes back; FakeNameserver speaks DNS over
 * loopback UDP, to check UdpResolver and a dial over real TCP. The coroutines are driven to their
 * end by run on a local io_context, which is declared first so that it outlives the sockets using
 * it.
 */
#include "p2p/dns/dns_transport.h"

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/clock.h"
#include "p2p/dns/message.h"
#include "p2p/tcp/loopback_testing.h"
#include "p2p/tcp/tcp_transport.h"

namespace p2p::dns {
namespace {

namespace asio = boost::asio;
using p2p::tcp::testing::run;
using quorbelle::ErrorCode;

// For literals known to parse: the result is dereferenced unchecked.
Multiaddr ma(std::string_view text) { return *Multiaddr::from_string(text); }

// Lookups answered from tables; every question asked is recorded.
class TableResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> v4, v6, txt;
  std::vector<std::string> asked;

  Task<Result<std::vector<asio::ip::address>>> lookup_ip(std::string name, Family family) override {
    // Recorded before the table is searched, so lookups that fail count as asked too. The loop
    // test relies on this to count lookups.
    asked.push_back((family == Family::kV4 ? "A " : "AAAA ") + name);
    auto& table = family == Family::kV4 ? v4 : v6;
    auto it = table.find(name);
    if (it == table.end()) co_return quorbelle::Error(ErrorCode::kNotFound, "no such name");
    std::vector<asio::ip::address> out;
    for (const auto& text : it->second) out.push_back(asio::ip::make_address(text));
    co_return out;
  }
  Task<Result<std::vector<std::string>>> lookup_txt(std::string name) override {
    asked.push_back("TXT " + name);
    auto it = txt.find(name);
    if (it == txt.end()) co_return quorbelle::Error(ErrorCode::kNotFound, "no such name");
    co_return it->second;
  }
};

std::vector<std::string> texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

const char* kPeerQ = "12D3KooWKnDdG3iXw9eTFijk3EWSunZcFi54Zka4wmtqtt6rPxc8";
const char* kPeerR = "12D3KooWLjCkmrM2VXnbtGHmXCfqwzPfhySSdXtuCFmL7gV2i5Zy";

TEST(DnsResolve, NamesBecomeAddressesInRecordOrder) {
  asio::io_context io;
  TableResolver r;
  r.v4["a.test"] = {"192.0.2.1", "192.0.2.2"};
  r.v6["a.test"] = {"2001:db8::1"};
  std::string q = kPeerQ, rr = kPeerR;
  // Five records cover the cases: a name to look up, a numeric address for the other peer, a text
  // without the prefix, an address that does not parse, and a nested dnsaddr. The third and fourth
  // must vanish without failing the whole resolution.
  r.txt["_dnsaddr.boot.test"] = {"dnsaddr=/dns4/a.test/tcp/4001/p2p/" + q, "dnsaddr=/ip4/192.0.2.9/tcp/1/p2p/" + rr,
                                 "not a dnsaddr", "dnsaddr=/garbage", "dnsaddr=/dnsaddr/inner.test/p2p/" + q};
  r.txt["_dnsaddr.inner.test"] = {"dnsaddr=/ip4/192.0.2.7/udp/4001/quic-v1/p2p/" + q};
  struct Case {
    std::string address;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"/dns4/a.test/tcp/1", {"/ip4/192.0.2.1/tcp/1", "/ip4/192.0.2.2/tcp/1"}},
      {"/dns6/a.test/udp/2/quic-v1", {"/ip6/2001:db8::1/udp/2/quic-v1"}},
      {"/dns/a.test/tcp/3", {"/ip4/192.0.2.1/tcp/3", "/ip4/192.0.2.2/tcp/3", "/ip6/2001:db8::1/tcp/3"}},
      // Only the records that end with the dialled peer; nested dnsaddr followed.
      {"/dnsaddr/boot.test/p2p/" + q,
       {"/ip4/192.0.2.1/tcp/4001/p2p/" + q, "/ip4/192.0.2.2/tcp/4001/p2p/" + q,
        "/ip4/192.0.2.7/udp/4001/quic-v1/p2p/" + q}},
      {"/dnsaddr/boot.test",
       {"/ip4/192.0.2.9/tcp/1/p2p/" + rr, "/ip4/192.0.2.1/tcp/4001/p2p/" + q, "/ip4/192.0.2.2/tcp/4001/p2p/" + q,
        "/ip4/192.0.2.7/udp/4001/quic-v1/p2p/" + q}},
  };
  for (const auto& c : cases) {
    auto got = run(io, resolve(r, ma(c.address)));
    ASSERT_TRUE(got) << c.address << ": " << got.error().message();
    EXPECT_EQ(texts(*got), c.expected) << c.address;
  }
  auto missing = run(io, resolve(r, ma("/dns4/nowhere.test/tcp/1")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
}

// Records that point at themselves, or fan out without end, stop at the bounds.
TEST(DnsResolve, LoopsAndFloodsStopAtTheBounds) {
  asio::io_context io;
  TableResolver r;
  // Each lookup takes one address off the queue and puts two back, so the queue never empties and
  // only the count of lookups ends the resolution.
  r.txt["_dnsaddr.loop.test"] = {"dnsaddr=/dnsaddr/loop.test", "dnsaddr=/dnsaddr/loop.test"};
  auto looped = run(io, resolve(r, ma("/dnsaddr/loop.test")));
  // No IP address ever turns up, so reaching the bound is an error here.
  EXPECT_FALSE(looped);
  EXPECT_EQ(r.asked.size(), static_cast<std::size_t>(kMaxLookups));

  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  r.v4["many.test"] = many;
  auto flood = run(io, resolve(r, ma("/dns4/many.test/tcp/1")));
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->size(), kMaxResolved);
}

// Hands out a raw connection for allowed addresses and refuses the others as
// a dial filter does; records what it was asked to dial.
class RecordingTransport final : public Transport {
 public:
  std::vector<std::string> dialled;
  std::vector<std::string> refuse;
  std::vector<std::string> fail;
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address, std::uint64_t) override {
    return multiaddr_not_supported(address);
  }
  Task<Result<RawConnection>> dial(const Multiaddr& address) override {
    dialled.push_back(address.to_string());
    // Matches on the address's text form, so entries in `refuse` and `fail` must be written as
    // to_string gives them.
    auto in = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), address.to_string()) != list.end();
    };
    if (in(refuse)) co_return multiaddr_not_supported(address);
    if (in(fail)) co_return quorbelle::Error(ErrorCode::kIo, "connection refused");
    RawConnection raw;
    // Tells the test which of the addresses connected.
    raw.remote_addr = address;
    co_return raw;
  }
};

TEST(DnsTransport, DialsResolvedAddressesInTurnUntilOneConnects) {
  asio::io_context io;
  auto resolver = std::make_shared<TableResolver>();
  resolver->v4["a.test"] = {"192.0.2.1", "127.0.0.1", "192.0.2.3"};
  resolver->v4["refused.test"] = {"169.254.0.1"};
  auto inner = std::make_unique<RecordingTransport>();
  // Taken before `inner` is moved into the transport. It stays valid because the transport owns
  // the object until the test ends.
  auto* record = inner.get();
  record->refuse = {"/ip4/169.254.0.1/tcp/1", "/ip4/127.0.0.1/tcp/1"};
  record->fail = {"/ip4/192.0.2.1/tcp/1"};
  DnsTransport transport(std::move(inner), resolver);

  auto raw = run(io, transport.dial(ma("/dns4/a.test/tcp/1")));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->remote_addr, ma("/ip4/192.0.2.3/tcp/1"));
  EXPECT_EQ(record->dialled,
            (std::vector<std::string>{"/ip4/192.0.2.1/tcp/1", "/ip4/127.0.0.1/tcp/1", "/ip4/192.0.2.3/tcp/1"}));

  // Every resolved address refused by the filter: the name is not dialable here.
  auto refused = run(io, transport.dial(ma("/dns4/refused.test/tcp/1")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kUnsupported);
  auto unknown = run(io, transport.dial(ma("/dns4/unknown.test/tcp/1")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), ErrorCode::kNotFound);
  // Addresses without names pass straight through; names cannot be listened on.
  record->dialled.clear();
  // The resolver's tables play no part here: without a name the address reaches the inner
  // transport as it is.
  EXPECT_TRUE(run(io, transport.dial(ma("/ip4/192.0.2.3/tcp/1"))));
  EXPECT_EQ(record->dialled, std::vector<std::string>{"/ip4/192.0.2.3/tcp/1"});
  auto listen = transport.listen(ma("/dns4/a.test/tcp/0"), 1);
  ASSERT_FALSE(listen);
  EXPECT_EQ(listen.error().code(), ErrorCode::kUnsupported);
}

// A nameserver on 127.0.0.1 answering from a table; names it does not hold get a
// name error, and one name is never answered.
class FakeNameserver {
 public:
  // Port 0 lets the system pick a free port, which endpoint() then reports. serve makes progress
  // only while the io_context runs, so a test can fill `records` after construction.
  explicit FakeNameserver(asio::io_context& io) : socket_(io, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~FakeNameserver() {
    boost::system::error_code ec;
    // The overload with an error code keeps a failed close from throwing out of the destructor.
    socket_.close(ec);
  }
  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // Keyed by name and record type. Names need their final dot, because parse_message gives them
  // that way: "node.test.", not "node.test".
  std::map<std::pair<std::string, std::uint16_t>, std::vector<Bytes>> records;
  std::string silent = "silent.test.";
  // Counts each packet received, before it is parsed, so queries left unanswered are included.
  int queries = 0;

 private:
  Task<void> serve() {
    Bytes buffer(kMaxPacket);
    for (;;) {
      asio::ip::udp::endpoint from;
      // as_tuple hands the error back as a value instead of throwing, so a closed socket ends the
      // loop quietly.
      auto [ec, n] =
          co_await socket_.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++queries;
      auto query = parse_message(quorbelle::ByteView(buffer.data(), n));
      // Only a query with exactly one question is answered; others get silence, as the silent name
      // does.
      if (!query || query->questions.size() != 1 || query->questions[0].name == silent) continue;
      Message reply;
      reply.id = query->id;
      // The id and the question are copied from the query so that the reply can be matched to it.
      reply.flags = kFlagResponse | kFlagRecursionDesired;
      reply.questions = query->questions;
      const auto& q = query->questions[0];
      auto it = records.find({q.name, q.type});
      if (it == records.end()) {
        // The low four bits of the flags are the response code, and 3 is the name error.
        reply.flags |= 3;
      } else {
        for (const auto& data : it->second) reply.answers.push_back(Record{q.name, q.type, kClassIn, 60, data, {}});
      }
      // A stray packet with another id first: it must be passed over.
      Message stray = reply;
      // The cast wraps, so id 65535 gives a stray with id 0, still different from the real one.
      stray.id = static_cast<std::uint16_t>(reply.id + 1);
      for (const auto& m : {stray, reply}) {
        auto bytes = encode_message(m);
        // `bytes` lives in the loop body, so the buffer outlasts the send that is awaited here.
        // The result is ignored: a lost reply shows up as a failed lookup.
        co_await socket_.async_send_to(asio::buffer(*bytes), from, asio::as_tuple(asio::use_awaitable));
      }
    }
  }
  asio::ip::udp::socket socket_;
};

TEST(UdpResolver, AsksTheNameserverForAddressesAndTxtRecords) {
  asio::io_context io;
  FakeNameserver server(io);
  server.records[{"node.test.", kTypeA}] = {{127, 0, 0, 1}, {1, 2, 3}};  // the short one is skipped
  server.records[{"node.test.", kTypeAaaa}] = {Bytes(16, 0)};
  // One record made of two strings; the lookup must join them into a single text.
  server.records[{"_dnsaddr.boot.test.", kTypeTxt}] = {*encode_txt({"dnsaddr=/ip4/", "127.0.0.1/tcp/9"})};
  ResolverConfig config;
  config.nameservers = {server.endpoint()};
  UdpResolver resolver(io.get_executor(), config);

  auto v4 = run(io, resolver.lookup_ip("node.test", Family::kV4));
  ASSERT_TRUE(v4) << v4.error().message();
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(v4->at(0).to_string(), "127.0.0.1");
  // Asked with a final dot this time, which must find the same name as without it.
  auto v6 = run(io, resolver.lookup_ip("node.test.", Family::kV6));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->at(0).to_string(), "::");
  auto txt = run(io, resolver.lookup_txt("_dnsaddr.boot.test"));
  ASSERT_TRUE(txt);
  EXPECT_EQ(*txt, std::vector<std::string>{"dnsaddr=/ip4/127.0.0.1/tcp/9"});
  auto missing = run(io, resolver.lookup_ip("missing.test", Family::kV4));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  // A label of 70 characters is over the DNS limit of 63, so the lookup must fail.
  EXPECT_FALSE(run(io, resolver.lookup_ip(std::string(70, 'x') + ".test", Family::kV4)));
}

TEST(UdpResolver, AnUnansweredQueryIsTriedAgainAndTimesOut) {
  asio::io_context io;
  FakeNameserver server(io);
  // Time on this clock moves by advance(), so the test does not sit through the real timeouts.
  quorbelle::runtime::ManualClock clock;
  ResolverConfig config;
  config.nameservers = {server.endpoint()};
  config.clock = &clock;
  UdpResolver resolver(io.get_executor(), config);
  auto body = [&]() -> Task<Result<std::vector<asio::ip::address>>> {
    // With use_awaitable the lookup starts only when it is awaited, at the end of this coroutine.
    // The coroutine that moves the clock therefore has to be spawned before that.
    auto lookup = asio::co_spawn(io, resolver.lookup_ip("silent.test", Family::kV4), asio::use_awaitable);
    auto advance = [&](int attempt) -> Task<void> {
      // Waits for both signs: the query has reached the server and something sleeps on the clock.
      // Advancing earlier could move time before the timeout is armed, and the lookup would then
      // hang. The 1 ms pause is a real timer, which lets the other coroutines run.
      while (server.queries < attempt || clock.sleepers() == 0) {
        asio::steady_timer t(io, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      clock.advance(config.timeout);
    };
    asio::co_spawn(io, [&]() -> Task<void> {
      // One step for each try: the first timeout brings the second query, the second one ends the
      // lookup.
      co_await advance(1);
      co_await advance(2);
    }, asio::detached);
    co_return co_await std::move(lookup);
  };
  auto result = run(io, body());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::kTimeout);
  // One nameserver is configured, so both queries went to it.
  EXPECT_EQ(server.queries, 2);
}

// A name resolved through the nameserver and dialled over real TCP.
TEST(DnsTransport, DialsANameOverTcpOnLoopback) {
  asio::io_context io;
  FakeNameserver server(io);
  server.records[{"node.test.", kTypeA}] = {{127, 0, 0, 1}};
  // Nothing calls accept: the socket is listening, and the system completes the connection from
  // its backlog.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  ResolverConfig config;
  config.nameservers = {server.endpoint()};
  DnsTransport transport(std::make_unique<tcp::TcpTransport>(io.get_executor()),
                         std::make_shared<UdpResolver>(io.get_executor(), config));
  auto address = ma("/dns4/node.test/tcp/" + std::to_string(acceptor.local_endpoint().port()));
  auto raw = run(io, transport.dial(address));
  ASSERT_TRUE(raw) << raw.error().message();
  // The remote address holds the IP, which shows that the name was replaced before the TCP dial.
  EXPECT_EQ(raw->remote_addr.ip()->to_string(), "127.0.0.1");
  EXPECT_TRUE(raw->stream);
}

}  // namespace
}  // namespace p2p::dns
