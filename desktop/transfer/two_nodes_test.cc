// The download scheduler between real nodes on 127.0.0.1: each node is a real
// network loop with its own store and media folder and the real event handling,
// so A serves its file over media v2 as any peer would, and B downloads it with
// the scheduler the application starts, while B's own media server streams the
// part that has arrived.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base/file_io.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/part_files.h"
#include "core/media/server/media_server.h"
#include "core/media/server/server_testing.h"
#include "core/runtime/task_scope.h"
#include "core/runtime/wall_clock.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/partial_meta.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/network/loop_events.h"
#include "desktop/transfer/scheduler.h"
#include "desktop/transfer/testing/fake_swarm.h"
#include "p2p/node/node_behaviour.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::transfer {
namespace {

using events::testing::EventNode;
using network::testing::on_strand;
using network::testing::wait_until;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;
const std::string kGroup(64, '7');

// The node's own download network, except that questions for chunks from
// `held_from` on wait until the scheduler is stopped: a run that must be
// stopped part-way cannot finish first, however fast the machine.
class HeldFrom final : public DownloadNetwork {
 public:
  HeldFrom(std::shared_ptr<DownloadNetwork> inner, std::uint64_t held_from)
      : inner_(std::move(inner)), held_from_(held_from) {}

  std::vector<PeerId> media_providers(std::string_view cid) override { return inner_->media_providers(cid); }
  runtime::Task<std::vector<PeerId>> get_user_peers() override { return inner_->get_user_peers(); }
  runtime::Task<std::vector<PeerId>> get_connected_peers() override { return inner_->get_connected_peers(); }
  runtime::Task<PeerSet> find_media_providers(std::string cid) override {
    return inner_->find_media_providers(std::move(cid));
  }
  runtime::Task<Result<MetaAnswer>> request_meta(PeerId peer, std::string cid) override {
    return inner_->request_meta(std::move(peer), std::move(cid));
  }
  runtime::Task<Result<Bytes>> request_chunk(PeerId peer, std::string cid, std::uint64_t offset,
                                             std::uint32_t length) override {
    if (offset >= held_from_) {
      // Until the scheduler's cancel ends the wait.
      (void)co_await runtime::system_clock().sleep(std::chrono::hours(1));
      co_return Error(ErrorCode::kUnavailable, "held");
    }
    Result<Bytes> got = co_await inner_->request_chunk(std::move(peer), std::move(cid), offset, length);
    co_return got;
  }
  void request_media_from_all(std::string cid) override { inner_->request_media_from_all(std::move(cid)); }
  runtime::Task<void> provide_media(std::string cid) override { return inner_->provide_media(std::move(cid)); }
  void mark_requested(std::string_view cid) override { inner_->mark_requested(cid); }
  void unmark_requested(std::string_view cid) override { inner_->unmark_requested(cid); }

 private:
  std::shared_ptr<DownloadNetwork> inner_;
  std::uint64_t held_from_;
};

// A scheduler for one node, on the shared runtime, that a test can stop as a
// closing application would (its part files stay on disk).
class RunningScheduler {
 public:
  RunningScheduler(runtime::Runtime& runtime, EventNode& node,
                   std::optional<runtime::Receiver<media::SeekRequest>> server_seeks = std::nullopt,
                   std::optional<std::uint64_t> held_from = std::nullopt,
                   std::shared_ptr<state::AppHandle> app = nullptr)
      : strand_(runtime::as_strand(runtime.executor())), scope_(strand_) {
    auto [tx, rx] = runtime::unbounded_channel<state::DownloadRequest>();
    auto [stx, srx] = runtime::unbounded_channel<state::SeekHint>();
    requests_ = std::move(tx);
    seeks_ = std::move(stx);
    SchedulerInputs in;
    in.app = app ? std::move(app) : std::shared_ptr<state::AppHandle>(std::shared_ptr<void>(), &node.app());
    in.data_dir = node.data_dir();
    in.network = network_download_source(node.network());
    if (held_from) in.network = std::make_shared<HeldFrom>(std::move(in.network), *held_from);
    in.requests = std::move(rx);
    in.seeks = std::move(srx);
    in.server_seeks = std::move(server_seeks);
    in.store = node.shared().store;
    in.cancelled = std::make_shared<state::Locked<state::StringSet>>();
    in.cancel_all = std::make_shared<std::atomic<bool>>(false);
    in.recent_cids = std::make_shared<state::Locked<RecentCids>>();
    in.content_filter = node.shared().content_filter;
    in.own_peer = node.peer();
    in.park = std::make_shared<state::NotFoundPark>(runtime::system_clock());
    in.start_watchdog = false;
    on_strand(strand_, [&] {
      scope_.spawn([](SchedulerInputs inputs, std::shared_ptr<std::atomic<bool>> ended) -> runtime::Task<void> {
        struct Ended {
          std::shared_ptr<std::atomic<bool>> flag;
          ~Ended() { flag->store(true); }
        } mark{ended};
        co_await run_download_scheduler(std::move(inputs));
      }(std::move(in), ended_));
    });
  }
  ~RunningScheduler() { stop(); }

