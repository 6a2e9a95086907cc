// Media served between real nodes on 127.0.0.1 with real stores and media
// folders: A serves (its loop on a manual clock, so a test decides when a flood
// window or an HLS mark runs out), B fetches through its network handle as the
// download scheduler does, and S is a bare loop that sends raw requests and
// records every answer (a peer that floods, or answers with the wrong bytes).
#include <gtest/gtest.h>

#include <mutex>

#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/lethe/storage.h"
#include "core/media/hls.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/testing/media_fixtures.h"
#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/events/gossip.h"
#include "desktop/events/media_events.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/network/command_handler.h"
#include "desktop/network/loop_events.h"
#include "desktop/network/media_serving.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/nerve/testing/fake_nerve.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::events {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using testing::EventNode;
using testing::on_strand;
using testing::wait_until;
using R2 = media::MediaV2Response;
using V1 = p2p::node::MediaV1Behaviour;
using V2 = p2p::node::MediaV2Behaviour;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 11)) & 0xff);
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What S learns of its own requests, and how it answers those sent to it.
struct Recorder {
  std::mutex lock;
  std::unordered_map<network::RequestId, media::MediaV1Response> v1;
  std::unordered_map<network::RequestId, R2> v2;
  std::size_t failures = 0;
  std::unordered_map<network::RequestId, wire::LetheQueryResponse> lethe;
  // What S answers to a media v1 request (empty when unset), and to a media v2
  // request ("not found" when unset).
  std::function<media::MediaV1Response(const std::string&)> v1_answer;
  std::function<R2(const media::MediaV2Request&)> v2_answer;

  std::size_t answers() {
    std::lock_guard guard(lock);
    return v1.size() + v2.size() + failures;
  }
};

network::SwarmEventHandler recording_handler(std::shared_ptr<Recorder> rec) {
  return [rec](p2p::SwarmEvent event, network::LoopContext& loop) -> runtime::Task<void> {
    auto* b = std::get_if<p2p::BehaviourEvent>(&event);
    if (b && b->behaviour == "media_v1") {
      auto* e = std::any_cast<V1::Event>(&b->event);
      if (auto* m = e ? std::get_if<V1::Message>(e) : nullptr) {
        if (auto* out = std::get_if<V1::OutboundResponse>(&m->message)) {
          std::lock_guard guard(rec->lock);
          rec->v1.emplace(out->request_id, std::move(out->response));
        } else if (auto* in = std::get_if<V1::InboundRequest>(&m->message)) {
          media::MediaV1Response answer;
          {
            std::lock_guard guard(rec->lock);
            if (rec->v1_answer) answer = rec->v1_answer(in->request.cid);
          }
          (void)loop.node.behaviour.media_v1->send_response(in->channel, std::move(answer));
        }
      } else if (e && std::get_if<V1::OutboundFailureEvent>(e)) {
        std::lock_guard guard(rec->lock);
        ++rec->failures;
      }
      co_return;
    }
    if (b && b->behaviour == "media_v2") {
      auto* e = std::any_cast<V2::Event>(&b->event);
      if (auto* m = e ? std::get_if<V2::Message>(e) : nullptr) {
        if (auto* out = std::get_if<V2::OutboundResponse>(&m->message)) {
          std::lock_guard guard(rec->lock);
          rec->v2.emplace(out->request_id, std::move(out->response));
        } else if (auto* in = std::get_if<V2::InboundRequest>(&m->message)) {
          R2 answer{R2::Error{"not found"}};
          {
            std::lock_guard guard(rec->lock);
            if (rec->v2_answer) answer = rec->v2_answer(in->request);
          }
          (void)loop.node.behaviour.media_v2->send_response(in->channel, std::move(answer));
        }
      } else if (e && std::get_if<V2::OutboundFailureEvent>(e)) {
        std::lock_guard guard(rec->lock);
        ++rec->failures;
      }
      co_return;
    }
    if (b && b->behaviour == "lethe_query") {
      using L = p2p::node::LetheQueryBehaviour;
      auto* e = std::any_cast<L::Event>(&b->event);
      auto* m = e ? std::get_if<L::Message>(e) : nullptr;
      if (auto* out = m ? std::get_if<L::OutboundResponse>(&m->message) : nullptr) {
        std::lock_guard guard(rec->lock);
        rec->lethe.emplace(out->request_id, std::move(out->response));
        co_return;
      }
    }
    network::answer_unserved_request(event, loop);
  };
}

class MediaServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    runtime_ = new runtime::Runtime(4);
    clock_ = new runtime::ManualClock();
    a_ = new EventNode(*runtime_, {.prepare =
                                       [](HandlerShared& s) {
                                         s.hls_cache =
                                             std::make_shared<media::SharedHlsCache>(media::kHlsCacheCapacity, *clock_);
                                         s.lethe_hits = std::make_shared<state::LetheHitCounter>();
                                       },
                                   .clock = clock_});
    b_ = new EventNode(*runtime_);
    recorder_ = std::make_shared<Recorder>();
    s_ = new network::testing::LoopNode(*runtime_, {.event_handler = recording_handler(recorder_)});
    ASSERT_TRUE(testing::connect(*runtime_, *a_, *b_));
    for (EventNode* n : {a_, b_}) {
      (void)runtime_->block_on(s_->network().dial_address_confirmed(n->loop_node().tcp_address()));
      ASSERT_TRUE(wait_until([&] {
        return on_strand(s_->strand(), [&] { return s_->node().swarm->is_connected(n->peer()); });
      }));
      // The dialled end can still be finishing its side of the upgrade when the
      // dialler already counts the connection; tests that count B's peers need both.
      ASSERT_TRUE(wait_until([&] {
        return on_strand(n->loop_node().strand(),
                         [&] { return n->loop_node().node().swarm->is_connected(s_->peer()); });
      }));
    }
  }
  static void TearDownTestSuite() {
    delete s_;
    delete a_;
    delete b_;
    delete clock_;
    delete runtime_;
    recorder_.reset();
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }
  void SetUp() override {
    (void)LogCapture::instance().take();
    B().app().clear();
    // Every test starts with fresh flood windows at A.
    clock_->advance(61s);
    std::lock_guard guard(recorder_->lock);
    recorder_->v1.clear();
    recorder_->v2.clear();
    recorder_->failures = 0;
    recorder_->v1_answer = nullptr;
    recorder_->v2_answer = nullptr;
  }

  static EventNode& A() { return *a_; }
  static EventNode& B() { return *b_; }
  static network::testing::LoopNode& S() { return *s_; }

  static std::string put(EventNode& n, const Bytes& bytes, std::string_view mime = "application/octet-stream") {
    auto cid = media::store_media_bytes(n.data_dir(), bytes, mime);
    EXPECT_TRUE(cid) << cid.error().message();
    return cid ? *cid : std::string();
  }

  Result<state::MediaMeta> meta(const std::string& cid) {
    return runtime_->block_on(B().network().request_media_v2_meta(A().peer(), cid));
  }
  Result<Bytes> chunk(const std::string& cid, std::uint64_t offset, std::uint32_t length) {
    return runtime_->block_on(B().network().request_media_v2_chunk(A().peer(), cid, offset, length));
  }
  bool served_at_a(const std::string& cid) {
    return A().network().timed_entries_b->with([&](const auto& served) { return served.count(cid) != 0; });
  }

  // S's raw requests to A, `count` at a time, waiting for every answer.
  std::vector<network::RequestId> send_from_s(std::size_t count, const std::function<network::RequestId()>& send) {
    const std::size_t before = recorder_->answers();
    std::vector<network::RequestId> ids = on_strand(S().strand(), [&] {
      std::vector<network::RequestId> out;
      for (std::size_t i = 0; i < count; ++i) out.push_back(send());
      return out;
    });
    EXPECT_TRUE(wait_until([&] { return recorder_->answers() == before + count; }, 60s));
    return ids;
  }
  std::vector<network::RequestId> v1_from_s(const std::string& cid, std::size_t count) {
    return send_from_s(count, [&] {
      return S().node().behaviour.media_v1->send_request(A().peer(), media::MediaV1Request{cid});
    });
  }
  std::vector<network::RequestId> meta_from_s(const std::string& cid, std::size_t count) {
    return send_from_s(count, [&] {
      return S().node().behaviour.media_v2->send_request(
          A().peer(), media::MediaV2Request{media::MediaV2Request::Meta{cid}});
    });
  }

  // A serving task run directly, with the reply it hands over.
  network::ServingHandles handles_of_a(runtime::UnboundedSender<network::PreparedReply> replies) {
    return network::ServingHandles{A().data_dir(), A().shared().content_filter, A().shared().store,
                                   A().shared().hls_cache, std::move(replies), runtime_->executor()};
  }

  int lines(std::string_view text) {
    (void)testing::logged(seen_, "");
    return count_containing(seen_, text);
  }
  bool wait_log(std::string_view text, std::chrono::milliseconds limit = 30s) {
    return testing::wait_for_log(seen_, text, limit);
  }

  static runtime::Runtime* runtime_;
  static runtime::ManualClock* clock_;
  static EventNode* a_;
  static EventNode* b_;
  static network::testing::LoopNode* s_;
  static std::shared_ptr<Recorder> recorder_;
  std::vector<std::string> seen_;
};

runtime::Runtime* MediaServing::runtime_ = nullptr;
runtime::ManualClock* MediaServing::clock_ = nullptr;
EventNode* MediaServing::a_ = nullptr;
EventNode* MediaServing::b_ = nullptr;
network::testing::LoopNode* MediaServing::s_ = nullptr;
std::shared_ptr<Recorder> MediaServing::recorder_;

// ---- media v2

