/*
 * Runs the seeding steps on a temporary data folder with hand-written list files and checks the
 * files left behind, the merged order, the status entries, the log lines and the addresses
 * dialled. The last test takes one bootstrap list through registration, collection and dialling in
 * turn, with a real swarm over a transport that only records. Log lines are drained with take
 * before a step, so that the counts after it belong to that step.
 */
#include "desktop/network/bootstrap_seeding.h"

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/runtime/wall_clock.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/discovery/peer_lists.h"
#include "p2p/swarm/plain_upgrader_testing.h"
#include "p2p/swarm/swarm.h"
#include "p2p/swarm/swarm_testing.h"

namespace quorbelle::network {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

// Records every address the swarm dials and connects none: nothing leaves the
// machine, whatever the lists name.
class RecordingTransport final : public p2p::Transport {
 public:
  // The list is shared because the swarm takes ownership of the transport while the test still
  // reads what was dialled.
  explicit RecordingTransport(std::shared_ptr<Strings> dialled) : dialled_(std::move(dialled)) {}
  Result<std::unique_ptr<p2p::TransportListener>> listen(const p2p::Multiaddr& address, std::uint64_t) override {
    return p2p::multiaddr_not_supported(address);
  }
  quorbelle::io::Task<Result<p2p::RawConnection>> dial(const p2p::Multiaddr& address) override {
    dialled_->push_back(address.to_string());
    co_return p2p::multiaddr_not_supported(address);
  }

 private:
  std::shared_ptr<Strings> dialled_;
};

// The temporary stream closes at the end of the statement, so the text is written out before the
// next call reads it; a file already there is replaced.
void write_raw(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

class BootstrapSeedingTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  const std::string peer_a = PeerId::random().to_base58();
  const std::string peer_b = PeerId::random().to_base58();
  // Two peers, each with a TCP and a QUIC address: four addresses but two peer ids. The ids are
  // fixed for one test, so repeated calls return equal lists.
  Strings builtin() const {
    return {"/ip4/1.1.1.1/tcp/4003/p2p/" + peer_a, "/ip4/1.1.1.1/udp/4003/quic-v1/p2p/" + peer_a,
            "/ip4/2.2.2.2/tcp/4002/p2p/" + peer_b, "/ip4/2.2.2.2/udp/4002/quic-v1/p2p/" + peer_b};
  }
};

TEST_F(BootstrapSeedingTest, PurgeRunsOncePerDataFolder) {
  write_raw(dir / "bootstrap_nodes.txt", "/ip4/3.3.3.3/tcp/1");
  write_raw(dir / "known_peers.txt", "1|/ip4/3.3.3.3/tcp/1");
  write_raw(dir / "bootstrap_known_alive.txt", "/ip4/4.4.4.4/tcp/1");
  auto& lines = testing::LogCapture::instance();
  lines.take();
  purge_legacy_peer_lists(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "bootstrap_nodes.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "known_peers.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "bootstrap_known_alive.txt"));
  EXPECT_EQ(discovery::read_list_file(dir / "peer_filter_v2.done"), Strings{"v2"});
  EXPECT_EQ(testing::count_containing(lines.take(), "[PEER-FILTER-V2] Purged legacy"), 1);
  // With the marker in place, a list written afterwards must stay, and nothing more is logged.
  write_raw(dir / "bootstrap_nodes.txt", "/ip4/3.3.3.3/tcp/1");
  purge_legacy_peer_lists(dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir / "bootstrap_nodes.txt"));
  EXPECT_EQ(testing::count_containing(lines.take(), "[PEER-FILTER-V2]"), 0);
}

TEST_F(BootstrapSeedingTest, SeedingOrderAndRepeats) {
  EXPECT_EQ(seed_bootstrap_addresses(dir.path(), builtin()), builtin());
  EXPECT_EQ(seed_bootstrap_addresses(dir.path(), {}), Strings{});  // the shipped default
  write_raw(dir / "bootstrap_nodes.txt", "/ip4/5.5.5.5/tcp/1\n/ip4/5.5.5.5/tcp/1\n/ip4/6.6.6.6/tcp/1\n");
  write_raw(dir / "bootstrap_known_alive.txt", "/ip4/6.6.6.6/tcp/1\n" + builtin()[2] + "\n/ip4/7.7.7.7/tcp/1\n");
  auto& lines = testing::LogCapture::instance();
  lines.take();
  // Three saved lines with their repeat, then two ledger lines, as one is already listed, then
  // three built-in ones, as builtin()[2] came in through the ledger: 3 + 2 + 3 = 8.
  EXPECT_EQ(seed_bootstrap_addresses(dir.path(), builtin()),
            (Strings{"/ip4/5.5.5.5/tcp/1", "/ip4/5.5.5.5/tcp/1", "/ip4/6.6.6.6/tcp/1", builtin()[2],
                     "/ip4/7.7.7.7/tcp/1", builtin()[0], builtin()[1], builtin()[3]}));
  EXPECT_EQ(testing::count_containing(lines.take(), "[BOOTSTRAP] Seeded 8 bootstrap address(es) from nostr file"), 1);
}

