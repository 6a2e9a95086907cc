// The media folder's migration while a download runs, between two real nodes on
// 127.0.0.1: B downloads a 50 MiB video from A through its download scheduler,
// over a relay the test can hold so that the download is surely in the middle
// while B's media folder is chosen and migrated.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/base/file_io.h"
#include "core/lethe/storage.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/part_files.h"
#include "core/testing/temp_dir.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/partial_meta.h"
#include "desktop/commands/testing/command_node.h"
#include "desktop/state/app_state.h"
#include "desktop/state/storage_volume.h"
#include "desktop/state/storage_volume_runtime.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandNode;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;
const std::string kGroup(64, 'e');

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A TCP relay on 127.0.0.1 in front of one port. While it is held, nothing the
// far side sends gets through (what goes towards it still does), so a transfer
// through it stops where it is until the relay is let go.
class HoldableRelay {
 public:
  explicit HoldableRelay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HoldableRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Pair& p : pairs_) {
      ::close(p.near);
      ::close(p.far);
    }
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  void hold(bool on) { held_ = on; }
  // Bytes that have come through from the far side.
  std::uint64_t delivered() const { return delivered_; }

 private:
  struct Pair {
    int near;  // the side that dialled the relay
    int far;   // the side the relay dialled
  };

  static bool copy_some(int from, int to, std::uint64_t* counted) {
    char buf[1 << 16];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    if (counted) *counted += static_cast<std::uint64_t>(n);
    return true;
  }

  void accept_one() {
    const int near = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (near < 0) return;
    const int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_);
    if (far < 0 || ::connect(far, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(near);
      if (far >= 0) ::close(far);
      return;
    }
    pairs_.push_back({near, far});
  }

  void run() {
    while (!stop_) {
      const bool held = held_;
      std::vector<pollfd> fds;
      for (const Pair& p : pairs_) {
        fds.push_back({p.near, POLLIN, 0});
        fds.push_back({p.far, static_cast<short>(held ? 0 : POLLIN), 0});
      }
      fds.push_back({listener_, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      constexpr short kReady = POLLIN | POLLHUP | POLLERR;
      std::vector<Pair> open;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const Pair p = pairs_[i];
        bool alive = true;
        if (fds[2 * i].revents & kReady) alive = copy_some(p.near, p.far, nullptr);
        if (alive && (fds[2 * i + 1].revents & kReady)) {
          std::uint64_t n = 0;
          alive = copy_some(p.far, p.near, &n);
          delivered_ += n;
        }
        if (alive) {
          open.push_back(p);
        } else {
          ::close(p.near);
          ::close(p.far);
        }
      }
      pairs_ = std::move(open);
      if (fds.back().revents & POLLIN) accept_one();
    }
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> delivered_{0};
  std::vector<Pair> pairs_;  // the relay thread's own
  std::thread thread_;
};

class StorageNodes : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1); }
  void TearDown() override {
    media::set_lethe_root_override(std::nullopt);
    media::set_lethe_former_roots({});
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }
};

// The chunks B's side record lists as stored.
std::size_t recorded_chunks(const fs::path& data_dir, const std::string& cid, std::uint64_t size) {
  auto text = read_text_file(*media::partmeta_path(data_dir, cid));
  if (!text) return 0;
  auto record = wire::PartialMeta::deserialize(*text);
  if (!record || !record->bitmap_hex) return 0;
  const auto flags = media::bitmap_from_hex(*record->bitmap_hex, media::chunk_count(size, media::kChunkSize));
  return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
}

