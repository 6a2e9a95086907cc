#include "p2p/mdns/mdns.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium/randombytes.h>

#include "core/log/log.h"
#include "p2p/swarm/swarm.h"
#include "p2p/transport/local_interfaces.h"

namespace p2p::mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using quorbelle::Error;
using quorbelle::ErrorCode;

namespace {
constexpr const char* kLogTarget = "libp2p_mdns";
const auto kGroup = asio::ip::make_address_v4("224.0.0.251");

// The interfaces a multicast can leave by, other than the loopback.
std::vector<Ipv4Interface> multicast_links() {
  std::vector<Ipv4Interface> links = ipv4_interfaces();
  std::erase_if(links, [](const Ipv4Interface& link) { return !link.multicast || link.loopback; });
  return links;
}
}  // namespace

Result<std::shared_ptr<Behaviour>> Behaviour::create(asio::any_io_executor executor, Config config) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  auto fail = [&](const char* step) { return Error(ErrorCode::kIo, std::string("mdns ") + step + ": " + ec.message()); };
  if (socket.open(udp::v4(), ec); ec) return fail("socket");
  if (socket.set_option(udp::socket::reuse_address(true), ec); ec) return fail("reuse address");
  if (socket.bind(udp::endpoint(asio::ip::address_v4::any(), config.port), ec); ec) return fail("bind");
  if (socket.set_option(asio::ip::multicast::enable_loopback(true), ec); ec) return fail("multicast loopback");
  if (socket.set_option(asio::ip::multicast::hops(255), ec); ec) return fail("multicast hops");
  std::shared_ptr<Behaviour> behaviour(new Behaviour(std::move(socket), config));
  // A host without a multicast-capable interface (no network at all, or only
  // loopback) is a normal state for a desktop: the node runs without local
  // discovery and joins the group once an interface allows it.
  if (auto joined = behaviour->join_group(); !joined) {
    quorbelle::log::warn(kLogTarget, "mDNS cannot join the multicast group yet ({}); local discovery waits for a network",
                         joined.error().message());
  }
  return behaviour;
}

std::chrono::seconds join_retry_delay(std::size_t failures) {
  // Soon at first, for an interface that comes up just after the start; then
  // rarely, for a host that stays without a multicast route.
  constexpr std::chrono::seconds kFirst[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                             std::chrono::seconds(30)};
  if (failures >= 1 && failures <= std::size(kFirst)) return kFirst[failures - 1];
  return std::chrono::seconds(300);
}

Status Behaviour::join_group() {
  ++join_attempts_;
  boost::system::error_code ec;
  if (socket_.set_option(asio::ip::multicast::join_group(kGroup, config_.interface), ec); ec) {
    // Without a route for the group (a link with none at all) the system finds
    // no interface of its own: the group is joined on each interface itself.
    if (!config_.interface.is_unspecified() || !is_no_route_error(ec.value())) {
      return Error(ErrorCode::kIo, "mdns join group: " + ec.message());
    }
    bool any = false;
    for (const Ipv4Interface& link : multicast_links()) {
      boost::system::error_code each;
      socket_.set_option(asio::ip::multicast::join_group(kGroup, link.address), each);
      any = any || !each || each == asio::error::address_in_use;
    }
    if (!any) return Error(ErrorCode::kIo, "mdns join group: " + ec.message());
  }
  if (!config_.interface.is_unspecified()) {
    if (socket_.set_option(asio::ip::multicast::outbound_interface(config_.interface), ec); ec) {
      return Error(ErrorCode::kIo, "mdns interface: " + ec.message());
    }
  }
  joined_ = true;
  return {};
}

Behaviour::Behaviour(udp::socket socket, Config config)
    : socket_(std::move(socket)),
      group_(kGroup, config.port),
      config_(config),
      clock_(config.clock ? config.clock : &quorbelle::runtime::system_clock()),
      peer_name_(random_peer_name()),
      local_(PeerId::random()) {}

Behaviour::~Behaviour() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void Behaviour::on_attached(Swarm& swarm) {
  local_ = swarm.local_peer_id();
  swarm.spawn(receive_loop(shared_from_this()));
  swarm.spawn(timer_loop(shared_from_this()));
}

std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) {
  std::vector<Multiaddr> out;
  for (auto it = discovered_.lower_bound({peer, Multiaddr()}); it != discovered_.end() && it->first.first == peer; ++it) {
    out.push_back(it->first.second);
  }
  return out;
}

