#pragma once
// A test upgrader without security: each side sends its peer id (one length byte,
// then the bytes) and yamux runs directly on the socket. Lets the swarm be tested
// apart from pnet and Noise.
#include <memory>

#include "core/io/async_stream.h"
#include "p2p/swarm/upgrade.h"
#include "p2p/swarm/yamux_muxer.h"

namespace p2p::testing {

class PlainUpgrader final : public Upgrader {
 public:
  explicit PlainUpgrader(PeerId local, yamux::Config config = {}) : local_(std::move(local)), config_(config) {}

  Task<Result<UpgradedConnection>> upgrade(RawConnection raw, Role role) override {
    const auto& id = local_.to_bytes();
    quorbelle::Bytes hello(id.size() + 1, static_cast<std::uint8_t>(id.size()));
    std::copy(id.begin(), id.end(), hello.begin() + 1);
    if (auto s = co_await raw.stream->write_all(hello); !s) co_return s.error();
    std::uint8_t len = 0;
    if (auto s = co_await quorbelle::io::read_exact(*raw.stream, std::span(&len, 1)); !s) co_return s.error();
    quorbelle::Bytes remote(len);
    if (auto s = co_await quorbelle::io::read_exact(*raw.stream, remote); !s) co_return s.error();
    auto peer = PeerId::from_bytes(remote);
    if (!peer) co_return peer.error();
    auto executor = co_await boost::asio::this_coro::executor;
    auto session = yamux::Session::create(executor, std::move(raw.stream),
                                          role == Role::kDialer ? yamux::Mode::kClient : yamux::Mode::kServer,
                                          config_, raw.abort);
    session->start();
    co_return UpgradedConnection{*peer, muxed_yamux(session)};
  }

 private:
  PeerId local_;
  yamux::Config config_;
};

}  // namespace p2p::testing
