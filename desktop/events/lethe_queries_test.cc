// The Vezuz query protocol between real nodes on 127.0.0.1, with real stores and
// media folders. A is the storage node that answers (its loop on a manual clock,
// so a test decides when a peer's minute of attestation signatures is over); S is
// a bare loop that sends raw requests, records every answer and answers A's own
// requests as a test scripts it (with the wrong kind, or not at all); N speaks no
// Vezuz queries, so every request to it fails on the way.
#include "desktop/events/lethe_queries.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <mutex>

#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/lethe/attestation.h"
#include "core/media/media_store.h"
#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/network/command_handler.h"
#include "desktop/network/loop_events.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::events {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using testing::EventNode;
using testing::on_strand;
using testing::wait_until;
using L = p2p::node::LetheQueryBehaviour;
using Q = wire::LetheQueryRequest;
using R = wire::LetheQueryResponse;
using C = state::NetworkCommand;

std::string cid_of(std::string_view seed) { return sha256_hex(Bytes(seed.begin(), seed.end())); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A CID whose first hex digit is `digit`.
std::string cid_starting(char digit, std::string_view seed) {
  for (int i = 0;; ++i) {
    std::string cid = cid_of(std::string(seed) + std::to_string(i));
    if (cid[0] == digit) return cid;
  }
}

// What S learns of its own requests, and how it answers those sent to it.
struct Recorder {
  std::mutex lock;
  std::unordered_map<network::RequestId, R> answers;
  std::unordered_set<network::RequestId> failed;
  // S's answer to a Vezuz request; none: the exchange is dropped unanswered.
  std::function<std::optional<R>(const Q&)> answer;
};

network::SwarmEventHandler recording_handler(std::shared_ptr<Recorder> rec) {
  return [rec](p2p::SwarmEvent event, network::LoopContext& loop) -> runtime::Task<void> {
    auto* b = std::get_if<p2p::BehaviourEvent>(&event);
    auto* e = b && b->behaviour == "lethe_query" ? std::any_cast<L::Event>(&b->event) : nullptr;
    if (!e) {
      network::answer_unserved_request(event, loop);
      co_return;
    }
    std::lock_guard guard(rec->lock);
    if (auto* m = std::get_if<L::Message>(e)) {
      if (auto* out = std::get_if<L::OutboundResponse>(&m->message)) {
        rec->answers.emplace(out->request_id, std::move(out->response));
      } else if (auto* in = std::get_if<L::InboundRequest>(&m->message)) {
        std::optional<R> answer = rec->answer ? rec->answer(in->request) : std::nullopt;
        if (answer) {
          (void)loop.node.behaviour.lethe_query->send_response(in->channel, std::move(*answer));
        } else {
          in->channel = {};
        }
      }
    } else if (auto* f = std::get_if<L::OutboundFailureEvent>(e)) {
      rec->failed.insert(f->request_id);
    }
  };
}

// The inotify watch of a few files: whether any of them was opened or read.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<std::filesystem::path>& files) : fd_(::inotify_init1(IN_NONBLOCK)) {
    for (const auto& f : files) EXPECT_GE(::inotify_add_watch(fd_, f.c_str(), IN_OPEN | IN_ACCESS), 0) << f;
  }
  ~OpenWatch() { ::close(fd_); }
  bool touched() const {
    alignas(inotify_event) char buffer[4096];
    return ::read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

class LetheQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    runtime_ = new runtime::Runtime(4);
    clock_ = new runtime::ManualClock();
    auto [tx, rx] = runtime::channel<lethe::IngestItem>(4);
    ingest_rx_ = new runtime::Receiver<lethe::IngestItem>(std::move(rx));
    a_ = new EventNode(*runtime_, {.prepare = [tx = tx](HandlerShared& s) { s.lethe_feed = tx; }, .clock = clock_});
    recorder_ = std::make_shared<Recorder>();
    s_key_ = new crypto::Ed25519KeyPair(crypto::Ed25519KeyPair::generate());
    s_ = new network::testing::LoopNode(*runtime_,
                                        {.event_handler = recording_handler(recorder_), .keypair = *s_key_});
    n_ = new network::testing::LoopNode(*runtime_, {.lethe_query = false});
    for (network::testing::LoopNode* peer : {s_, n_}) {
      (void)runtime_->block_on(peer->network().dial_address_confirmed(a_->loop_node().tcp_address()));
      ASSERT_TRUE(wait_until([&] {
        return on_strand(peer->strand(), [&] { return peer->node().swarm->is_connected(a_->peer()); });
      }));
    }
  }
  static void TearDownTestSuite() {
    delete s_;
    delete n_;
    delete a_;
    delete ingest_rx_;
    delete s_key_;
    delete clock_;
    delete runtime_;
    recorder_.reset();
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }
  void SetUp() override {
    (void)LogCapture::instance().take();
    // A fresh minute of signatures for S at A.
    clock_->advance(61s);
    A().shared().lethe_settings->set(state::LetheSettings{});
    while (ingest_rx_->try_recv()) {
    }
    std::lock_guard guard(recorder_->lock);
    recorder_->answers.clear();
    recorder_->failed.clear();
    recorder_->answer = nullptr;
  }

  static EventNode& A() { return *a_; }
  static network::testing::LoopNode& S() { return *s_; }
  static network::testing::LoopNode& N() { return *n_; }

  // S's raw request to A and A's answer (none when the exchange failed).
  std::optional<R> ask(Q request) {
    const network::RequestId id = on_strand(S().strand(), [&] {
      return network::send_lethe_query(*S().node().behaviour.lethe_query, A().peer(), std::move(request));
    });
    EXPECT_TRUE(wait_until(
        [&] {
          std::lock_guard guard(recorder_->lock);
          return recorder_->answers.count(id) != 0 || recorder_->failed.count(id) != 0;
        },
        60s));
    std::lock_guard guard(recorder_->lock);
    auto it = recorder_->answers.find(id);
    if (it == recorder_->answers.end()) return std::nullopt;
    return it->second;
  }
  template <class Kind>
  Kind ask_for(Q request) {
    auto answer = ask(std::move(request));
    EXPECT_TRUE(answer.has_value());
    const Kind* kind = answer ? std::get_if<Kind>(&answer->kind) : nullptr;
    EXPECT_NE(kind, nullptr);
    return kind ? *kind : Kind{};
  }
  bool held(const std::string& cid) { return ask_for<R::HasCid>(Q{Q::HasCid{cid}}).has; }

  static void fragment(const std::string& cid, std::string_view prefix = "", std::uint8_t bits = 0) {
    ASSERT_TRUE(A().store().lethe().save_lethe_fragment(cid, "image/jpeg", 10, prefix, bits));
  }
  static std::string file(std::string_view seed) {
    auto cid = media::store_media_bytes(A().data_dir(), Bytes(seed.begin(), seed.end()), "image/png");
    EXPECT_TRUE(cid) << cid.error().message();
    return cid ? *cid : std::string();
  }

  // The attesters A recorded for `cid`, as base58 peer ids.
  static std::vector<std::string> attesters_at_a(const std::string& cid) {
    return A().shared().attestation_book->table()->with([&](network::AttestationMap& t) {
      std::vector<std::string> out;
      if (auto it = t.find(cid); it != t.end()) {
        for (const auto& [who, a] : it->second) out.push_back(who);
      }
      return out;
    });
  }

  int lines(std::string_view text) {
    (void)testing::logged(seen_, "");
    return count_containing(seen_, text);
  }

  std::vector<std::string> seen_;
  static inline runtime::Runtime* runtime_ = nullptr;
  static inline runtime::ManualClock* clock_ = nullptr;
  static inline EventNode* a_ = nullptr;
  static inline network::testing::LoopNode* s_ = nullptr;
  static inline network::testing::LoopNode* n_ = nullptr;
  static inline std::shared_ptr<Recorder> recorder_;
  static inline runtime::Receiver<lethe::IngestItem>* ingest_rx_ = nullptr;
  static inline crypto::Ed25519KeyPair* s_key_ = nullptr;
};