  void request(const std::string& cid, const PeerId& peer) {
    ASSERT_TRUE(requests_.send(state::DownloadRequest{peer, cid}));
  }
  // Cancels the task and waits until it is gone.
  void stop() {
    on_strand(strand_, [&] { scope_.cancel(); });
    EXPECT_TRUE(wait_until([&] { return ended_->load(); }, 10s));
  }

 private:
  runtime::Executor strand_;
  runtime::TaskScope scope_;
  runtime::UnboundedSender<state::DownloadRequest> requests_;
  runtime::UnboundedSender<state::SeekHint> seeks_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

class TwoNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    runtime_ = new runtime::Runtime(4);
    a_ = new EventNode(*runtime_);
  }
  static void TearDownTestSuite() {
    delete a_;
    delete runtime_;
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }
  void SetUp() override { (void)LogCapture::instance().take(); }

  static EventNode& A() { return *a_; }

  // The message that carries the item into a group of B's.
  static void post_to(EventNode& node, const std::string& cid, std::uint64_t size) {
    wire::Group g;
    g.id = kGroup;
    g.name = "Vacaciones";
    ASSERT_TRUE(node.store().groups().save_group(g));
    wire::ChatMessage m;
    m.id = "msg-" + cid.substr(0, 8);
    m.group_id = kGroup;
    m.media_cid = cid;
    m.media_type = "video/mp4";
    m.media_filename = "playa.mp4";
    m.media_size = size;
    m.timestamp = 1;
    ASSERT_TRUE(node.store().messages().insert_message(m));
  }

  static std::filesystem::path group_file(EventNode& node, const std::string& name) {
    return node.data_dir() / "media" / *media::group_folder_name(kGroup, "Vacaciones") / name;
  }

  // Progress events of B for the CID: the largest bytes_received seen.
  static std::uint64_t received(EventNode& node, const std::string& cid) {
    std::uint64_t best = 0;
    for (const auto& payload : node.payloads("media-progress")) {
      auto j = nlohmann::json::parse(payload);
      if (j["cid"] == cid) best = std::max<std::uint64_t>(best, j["bytes_received"]);
    }
    return best;
  }

  // The chunks B's side record lists as stored.
  static std::vector<bool> recorded(EventNode& node, const std::string& cid, std::uint64_t size) {
    const std::uint64_t n = media::chunk_count(size, kChunkSize);
    auto text = read_text_file(*media::partmeta_path(node.data_dir(), cid));
    if (!text) return std::vector<bool>(n, false);
    auto record = wire::PartialMeta::deserialize(*text);
    if (!record || !record->bitmap_hex) return std::vector<bool>(n, false);
    return media::bitmap_from_hex(*record->bitmap_hex, n);
  }

  bool wait_log(std::string_view text, std::chrono::milliseconds limit = 60s) {
    return wait_until([&] {
      auto lines = LogCapture::instance().take();
      seen_.insert(seen_.end(), lines.begin(), lines.end());
      return count_containing(seen_, text) > 0;
    }, limit);
  }

  static runtime::Runtime* runtime_;
  static EventNode* a_;
  std::vector<std::string> seen_;
};

runtime::Runtime* TwoNodes::runtime_ = nullptr;
EventNode* TwoNodes::a_ = nullptr;

