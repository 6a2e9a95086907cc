#pragma once
// Failure kinds of request-response exchanges, the parts of the behaviour that do
// not depend on the codec.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/runtime/clock.h"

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

struct Config {
  // Outbound requests propose these in order; inbound streams are served on all.
  std::vector<std::string> protocols;
  ProtocolSupport support = ProtocolSupport::kFull;
  // Covers the whole exchange: negotiation, request, answer.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // Inbound and outbound exchanges in flight on one connection.
  std::size_t max_concurrent_streams = 1000;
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