TEST_F(MediaServing, MetaThenChunksCoverTheFileClippedAtItsEnd) {
  const Bytes file = pattern(5 * 1024 * 1024 + 777, 1);
  const std::string cid = put(A(), file, "video/mp4");
  auto m = meta(cid);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->total_size, file.size());
  EXPECT_EQ(m->mime, "video/mp4");
  EXPECT_FALSE(m->from_lethe);
  EXPECT_FALSE(served_at_a(cid));  // META serves no data

  // Chunks as the scheduler asks for them, the last one running past the end.
  constexpr std::uint32_t kChunk = 2 * 1024 * 1024;
  Bytes joined;
  for (std::uint64_t offset = 0; offset < file.size(); offset += kChunk) {
    auto part = chunk(cid, offset, kChunk);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(part->size(), std::min<std::uint64_t>(kChunk, file.size() - offset));
    joined.insert(joined.end(), part->begin(), part->end());
  }
  EXPECT_EQ(joined, file);
  EXPECT_TRUE(wait_until([&] { return served_at_a(cid); }));

  // At and past the end: no data, and a success.
  for (std::uint64_t offset : {std::uint64_t(file.size()), std::uint64_t(file.size()) + 10'000'000}) {
    auto past = chunk(cid, offset, kChunk);
    ASSERT_TRUE(past) << past.error().message();
    EXPECT_TRUE(past->empty());
  }
  // A length above what the requester's reader takes is served at its bound, so
  // the answer still reads.
  auto big = chunk(cid, 0, 64u << 20);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), network::kMaxServedChunk);
  EXPECT_TRUE(std::equal(big->begin(), big->end(), file.begin()));
}

TEST_F(MediaServing, AVezuzReplicaIsDescribedAsSuchAndAMediaFileIsNot) {
  const Bytes bytes = pattern(4096, 2);
  const std::string cid = media::compute_cid(bytes);
  auto place = lethe::lethe_fragment_path(media::primary_lethe_root(A().data_dir()), cid);
  ASSERT_TRUE(place);
  std::filesystem::create_directories(place->parent_path());
  ASSERT_TRUE(write_file_atomic(*place, bytes));
  auto m = meta(cid);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->from_lethe);
  EXPECT_EQ(m->total_size, bytes.size());
  ASSERT_TRUE(wait_log("from=lethe"));

  const std::string other = put(A(), pattern(4096, 3));
  auto plain = meta(other);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->from_lethe);
}

// What the settings show as "Servidos": every chunk of a Vezuz replica answered
// with data counts once; META, a chunk past the end and a chunk of the user's
// own media do not.
TEST_F(MediaServing, ChunksServedFromTheVezuzStoreAreCountedForToday) {
  const state::LetheHitCounter& hits = *A().shared().lethe_hits;
  const std::uint64_t before = hits.today();
  const Bytes bytes = pattern(3 * 1024, 4);
  const std::string cid = media::compute_cid(bytes);
  auto place = lethe::lethe_fragment_path(media::primary_lethe_root(A().data_dir()), cid);
  ASSERT_TRUE(place);
  std::filesystem::create_directories(place->parent_path());
  ASSERT_TRUE(write_file_atomic(*place, bytes));
  ASSERT_TRUE(meta(cid));
  for (std::uint64_t offset : {0u, 1024u, 2048u}) {
    auto part = chunk(cid, offset, 1024);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(part->size(), 1024u);
  }
  auto past = chunk(cid, bytes.size(), 1024);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
  const std::string own = put(A(), pattern(2048, 5));
  auto own_part = chunk(own, 0, 1024);
  ASSERT_TRUE(own_part);
  EXPECT_EQ(own_part->size(), 1024u);
  EXPECT_EQ(hits.today() - before, 3u);
}

TEST_F(MediaServing, MissingAndBlockedItemsGetTheErrorTextsAndCountAsNotServed) {
  const std::string missing = sha256_hex(Bytes{1, 2, 3});
  auto m = meta(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "not found");
  auto c = chunk(missing, 0, 1024);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "read error: not available");

  // A stored file whose hash the blocklist names is refused whatever the request.
  const std::string blocked = put(A(), pattern(2048, 4));
  const wire::BlocklistEntry entry{blocked, "sha256", "test"};
  ASSERT_TRUE(A().store().blocklist().import_remote_blocklist(std::span(&entry, 1)));
  A().shared().content_filter->write([&](state::ContentFilter& f) { f.load_blocklist(A().store()); });
  auto bm = meta(blocked);
  ASSERT_FALSE(bm);
  EXPECT_EQ(bm.error().message(), "not found");
  auto bc = chunk(blocked, 0, 1024);
  ASSERT_FALSE(bc);
  EXPECT_EQ(bc.error().message(), "not found");
  EXPECT_TRUE(wait_log("[CONTENT-FILTER] Refusing to serve blocked CID " + blocked.substr(0, 16) + " (v2 chunk)"));
  // None of these served data: the eviction's record of use is untouched.
  on_strand(A().loop_node().strand(), [] {});
  EXPECT_FALSE(served_at_a(missing));
  EXPECT_FALSE(served_at_a(blocked));
}