TEST_F(TwoNodes, AVideoStreamsWhileItDownloadsAndResumesAfterARestart) {
  const Bytes video = testing::pattern_bytes(50 * kMiB + 4321, 11);
  const std::string cid = *media::store_media_bytes(A().data_dir(), video, "video/mp4");
  EventNode b(*runtime_);
  ASSERT_TRUE(events::testing::connect(*runtime_, A(), b));
  post_to(b, cid, video.size());

  // B's media server over B's data folder; its seeks go to the scheduler.
  auto [seek_tx, seek_rx] = runtime::unbounded_channel<media::SeekRequest>();
  media::server::MediaServerContext context;
  context.store = b.shared().store;
  context.data_dir = b.data_dir();
  context.seek_tx = seek_tx;
  auto listener = media::server::MediaListener::bind_loopback();
  ASSERT_TRUE(listener);
  auto server = media::server::MediaServer::start(*runtime_, std::move(*listener), std::move(context));
  ASSERT_TRUE(server);
  const std::uint16_t port = (*server)->port();

  {
    // The first run stops once some of the video has arrived, as an
    // application that is closed would; it gets the first chunk, no more.
    RunningScheduler first(*runtime_, b, std::move(seek_rx), kChunkSize);
    first.request(cid, A().peer());
    // The side record lists the first chunk written at once: stop then.
    ASSERT_TRUE(wait_until([&]() -> bool { return recorded(b, cid, video.size()).at(0); }, 60s));
    first.stop();
  }
  ASSERT_TRUE(b.payloads("media-ready").empty()) << "the download finished before it could be stopped";
  const std::uint64_t had = received(b, cid);
  ASSERT_LT(had, video.size());
  EXPECT_TRUE(std::filesystem::exists(*media::partmeta_path(b.data_dir(), cid)));

  // What has arrived streams from the part file.
  const std::string answer = media::server::testing::raw_request(
      port, media::server::testing::get_request(port, "/media/" + cid, "Range: bytes=0-1048575\r\n"));
  ASSERT_NE(answer.find("HTTP/1.1 206"), std::string::npos) << answer.substr(0, 200);
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  ASSERT_EQ(body.size(), kMiB);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), video.begin(), [](char c, std::uint8_t v) {
    return static_cast<std::uint8_t>(c) == v;
  }));
  EXPECT_TRUE(wait_log("[MEDIA-SERVER] Serving .part as raw " + cid));

  // A new run resumes from the side record and ends in "media-ready".
  RunningScheduler second(*runtime_, b);
  second.request(cid, A().peer());
  ASSERT_TRUE(b.wait_for_event("media-ready", nlohmann::json(cid).dump(), 120s));
  EXPECT_TRUE(wait_log("[MEDIA-SWARM] Resuming " + cid.substr(0, 16) + " from bitmap (26 chunks)"));
  auto stored = read_file(group_file(b, "playa.mp4"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == video);
  EXPECT_EQ(*b.store().media().get_media_path(cid), *media::group_folder_name(kGroup, "Vacaciones") + "/playa.mp4");
  EXPECT_FALSE(std::filesystem::exists(*media::partmeta_path(b.data_dir(), cid)));
  // The finished file is what the route serves now.
  const std::string whole = media::server::testing::raw_request(
      port, media::server::testing::get_request(port, "/media/" + cid, "Range: bytes=52428800-52433120\r\n"));
  ASSERT_NE(whole.find("HTTP/1.1 206"), std::string::npos);
  const std::string tail = whole.substr(whole.find("\r\n\r\n") + 4);
  EXPECT_EQ(tail, std::string(video.end() - 4321, video.end()));
  (*server)->stop();
}

