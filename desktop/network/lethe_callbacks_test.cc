// The Vezuz callbacks between real nodes on 127.0.0.1: a storage node (the
// handler's whole node) fetches pieces from a scripted peer that misbehaves and
// from a desktop node that serves them through its own media serving.
#include "desktop/network/lethe_callbacks.h"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/file_io.h"
#include "core/crypto/base58.h"
#include "core/lethe/attestation.h"
#include "core/lethe/storage.h"
#include "core/media/media_codecs.h"
#include "core/media/media_store.h"
#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/network/loop_events.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::network {
namespace {

using namespace std::chrono_literals;
using events::testing::EventNode;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using testing::on_strand;
using testing::wait_until;
using R2 = media::MediaV2Response;
using V2 = p2p::node::MediaV2Behaviour;
using L = p2p::node::LetheQueryBehaviour;

// Repeatable test bytes. The i >> 11 term raises the values by one every 2048 bytes, so
// neighbouring blocks differ: with seed 3, byte 0 is 21 and byte 2048 is 22.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 11)) & 0xff);
  return out;
}

// ---- the peer-id parser

TEST(PeerIdParser, TakesOnlyTheBase58FormOfAPeerIdsMultihash) {
  const PeerId ed = PeerId::random();
  Bytes sha = {0x12, 0x20};
  for (int i = 0; i < 32; ++i) sha.push_back(static_cast<std::uint8_t>(i * 7));
  // The length byte matches the 43 bytes that follow, so the multihash is well formed and fails
  // only for being one byte above the limit of 42.
  Bytes long_identity = {0x00, 43};
  long_identity.resize(45, 0x08);
  // Announces a digest of 32 bytes (0x20) but carries two.
  Bytes wrong_digest_length = {0x12, 0x20, 0x01, 0x02};
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"an Ed25519 peer id", ed.to_base58(), true},
      {"a sha2-256 peer id", crypto::base58_encode(sha), true},
      {"empty", "", false},
      {"outside the alphabet", "12D3KooW0OIl", false},
      {"base58 that is no multihash", crypto::base58_encode(as_bytes(std::string_view("hello world"))), false},
      {"an identity multihash of 43 bytes", crypto::base58_encode(long_identity), false},
      {"a sha2-256 multihash cut short", crypto::base58_encode(wrong_digest_length), false},
      {"the CIDv1 text form", "bafzaajaiaejcb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_peer_id_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (parsed && c.accepted) {
      // Encoding the parsed id again must give the same text, which shows that no byte was lost or
      // changed on the way.
      EXPECT_EQ(parsed->to_base58(), c.text);
    }
  }
}

// ---- the sync sources

TEST(SyncSources, NervesInListOrderThenTheRegistryNeverTheNodeItself) {
  // The inputs cover each rule once: an unreadable id between two good nerves, the node itself in
  // the registry, and a nerve that the registry lists as well.
  runtime::Runtime rt(2);
  const PeerId own = PeerId::random();
  const PeerId nerve_a = PeerId::random();
  const PeerId nerve_b = PeerId::random();
  const PeerId storage = PeerId::random();
  auto nerves = std::make_shared<state::AsyncLocked<std::vector<state::NerveEntry>>>();
  auto registry = std::make_shared<state::AsyncLocked<state::LetheRegistry>>();
  {
    // Both guards sit in blocks of their own, because the provider takes the same locks later and
    // would wait for a guard still held here.
    auto guard = nerves->try_lock();
    ASSERT_TRUE(guard);
    for (std::string id : {nerve_b.to_base58(), std::string("not a peer id"), nerve_a.to_base58()}) {
      state::NerveEntry entry;
      entry.peer_id = std::move(id);
      (**guard).push_back(std::move(entry));
    }
  }
  {
    auto guard = registry->try_lock();
    ASSERT_TRUE(guard);
    (**guard).emplace(storage, wire::LethePeer{.peer_id = storage});
    (**guard).emplace(own, wire::LethePeer{.peer_id = own});
    (**guard).emplace(nerve_a, wire::LethePeer{.peer_id = nerve_a});
  }
  const lethe::SourceListProvider provider = make_sync_sources(nerves, registry, own);
  auto sources = rt.block_on(provider());
  // nerve_a comes once, as a nerve, although the registry has it too. Just one registry entry is
  // left after that, so the result does not depend on the order in which the registry is walked.
  const std::vector<lethe::SyncSource> expected = {
      {nerve_b, "nerve"}, {nerve_a, "nerve"}, {storage, "lethe"}};
  EXPECT_EQ(sources, expected);
}

