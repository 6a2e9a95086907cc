#pragma once
// Ping on every connection: 32 random bytes out, the same 32 back, the round trip
// measured; answers the remote's pings on the same protocol.
//
// A failed ping is reported only when the one before it on the connection failed
// too; a remote that does not speak the protocol is reported once, and the
// connection is left alone from then on.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/runtime/clock.h"
#include "core/runtime/timetable.h"
#include "p2p/swarm/swarm.h"

namespace p2p::ping {

inline constexpr const char* kProtocol = "/qrbl3/ping/1.0.0";
inline constexpr std::size_t kPingSize = 32;

struct Config {
  std::chrono::milliseconds interval = std::chrono::seconds(15);
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // Time source of the interval, the time limit and the round trip.
  quorbelle::runtime::Clock* clock = nullptr;
};

struct Failure {
  enum class Kind { kTimeout, kUnsupported, kOther };
  Kind kind = Kind::kOther;
  quorbelle::Error error;  // kOther only
  // "Timeout", "Unsupported", "Other(<e>)".
  std::string to_string() const;
};

struct Event {
  PeerId peer;
  ConnectionId connection_id;
  std::optional<Failure> failure;  // absent on success
  quorbelle::runtime::Duration rtt{};
};

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  // Inbound ping streams answered at once per peer, as the ping protocol allows;
  // more are reset.
  static constexpr std::size_t kMaxInboundStreamsPerPeer = 2;

  explicit Behaviour(Config config = {});

  std::string_view name() const override { return "ping"; }
  std::vector<std::string> protocols() const override { return {kProtocol}; }
  // Pings check a connection; they are no reason to keep it.
  bool streams_keep_alive() const override { return false; }
  void on_inbound_stream(InboundStream stream) override;
  void on_connection_established(const ConnectionEstablished& event) override;
  void on_connection_closed(const ConnectionClosed& event) override;

 private:
  struct Live {
    PeerId peer;
    std::uint32_t failures = 0;  // in a row
  };
  // One ping of connection `id`, on that connection, reported as it ends; the
  // next one is put on the timetable.
  static Task<void> ping_round(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm, ConnectionId id);
  // Starts the rounds of the connections as they fall due, one task for them all:
  // a connection between pings holds no task of its own.
  static Task<void> run_timetable(std::shared_ptr<Behaviour> self, std::shared_ptr<Swarm> swarm);
  static Task<Result<quorbelle::runtime::Duration>> ping_once(std::shared_ptr<Behaviour> self,
                                                              std::shared_ptr<Swarm> swarm, ConnectionId id);
  static Task<void> answer(std::shared_ptr<Behaviour> self, PeerId peer,
                           std::unique_ptr<quorbelle::io::AsyncStream> stream);

  Config config_;
  quorbelle::runtime::Clock* clock_;
  std::map<ConnectionId, Live> live_;
  // The live connections between two pings, by the time of the next.
  quorbelle::runtime::Timetable due_;
  bool timetable_running_ = false;
  std::unordered_map<PeerId, std::size_t> answering_;  // inbound streams per peer
};

}  // namespace p2p::ping