// The page starts a video on the first progress report, and B's media server
// serves a download only as far as its side record lists it: each report must
// find the record already listing a stored chunk, or the page's first request
// meets no part file (a ranged request is answered 404 at once).
TEST_F(TwoNodes, EveryProgressReportFindsTheSideRecordListingAChunk) {
  const Bytes video = testing::pattern_bytes(24 * kMiB + 99, 12);
  const std::string cid = *media::store_media_bytes(A().data_dir(), video, "video/mp4");
  EventNode b(*runtime_);
  ASSERT_TRUE(events::testing::connect(*runtime_, A(), b));
  post_to(b, cid, video.size());
  // The page as the scheduler sees it: at each report, what the record lists.
  struct Page final : state::AppHandle {
    EventNode* node = nullptr;
    std::string cid;
    std::uint64_t size = 0;
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::size_t>> reports;  // bytes told, chunks on record
    Status emit(std::string_view event, std::string payload) override {
      if (event == "media-progress") {
        auto j = nlohmann::json::parse(payload);
        if (j["cid"] == cid && j["bytes_received"].get<std::uint64_t>() > 0) {
          const auto listed = recorded(*node, cid, size);
          std::lock_guard guard(lock);
          reports.emplace_back(j["bytes_received"].get<std::uint64_t>(), std::count(listed.begin(), listed.end(), true));
        }
      }
      return node->app().emit(event, std::move(payload));
    }
  };
  auto page = std::make_shared<Page>();
  page->node = &b;
  page->cid = cid;
  page->size = video.size();
  RunningScheduler run(*runtime_, b, std::nullopt, std::nullopt, page);
  run.request(cid, A().peer());
  ASSERT_TRUE(b.wait_for_event("media-ready", nlohmann::json(cid).dump(), 120s));
  run.stop();
  std::lock_guard guard(page->lock);
  ASSERT_FALSE(page->reports.empty());
  for (const auto& [bytes, listed] : page->reports) EXPECT_GE(listed, 1u) << "a report of " << bytes << " bytes";
}

TEST_F(TwoNodes, ADamagedCopyIsRefusedAndTheItemIsFetchedFromAnotherPeer) {
  const Bytes item = testing::pattern_bytes(12 * kMiB + 99, 12);
  const std::string cid = *media::store_media_bytes(A().data_dir(), item, "video/mp4");
  EventNode b(*runtime_);
  RunningScheduler scheduler(*runtime_, b);
  {
    // C holds the item under its CID with one byte changed.
    EventNode c(*runtime_);
    Bytes damaged = item;
    damaged[7 * kMiB + 3] ^= 0x40;
    std::filesystem::create_directories(c.data_dir() / "media");
    ASSERT_TRUE(write_file_atomic(c.data_dir() / "media" / cid, damaged));
    ASSERT_TRUE(write_file_atomic(c.data_dir() / "media" / (cid + ".mime"), as_bytes(std::string("video/mp4"))));
    ASSERT_TRUE(events::testing::connect(*runtime_, b, c));
    scheduler.request(cid, c.peer());
    ASSERT_TRUE(wait_log("[MEDIA-SWARM] CID mismatch for " + cid));
    // The part file and its side record go one after the other.
    ASSERT_TRUE(wait_until([&] {
      return !std::filesystem::exists(*media::part_file_path(b.data_dir(), cid)) &&
             !std::filesystem::exists(*media::partmeta_path(b.data_dir(), cid));
    }));
    EXPECT_TRUE(b.payloads("media-ready").empty());
  }
  ASSERT_TRUE(events::testing::connect(*runtime_, b, A()));
  scheduler.request(cid, A().peer());
  ASSERT_TRUE(b.wait_for_event("media-ready", nlohmann::json(cid).dump(), 60s));
  auto stored = read_file(b.data_dir() / "media" / cid);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == item);
}

