#pragma once
// A connection that is secure and multiplexed, as the swarm uses it, whatever made
// it so: yamux over a Noise-secured TCP stream, or QUIC, which authenticates and
// multiplexes by itself. The swarm opens and accepts streams on it, watches it
// end, and closes it; a stream it hands to a behaviour is an AsyncStream that can
// also be reset.
#include <cstddef>
#include <memory>

#include "core/base/error.h"
#include "core/io/async_stream.h"
#include "p2p/multiaddr/peer_id.h"

namespace p2p {

class MuxedStream : public quorbelle::io::AsyncStream {
 public:
  // Abandons both directions; the remote's reads and writes fail.
  virtual void reset() = 0;
};

class MuxedConnection {
 public:
  virtual ~MuxedConnection() = default;
  // Fails when the connection has ended or takes no more streams.
  virtual quorbelle::io::Task<Result<std::unique_ptr<MuxedStream>>> open_stream() = 0;
  // The next stream the remote opened; fails once the connection has ended.
  virtual quorbelle::io::Task<Result<std::unique_ptr<MuxedStream>>> accept_stream() = 0;
  // Tells the remote and ends the connection (queued data still goes out).
  virtual void close() = 0;
  // Ends the connection at once with `reason`.
  virtual void abort(Error reason) = 0;
  virtual bool is_closed() const = 0;
  // Completes when the connection has ended, with why. A cancelled wait may end
  // with kCancelled while the connection lives on.
  virtual quorbelle::io::Task<Error> wait_closed() = 0;
  // Streams still open.
  virtual std::size_t num_streams() const = 0;
  // Completes once the remote has answered a ping sent behind everything queued
  // on the connection so far, which has then reached it; fails when the
  // connection ends first, and with kUnsupported where the muxer cannot tell.
  virtual quorbelle::io::Task<Status> ping() {
    co_return Error(quorbelle::ErrorCode::kUnsupported, "no ping on this connection");
  }
};

// A connection after its upgrade: the authenticated remote and the connection.
struct UpgradedConnection {
  PeerId peer;
  std::shared_ptr<MuxedConnection> connection;
};

}  // namespace p2p