// B chooses a media folder and migrates into it while a download from A is in
// the middle: the part file and its side record stay where the download writes
// them, and the download ends in "media-ready" with the right bytes under the
// new folder. The older layout's Vezuz folder in the media folder stays as it
// was, and its fragment is still found.
TEST_F(StorageNodes, ADownloadSurvivesTheMigrationOfTheMediaFolder) {
  runtime::Runtime runtime(4);
  CommandNode a(runtime, "Ana");
  CommandNode b(runtime, "Bea");
  quorbelle::testing::TempDir elsewhere;

  Bytes video(50 * kMiB + 4321);
  std::uint32_t x = 0x2545F491;
  for (auto& byte : video) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  auto stored = media::store_media_bytes(a.data_dir(), video, "video/mp4");
  ASSERT_TRUE(stored) << stored.error().message();
  const std::string cid = *stored;

  // B has the message that carries it, a picture of its own in the media folder
  // for the migration to move, and the older layout's Vezuz folder there.
  wire::Group g;
  g.id = kGroup;
  g.name = "Paseos";
  ASSERT_TRUE(b.store().groups().save_group(g));
  wire::ChatMessage m;
  m.id = "paseo-1";
  m.group_id = kGroup;
  m.sender_peer_id = a.node().peer().to_bytes();
  m.media_cid = cid;
  m.media_type = "video/mp4";
  m.media_filename = "paseo.mp4";
  m.media_size = static_cast<std::int64_t>(video.size());
  m.timestamp = 1;
  ASSERT_TRUE(b.store().messages().insert_message(m));
  const std::string picture = "a picture B keeps";
  auto own = media::store_media_bytes(b.data_dir(), as_bytes(picture), "image/png");
  ASSERT_TRUE(own);
  const fs::path old_vezuz = b.data_dir() / "media" / "lethe";
  ASSERT_TRUE(state::write_volume_marker(old_vezuz, state::kLetheRole));
  const std::string marker = read(old_vezuz / state::kVolumeMarkerFileName);
  const std::string fragment = media::compute_cid(as_bytes(std::string("a fragment")));
  ASSERT_TRUE(lethe::store_lethe_fragment(old_vezuz, fragment, as_bytes(std::string("a fragment")), "image/png"));

  // B reaches A only through the relay.
  HoldableRelay relay(*a.node().loop_node().tcp_address().tcp_port());
  auto through = p2p::Multiaddr::from_tcp(boost::asio::ip::make_address("127.0.0.1"), relay.port())
                     .with_p2p(a.node().peer());
  ASSERT_TRUE(through);
  (void)runtime.block_on(b.node().network().dial_address_confirmed(*through));
  ASSERT_TRUE(network::testing::wait_until([&] {
    auto peers = runtime.block_on(b.node().network().get_connected_peers());
    return std::find(peers.begin(), peers.end(), a.node().peer()) != peers.end();
  }));

  // Straight to B's download scheduler, as the page's fetch hands a large item
  // over (without the fetch's whole-file request, whose answer is stored in the
  // data folder's own media folder).
  b.start_downloads();
  ASSERT_TRUE(b.state().network.download_queue.send(state::DownloadRequest{a.node().peer(), cid}));
  ASSERT_TRUE(network::testing::wait_until([&] { return recorded_chunks(b.data_dir(), cid, video.size()) > 0; }, 60s));
  relay.hold(true);
  // What was already under way lands; then nothing more comes.
  for (std::uint64_t before = ~0ull; before != relay.delivered();) {
    before = relay.delivered();
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(b.node().payloads("media-ready").empty()) << "the download ended before the relay was held";
  const fs::path part = *media::part_file_path(b.data_dir(), cid);
  const fs::path partmeta = *media::partmeta_path(b.data_dir(), cid);
  ASSERT_TRUE(fs::exists(part));
  ASSERT_TRUE(fs::exists(partmeta));

  const fs::path chosen = elsewhere.path() / "Medios";
  ASSERT_TRUE(b.invoke("set_media_path", {{"path", chosen.string()}}).ok);
  CommandReply migrated = b.invoke("migrate_media");
  ASSERT_TRUE(migrated.ok) << migrated.text;
  EXPECT_EQ(json::parse(migrated.text), (json{{"moved", 1}, {"skipped", 0}, {"errors", 0}}));
  EXPECT_TRUE(fs::exists(part));
  EXPECT_TRUE(fs::exists(partmeta));
  EXPECT_EQ(read(chosen / "_fragments" / *own), picture);
  EXPECT_EQ(read(old_vezuz / state::kVolumeMarkerFileName), marker);
  EXPECT_EQ(lethe::find_lethe_fragment(b.data_dir(), fragment), old_vezuz);

  relay.hold(false);
  ASSERT_TRUE(b.node().wait_for_event("media-ready", json(cid).dump(), 120s));
  auto indexed = b.store().media().get_media_path(cid);
  ASSERT_TRUE(indexed && *indexed);
  const fs::path landed = chosen / **indexed;
  EXPECT_TRUE(read(landed) == std::string(video.begin(), video.end())) << landed;
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(partmeta));
}

}  // namespace
}  // namespace quorbelle::desktop::commands