// ---- HasCid and HasCids

TEST_F(LetheQueries, HeldIsAFragmentRowOrAStoredFile) {
  const std::string row = cid_of("row only");
  fragment(row);
  const std::string stored = file("a stored file");
  EXPECT_TRUE(held(row));
  EXPECT_TRUE(held(stored));
  EXPECT_FALSE(held(cid_of("nowhere")));
  EXPECT_EQ(lines("asked HasCid " + row.substr(0, 16) + " -> yes"), 1);

  const std::vector<std::string> three = {cid_of("missing 1"), stored, cid_of("missing 2")};
  EXPECT_EQ(ask_for<R::HasCidsResp>(Q{Q::HasCids{three}}).flags, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(lines("batch HasCids 3 -> 1/3 have"), 1);
  EXPECT_TRUE(ask_for<R::HasCidsResp>(Q{Q::HasCids{}}).flags.empty());
}

// A text that is not a CID in its written form is "not held" before the store is
// asked or a path is made: each of these names a row in the store and a file
// that a path made of it would reach, and none is found or opened.
TEST_F(LetheQueries, ATextThatIsNoCidIsNotHeldAndNamesNoFile) {
  const std::string stored = file("the sentinels' model");
  const std::filesystem::path media = A().data_dir() / "media";
  struct Case {
    std::string text;
    std::filesystem::path sentinel;
  };
  const std::vector<Case> cases = {
      {"../x", A().data_dir() / "x"},
      {upper(stored), media / upper(stored)},
      {stored.substr(0, 63), media / stored.substr(0, 63)},
  };
  std::vector<std::filesystem::path> sentinels;
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_atomic(c.sentinel, Bytes{1, 2, 3}));
    fragment(c.text);
    sentinels.push_back(c.sentinel);
  }
  OpenWatch watch(sentinels);
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(held(c.text));
    texts.push_back(c.text);
  }
  texts.push_back(stored);
  EXPECT_EQ(ask_for<R::HasCidsResp>(Q{Q::HasCids{texts}}).flags, (std::vector<bool>{false, false, false, true}));
  EXPECT_TRUE(ask_for<R::AttestationResponse>(Q{Q::AttestationQuery{{"../x", upper(stored)}}}).attestations.empty());
  EXPECT_FALSE(watch.touched());
}

