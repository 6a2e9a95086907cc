#pragma once
// mDNS peer discovery on IPv4: the node asks the LAN for peers under its service
// name at start and at every query interval, answers others' queries with its
// listen addresses, and reports the peers it hears of (Discovered) and those whose
// records ran out (Expired).
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/runtime/clock.h"
#include "p2p/mdns/packets.h"
#include "p2p/swarm/behaviour.h"

namespace p2p::mdns {

using quorbelle::Result;
using quorbelle::Status;
using quorbelle::runtime::Task;

struct Config {
  std::chrono::milliseconds ttl = std::chrono::seconds(360);
  std::chrono::milliseconds query_interval = std::chrono::seconds(300);
  // The interface that joins the group and sends (by its IPv4 address); the
  // system's choice when unspecified.
  boost::asio::ip::address_v4 interface;
  std::uint16_t port = 5353;
  // Peers and addresses held at once; announcements beyond it are passed over.
  std::size_t max_discovered = 1024;
  quorbelle::runtime::Clock* clock = nullptr;
};

struct Event {
  enum class Kind { kDiscovered, kExpired };
  Kind kind = Kind::kDiscovered;
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  // Opens and binds the socket; its failure is the error. Joining the multicast
  // group may fail (no network yet, or no route for multicast): that is logged,
  // and the join is tried again 5 s later, 10 s after that, 30 s after that and
  // then every 300 s until it succeeds; the first query goes out once joined.
  static Result<std::shared_ptr<Behaviour>> create(boost::asio::any_io_executor executor, Config config = {});
  // Whether the socket is in the multicast group (tests).
  bool joined() const { return joined_; }
  // Times the join was tried (tests).
  std::size_t join_attempts() const { return join_attempts_; }
  ~Behaviour() override;

  std::string_view name() const override { return "mdns"; }
  void on_attached(Swarm& swarm) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;

 private:
  Behaviour(boost::asio::ip::udp::socket socket, Config config);
  static Task<void> receive_loop(std::shared_ptr<Behaviour> self);
  static Task<void> timer_loop(std::shared_ptr<Behaviour> self);
  Status join_group();
  void send(const Bytes& packet);
  void handle(const dns::Message& message);
  void expire();

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint group_;
  Config config_;
  quorbelle::runtime::Clock* clock_;
  std::string peer_name_;
  PeerId local_;
  std::map<std::pair<PeerId, Multiaddr>, quorbelle::runtime::TimePoint> discovered_;
  bool joined_ = false;
  std::size_t join_attempts_ = 0;
};

// How long after the `failures`-th failed join the next one is tried.
std::chrono::seconds join_retry_delay(std::size_t failures);

}  // namespace p2p::mdns