// Texts that would name a file outside the media folders if they were joined
// into a path. The codec refuses them on the wire; the serving tasks refuse them
// on their own too, without a store query or a file probe.
TEST_F(MediaServing, ARequestedTextThatIsNoCidNamesNoFile) {
  // A sentinel beside the media folder that "../<name>" would reach, and one
  // named by an absolute path.
  const Bytes secret = pattern(100, 9);
  ASSERT_TRUE(write_file_atomic(A().data_dir() / "sentinel", secret));
  const std::string stored = put(A(), pattern(300, 5));
  const std::vector<std::string> texts = {"../sentinel", (A().data_dir() / "sentinel").string(), upper(stored),
                                          stored + "/..", "", "..\\sentinel"};
  auto [tx, rx] = runtime::unbounded_channel<network::PreparedReply>();
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    runtime_->block_on(network::serve_media_v2_meta(text, S().peer(), {}, handles_of_a(tx)));
    runtime_->block_on(network::serve_media_v2_chunk(text, 0, 4096, S().peer(), {}, handles_of_a(tx)));
    runtime_->block_on(network::serve_media_v1(text, S().peer(), {}, handles_of_a(tx)));
    auto m = rx.try_recv();
    ASSERT_TRUE(m);
    auto& mv = std::get<network::PreparedReply::MediaV2>(m->kind);
    EXPECT_EQ(mv.response, (R2{R2::Error{"not found"}}));
    EXPECT_FALSE(mv.mark_served);
    auto c = rx.try_recv();
    ASSERT_TRUE(c);
    auto& cv = std::get<network::PreparedReply::MediaV2>(c->kind);
    EXPECT_EQ(cv.response, (R2{R2::Error{"read error: not available"}}));
    EXPECT_FALSE(cv.mark_served);
    auto v = rx.try_recv();
    ASSERT_TRUE(v);
    EXPECT_EQ(std::get<network::PreparedReply::MediaV1>(v->kind).response, media::MediaV1Response{});
  }
  // The log shows such a text escaped and cut.
  EXPECT_GT(lines("requested CID ..\\x5csentinel but we don't have it"), 0);
  EXPECT_EQ(lines("Serving"), 0);

  // Over the wire the request does not even read: B's requester hears of a failed
  // exchange, and A serves nothing.
  auto wire = meta("../sentinel");
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().message().rfind("v2 outbound failure: ", 0), 0u) << wire.error().message();
}

// A whole-file answer waits in memory until its peer reads it, so it is kept to
// the size up to which our own downloads ask for whole files (10 MiB): a larger
// item is refused before any of it is read, and left to media v2. Before, items
// up to 256 MiB were loaded whole for any peer that asked.
TEST_F(MediaServing, AWholeFileAnswerIsRefusedForAnItemAboveItsBound) {
  const std::string cid = put(A(), pattern(4096, 3));
  std::optional<std::filesystem::path> file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(A().data_dir())) {
    if (e.is_regular_file() && e.path().filename() == cid) file = e.path();
  }
  ASSERT_TRUE(file);
  struct Case {
    std::uint64_t size;
    bool served;
  };
  const Case cases[] = {
      {10'485'760, true},
      {10'485'761, false},
      {std::uint64_t{media::MediaV1Codec::kMaxData} + 1, false},
  };
  int refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::filesystem::resize_file(*file, c.size);  // sparse: nothing is written
    auto [tx, rx] = runtime::unbounded_channel<network::PreparedReply>();
    runtime_->block_on(network::serve_media_v1(cid, S().peer(), {}, handles_of_a(tx)));
    auto v = rx.try_recv();
    ASSERT_TRUE(v);
    const auto& response = std::get<network::PreparedReply::MediaV1>(v->kind).response;
    if (c.served) {
      EXPECT_EQ(response.data.size(), c.size);
    } else {
      ++refusals;
      EXPECT_EQ(response, media::MediaV1Response{});
    }
    EXPECT_EQ(lines("too large for a whole-file answer, left to media v2"), refusals);
  }
}

TEST_F(MediaServing, APeersErrorTextReachesTheRequesterUnchangedAndAnAnswerOfTheWrongKindDoesNot) {
  const std::string cid = sha256_hex(Bytes{7});
  {
    std::lock_guard guard(recorder_->lock);
    recorder_->v2_answer = [](const media::MediaV2Request&) { return R2{R2::Error{"rate limited"}}; };
  }
  auto m = runtime_->block_on(B().network().request_media_v2_meta(S().peer(), cid));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "rate limited");
  auto c = runtime_->block_on(B().network().request_media_v2_chunk(S().peer(), cid, 0, 10));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "rate limited");

  // S answers META with a chunk and CHUNK with a description.
  {
    std::lock_guard guard(recorder_->lock);
    recorder_->v2_answer = [](const media::MediaV2Request& r) {
      if (std::holds_alternative<media::MediaV2Request::Meta>(r.kind)) return R2{R2::Chunk{0, Bytes{1, 2}}};
      return R2{R2::Meta{10, "image/png", true}};
    };
  }
  auto wrong_meta = runtime_->block_on(B().network().request_media_v2_meta(S().peer(), cid));
  ASSERT_FALSE(wrong_meta);
  EXPECT_EQ(wrong_meta.error().message(), "unexpected response type");
  auto wrong_chunk = runtime_->block_on(B().network().request_media_v2_chunk(S().peer(), cid, 0, 10));
  ASSERT_FALSE(wrong_chunk);
  EXPECT_EQ(wrong_chunk.error().message(), "unexpected response type");

  // A description passes on whole, Vezuz flag included; the log names the
  // connection it came over.
  {
    std::lock_guard guard(recorder_->lock);
    recorder_->v2_answer = [](const media::MediaV2Request&) { return R2{R2::Meta{10, "image/png", true}}; };
  }
  auto good = runtime_->block_on(B().network().request_media_v2_meta(S().peer(), cid));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, (state::MediaMeta{"image/png", 10, true}));
  EXPECT_TRUE(wait_log("[MEDIA-V2] Received META (10 bytes, from=lethe) from " + S().peer().to_base58() +
                       " | available conns: [DIRECT:/ip4/127.0.0.1/"));
}