TEST_F(BootstrapSeedingTest, RegistrationAndDials) {
  Strings bootstrap = builtin();
  bootstrap.insert(bootstrap.end(), {"/ip4/5.5.5.5/tcp/1", "/ip4/5.5.5.5/tcp/1", "/ip4/192.168.1.9/tcp/4001/p2p/" +
                                     peer_a, "8.8.4.4:4005"});
  ui::NetworkStatus status;
  status.bootstrap_entries.push_back({"/ip4/5.5.5.5/tcp/1", "ok", std::nullopt});  // from before a restart
  std::unordered_set<PeerId> peers;
  register_bootstrap_addresses(bootstrap, status, peers);
  // The built-in addresses name two peers and the private one names peer_a again; the others name
  // none.
  EXPECT_EQ(peers.size(), 2u);
  // The entry from before, four built-in ones, the private one and the bare host:port make 7; both
  // copies of the address already there add nothing.
  ASSERT_EQ(status.bootstrap_entries.size(), 7u);
  EXPECT_EQ(status.bootstrap_entries[0].status, "ok");  // kept as it stood
  EXPECT_EQ(status.bootstrap_entries[1].url, builtin()[0]);
  EXPECT_EQ(status.bootstrap_entries[1].status, "pending");
  EXPECT_EQ(status.bootstrap_entries[1].peer_id, peer_a);
  EXPECT_EQ(status.bootstrap_entries[6].url, "8.8.4.4:4005");
  EXPECT_EQ(status.bootstrap_entries[6].peer_id, std::nullopt);
  register_bootstrap_addresses(bootstrap, status, peers);
  EXPECT_EQ(status.bootstrap_entries.size(), 7u);

  const auto now = runtime::unix_seconds();
  // One entry is stamped now, the other 700000 s ago, a little over 8 days, which is too old to be
  // loaded.
  write_raw(dir / "known_peers.txt", std::to_string(now) + "|/ip4/9.9.9.9/tcp/4001/p2p/" + peer_b + "\n" +
                                         std::to_string(now - 700000) + "|/ip4/9.9.9.8/tcp/4001");
  asio::io_context io;
  auto dialled = std::make_shared<Strings>();
  const PeerId local = PeerId::random();
  auto swarm = p2p::Swarm::create(io.get_executor(), local, std::make_unique<RecordingTransport>(dialled),
                                  std::make_shared<p2p::testing::PlainUpgrader>(local), p2p::SwarmConfig{});
  auto& lines = testing::LogCapture::instance();
  lines.take();
  dial_saved_peers(collect_saved_dials(bootstrap, dir.path()), *swarm);
  // Eight dials are due: seven of the eight bootstrap addresses, the private one being left out,
  // and one known peer. The loop gives them at most 100 turns of 5 ms and ends early once eight
  // are recorded.
  for (int i = 0; i < 100 && dialled->size() < 8; ++i) io.run_for(std::chrono::milliseconds(5));
  // Both lists are sorted, so the order in which the dials start does not matter, while a missing
  // repeat would still show.
  std::sort(dialled->begin(), dialled->end());
  Strings expected = builtin();
  expected.insert(expected.end(), {"/ip4/5.5.5.5/tcp/1", "/ip4/5.5.5.5/tcp/1", "/ip4/8.8.4.4/tcp/4005",
                                   "/ip4/9.9.9.9/tcp/4001/p2p/" + peer_b});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*dialled, expected);  // the private one is registered, never dialled
  auto logged = lines.take();
  EXPECT_EQ(testing::count_containing(logged, "Dialing saved bootstrap: "), 7);
  EXPECT_EQ(testing::count_containing(logged, "Dialing saved bootstrap: 8.8.4.4:4005"), 1);
  EXPECT_EQ(testing::count_containing(logged, "Dialing saved peer: /ip4/9.9.9.9/tcp/4001/p2p/" + peer_b), 1);
  EXPECT_EQ(testing::count_containing(logged, "Dialed 1 saved known peers"), 1);
  p2p::testing::drop_swarm(io, swarm);
}

}  // namespace
}  // namespace quorbelle::network