void Behaviour::send(const Bytes& packet) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(packet), group_, 0, ec);
  if (ec && config_.interface.is_unspecified() && is_no_route_error(ec.value())) {
    // No route for the group: the packet leaves by each interface itself, and
    // the system's choice is restored for the next one.
    bool sent = false;
    for (const Ipv4Interface& link : multicast_links()) {
      boost::system::error_code each;
      socket_.set_option(asio::ip::multicast::outbound_interface(link.address), each);
      if (!each) socket_.send_to(asio::buffer(packet), group_, 0, each);
      sent = sent || !each;
    }
    boost::system::error_code reset;
    socket_.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::any()), reset);
    if (sent) ec.clear();
  }
  if (ec) quorbelle::log::debug(kLogTarget, "mDNS send failed: {}", ec.message());
}

Task<void> Behaviour::receive_loop(std::shared_ptr<Behaviour> self) {
  Bytes buffer(dns::kMaxPacket);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] =
        co_await self->socket_.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !self->socket_.is_open()) co_return;
    if (ec) continue;
    auto message = dns::parse_message(quorbelle::ByteView(buffer.data(), n));
    if (!message) continue;  // the LAN sends all kinds of things
    self->handle(*message);
  }
}

void Behaviour::handle(const dns::Message& message) {
  auto swarm = this->swarm();
  if (!swarm) return;
  switch (classify(message)) {
    case PacketKind::kQuery:
      for (const auto& packet :
           build_query_response(message.id, peer_name_, local_, swarm->listen_addresses(), config_.ttl)) {
        send(packet);
      }
      return;
    case PacketKind::kServiceDiscovery:
      send(build_service_discovery_response(message.id, config_.ttl));
      return;
    case PacketKind::kIgnored:
      return;
    case PacketKind::kResponse:
      break;
  }
  auto now = clock_->now();
  Event event;
  for (auto& announced : read_response(message)) {
    if (announced.peer == local_) continue;
    auto expires = now + std::chrono::seconds(announced.ttl);
    auto key = std::make_pair(announced.peer, announced.address);
    auto it = discovered_.find(key);
    if (it != discovered_.end()) {
      it->second = std::max(it->second, expires);
      continue;
    }
    if (discovered_.size() >= config_.max_discovered) continue;
    discovered_.emplace(key, expires);
    event.peers.push_back(std::move(key));
  }
  if (!event.peers.empty()) swarm->emit(BehaviourEvent{"mdns", std::move(event)});
}

void Behaviour::expire() {
  auto now = clock_->now();
  Event event;
  event.kind = Event::Kind::kExpired;
  for (auto it = discovered_.begin(); it != discovered_.end();) {
    if (it->second <= now) {
      event.peers.push_back(it->first);
      it = discovered_.erase(it);
    } else {
      ++it;
    }
  }
  if (event.peers.empty()) return;
  if (auto swarm = this->swarm()) swarm->emit(BehaviourEvent{"mdns", std::move(event)});
}

Task<void> Behaviour::timer_loop(std::shared_ptr<Behaviour> self) {
  auto& clock = *self->clock_;
  auto next_query = clock.now();
  std::size_t failed_joins = self->joined_ ? 0 : 1;  // the one at creation
  auto next_join = clock.now() + join_retry_delay(failed_joins);
  for (;;) {
    auto now = clock.now();
    if (!self->joined_ && now >= next_join) {
      if (self->join_group()) {
        quorbelle::log::info(kLogTarget, "mDNS joined the multicast group");
        next_query = now;
      } else {
        next_join = now + join_retry_delay(++failed_joins);
      }
    }
    if (now >= next_query) {
      // Outside the group no answer would be heard; the query waits for the join.
      if (self->joined_) self->send(build_query(static_cast<std::uint16_t>(randombytes_uniform(0x10000))));
      next_query = now + self->config_.query_interval;
    }
    self->expire();
    // Records may be short-lived, so expiry is looked at every second at least.
    auto wake = std::min(next_query, now + std::chrono::seconds(1));
    if (!self->joined_) wake = std::min(wake, next_join);
    for (const auto& [key, expires] : self->discovered_) wake = std::min(wake, expires);
    Status slept = co_await clock.sleep_until(std::max(wake, now));
    if (!slept) co_return;
  }
}

}  // namespace p2p::mdns