// ---- the attestation callback

TEST(AttestationCallback, SignsForThePeerAndNeverWaitsForRoom) {
  (void)LogCapture::instance().take();
  auto keypair = std::make_shared<const crypto::Ed25519KeyPair>(crypto::Ed25519KeyPair::generate());
  const PeerId node = PeerId::from_ed25519(keypair->public_key());
  const PeerId peer = PeerId::random();
  const std::string cid(64, 'e');
  // Room for a single command, so one queued Keepalive is enough to fill the channel further down.
  auto [tx, rx] = runtime::channel<state::NetworkCommand>(1);
  auto emit = make_emit_attestation(keypair, tx);

  emit(cid, peer);
  auto queued = rx.try_recv();
  ASSERT_TRUE(queued);
  auto* push = std::get_if<state::NetworkCommand::AttestationPush>(&queued->kind);
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->peer, peer);
  auto attester = lethe::verify_attestation(push->attestation, lethe::unix_time_nanos(), lethe::kAttestationMaxAgeNs);
  ASSERT_TRUE(attester);
  // The attester recovered from the signature must be the id derived from the node's public key,
  // not the peer that the push is addressed to.
  EXPECT_EQ(*attester, node);
  EXPECT_EQ(std::string(push->attestation.content_id.begin(), push->attestation.content_id.end()), cid);

  // A full channel: the call returns, nothing more is queued, only the line is written.
  ASSERT_TRUE(tx.try_send(state::NetworkCommand{state::NetworkCommand::Keepalive{}}));
  // Ten characters are too few to be shortened, so this line shows the whole CID, while the one of
  // 64 characters is logged by its first 16.
  emit("0123456789", peer);
  auto held = rx.try_recv();
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::holds_alternative<state::NetworkCommand::Keepalive>(held->kind));
  EXPECT_FALSE(rx.try_recv());
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[ATTEST-EMIT] firing for cid=eeeeeeeeeeeeeeee to peer=" + peer.to_base58()), 1);
  EXPECT_EQ(count_containing(lines, "[ATTEST-EMIT] firing for cid=0123456789 to peer=" + peer.to_base58()), 1);
  EXPECT_EQ(count_containing(lines, "[ATTEST-EMIT]"), 2);
  // Counting the bare word as well shows that the lost push added no line under some other tag.
  EXPECT_EQ(count_containing(lines, "ATTEST"), 2);
  // A loop that is gone loses the push the same way.
  { auto gone = std::move(rx); }
  // The receiver was destroyed at the end of the block above, so this send meets a closed channel;
  // the test passes if the call simply returns.
  emit(cid, peer);
}

// ---- the fetch

// How the scripted peer answers: META with `size` (the real size when 0 is not
// asked for), each CHUNK with `shorten` bytes fewer and `shift` added to the offset.
struct Script {
  // The handler runs on the runtime's threads while the test reads and changes the script, so both
  // sides take this lock for the settings and counters.
  std::mutex lock;
  Bytes content;
  // Optional, so that a claim of 0 stays distinct from no claim, which reports the real size.
  std::optional<std::uint64_t> claimed_size;
  std::size_t shorten = 0;
  std::uint64_t shift = 0;
  std::size_t metas = 0;
  std::size_t chunks = 0;
  std::vector<wire::Attestation> pushes;
};

