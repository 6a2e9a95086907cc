/*
 * Turns the errors of stream operations into the failure kinds of a request-response exchange, and
 * builds the configurations of the node's protocols. An error code is first reduced to one of four
 * causes, then each direction maps that cause to its own kind. The error itself is kept for the
 * I/O kind alone, which is also the one kind whose text includes it.
 */
#include "p2p/request_response/failure.h"


namespace p2p::request_response {

using quorbelle::Error;
using quorbelle::ErrorCode;

std::string OutboundFailure::to_string() const {
  switch (kind) {
    case Kind::kDialFailure:
      return "DialFailure";
    case Kind::kTimeout:
      return "Timeout";
    case Kind::kConnectionClosed:
      return "ConnectionClosed";
    case Kind::kUnsupportedProtocols:
      return "UnsupportedProtocols";
    case Kind::kIo:
      // Breaks out to the return below instead of using a default label, so a compiler that warns
      // about unhandled enumerators can point at a kind added later.
      break;
  }
  return "Io(" + error.to_string() + ")";
}

std::string InboundFailure::to_string() const {
  switch (kind) {
    case Kind::kTimeout:
      return "Timeout";
    case Kind::kConnectionClosed:
      return "ConnectionClosed";
    case Kind::kUnsupportedProtocols:
      return "UnsupportedProtocols";
    case Kind::kResponseOmission:
      return "ResponseOmission";
    case Kind::kIo:
      break;
  }
  return "Io(" + error.to_string() + ")";
}

namespace {

// Fields not set here keep the defaults of Config: support stays kFull, and node_answers stays
// null until the caller fills in a shared budget.
Config make(std::vector<std::string> protocols, std::chrono::seconds timeout) {
  Config c;
  c.protocols = std::move(protocols);
  c.request_timeout = timeout;
  c.max_concurrent_streams = 1000;
  return c;
}

}  // namespace

Config media_v1_config() { return make({"/qrbl3/media/1.0.0"}, std::chrono::seconds(60)); }
Config media_v2_config() { return make({"/qrbl3/media/2.0.0"}, std::chrono::seconds(60)); }
Config history_sync_config() { return make({"/qrbl3/sync/1.0.0"}, std::chrono::seconds(60)); }
Config thumbs_sync_config() { return make({"/qrbl3/thumbs/1.0.0"}, std::chrono::seconds(30)); }
Config repl_query_config() { return make({"/qrbl3/repl-query/1.0.0"}, std::chrono::seconds(15)); }
Config dir_sync_config() { return make({"/qrbl3/dir-sync/1.0.0"}, std::chrono::seconds(30)); }
Config pin_request_config() { return make({"/qrbl3/pin-request/1.0.0"}, std::chrono::seconds(15)); }
// Older peers speak only 1.0.0, so it is proposed first.
Config lethe_query_config() {
  return make({"/qrbl3/lethe-query/1.0.0", "/qrbl3/lethe-query/1.1.0"}, std::chrono::seconds(10));
}
Config nerve_sync_config() { return make({"/qrbl3/nerve-sync/1.0.0"}, std::chrono::seconds(300)); }

namespace detail {

Cause classify(const Error& error) {
  switch (error.code()) {
    case ErrorCode::kTimeout:
      return Cause::kTimeout;
    case ErrorCode::kUnsupported:
      return Cause::kUnsupported;
    case ErrorCode::kNotFound:  // the swarm has no such connection (any more)
    case ErrorCode::kClosed:    // the session underneath ended
      return Cause::kConnectionClosed;
    // Any code not listed above counts as I/O, which keeps its error text for the log or the owner
    // instead of losing it.
    default:
      // A reset stream included: that is the stream's own failure.
      return Cause::kIo;
  }
}

// No cause maps to kDialFailure, so a failed dial has to be reported by building that kind
// directly.
OutboundFailure outbound_failure(const Error& error) {
  switch (classify(error)) {
    case Cause::kTimeout:
      return {OutboundFailure::Kind::kTimeout, {}};
    case Cause::kUnsupported:
      return {OutboundFailure::Kind::kUnsupportedProtocols, {}};
    case Cause::kConnectionClosed:
      return {OutboundFailure::Kind::kConnectionClosed, {}};
    case Cause::kIo:
      break;
  }
  return {OutboundFailure::Kind::kIo, error};
}

// kResponseOmission has no cause either: it does not come from a stream error, so it cannot be
// returned here.
InboundFailure inbound_failure(const Error& error) {
  switch (classify(error)) {
    case Cause::kTimeout:
      return {InboundFailure::Kind::kTimeout, {}};
    case Cause::kUnsupported:
      return {InboundFailure::Kind::kUnsupportedProtocols, {}};
    case Cause::kConnectionClosed:
      return {InboundFailure::Kind::kConnectionClosed, {}};
    case Cause::kIo:
      break;
  }
  return {InboundFailure::Kind::kIo, error};
}

}  // namespace detail

}  // namespace p2p::request_response