// ---- flood windows

TEST_F(MediaServing, TheWindowServes240V1And6000V2RequestsAPeerAndRefusesTheNext) {
  const Bytes bytes = pattern(512, 6);
  const std::string cid = put(A(), bytes, "image/png");
  // 241 whole-file requests in one window: the last one is refused with the empty
  // answer (which is also how a node says it lacks the item).
  auto ids = v1_from_s(cid, 241);
  std::size_t full = 0, empty = 0;
  {
    std::lock_guard guard(recorder_->lock);
    for (auto id : ids) {
      auto it = recorder_->v1.find(id);
      ASSERT_NE(it, recorder_->v1.end());
      if (it->second.data == bytes && it->second.mime == "image/png") ++full;
      if (it->second.data.empty() && it->second.mime.empty()) ++empty;
    }
  }
  EXPECT_EQ(full, 240u);
  EXPECT_EQ(empty, 1u);

  // The count is shared: media v2 goes on to 6,000 and refuses the 6,001st.
  std::size_t served = 0, limited = 0;
  for (std::size_t batch = 0; batch < 6000 - 241; batch += 500) {
    const std::size_t n = std::min<std::size_t>(500, 6000 - 241 - batch);
    for (auto id : meta_from_s(cid, n)) {
      std::lock_guard guard(recorder_->lock);
      if (std::holds_alternative<R2::Meta>(recorder_->v2.at(id).kind)) ++served;
    }
  }
  EXPECT_EQ(served, 6000u - 241u);
  for (auto id : meta_from_s(cid, 2)) {
    std::lock_guard guard(recorder_->lock);
    if (recorder_->v2.at(id) == R2{R2::Error{"rate limited"}}) ++limited;
  }
  EXPECT_EQ(limited, 2u);

  // 60 s after the window began, a request opens a new one and is served.
  clock_->advance(60s);
  auto again = meta_from_s(cid, 1);
  std::lock_guard guard(recorder_->lock);
  EXPECT_TRUE(std::holds_alternative<R2::Meta>(recorder_->v2.at(again[0]).kind));
}

// ---- media v1 answers received

TEST_F(MediaServing, AWholeFileIsStoredOnceVerifiedAndAWrongOneIsNot) {
  const Bytes bytes = pattern(1500, 8);
  const std::string cid = put(A(), bytes, "image/jpeg");
  runtime_->block_on(B().network().request_media_from(A().peer(), {cid}));
  ASSERT_TRUE(B().wait_for_event("media-ready", "\"" + cid + "\""));
  auto stored = read_file(media::flat_media_dir(B().data_dir()) / cid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, bytes);
  EXPECT_TRUE(wait_log("Media " + cid + " stored: 1500 bytes (first responder wins)"));

  // S answers every whole-file request with other bytes: they are refused.
  const std::string wanted = sha256_hex(pattern(900, 10));
  {
    std::lock_guard guard(recorder_->lock);
    recorder_->v1_answer = [](const std::string&) { return media::MediaV1Response{"image/jpeg", pattern(900, 11)}; };
  }
  runtime_->block_on(B().network().request_media_from(S().peer(), {wanted}));
  ASSERT_TRUE(wait_log("Media CID mismatch: expected " + wanted + ", got " + sha256_hex(pattern(900, 11))));
  EXPECT_FALSE(std::filesystem::exists(media::flat_media_dir(B().data_dir()) / wanted));
  EXPECT_EQ(B().payloads("media-ready"), std::vector<std::string>{"\"" + cid + "\""});
}

// ---- HLS objects served from the cache, and their regeneration

runtime::Task<bool> recently_requested(media::HlsCacheHandle cache, std::string cid) {
  auto guard = co_await cache->mutex.lock();
  co_return cache->cache.hls_recently_requested(cid);
}

// True when no regeneration of `cid` is marked as running (the mark is taken and
// given back at once).
runtime::Task<bool> no_regeneration_running(media::HlsCacheHandle cache, std::string cid) {
  auto guard = co_await cache->mutex.lock();
  const bool free = cache->cache.hls_begin_regeneration(cid);
  if (free) cache->cache.hls_end_regeneration(cid);
  co_return free;
}