// ---- ListByShard

TEST_F(LetheQueries, AShardListingIsCutAtOneThousandAndTellsWhetherMoreFollow) {
  // 1,001 fragments of shard "7"/4, all stored within the same second or two.
  for (int i = 0; i < 1001; ++i) fragment(cid_of("shard " + std::to_string(i)), "7", 4);
  auto full = ask_for<R::ListByShardResp>(Q{Q::ListByShard{"7", 4, 0, 5000}});
  EXPECT_LE(full.cids.size(), 1000u);
  EXPECT_GT(full.cids.size(), 0u);
  EXPECT_TRUE(full.more);
  EXPECT_GT(full.next_since, 0u);

  auto none = ask_for<R::ListByShardResp>(Q{Q::ListByShard{"7", 4, 0, 0}});
  EXPECT_TRUE(none.cids.empty());
  EXPECT_TRUE(none.more);

  auto empty = ask_for<R::ListByShardResp>(Q{Q::ListByShard{"e", 4, 123, 10}});
  EXPECT_TRUE(empty.cids.empty());
  EXPECT_FALSE(empty.more);
  EXPECT_EQ(empty.next_since, 123u);

  // Another width is another shard.
  EXPECT_TRUE(ask_for<R::ListByShardResp>(Q{Q::ListByShard{"7", 8, 0, 10}}).cids.empty());
  EXPECT_EQ(lines("listed shard e/4b since 123 \u2192 0 cids (more=false)"), 1);
}

// ---- Notify