// Answers media requests from the script and records attestation pushes. The lambda holds its own
// share of the script, so the handler can use it for as long as the node keeps the handler.
SwarmEventHandler scripted_peer(std::shared_ptr<Script> script) {
  return [script](p2p::SwarmEvent event, LoopContext& loop) -> runtime::Task<void> {
    auto* b = std::get_if<p2p::BehaviourEvent>(&event);
    if (b && b->behaviour == "media_v2") {
      auto* e = std::any_cast<V2::Event>(&b->event);
      auto* m = e ? std::get_if<V2::Message>(e) : nullptr;
      if (auto* in = m ? std::get_if<V2::InboundRequest>(&m->message) : nullptr) {
        R2 answer{R2::Error{"not found"}};
        {
          std::lock_guard guard(script->lock);
          if (std::get_if<media::MediaV2Request::Meta>(&in->request.kind)) {
            ++script->metas;
            answer = R2{R2::Meta{script->claimed_size.value_or(script->content.size()), "image/png", false}};
          } else {
            // Whatever is not a Meta request is taken as a Chunk; std::get would throw on another
            // kind.
            const auto& chunk = std::get<media::MediaV2Request::Chunk>(in->request.kind);
            ++script->chunks;
            // Offset and length are clamped to the content, so a request past the end gets an
            // empty chunk rather than a read out of range. With shorten 1, a request for 2097152
            // bytes at offset 0 returns 2097151.
            const std::size_t from = std::min<std::size_t>(chunk.offset, script->content.size());
            std::size_t len = std::min<std::size_t>(chunk.length, script->content.size() - from);
            len -= std::min(len, script->shorten);
            Bytes data(script->content.begin() + static_cast<std::ptrdiff_t>(from),
                       script->content.begin() + static_cast<std::ptrdiff_t>(from + len));
            answer = R2{R2::Chunk{chunk.offset + script->shift, std::move(data)}};
          }
        }
        (void)loop.node.behaviour.media_v2->send_response(in->channel, std::move(answer));
        // Leaves before the fallback below, since this request's channel has already been
        // answered.
        co_return;
      }
    }
    if (b && b->behaviour == "lethe_query") {
      auto* e = std::any_cast<L::Event>(&b->event);
      auto* m = e ? std::get_if<L::Message>(e) : nullptr;
      auto* in = m ? std::get_if<L::InboundRequest>(&m->message) : nullptr;
      if (auto* push = in ? std::get_if<wire::LetheQueryRequest::AttestationPush>(&in->request.kind) : nullptr) {
        std::lock_guard guard(script->lock);
        script->pushes.push_back(push->attestation);
      }
    }
    // A recorded push arrives here too: the script only notes it and leaves the reply to the
    // common fallback.
    answer_unserved_request(event, loop);
  };
}

// A sink that keeps what it is given, refusing more than `bound` bytes.
class RecordingSink final : public lethe::PieceSink {
 public:
  explicit RecordingSink(std::uint64_t bound) : bound_(bound) {}
  // A refused size returns before the clear, so `data` keeps what it held; an accepted one starts
  // over, which keeps a failed candidate's bytes out of the next one's piece.
  runtime::Task<Status> begin(std::uint64_t size, std::string_view) override {
    ++begins;
    if (size > bound_) co_return Error(ErrorCode::kResourceExhausted, "above the bound");
    data.clear();
    co_return Status{};
  }
  runtime::Task<Status> write(ByteView chunk) override {
    // The largest single write shows how much of the piece was handed over at once.
    largest_write = std::max(largest_write, chunk.size());
    data.insert(data.end(), chunk.begin(), chunk.end());
    co_return Status{};
  }
  std::size_t begins = 0;
  std::size_t largest_write = 0;
  Bytes data;