TEST_F(MediaServing, ACachedSegmentIsServedFromMemoryAndAMissedOneIsCutAgainOnce) {
  auto path = media::testing::video_fixture({.seconds = 24});
  if (!path) GTEST_SKIP() << "no ffmpeg to make a video";
  auto video = read_file(*path);
  ASSERT_TRUE(video);
  auto package = media::segment_video(*video);
  ASSERT_TRUE(package) << package.error().message();
  ASSERT_GE(package->segment_cids.size(), 3u);
  const std::string video_cid = put(A(), *video, "video/mp4");
  // The message lists one segment that the video does not make: a CID that a
  // regeneration cannot produce.
  const std::string bogus = sha256_hex(Bytes{42, 42});
  const std::string later_bogus = sha256_hex(Bytes{43, 43});
  wire::ChatMessage m;
  m.id = "video-message";
  m.group_id = sha256_hex(Bytes{1});
  m.sender_peer_id = A().peer().to_bytes();
  m.timestamp = 1'700'000'000;
  m.media_cid = video_cid;
  m.media_type = "video/mp4";
  m.hls_init_cid = package->init_cid;
  m.hls_segment_cids = package->segment_cids;
  m.hls_segment_cids.push_back(bogus);
  m.hls_segment_cids.push_back(later_bogus);
  ASSERT_TRUE(A().store().messages().insert_message(m));
  const media::HlsCacheHandle cache = A().shared().hls_cache;

  // A segment in the cache: META describes it as video, CHUNK reads it from
  // memory, an offset past its end gives no data.
  const Bytes held = pattern(10'000, 12);
  const std::string held_cid = media::compute_cid(held);
  runtime_->block_on([](media::HlsCacheHandle c, std::string k, Bytes b) -> runtime::Task<void> {
    auto guard = co_await c->mutex.lock();
    c->cache.insert(k, std::move(b));
  }(cache, held_cid, held));
  auto hm = meta(held_cid);
  ASSERT_TRUE(hm) << hm.error().message();
  EXPECT_EQ(*hm, (state::MediaMeta{"video/mp4", held.size(), false}));
  auto hc = chunk(held_cid, 9'000, 5'000);
  ASSERT_TRUE(hc);
  EXPECT_EQ(*hc, Bytes(held.begin() + 9'000, held.end()));
  auto hp = chunk(held_cid, 20'000, 5'000);
  ASSERT_TRUE(hp);
  EXPECT_TRUE(hp->empty());

  // A missed segment of the stored video: not there yet but being cut again in
  // the background (an answer that is not "not found", so the requester asks
  // again soon), then served.
  const std::string& second = package->segment_cids[1];
  auto first_try = meta(second);
  ASSERT_FALSE(first_try);
  EXPECT_EQ(first_try.error().message(), "busy: being prepared, ask again");
  ASSERT_TRUE(wait_log(fmt::format("[HLS-REGEN] background package cached ({} segs) for {} (requested included)",
                                   package->segments.size(), second.substr(0, 16))));
  auto later = meta(second);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->total_size, package->segments[1].bytes.size());
  auto body = chunk(second, 0, 4u << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, package->segments[1].bytes);
  EXPECT_TRUE(runtime_->block_on(no_regeneration_running(cache, second)));

  // A listed CID the video does not make costs one regeneration, then none for
  // 120 s. Regenerations run one after another in the order they were started,
  // so once a later one has logged, an earlier second attempt would have too.
  // While it runs the CID is being prepared; once it found nothing, not found.
  const std::string absent_line = "(requested absent)";
  auto cutting = meta(bogus);
  ASSERT_FALSE(cutting);
  EXPECT_EQ(cutting.error().message(), "busy: being prepared, ask again");
  ASSERT_TRUE(wait_log("for " + bogus.substr(0, 16) + " " + absent_line));
  auto absent = meta(bogus);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "not found");
  auto absent_chunk = chunk(bogus, 0, 10);
  ASSERT_FALSE(absent_chunk);
  EXPECT_EQ(absent_chunk.error().message(), "read error: not available");
  ASSERT_FALSE(meta(later_bogus));
  ASSERT_TRUE(wait_log("for " + later_bogus.substr(0, 16) + " " + absent_line));
  EXPECT_EQ(lines("for " + bogus.substr(0, 16) + " " + absent_line), 1);
  ASSERT_TRUE(runtime_->block_on(recently_requested(cache, bogus)));
  clock_->advance(121s);
  ASSERT_FALSE(meta(bogus));
  ASSERT_TRUE(wait_until([&] { return lines("for " + bogus.substr(0, 16) + " " + absent_line) == 2; }));
  EXPECT_TRUE(runtime_->block_on(no_regeneration_running(cache, bogus)));

  // A CID that names no video here starts nothing at all: it gets a request mark
  // and no regeneration log line.
  const std::string stranger = sha256_hex(Bytes{9, 9, 9});
  auto unknown = meta(stranger);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "not found");
  EXPECT_TRUE(runtime_->block_on(recently_requested(cache, stranger)));
  EXPECT_EQ(lines("for " + stranger.substr(0, 16) + " (requested"), 0);
}

// ---- failed media v1 requests of A: zombie connections and retries