TEST_F(LetheQueries, ANoticeIsTakenOnlyWithTheRoleOnForOurShardsAndWhatWeLack) {
  const std::string ours = cid_starting('3', "ours");
  const std::string other = cid_starting('b', "other");
  const std::string kept = cid_starting('a', "kept");
  fragment(kept, "a", 4);
  auto notify = [&](const std::string& cid, std::string mime = "image/png") {
    return ask_for<R::NotifyAck>(Q{Q::Notify{cid, 1234, std::move(mime)}}).accepted;
  };

  // Off: refused, nothing offered.
  EXPECT_FALSE(notify(ours));
  A().shared().lethe_settings->set(state::LetheSettings{true, 4, {"a", "3"}});
  struct Case {
    std::string name;
    std::string cid;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"outside our shards", other, false},
      {"stored already", kept, false},
      {"no CID", "../" + ours.substr(3), false},
      {"in shard 3", ours, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notify(c.cid), c.accepted);
  }
  auto item = ingest_rx_->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->cid, ours);
  EXPECT_EQ(item->mime, std::optional<std::string>("image/png"));
  EXPECT_EQ(item->peer_hint, std::optional<PeerId>(S().peer()));
  EXPECT_EQ(item->size_hint, std::nullopt);
  EXPECT_FALSE(ingest_rx_->try_recv());
  EXPECT_EQ(lines("[LETHE-NOTIFY] accepted " + ours.substr(0, 16) + " (1234 bytes) from " + S().peer().to_base58()), 1);

  // Width 0 takes every CID; an empty MIME text is no MIME type. A command
  // holding the settings' own lock meanwhile holds nothing up: the answer comes
  // from the copy the settings' writers refresh.
  A().shared().lethe_settings->set(state::LetheSettings{true, 0, {}});
  auto held_by_a_command = A().shared().lethe_config->try_lock();
  ASSERT_TRUE(held_by_a_command);
  EXPECT_TRUE(notify(other, ""));
  held_by_a_command.reset();
  auto second = ingest_rx_->try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->mime, std::nullopt);
}

// The ingest queue is full and as many hand-overs wait as are allowed: the next
// notice is refused at once with a counted line, and the loop goes on answering.
TEST_F(LetheQueries, PastTheWaitingHandOversANoticeIsDroppedAndCounted) {
  EXPECT_EQ(LetheQueryState().ingest.limit(), 1024u);
  // A bound of 8 here, so that the test fills it quickly.
  const auto narrow = std::make_shared<LetheQueryState>(kAttestationSignaturesPerMinute, 8);
  const auto normal = on_strand(A().loop_node().strand(), [&] {
    return std::exchange(A().shared().lethe_queries, narrow);
  });
  A().shared().lethe_settings->set(state::LetheSettings{true, 0, {}});
  auto notify = [&](const std::string& cid) {
    return ask_for<R::NotifyAck>(Q{Q::Notify{cid, 1, ""}}).accepted;
  };
  network::IngestHandover& handover = narrow->ingest;
  // Room for 4 in the queue, then the waiting sends up to the bound.
  std::size_t offered = 0;
  while (handover.waiting() < handover.limit()) {
    ASSERT_TRUE(notify(cid_of("fill " + std::to_string(offered++))));
    ASSERT_LT(offered, handover.limit() + 16);
  }
  EXPECT_FALSE(notify(cid_of("one too many")));
  EXPECT_FALSE(notify(cid_of("two too many")));
  EXPECT_EQ(handover.dropped(), 2u);
  // One line for the first drop (and then one every 256), with the count.
  EXPECT_EQ(lines("[LETHE-INGEST] hand-over from notify dropped: 8 sends already wait for the ingest queue (1 "
                  "dropped so far)"),
            1);
  EXPECT_EQ(lines("dropped so far"), 1);
  EXPECT_FALSE(held(cid_of("one too many")));  // still answering

  // Draining the queue lets the waiting sends through, in turn.
  std::size_t taken = 0;
  ASSERT_TRUE(wait_until([&] {
    while (ingest_rx_->try_recv()) ++taken;
    return taken == offered;
  }));
  EXPECT_EQ(handover.waiting(), 0u);
  on_strand(A().loop_node().strand(), [&] { A().shared().lethe_queries = normal; });
}

