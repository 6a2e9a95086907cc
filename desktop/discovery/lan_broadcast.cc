#include "desktop/discovery/lan_broadcast.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/encoding.h"
#include "core/crypto/base58.h"
#include "core/log/log.h"
#include "core/runtime/oneshot.h"
#include "desktop/discovery/address_classification.h"
#include "p2p/transport/local_interfaces.h"

namespace quorbelle::discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using state::NetworkCommand;

// The text up to the next line feed, without one carriage return before it.
std::string_view take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<crypto::PeerId> base58_peer_id(std::string_view text) {
  auto raw = crypto::base58_decode(text);
  if (!raw) return std::nullopt;
  auto peer = crypto::PeerId::from_bytes(*raw);
  if (!peer) return std::nullopt;
  return std::move(*peer);
}

void warn_disabled(std::uint16_t port, const boost::system::error_code& ec) {
  log::warn(kLanBroadcastTarget, "[LAN-BCAST] could not bind UDP :{} ({}). Local broadcast discovery disabled.",
            port, ec.message());
}

// "ip:port" as an IPv4 endpoint.
std::optional<udp::endpoint> parse_destination(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  std::uint16_t port = 0;
  const auto* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data() + colon + 1, end, port);
  if (ec || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return udp::endpoint(ip, port);
}

// One datagram out of the interface `index` whatever the routing table says:
// the kernel routes a broadcast by the interface it is given.
boost::system::error_code send_on_interface(udp::socket& socket, const std::string& datagram,
                                            const udp::endpoint& destination, unsigned index) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(destination.port());
  to.sin_addr.s_addr = htonl(destination.address().to_v4().to_uint());
  iovec part{const_cast<char*>(datagram.data()), datagram.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(index);
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  if (::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL) < 0) {
    return boost::system::error_code(errno, boost::system::system_category());
  }
  return {};
}

// A broadcast the routing table has no way for (a link without a default
// route, a cable between two machines) leaves by each broadcasting interface
// itself; the error stays when it went out by none.
boost::system::error_code broadcast_on_each_interface(udp::socket& socket, const std::string& datagram,
                                                      const udp::endpoint& destination,
                                                      boost::system::error_code first) {
  bool sent = false;
  for (const p2p::Ipv4Interface& link : p2p::ipv4_interfaces()) {
    if (link.loopback || !link.broadcast || link.index == 0) continue;
    sent = !send_on_interface(socket, datagram, destination, link.index) || sent;
  }
  return sent ? boost::system::error_code() : first;
}

// Asks the loop for its listen addresses and broadcasts the LAN ones. Nothing is
// sent when the loop cannot take the request or does not answer it.
// A failed send is told at info level the first time, and again only after a
// send got through: a link without a route for the broadcast fails every 5 s.
runtime::Task<void> announce(udp::socket& socket, const udp::endpoint& destination, const std::string& own_text,
                             const state::CommandSender& commands, bool& failure_told) {
  auto [reply_tx, reply_rx] = runtime::oneshot<std::vector<std::string>>();
  Status queued = commands.try_send(NetworkCommand{NetworkCommand::GetListenAddrs{std::move(reply_tx)}});
  if (!queued) co_return;
  auto addrs = co_await reply_rx.recv();
  if (!addrs) co_return;
  const std::string datagram = build_lan_datagram(own_text, *addrs);
  if (datagram.empty()) co_return;
  auto [ec, sent] = co_await socket.async_send_to(asio::buffer(datagram), destination,
                                                  asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (ec && p2p::is_no_route_error(ec.value())) ec = broadcast_on_each_interface(socket, datagram, destination, ec);
  if (!ec) {
    failure_told = false;
  } else if (!failure_told) {
    failure_told = true;
    log::info(kLanBroadcastTarget, "[LAN-BCAST] send failed: {}", ec.message());
  } else {
    log::debug(kLanBroadcastTarget, "[LAN-BCAST] send failed: {}", ec.message());
  }
}

}  // namespace