// Hands A's handler a failure of one of its media v1 requests, on A's loop.
void fail_request_of_a(EventNode& a, const PeerId& peer, const std::string& cid,
                       p2p::request_response::OutboundFailure::Kind kind) {
  static std::atomic<network::RequestId> next{1'000'000'000};
  const network::RequestId id = next++;
  std::promise<void> done;
  runtime::spawn_on(a.loop_node().strand(),
                    [](EventNode& n, PeerId p, std::string c, network::RequestId r,
                       p2p::request_response::OutboundFailure::Kind k, std::promise<void>& d) -> runtime::Task<void> {
                      HandlerContext ctx{n.loop_node().loop().context(), n.shared()};
                      ctx.loop.pending.media_v1.insert(r, c, ctx.loop.clock.now());
                      V1::Event failure = V1::OutboundFailureEvent{p, std::nullopt, r, {k, {}}};
                      co_await handle_media_v1_event(std::move(failure), ctx);
                      d.set_value();
                    }(a, peer, cid, id, kind, done));
  done.get_future().wait();
}

TEST_F(MediaServing, TwoTimeoutsOfAnOrdinaryPeerWithin60sCloseItsConnectionsAndInfrastructureIsSpared) {
  using Kind = p2p::request_response::OutboundFailure::Kind;
  const std::string cid = sha256_hex(Bytes{5, 5});
  const std::string s_short = network::short_peer_id(S().peer());
  auto connected = [&] {
    return on_strand(A().loop_node().strand(), [&] { return A().loop_node().node().swarm->is_connected(S().peer()); });
  };
  // 61 s apart: two first timeouts, nothing closed.
  fail_request_of_a(A(), S().peer(), cid, Kind::kTimeout);
  clock_->advance(61s);
  fail_request_of_a(A(), S().peer(), cid, Kind::kTimeout);
  EXPECT_EQ(lines("[RR-TIMEOUT] First media timeout to " + s_short), 2);
  EXPECT_TRUE(connected());
  // An answer from the peer clears its record: the next timeout is a first one.
  ASSERT_TRUE(on_strand(A().loop_node().strand(), [&] {
    A().loop_node().loop().peers().media_timeouts.erase(S().peer());
    return true;
  }));
  // As a nerve its timeouts never close anything.
  A().network().nerve_peer_ids->with([&](auto& set) { set.insert(S().peer().to_base58()); });
  fail_request_of_a(A(), S().peer(), cid, Kind::kTimeout);
  fail_request_of_a(A(), S().peer(), cid, Kind::kTimeout);
  A().network().nerve_peer_ids->with([&](auto& set) { set.erase(S().peer().to_base58()); });
  EXPECT_EQ(lines("[RR-TIMEOUT] media timeout a infra " + s_short), 2);
  EXPECT_TRUE(connected());
  // A closed connection is no timeout.
  fail_request_of_a(A(), S().peer(), cid, Kind::kConnectionClosed);
  EXPECT_EQ(lines("[RR-TIMEOUT] First media timeout to " + s_short), 2);
  // 30 s apart: the second closes every connection to the peer.
  fail_request_of_a(A(), S().peer(), cid, Kind::kTimeout);
  clock_->advance(30s);
  fail_request_of_a(A(), S().peer(), cid, Kind::kTimeout);
  EXPECT_EQ(lines("[RR-TIMEOUT] Closing zombi connection to " + s_short), 1);
  EXPECT_TRUE(wait_until([&] { return !connected(); }));
  // Back for the tests that follow. S can still hold its side of the closed
  // connection for a moment on a loaded machine and take the dial for one it
  // already has, so it dials again until the two are connected.
  ASSERT_TRUE(wait_until(
      [&] {
        if (connected()) return true;
        (void)runtime_->block_on(S().network().dial_address_confirmed(A().loop_node().tcp_address()));
        return connected();
      },
      60s));
  fail_request_of_a(A(), S().peer(), cid, Kind::kTimeout);
  // The record went with the close: a first timeout again.
  EXPECT_EQ(lines("[RR-TIMEOUT] First media timeout to " + s_short), 4);
}

TEST_F(MediaServing, AFailedDownloadIsRetriedThreeTimesRotatingOverTheOtherConnectedPeers) {
  using Kind = p2p::request_response::OutboundFailure::Kind;
  const std::string cid = sha256_hex(Bytes{6, 6});
  // The failing peer is none of A's connections: every connected peer is a
  // candidate, in the node's own order.
  const PeerId gone = PeerId::random();
  const auto candidates =
      on_strand(A().loop_node().strand(), [&] { return A().loop_node().node().swarm->connected_peers(); });
  ASSERT_EQ(candidates.size(), 2u);
  for (std::uint32_t attempt = 1; attempt <= 4; ++attempt) {
    fail_request_of_a(A(), gone, cid, Kind::kDialFailure);
  }
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    const PeerId& target = candidates[(attempt - 1) % candidates.size()];
    EXPECT_EQ(lines(fmt::format("[MEDIA-RETRY] Retrying {} from peer {} (attempt {})", cid.substr(0, 16),
                                network::short_peer_id(target), attempt)),
              1)
        << attempt;
  }
  EXPECT_EQ(lines("[MEDIA-RETRY] Retrying " + cid.substr(0, 16)), 3);  // the fourth failure asks nobody

  // A CID whose file arrived meanwhile: its retry count goes, nobody is asked.
  const std::string arrived = put(A(), pattern(64, 13));
  fail_request_of_a(A(), gone, arrived, Kind::kDialFailure);
  EXPECT_EQ(lines("[MEDIA-RETRY] Retrying " + arrived.substr(0, 16)), 0);
  EXPECT_FALSE(on_strand(A().loop_node().strand(),
                         [&] { return A().loop_node().loop().peers().failed_media.contains(arrived); }));
  EXPECT_TRUE(on_strand(A().loop_node().strand(),
                        [&] { return A().loop_node().loop().peers().failed_media.contains(cid); }));
}