 private:
  std::uint64_t bound_;
};

// Connects a storage node to one scripted peer. The peer's handler is installed while the script
// is still empty, so SetUp fills in the content before it dials.
class LetheFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    (void)LogCapture::instance().take();
    script->content = pattern(5 * 1024 * 1024 + 333, 3);
    ASSERT_TRUE(runtime.block_on(bad.network().dial_address_confirmed(storage.loop_node().tcp_address())));
    // The dial is confirmed on the scripted peer's side, but the storage node sends the requests,
    // so its own swarm must show the connection first. The swarm is read on the loop's strand,
    // where it is used.
    ASSERT_TRUE(wait_until([&] {
      return on_strand(storage.loop_node().strand(), [&] { return storage.loop_node().node().swarm->is_connected(bad.peer()); });
    }));
  }
  void TearDown() override { ::unsetenv(p2p::tcp::kAllowLoopbackEnv); }

  Result<std::string> fetch(const std::string& cid, RecordingSink& sink) {
    return runtime.block_on(fetch_piece_from_peers(storage.network(), cid, bad.peer(), sink));
  }
  // Reads the content without the lock, which holds as long as nothing writes it after SetUp.
  std::string cid() const { return media::compute_cid(script->content); }

  // Members are destroyed in reverse order, so the runtime must come first to outlive the nodes
  // built on it, and the script must precede `bad`, whose initializer captures it.
  runtime::Runtime runtime{4};
  EventNode storage{runtime};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  testing::LoopNode bad{runtime, {.event_handler = scripted_peer(script), .agent_version = "storage/1"}};
};

// The scripted peer is the hint in each case, and its failure is the error the fetch returns. The
// counters then show how far the exchange got before it was refused.
TEST_F(LetheFetch, APeerThatDoesNotSendWhatWasAskedIsRefused) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> claimed;
    std::size_t shorten;
    std::uint64_t shift;
    std::string error;
    std::size_t chunks;  // asked of the peer
  };
  // The first three cases stop before a chunk is asked. The third claims 1 GiB + 1, which passes
  // the 50 GiB limit, so the refusal can come only from the sink. The last keeps the right length
  // and shifts just the offset, so the length check cannot be what catches it.
  const std::vector<Case> cases = {
      {"size 0", 0, 0, 0, "unexpected size 0", 0},
      {"above 50 GiB", state::kMaxFetchSize + 1, 0, 0, "unexpected size 53687091201", 0},
      {"above the sink's bound", (std::uint64_t{1} << 30) + 1, 0, 0, "above the bound", 0},
      {"a short chunk", std::nullopt, 1, 0, "chunk len mismatch 2097151 vs 2097152", 1},
      {"another offset", std::nullopt, 0, 1, "chunk offset mismatch: asked 0, got 1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(script->lock);
      script->claimed_size = c.claimed;
      script->shorten = c.shorten;
      script->shift = c.shift;
      // Reset per case, because the expected counts are for one fetch and not running totals.
      script->metas = script->chunks = 0;
    }
    RecordingSink sink(std::uint64_t{1} << 30);
    auto got = fetch(cid(), sink);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    std::lock_guard guard(script->lock);
    EXPECT_EQ(script->metas, 1u);
    EXPECT_EQ(script->chunks, c.chunks);
  }
  // A peer that answers as asked delivers the piece, 2 MiB at a time.
  {
    std::lock_guard guard(script->lock);
    script->claimed_size.reset();
    script->shorten = 0;
    script->shift = 0;
    script->chunks = 0;
  }
  RecordingSink sink(std::uint64_t{1} << 30);
  auto got = fetch(cid(), sink);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "image/png");
  EXPECT_EQ(sink.data, script->content);
  // The piece is longer than two chunks, so a full chunk must be the largest write; a larger value
  // would mean that chunks were gathered first.
  EXPECT_EQ(sink.largest_write, std::size_t{state::kFetchChunkSize});
  std::lock_guard guard(script->lock);
  // 5 MiB + 333 bytes make two full chunks and one of 1048909 bytes.
  EXPECT_EQ(script->chunks, 3u);
}