// A's message names its file after another item of B's (by its CID, in either
// case, or as that item's side file), and A sends the bytes in chunks as any
// peer does. B stores the download under the item's own CID: the other item
// keeps its bytes and its type, and no CID B lacks is made to resolve to A's
// bytes.
TEST_F(TwoNodes, APeersFileNamedAfterAnotherItemIsStoredUnderItsOwnCid) {
  EventNode b(*runtime_);
  ASSERT_TRUE(events::testing::connect(*runtime_, A(), b));
  wire::Group g;
  g.id = kGroup;
  g.name = "Vacaciones";
  ASSERT_TRUE(b.store().groups().save_group(g));
  ASSERT_TRUE(events::testing::join_topic(*runtime_, {&A(), &b}, wire::group_topic(kGroup)));
  const std::string folder = *media::group_folder_name(kGroup, "Vacaciones");
  // An item B holds in the group's folder under its CID, with no side file beside it.
  const Bytes held = testing::pattern_bytes(5000, 21);
  const std::string held_cid = media::compute_cid(held);
  std::filesystem::create_directories(group_file(b, "").parent_path());
  ASSERT_TRUE(write_file_atomic(group_file(b, held_cid), held));
  const std::string held_path = folder + "/" + held_cid;
  const std::filesystem::path root = b.data_dir() / "media";
  const std::string held_type = media::media_mime_type(b.data_dir(), root, held_cid, held_path);
  // A CID B does not hold.
  const std::string absent_cid = media::compute_cid(testing::pattern_bytes(777, 22));
  std::string upper = held_cid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  RunningScheduler scheduler(*runtime_, b);
  // Each sent in chunks (at least 10 MiB), under the name the sender gives.
  const std::string names[] = {absent_cid, upper, held_cid + ".mime"};
  int n = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Bytes item = testing::pattern_bytes(10 * kMiB + 100 * (n + 1), 30 + n);
    const std::string cid = *media::store_media_bytes(A().data_dir(), item, "application/octet-stream");
    wire::ChatMessage m;
    m.id = "named-" + std::to_string(++n);
    m.group_id = kGroup;
    m.sender_peer_id = A().peer().to_bytes();
    m.sender_name = "ana";
    m.timestamp = runtime::unix_seconds();
    m.media_cid = cid;
    m.media_type = "application/octet-stream";
    m.media_filename = name;
    m.media_size = item.size();
    wire::GossipEnvelope envelope{static_cast<std::int32_t>(wire::EnvelopeType::kChat), m.encode(),
                                  A().peer().to_bytes(), runtime::unix_seconds() * 1000 + n};
    A().network().publish_to_topic(wire::group_topic(kGroup), envelope.encode());
    ASSERT_TRUE(wait_until([&] {
      auto got = b.store().messages().get_message(kGroup, m.id);
      return got && *got;
    }, 20s)) << "A's message did not reach B";
    scheduler.request(cid, A().peer());
    ASSERT_TRUE(b.wait_for_event("media-ready", nlohmann::json(cid).dump(), 60s));

    EXPECT_EQ(*b.store().media().get_media_path(cid), folder + "/" + cid);
    auto stored = read_file(group_file(b, cid));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == item);
    EXPECT_FALSE(media::resolve_media_file(b.data_dir(), root, absent_cid, std::nullopt).has_value());
    auto kept = read_file(group_file(b, held_cid));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(*kept == held);
    EXPECT_EQ(media::media_mime_type(b.data_dir(), root, held_cid, held_path), held_type);
    EXPECT_FALSE(std::filesystem::exists(group_file(b, held_cid + ".mime")));
  }
}

// A peer that answers a chunk with the bytes of another offset.
network::SwarmEventHandler shifting_handler() {
  using V2 = p2p::node::MediaV2Behaviour;
  return [](p2p::SwarmEvent event, network::LoopContext& loop) -> runtime::Task<void> {
    auto* b = std::get_if<p2p::BehaviourEvent>(&event);
    if (b && b->behaviour == "media_v2") {
      auto* e = std::any_cast<V2::Event>(&b->event);
      auto* m = e ? std::get_if<V2::Message>(e) : nullptr;
      auto* in = m ? std::get_if<V2::InboundRequest>(&m->message) : nullptr;
      if (in) {
        media::MediaV2Response answer{media::MediaV2Response::Error{"not found"}};
        if (auto* chunk = std::get_if<media::MediaV2Request::Chunk>(&in->request.kind)) {
          answer.kind = media::MediaV2Response::Chunk{chunk->offset + kChunkSize, Bytes(chunk->length, 0x5a)};
        }
        (void)loop.node.behaviour.media_v2->send_response(in->channel, std::move(answer));
        co_return;
      }
    }
    network::answer_unserved_request(event, loop);
  };
}

TEST_F(TwoNodes, AChunkAnswerForAnotherOffsetIsRefused) {
  EventNode b(*runtime_);
  network::testing::LoopNode s(*runtime_, {.event_handler = shifting_handler()});
  (void)runtime_->block_on(b.network().dial_address_confirmed(s.tcp_address()));
  ASSERT_TRUE(wait_until([&] { return on_strand(b.loop_node().strand(), [&] {
    return b.loop_node().node().swarm->is_connected(s.peer()); }); }));
  Result<Bytes> got = runtime_->block_on(b.network().request_media_v2_chunk(s.peer(), std::string(64, 'a'), 0, 1000));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), fmt::format("chunk offset mismatch: asked 0, got {}", kChunkSize));
}

}  // namespace
}  // namespace quorbelle::desktop::transfer
