#pragma once
// Echoes every inbound stream of its protocols back to the sender and closes its
// side when the sender has. Used by the interop driver, tests and benchmarks.
#include <memory>
#include <string>
#include <vector>

#include "p2p/swarm/behaviour.h"

namespace p2p {

class EchoBehaviour final : public Behaviour {
 public:
  explicit EchoBehaviour(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

  std::string_view name() const override { return "echo"; }
  std::vector<std::string> protocols() const override { return protocols_; }
  void on_inbound_stream(InboundStream stream) override;

  std::size_t streams_served() const { return served_; }

 private:
  std::vector<std::string> protocols_;
  std::size_t served_ = 0;
};

// Writes `data` to `stream` and closes it for writing, while reading everything
// that comes back; returns what came back (at most `limit` bytes). The writing
// half runs as a task of the caller's executor.
quorbelle::io::Task<Result<Bytes>> send_and_collect(std::shared_ptr<quorbelle::io::AsyncStream> stream,
                                                    std::shared_ptr<const Bytes> data, std::size_t limit);

}  // namespace p2p