// ---- attestations

TEST_F(LetheQueries, AnAttestationQueryIsAnsweredForHeldCidsWithinThePeersAllowance) {
  EXPECT_TRUE(ask_for<R::AttestationResponse>(Q{Q::AttestationQuery{{cid_of("not here")}}}).attestations.empty());

  // 1,000 held CIDs asked three times in one minute: 2,000 signatures, then none.
  std::vector<std::string> cids;
  for (int i = 0; i < 1000; ++i) cids.push_back(cid_of("attested " + std::to_string(i)));
  for (const auto& c : cids) fragment(c, "", 0);
  std::vector<std::string> asked = cids;
  asked.insert(asked.begin() + 1, cid_of("not held"));
  asked.pop_back();
  auto first = ask_for<R::AttestationResponse>(Q{Q::AttestationQuery{asked}});
  ASSERT_EQ(first.attestations.size(), 999u);
  const std::uint64_t now = lethe::unix_time_nanos();
  for (std::size_t i = 0; i < first.attestations.size(); ++i) {
    const wire::Attestation& a = first.attestations[i];
    EXPECT_EQ(std::string(a.content_id.begin(), a.content_id.end()), cids[i]);
    auto attester = lethe::verify_attestation(a, now, lethe::kAttestationMaxAgeNs);
    ASSERT_TRUE(attester);
    EXPECT_EQ(*attester, A().peer());
  }
  EXPECT_EQ(ask_for<R::AttestationResponse>(Q{Q::AttestationQuery{cids}}).attestations.size(), 1000u);
  EXPECT_EQ(ask_for<R::AttestationResponse>(Q{Q::AttestationQuery{cids}}).attestations.size(), 1u);
  EXPECT_TRUE(ask_for<R::AttestationResponse>(Q{Q::AttestationQuery{cids}}).attestations.empty());
  // Another minute, another allowance.
  clock_->advance(60s);
  EXPECT_EQ(ask_for<R::AttestationResponse>(Q{Q::AttestationQuery{cids}}).attestations.size(), 1000u);
}

TEST_F(LetheQueries, APushedAttestationCountsOnlyForItsOwnAttester) {
  const std::string cid = cid_of("pushed");
  auto attesters = [&] { return attesters_at_a(cid); };
  // A storage peer's attestation replayed by S, and attestations of keys S made
  // up: refused, nothing recorded.
  const crypto::Ed25519KeyPair storage = crypto::Ed25519KeyPair::generate();
  EXPECT_FALSE(ask_for<R::AttestationPushAck>(Q{Q::AttestationPush{lethe::sign_attestation(storage, cid)}}).accepted);
  for (int i = 0; i < 50; ++i) {
    const crypto::Ed25519KeyPair throwaway = crypto::Ed25519KeyPair::generate();
    ASSERT_FALSE(
        ask_for<R::AttestationPushAck>(Q{Q::AttestationPush{lethe::sign_attestation(throwaway, cid)}}).accepted);
  }
  EXPECT_TRUE(attesters().empty());
  EXPECT_EQ(A().shared().attestation_book->pending()->with([&](auto& p) { return p.count(cid); }), 0u);

  // S's own is taken, and counted for the page.
  EXPECT_TRUE(ask_for<R::AttestationPushAck>(Q{Q::AttestationPush{lethe::sign_attestation(*s_key_, cid)}}).accepted);
  EXPECT_EQ(attesters(), std::vector<std::string>{S().peer().to_base58()});
  EXPECT_EQ(A().shared().attestation_book->pending()->with([&](auto& p) { return p.at(cid); }), 1u);
  EXPECT_EQ(lines("[ATTEST-PUSH-IN] from peer=" + S().peer().to_base58() + " content_id_bytes=64"), 52);
}

// ---- the answers to A's own requests