// ---- a missing thumbnail of a new message

// B's handler takes a chat message of A carrying `thumb_cid`, as gossip hands it,
// in a group B has joined.
void chat_at_b(EventNode& b, const PeerId& sender, const std::string& id, const std::string& thumb_cid) {
  wire::Group joined;
  joined.id = sha256_hex(Bytes{3});
  joined.name = "Fotos";
  ASSERT_TRUE(b.store().groups().save_group(joined));
  wire::ChatMessage m;
  m.id = id;
  m.group_id = joined.id;
  m.sender_peer_id = sender.to_bytes();
  m.sender_name = "ana";
  m.timestamp = 1'700'000'000;
  m.text = "foto";
  m.thumb_cid = thumb_cid;
  const Bytes payload = m.encode();
  on_strand(b.loop_node().strand(), [&] {
    HandlerContext ctx{b.loop_node().loop().context(), b.shared()};
    handle_chat_message(payload, GossipOrigin{sender, sender, "t"}, ctx);
  });
}

TEST_F(MediaServing, AThumbnailNoPeerDeliversComesFromANerveAndOneThatIsNoCidIsAskedOfNobody) {
  desktop::nerve::testing::FakeNerve nerve;
  const Bytes thumb = pattern(700, 20);
  const std::string cid = media::compute_cid(thumb);
  nerve.on("/media/" + cid, {.body = std::string(thumb.begin(), thumb.end())});
  // The nerve fetch as the transfer part makes it: an HTTP GET, the bytes held to
  // their CID, then stored.
  auto fetched = std::make_shared<std::atomic<int>>(0);
  on_strand(B().loop_node().strand(), [&] {
    B().shared().fetch_media_from_nerves = [base = nerve.base_url(), dir = B().data_dir(), fetched](
                                               std::string c, std::string) -> runtime::Task<void> {
      return [](std::string url, std::filesystem::path data_dir, std::string want,
                std::shared_ptr<std::atomic<int>> n) -> runtime::Task<void> {
        ++*n;
        auto body = co_await desktop::nerve::http_get(std::move(url));
        if (!body) co_return;
        const Bytes bytes(body->begin(), body->end());
        if (media::compute_cid(bytes) == want) (void)media::store_media_bytes(data_dir, bytes, "image/jpeg");
      }(base + "/media/" + c, dir, c, fetched);
    };
  });
  // Nobody connected holds it (A and S answer that they lack it): after 5 s the
  // nerve is asked once and the thumbnail stored.
  chat_at_b(B(), A().peer(), "with-thumb", cid);
  ASSERT_TRUE(wait_log("[THUMB] Auto-fetching thumbnail " + cid.substr(0, 16) + " from 2 peers"));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(media::flat_media_dir(B().data_dir()) / cid); }, 30s));
  EXPECT_EQ(nerve.count("/media/" + cid), 1u);
  EXPECT_EQ(fetched->load(), 1);

  // A thumbnail name that is no CID goes neither to peers nor to a nerve.
  chat_at_b(B(), A().peer(), "bad-thumb", "../../etc/x");
  EXPECT_EQ(lines("[THUMB] Auto-fetching thumbnail ../../etc/x"), 0);
  EXPECT_EQ(lines("[THUMB] Ignored thumbnail ../../etc/x of message bad-thum: not a content id"), 1);
  on_strand(B().loop_node().strand(), [&] { B().shared().fetch_media_from_nerves = nullptr; });
}

// ---- a Vezuz HasCids question, answered off the loop

TEST_F(MediaServing, HasCidsAnswersOneFlagPerCidInOrderAndNoCidTextNamesAFile) {
  const std::string flat = put(A(), pattern(100, 30));
  // In a group folder the media index does not name: found by the full search.
  const Bytes grouped = pattern(100, 31);
  const std::string grouped_cid = media::compute_cid(grouped);
  ASSERT_TRUE(media::store_media_in_folder(media::flat_media_dir(A().data_dir()), "fotos_" + std::string(64, 'a'),
                                           grouped, "image/jpeg"));
  ASSERT_TRUE(write_file_atomic(A().data_dir() / "sentinel2", pattern(10, 32)));
  const std::vector<std::string> asked = {sha256_hex(Bytes{1, 1}), flat, "../sentinel2", upper(flat), grouped_cid, ""};
  const network::RequestId id = on_strand(S().strand(), [&] {
    return network::send_lethe_query(*S().node().behaviour.lethe_query, A().peer(),
                                     wire::LetheQueryRequest{wire::LetheQueryRequest::HasCids{asked}});
  });
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard guard(recorder_->lock);
    return recorder_->lethe.count(id) != 0;
  }));
  std::lock_guard guard(recorder_->lock);
  auto* flags = std::get_if<wire::LetheQueryResponse::HasCidsResp>(&recorder_->lethe.at(id).kind);
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags->flags, (std::vector<bool>{false, true, false, false, true, false}));
}

}  // namespace
}  // namespace quorbelle::events