// Runs the real start-up from end to end: the hinted peer fails at its first chunk, the holder
// delivers the piece, and the test then checks the event, the store, the file and the attestation
// in turn.
TEST_F(LetheFetch, TheIngestStoresAPieceTheNextCandidateServesWhenTheHintedPeerSendsAShortChunk) {
  EventNode holder(runtime);
  auto stored = media::store_media_bytes(holder.data_dir(), script->content, "image/png");
  ASSERT_TRUE(stored);
  // Both nodes must name the content by the same CID, or the holder could not serve the one the
  // storage node asks for.
  ASSERT_EQ(*stored, cid());
  ASSERT_TRUE(events::testing::connect(runtime, storage, holder));
  {
    std::lock_guard guard(script->lock);
    script->shorten = 1;
  }
  LetheTaskInputs in{.network = storage.network()};
  in.store = storage.loop_node().store();
  in.data_dir = storage.data_dir();
  in.config = []() -> runtime::Task<ui::LetheConfig> {
    ui::LetheConfig on;
    on.enabled = true;
    co_return on;
  };
  // The fixture's node owns the app, so the shared pointer gets a deleter that does nothing; the
  // app must then outlive the tasks that hold it.
  in.app = std::shared_ptr<state::AppHandle>(&storage.app(), [](state::AppHandle*) {});
  in.keypair = std::make_shared<const crypto::Ed25519KeyPair>(storage.keypair());
  // With no sources the sync loop has no peer to list, which leaves the item sent below as the
  // trigger for the fetch.
  in.sync_sources = []() -> runtime::Task<std::vector<lethe::SyncSource>> { co_return std::vector<lethe::SyncSource>{}; };
  in.executor = runtime.executor();
  lethe::IngestHandle ingest = start_lethe_tasks(std::move(in));
  // Names the scripted peer as the one that offered the piece, which makes it both the first
  // candidate and the receiver of the attestation.
  ASSERT_TRUE(ingest.live.try_send(lethe::IngestItem{bad.peer(), std::nullopt, cid(), std::nullopt}));

  // The store and the file are read below without further waiting, so this event has to come after
  // both are written.
  ASSERT_TRUE(storage.wait_for_event("lethe-fragment-stored", std::nullopt, 60s));
  const auto payload = nlohmann::json::parse(storage.payloads("lethe-fragment-stored").at(0));
  EXPECT_EQ(payload, (nlohmann::json{{"cid", cid()}, {"size", script->content.size()}}));
  auto held = storage.store().lethe().has_lethe_fragment(cid());
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
  auto path = lethe::lethe_fragment_path(storage.data_dir() / "media" / "lethe", cid());
  ASSERT_TRUE(path);
  auto bytes = read_file(*path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, script->content);
  {
    std::lock_guard guard(script->lock);
    EXPECT_EQ(script->chunks, 1u);  // refused at its first chunk
  }
  // The hinted peer hears the attestation, signed by the storage node.
  ASSERT_TRUE(wait_until([&] {
    // The push travels through the command channel and the network and may arrive after the event.
    // The lock is taken anew at each poll, so the handler can add the push in between.
    std::lock_guard guard(script->lock);
    return !script->pushes.empty();
  }));
  std::lock_guard guard(script->lock);
  auto attester = lethe::verify_attestation(script->pushes.at(0), lethe::unix_time_nanos(), lethe::kAttestationMaxAgeNs);
  ASSERT_TRUE(attester);
  // The attestation goes to the peer that offered the piece even though the bytes came from the
  // holder, and it carries the storage node's identity.
  EXPECT_EQ(*attester, storage.peer());
}

}  // namespace
}  // namespace quorbelle::network