TEST_F(LetheQueries, AnswersOfTheWrongKindGiveTheNegativeAnswerOfTheKindAsked) {
  state::NetworkHandle& net = A().network();
  struct Case {
    R wrong;
    std::string listing_error;
  };
  const std::vector<Case> cases = {
      {R{R::HasCid{true}}, "unexpected HasCid response"},
      {R{R::NotifyAck{true}}, "unexpected NotifyAck response"},
      {R{R::HasCidsResp{{true}}}, "unexpected HasCidsResp response"},
      {R{R::AttestationPushAck{true}}, "unexpected AttestationPushAck response"},
      {R{R::AttestationResponse{}}, "unexpected AttestationResponse response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing_error);
    {
      std::lock_guard guard(recorder_->lock);
      recorder_->answer = [wrong = c.wrong](const Q&) { return wrong; };
    }
    auto page = runtime_->block_on(net.lethe_list_by_shard(S().peer(), "a", 4, 0, 10));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), c.listing_error);
    if (!std::holds_alternative<R::NotifyAck>(c.wrong.kind)) {
      EXPECT_FALSE(runtime_->block_on(net.lethe_notify(S().peer(), cid_of("n"), "", 1)));
    }
    if (!std::holds_alternative<R::HasCidsResp>(c.wrong.kind)) {
      // Not the flags asked for, but the peer answered: alive.
      EXPECT_EQ(runtime_->block_on(net.lethe_has_cids(S().peer(), {cid_of("h")})), std::nullopt);
      EXPECT_TRUE(runtime_->block_on(net.lethe_probe(S().peer())));
    }
    if (!std::holds_alternative<R::HasCid>(c.wrong.kind)) {
      auto [tx, rx] = runtime::oneshot<R::HasCid>();
      ASSERT_TRUE(runtime_->block_on(net.command_tx.send(C{C::HasCid{S().peer(), cid_of("c"), std::move(tx)}})));
      auto has = runtime_->block_on(rx.recv());
      ASSERT_TRUE(has);
      EXPECT_FALSE(has->has);
    }
  }
}

// A request that fails on the way: the listing is told "outbound failure", the
// flags are none, and a heartbeat probe counts it as no answer.
TEST_F(LetheQueries, ARequestThatFailsOnTheWayIsNoAnswer) {
  state::NetworkHandle& net = A().network();
  auto page = runtime_->block_on(net.lethe_list_by_shard(N().peer(), "a", 4, 0, 10));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), network::kOutboundFailure);
  EXPECT_EQ(runtime_->block_on(net.lethe_has_cids(N().peer(), {cid_of("h")})), std::nullopt);
  EXPECT_FALSE(runtime_->block_on(net.lethe_probe(N().peer())));
  EXPECT_FALSE(runtime_->block_on(net.lethe_notify(N().peer(), cid_of("n"), "", 1)));
  // A peer that answers the probe, even with nothing, is alive.
  {
    std::lock_guard guard(recorder_->lock);
    recorder_->answer = [](const Q&) { return R{R::HasCidsResp{}}; };
  }
  EXPECT_TRUE(runtime_->block_on(net.lethe_probe(S().peer())));
  EXPECT_EQ(runtime_->block_on(net.lethe_has_cids(S().peer(), {})), std::optional<Bytes>(Bytes{}));
}

// Attestations returned for A's query count only when they are the answering
// peer's own: a storage peer's attestation in S's answer adds nothing, and
// attestations in an answer to anything but an attestation query are not looked at.
TEST_F(LetheQueries, ReturnedAttestationsCountOnlyAsTheAnsweringPeersOwn) {
  const std::string cid = cid_of("returned");
  const std::string unasked = cid_of("returned unasked");
  const crypto::Ed25519KeyPair storage = crypto::Ed25519KeyPair::generate();
  {
    std::lock_guard guard(recorder_->lock);
    recorder_->answer = [&](const Q& q) {
      const std::string& c = std::holds_alternative<Q::AttestationQuery>(q.kind) ? cid : unasked;
      return R{R::AttestationResponse{{lethe::sign_attestation(storage, c), lethe::sign_attestation(*s_key_, c)}}};
    };
  }
  // First an answer of that kind to a HasCids question: nothing is taken from it.
  EXPECT_FALSE(runtime_->block_on(A().network().lethe_has_cids(S().peer(), {unasked})));
  runtime_->block_on(A().network().lethe_attestation_query(S().peer(), {cid}));
  ASSERT_TRUE(wait_until([&] { return !attesters_at_a(cid).empty(); }));
  EXPECT_EQ(attesters_at_a(cid), std::vector<std::string>{S().peer().to_base58()});
  EXPECT_TRUE(attesters_at_a(unasked).empty());
}