std::optional<LanAnnouncement> parse_lan_datagram(std::span<const std::uint8_t> bytes, std::string_view own_peer_id) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view rest = text;
  if (take_line(rest) != kLanDatagramHeader) return std::nullopt;
  if (rest.empty()) return std::nullopt;
  const std::string_view peer_line = take_line(rest);
  if (peer_line == own_peer_id) return std::nullopt;
  auto peer = base58_peer_id(peer_line);
  if (!peer) return std::nullopt;
  LanAnnouncement out{.peer = std::move(*peer), .addrs = {}};
  while (!rest.empty() && out.addrs.size() < kLanMaxAddresses) {
    const std::string_view line = take_line(rest);
    if (line.empty()) continue;
    auto addr = p2p::Multiaddr::from_string(line);
    if (!addr) continue;
    // The sender's own addresses are LAN ones; anything else would be a stranger
    // steering our dials elsewhere.
    if (!is_lan_addr(addr->to_string())) continue;
    out.addrs.push_back(std::move(*addr));
  }
  if (out.addrs.empty()) return std::nullopt;
  return out;
}

std::string build_lan_datagram(std::string_view peer_id, const std::vector<std::string>& listen_addrs) {
  std::size_t lan = 0;
  for (const auto& a : listen_addrs) lan += is_lan_addr(a) ? 1 : 0;
  if (lan == 0) return {};
  std::string out;
  out.reserve(64 + 48 * lan);
  out.append(kLanDatagramHeader).push_back('\n');
  out.append(peer_id).push_back('\n');
  for (const auto& a : listen_addrs) {
    if (is_lan_addr(a)) out.append(a).push_back('\n');
  }
  return out;
}

bool LanDialLimiter::admit(const crypto::PeerId& peer, runtime::TimePoint now) {
  auto it = last_.find(peer);
  if (it != last_.end()) {
    if (now - it->second < period_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= capacity_) {
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= period_; });
    if (last_.size() >= capacity_) return false;
  }
  last_.emplace(peer, now);
  return true;
}

runtime::Task<void> run_lan_broadcast(LanBroadcastInputs in) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  // No address reuse: one process on the machine holds the port.
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), in.port), ec);
  if (ec) {
    warn_disabled(in.port, ec);
    co_return;
  }
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) {
    warn_disabled(in.port, ec);
    co_return;
  }
  socket.non_blocking(true, ec);
  if (ec) {
    warn_disabled(in.port, ec);
    co_return;
  }
  const auto destination = parse_destination(in.destination);
  if (!destination) {
    warn_disabled(in.port, asio::error::make_error_code(asio::error::invalid_argument));
    co_return;
  }
  log::info(kLanBroadcastTarget, "[LAN-BCAST] multicast-free local discovery active (UDP broadcast :{})", in.port);

  const std::string own_text = in.local_peer.to_base58();
  runtime::Clock& clock = *in.clock;
  std::array<std::uint8_t, kLanReceiveBuffer> buffer{};
  LanDialLimiter limiter;
  runtime::TimePoint next_announce = clock.now();
  bool send_failure_told = false;
  for (;;) {
    // The tick is looked at before every datagram, so a flood never holds back our
    // own announcements, and each wait below serves datagrams between ticks.
    if (clock.now() >= next_announce) {
      co_await announce(socket, *destination, own_text, in.commands, send_failure_told);
      next_announce = clock.now() + kLanAnnouncePeriod;
      continue;
    }
    auto woke = co_await (clock.sleep_until(next_announce) ||
                          socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 0) continue;
    udp::endpoint sender;
    const std::size_t n = socket.receive_from(asio::buffer(buffer), sender, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      log::debug(kLanBroadcastTarget, "[LAN-BCAST] recv error: {}", ec.message());
      Status paused = co_await clock.sleep(kLanReceiveErrorPause);
      (void)paused;
      continue;
    }
    auto heard = parse_lan_datagram(std::span<const std::uint8_t>(buffer.data(), n), own_text);
    if (!heard) continue;
    if (!limiter.admit(heard->peer, clock.now())) continue;
    log::debug(kLanBroadcastTarget, "[LAN-BCAST] LanDial {} at {} LAN address(es)", heard->peer.to_base58(),
               heard->addrs.size());
    (void)in.commands.try_send(
        NetworkCommand{NetworkCommand::LanDial{.peer = std::move(heard->peer), .addrs = std::move(heard->addrs)}});
  }
}

}  // namespace quorbelle::discovery