// Four peers asking at once, again and again, about 1,000 CIDs A does not hold:
// the lookups run beside the loop, which takes every other event meanwhile and
// never spends a slow pass on them.
TEST(LetheQueriesUnderLoad, FourPeersAskingAboutAThousandMissingCidsLeaveTheLoopFree) {
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  (void)LogCapture::instance().take();
  runtime::Runtime runtime(4);
  EventNode a(runtime);
  std::vector<std::shared_ptr<Recorder>> recorders;
  std::vector<std::unique_ptr<network::testing::LoopNode>> peers;
  for (int i = 0; i < 4; ++i) {
    recorders.push_back(std::make_shared<Recorder>());
    peers.push_back(std::make_unique<network::testing::LoopNode>(
        runtime, network::testing::LoopNodeOptions{.event_handler = recording_handler(recorders.back())}));
    (void)runtime.block_on(peers.back()->network().dial_address_confirmed(a.loop_node().tcp_address()));
    ASSERT_TRUE(wait_until([&] {
      return on_strand(peers.back()->strand(), [&] { return peers.back()->node().swarm->is_connected(a.peer()); });
    }));
  }
  std::vector<std::string> missing;
  for (int i = 0; i < 1000; ++i) missing.push_back(cid_of("missing " + std::to_string(i)));

  constexpr std::size_t kRounds = 12;
  std::vector<std::vector<network::RequestId>> sent(peers.size());
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t p = 0; p < peers.size(); ++p) {
      sent[p].push_back(on_strand(peers[p]->strand(), [&] {
        return network::send_lethe_query(*peers[p]->node().behaviour.lethe_query, a.peer(), Q{Q::HasCids{missing}});
      }));
    }
  }
  auto answered = [&] {
    std::size_t n = 0;
    for (auto& r : recorders) {
      std::lock_guard guard(r->lock);
      n += r->answers.size() + r->failed.size();
    }
    return n;
  };
  // While they are answered, A's loop is looked at from its own strand: it gets
  // there between events, and no handling in the window was slow.
  std::uint64_t samples = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto [slow, max_ms] = on_strand(a.loop_node().strand(), [&] {
          const auto& stats = a.loop_node().loop().stats();
          return std::pair(stats.slow(), stats.max_ms());
        });
        EXPECT_EQ(slow, 0u);
        EXPECT_LE(max_ms, 250u);
        ++samples;
        return answered() == kRounds * peers.size();
      },
      120s));
  EXPECT_GT(samples, 0u);
  for (std::size_t p = 0; p < peers.size(); ++p) {
    std::lock_guard guard(recorders[p]->lock);
    EXPECT_TRUE(recorders[p]->failed.empty());
    for (network::RequestId id : sent[p]) {
      auto* flags = std::get_if<R::HasCidsResp>(&recorders[p]->answers.at(id).kind);
      ASSERT_NE(flags, nullptr);
      EXPECT_EQ(flags->flags, std::vector<bool>(1000, false));
    }
  }
  std::vector<std::string> seen;
  (void)testing::logged(seen, "");
  EXPECT_EQ(count_containing(seen, "[LOOP] slow event lethe_query"), 0);
  EXPECT_EQ(count_containing(seen, "batch HasCids 1000 -> 0/1000 have"), static_cast<int>(kRounds * peers.size()));
  ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
}

}  // namespace
}  // namespace quorbelle::events
