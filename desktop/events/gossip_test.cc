// Gossip records between three real nodes on 127.0.0.1 (A, B and C, each
// connected to the other two), with real stores and the page events recorded.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <array>
#include <fstream>
#include <limits>
#include <thread>

#include <boost/asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/crypto/ed25519.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/testing/log_capture.h"
#include "core/ui/message_records.h"
#include "core/lethe/ingest.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "desktop/events/deletion.h"
#include "desktop/events/gossip.h"
#include "desktop/events/groups.h"
#include "desktop/events/moderation.h"
#include "desktop/events/testing/events_fixture.h"
#include "p2p/node/node.h"
#include "p2p/pnet/pnet.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::events {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::LogCapture;
using quorbelle::testing::count_containing;
using testing::EventNode;
using network::testing::on_strand;
namespace fs = std::filesystem;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes sign(const EventNode& node, const std::string& text) {
  auto sig = node.keypair().sign(text_bytes(text));
  return Bytes(sig.begin(), sig.end());
}

// The group of the markers, joined by every node for every test.
const std::string kMarkerGroup = "marker-group";

class Gossip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    runtime_ = new runtime::Runtime(4);
    // The loops' ticks move only when a test moves their clocks.
    for (auto*& clock : clocks_) clock = new runtime::ManualClock();
    a_ = new EventNode(*runtime_, {.clock = clocks_[0]});
    b_ = new EventNode(*runtime_, {.clock = clocks_[1]});
    c_ = new EventNode(*runtime_, {.clock = clocks_[2]});
    ASSERT_TRUE(testing::connect(*runtime_, *a_, *b_));
    ASSERT_TRUE(testing::connect(*runtime_, *a_, *c_));
    ASSERT_TRUE(testing::connect(*runtime_, *c_, *b_));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete c_;
    delete runtime_;
    for (auto* clock : clocks_) delete clock;
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }
  void SetUp() override {
    (void)LogCapture::instance().take();
    for (EventNode* n : {a_, b_, c_}) n->app().clear();
    group_ = sha256_hex(text_bytes(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    topic_ = wire::group_topic(group_);
    ASSERT_TRUE(testing::join_topic(*runtime_, {a_, b_, c_}, topic_));
    // Every node has joined the test's group (chat is kept only for joined
    // groups) and the one the markers go to.
    for (EventNode* n : {a_, b_, c_}) {
      for (const std::string& id : {group_, kMarkerGroup}) {
        wire::Group g;
        g.id = id;
        g.name = "Grupo de prueba";
        ASSERT_TRUE(n->store().groups().save_group(g));
      }
    }
  }

  static EventNode& A() { return *a_; }
  static EventNode& B() { return *b_; }
  static EventNode& C() { return *c_; }

  // On the test's group topic unless told another.
  void publish(EventNode& from, wire::EnvelopeType type, Bytes payload, const std::string& topic = {}) {
    // Gossipsub drops a second copy of the same bytes: every envelope differs.
    wire::GossipEnvelope envelope{static_cast<std::int32_t>(type), std::move(payload), from.peer().to_bytes(),
                                  runtime::unix_seconds() * 1000 + (++published_ % 1000)};
    from.network().publish_to_topic(topic.empty() ? topic_ : topic, envelope.encode());
  }

  // Another well-formed group id of the test's own.
  std::string derived(const std::string& tag) const { return sha256_hex(text_bytes(group_ + tag)); }

  wire::ChatMessage chat(const EventNode& from, std::string id, std::string text) {
    wire::ChatMessage m;
    m.id = std::move(id);
    m.group_id = group_;
    m.sender_peer_id = from.peer().to_bytes();
    m.sender_name = "ana";
    m.timestamp = 1700000000;
    m.text = std::move(text);
    return m;
  }

  // What each node's gossip layer holds of the others, and the nodes' warnings.
  std::string flood_state();

  // Every record `from` published before this call has been handled by B once B
  // shows this fresh message of `from`: one publisher's messages reach a peer in
  // the order they were sent.
  bool marker(EventNode& from) {
    const std::string id = "marker-" + std::to_string(++markers_);
    wire::ChatMessage m = chat(from, id, "marker");
    m.group_id = kMarkerGroup;
    publish(from, wire::EnvelopeType::kChat, m.encode());
    return testing::wait_until([&] {
      for (const auto& p : B().payloads("new-message")) {
        if (p.find("\"id\":\"" + id + "\"") != std::string::npos) return true;
      }
      return false;
    });
  }

  std::optional<wire::ChatMessage> stored(EventNode& node, const std::string& id) {
    auto got = node.store().messages().get_message(group_, id);
    return got && *got ? std::optional<wire::ChatMessage>(**got) : std::nullopt;
  }

  std::size_t count(EventNode& node, std::string_view event, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& p : node.payloads(event)) n += p.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  static runtime::Runtime* runtime_;
  static std::array<runtime::ManualClock*, 3> clocks_;
  static EventNode* a_;
  static EventNode* b_;
  static EventNode* c_;
  static int markers_;
  static int published_;
  std::string group_;
  std::string topic_;
  std::vector<std::string> seen_;
};

runtime::Runtime* Gossip::runtime_ = nullptr;
std::array<runtime::ManualClock*, 3> Gossip::clocks_{};
EventNode* Gossip::a_ = nullptr;
EventNode* Gossip::b_ = nullptr;
EventNode* Gossip::c_ = nullptr;
int Gossip::markers_ = 0;
int Gossip::published_ = 0;

// ---- chat messages

TEST_F(Gossip, AChatMessageDatedMoreThanAnHourAheadIsRefused) {
  const std::int64_t now = runtime::unix_seconds();
  struct Case {
    const char* id;
    std::int64_t timestamp;
    bool kept;
  };
  const std::vector<Case> cases{{"ahead-2h", now + 7200, false},
                                {"end-of-time", std::numeric_limits<std::int64_t>::max(), false},
                                {"ahead-30m", now + 1800, true}};
  for (const Case& c : cases) {
    wire::ChatMessage m = chat(A(), c.id, "hola");
    m.timestamp = c.timestamp;
    publish(A(), wire::EnvelopeType::kChat, m.encode());
  }
  ASSERT_TRUE(marker(A()));
  for (const Case& c : cases) EXPECT_EQ(stored(B(), c.id).has_value(), c.kept) << c.id;
  EXPECT_EQ(count(B(), "new-message", "\"id\":\"ahead-"), 1u);
  EXPECT_TRUE(testing::wait_for_log(
      seen_, "[AUTH] Dropped ChatMessage end-of-t from " + A().peer().to_base58() + ": dated more than an hour ahead"));
}

TEST_F(Gossip, AChatMessageIsStoredAndShownAndOnlyItsPublisherMaySpeakForItsSender) {
  const wire::ChatMessage m = chat(A(), "m-1", "hola");
  publish(A(), wire::EnvelopeType::kChat, m.encode());
  ASSERT_TRUE(testing::wait_until([&] { return count(B(), "new-message", "\"id\":\"m-1\"") == 1; }));
  const std::string expected =
      R"({"id":"m-1","group_id":")" + group_ + R"(","sender_name":"ana","sender_peer_id":")" + A().peer().to_base58() +
      R"(","text":"hola","timestamp":1700000000,"time_str":")" + ui::local_time_hhmm(1700000000) +
      R"(","is_own":false,"media_cid":"","media_type":"","media_filename":"","media_size":0,"media_width":0,)"
      R"("media_height":0,"media_available":true,"media_on_disk":false,"media_start_ready":false,"thumb_cid":""})";
  EXPECT_EQ(B().payloads("new-message").back(), expected);
  ASSERT_TRUE(stored(B(), "m-1"));
  EXPECT_EQ(stored(B(), "m-1")->sender_peer_id, A().peer().to_bytes());

  // C claims A as the sender of a new message, then of A's own message id.
  publish(C(), wire::EnvelopeType::kChat, chat(A(), "m-forged", "soy ana").encode());
  wire::ChatMessage takeover = chat(C(), "m-1", "cambiado");
  publish(C(), wire::EnvelopeType::kChat, takeover.encode());
  ASSERT_TRUE(marker(C()));
  EXPECT_FALSE(stored(B(), "m-forged"));
  EXPECT_EQ(count(B(), "new-message", "m-forged"), 0u);
  EXPECT_EQ(count(B(), "new-message", "\"id\":\"m-1\""), 1u);
  EXPECT_EQ(stored(B(), "m-1")->text, "hola");
  EXPECT_EQ(stored(B(), "m-1")->sender_peer_id, A().peer().to_bytes());
  EXPECT_TRUE(testing::logged(seen_, "[AUTH] Dropped ChatMessage from " + C().peer().to_base58() + ": claims author " +
                                         A().peer().to_base58()));
  EXPECT_TRUE(testing::logged(seen_, "[AUTH] Dropped ChatMessage m-1 from " + C().peer().to_base58() +
                                         ": stored with another sender"));
}

TEST_F(Gossip, AMessageWithAMissingThumbnailAsksTheConnectedPeersForIt) {
  wire::ChatMessage m = chat(A(), "m-thumb", "foto");
  m.thumb_cid = std::string(64, 'e');
  m.thumb_data = {1, 2, 3};
  publish(A(), wire::EnvelopeType::kChat, m.encode());
  ASSERT_TRUE(B().wait_for_event("new-message"));
  ASSERT_TRUE(testing::wait_until([&] { return count(B(), "new-message", "m-thumb") == 1; }));
  // A and C, neither a bootstrap server.
  EXPECT_TRUE(testing::wait_for_log(seen_, "[THUMB] Auto-fetching thumbnail eeeeeeeeeeeeeeee from 2 peers"));
  for (const auto& p : B().payloads("new-message")) {
    if (p.find("m-thumb") != std::string::npos) {
      EXPECT_NE(p.find(R"("thumb_data_b64":"AQID")"), std::string::npos);
    }
  }
}

TEST_F(Gossip, AMessageWhoseMediaIsMissingNamesItsSenderAsHolderAndIsOfferedToTheIngest) {
  auto feed = runtime::channel<lethe::IngestItem>(16);
  auto& feed_tx = feed.first;
  auto& feed_rx = feed.second;
  testing::on_strand(B().loop_node().strand(), [&, tx = feed_tx] { B().shared().lethe_feed = tx; });
  wire::ChatMessage m = chat(A(), "m-media", "");
  m.media_cid = std::string(64, '5');
  m.media_type = "video/mp4";
  m.media_size = 1234;
  m.hls_init_cid = std::string(64, '6');
  m.hls_segment_cids = {std::string(64, '7'), "", std::string(64, '8')};
  m.timestamp = runtime::unix_seconds();
  publish(A(), wire::EnvelopeType::kChat, m.encode());
  ASSERT_TRUE(testing::wait_until([&] { return count(B(), "new-message", "m-media") == 1; }));
  testing::on_strand(B().loop_node().strand(), [&] { B().shared().lethe_feed.reset(); });
  EXPECT_TRUE(testing::wait_for_log(seen_, "[MEDIA] Deferred download for 5555555555555555 (1234 bytes)"));
  EXPECT_EQ(B().network().media_providers(m.media_cid), std::vector<PeerId>{A().peer()});
  // The media, the init segment and the two named segments, each with the sender.
  std::map<std::string, std::optional<std::string>> offered;
  ASSERT_TRUE(testing::wait_until([&] {
    while (auto item = feed_rx.try_recv()) {
      EXPECT_EQ(item->peer_hint, std::optional<PeerId>(A().peer()));
      offered[item->cid] = item->mime;
    }
    return offered.size() == 4;
  }));
  EXPECT_EQ(offered[m.media_cid], std::optional<std::string>("video/mp4"));
  EXPECT_EQ(offered[m.hls_init_cid], std::optional<std::string>("video/mp4"));
  EXPECT_EQ(offered[std::string(64, '8')], std::optional<std::string>("video/mp4"));
  const std::string payload = B().payloads("new-message").back();
  EXPECT_NE(payload.find(R"("media_available":true,"media_on_disk":false,"media_start_ready":false)"),
            std::string::npos);
}

TEST_F(Gossip, AMessageIsStoredEvenWhenThePageCannotBeTold) {
  B().app().fail_emits(true);
  publish(A(), wire::EnvelopeType::kChat, chat(A(), "m-unseen", "hola").encode());
  ASSERT_TRUE(testing::wait_until([&] { return stored(B(), "m-unseen").has_value(); }));
  EXPECT_TRUE(testing::wait_for_log(seen_, "Failed to emit: the page is gone"));
  B().app().fail_emits(false);
}

// ---- deletion by the sender

TEST_F(Gossip, OnlyTheSendersFreshSignedDeletionRemovesAMessageAndOnlyFilesNoOtherMessageHolds) {
  const std::string cid_own(64, 'a');
  const std::string cid_shared(64, 'b');
  wire::ChatMessage with_own = chat(A(), "d-1", "");
  with_own.media_cid = cid_own;
  wire::ChatMessage with_shared = chat(A(), "d-2", "");
  with_shared.media_cid = cid_shared;
  for (const auto& m : {with_own, with_shared}) publish(A(), wire::EnvelopeType::kChat, m.encode());
  ASSERT_TRUE(marker(A()));
  // Another message (of another group) shares the second file.
  wire::ChatMessage elsewhere = chat(C(), "other", "");
  elsewhere.group_id = "another-group";
  elsewhere.media_cid = cid_shared;
  ASSERT_TRUE(B().store().messages().insert_message(elsewhere));
  const fs::path media = B().data_dir() / "media";
  fs::create_directories(media);
  for (const auto& c : {cid_own, cid_shared}) {
    std::ofstream(media / c) << "x";
    std::ofstream(media / (c + ".mime")) << "image/png";
  }

  const std::int64_t now = runtime::unix_seconds();
  auto signal = [&](const EventNode& signer, const std::string& id, std::int64_t signed_at, std::int64_t carried) {
    wire::DeleteMediaSignal s{id, group_, "", signer.peer().to_bytes(), carried, {}};
    s.signature = sign(signer, delete_message_text(id, group_, signer.peer().to_base58(), signed_at));
    return s.encode();
  };
  // C deletes A's message with its own key; A re-timestamps a signature; A's
  // signature of two hours ago.
  publish(C(), wire::EnvelopeType::kDeleteMessage, signal(C(), "d-1", now, now));
  publish(A(), wire::EnvelopeType::kDeleteMessage, signal(A(), "d-1", now, now + 1));
  publish(A(), wire::EnvelopeType::kDeleteMessage, signal(A(), "d-1", now - 7200, now - 7200));
  ASSERT_TRUE(marker(C()));
  ASSERT_TRUE(marker(A()));
  EXPECT_TRUE(stored(B(), "d-1"));
  EXPECT_TRUE(B().payloads("message-deleted").empty());
  EXPECT_TRUE(testing::logged(seen_, "[DELETE] Rejected DeleteMessage for d-1: not sender"));
  EXPECT_TRUE(testing::logged(seen_, "[DELETE] Rejected DeleteMessage for d-1: signed at " +
                                         std::to_string(now - 7200) + ", outside the accepted window"));

  // The real thing, twice: the second finds nothing to delete.
  const Bytes valid = signal(A(), "d-1", now, now);
  publish(A(), wire::EnvelopeType::kDeleteMessage, valid);
  ASSERT_TRUE(B().wait_for_event("message-deleted"));
  EXPECT_EQ(B().payloads("message-deleted").back(),
            R"({"message_id":"d-1","group_id":")" + group_ + R"(","media_cid":")" + cid_own + R"("})");
  EXPECT_FALSE(stored(B(), "d-1"));
  EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(media / cid_own) && !fs::exists(media / (cid_own + ".mime")); }));
  (void)LogCapture::instance().take();
  seen_.clear();
  publish(A(), wire::EnvelopeType::kDeleteMessage, valid);
  publish(A(), wire::EnvelopeType::kDeleteMessage, signal(A(), "d-2", now, now));
  ASSERT_TRUE(testing::wait_until([&] { return B().payloads("message-deleted").size() == 2; }));
  EXPECT_FALSE(testing::logged(seen_, "[DELETE] Rejected DeleteMessage for d-1: not sender"));
  EXPECT_FALSE(testing::logged(seen_, "[DELETE] Message d-1 of group"));
  EXPECT_FALSE(stored(B(), "d-2"));
  ASSERT_TRUE(marker(A()));
  // The file of d-2 is still carried by the message of the other group.
  EXPECT_TRUE(fs::exists(media / cid_shared));
  EXPECT_TRUE(fs::exists(media / (cid_shared + ".mime")));
}

// ---- group records

wire::Group group_record(const std::string& id, const std::string& name, const EventNode* creator) {
  wire::Group g;
  g.id = id;
  g.name = name;
  g.description = "desc " + name;
  g.created_at = 1000;
  g.creator_name = name + "-owner";
  if (creator) g.creator_peer_id = creator->peer().to_bytes();
  return g;
}

// A group made by this version: its id proves its name, creator and creation time.
wire::Group proven_record(const std::string& name, const EventNode& creator) {
  return wire::Group::create(name, "desc " + name, {}, creator.peer().to_bytes(), name + "-owner", 1700000000);
}

TEST_F(Gossip, OnlyTheCreatorRenamesAJoinedGroupAndAGroupJoinedByIdTakesNoAnnouncerAsCreator) {
  // B joined the group by id: placeholder name, no creator.
  wire::Group stub;
  stub.id = group_;
  stub.name = "grupo_" + group_.substr(0, 6);
  ASSERT_TRUE(B().store().groups().save_group(stub));

  // C announces it naming A as creator: the name fills the placeholder, the
  // creator stays unknown.
  publish(C(), wire::EnvelopeType::kGroupAnnounce, group_record(group_, "Cocina", &A()).encode());
  ASSERT_TRUE(B().wait_for_event("groups-changed", "\"name-resolved\""));
  auto after_announce = **B().store().groups().get_group(group_);
  EXPECT_EQ(after_announce.name, "Cocina");
  EXPECT_TRUE(after_announce.creator_peer_id.empty());
  EXPECT_TRUE((**B().store().groups().get_directory_entry(group_)).creator_peer_id.empty());
  // A's own notice, naming A: A becomes the creator and renames.
  publish(A(), wire::EnvelopeType::kGroupMeta, group_record(group_, "Cocina de A", &A()).encode());
  ASSERT_TRUE(B().wait_for_event("groups-changed", "\"name-updated\""));
  auto joined = **B().store().groups().get_group(group_);
  EXPECT_EQ(joined.name, "Cocina de A");
  EXPECT_EQ(joined.creator_peer_id, A().peer().to_bytes());
  EXPECT_EQ(joined.created_at, 1000);

  // C renames (claiming to be the creator, or naming A): the joined group and
  // the directory entry stay as A named them.
  const std::size_t renames = B().payloads("groups-changed").size();
  publish(C(), wire::EnvelopeType::kGroupMeta, group_record(group_, "Robado", &C()).encode());
  publish(C(), wire::EnvelopeType::kGroupMeta, group_record(group_, "Robado 2", &A()).encode());
  ASSERT_TRUE(marker(C()));
  EXPECT_EQ(B().payloads("groups-changed").size(), renames);
  EXPECT_EQ((**B().store().groups().get_group(group_)).name, "Cocina de A");
  EXPECT_EQ((**B().store().groups().get_group(group_)).creator_peer_id, A().peer().to_bytes());
  EXPECT_EQ((**B().store().groups().get_directory_entry(group_)).name, "Cocina de A");
  EXPECT_EQ((**B().store().groups().get_directory_entry(group_)).creator_peer_id, A().peer().to_bytes());
}

TEST_F(Gossip, TheCreatorsNoticeMergesFieldByFieldAndANoticeOfAGroupNotJoinedOnlyFillsTheDirectory) {
  const std::string elsewhere = derived("-not-joined");
  publish(A(), wire::EnvelopeType::kGroupMeta, group_record(elsewhere, "Ajeno", &A()).encode());
  ASSERT_TRUE(marker(A()));
  EXPECT_TRUE(B().payloads("groups-changed").empty());
  EXPECT_EQ(B().payloads("directory-updated"), std::vector<std::string>{"\"meta-updated\""});
  EXPECT_FALSE(*B().store().groups().get_group(elsewhere));
  EXPECT_EQ((**B().store().groups().get_directory_entry(elsewhere)).name, "Ajeno");

  wire::Group joined = group_record(group_, "Original", &A());
  joined.created_at = 500;
  ASSERT_TRUE(B().store().groups().save_group(joined));
  struct Step {
    std::string name, description, creator_name;
    std::int64_t created_at;
    // What the joined group holds afterwards.
    std::string want_name, want_description;
    std::int64_t want_created_at;
  };
  const Step steps[] = {
      {"Uno", "", "", 0, "Uno", "desc Original", 500},        // empty texts and time keep what is stored
      {"Dos", "nueva", "", 900, "Dos", "nueva", 500},         // a later creation time does not replace
      {"Tres", "", "", 100, "Tres", "nueva", 100},            // an earlier one does
      {"", "", "", 0, "", "nueva", 100},                      // an empty name blanks the name
  };
  std::size_t changes = 0;
  for (const auto& step : steps) {
    wire::Group notice = group_record(group_, step.name, &A());
    notice.description = step.description;
    notice.creator_name = step.creator_name;
    notice.created_at = step.created_at;
    publish(A(), wire::EnvelopeType::kGroupMeta, notice.encode());
    ASSERT_TRUE(testing::wait_until([&] { return B().payloads("groups-changed").size() == changes + 1; }));
    ++changes;
    const wire::Group now = **B().store().groups().get_group(group_);
    EXPECT_EQ(now.name, step.want_name);
    EXPECT_EQ(now.description, step.want_description);
    EXPECT_EQ(now.created_at, step.want_created_at);
    EXPECT_EQ(now.creator_name, "Original-owner");
  }
}

TEST_F(Gossip, OnlyAnAnnouncedNameThatIsNoPlaceholderItselfResolvesAStoredPlaceholder) {
  wire::Group stub;
  stub.id = group_;
  stub.name = "group_abc";
  ASSERT_TRUE(B().store().groups().save_group(stub));
  // Either prefix marks a placeholder, on the announced name as on the stored one.
  for (const char* placeholder : {"grupo_xyz", "group_xyz"}) {
    publish(A(), wire::EnvelopeType::kGroupAnnounce, group_record(group_, placeholder, &A()).encode());
    ASSERT_TRUE(marker(A()));
    EXPECT_EQ((**B().store().groups().get_group(group_)).name, "group_abc") << placeholder;
  }
  // A name of 20 bytes or more is a name, whatever it begins with.
  const std::string real = "group_of_the_kitchen";
  publish(A(), wire::EnvelopeType::kGroupAnnounce, group_record(group_, real, &A()).encode());
  ASSERT_TRUE(B().wait_for_event("groups-changed", "\"name-resolved\""));
  const wire::Group now = **B().store().groups().get_group(group_);
  EXPECT_EQ(now.name, real);
  EXPECT_EQ(now.description, "desc " + real);
  // An announcement, even its creator's, names no creator the id does not prove.
  EXPECT_TRUE(now.creator_peer_id.empty());
}

TEST_F(Gossip, AnAnnouncementOfANewGroupIsCachedAndOnlyAPlaceholderNameIsReplaced) {
  std::vector<std::string> announced;
  // The handler reads its shared entries on the loop's strand.
  testing::on_strand(B().loop_node().strand(), [&] {
    B().shared().new_directory_groups = [&announced](const std::string& id) { announced.push_back(id); };
  });
  wire::Group named;
  named.id = group_;
  named.name = "Mi grupo";
  named.description = "mine";
  ASSERT_TRUE(B().store().groups().save_group(named));
  publish(A(), wire::EnvelopeType::kGroupAnnounce, group_record(group_, "Otro nombre", &A()).encode());
  publish(A(), wire::EnvelopeType::kGroupAnnounce, group_record(group_, "Otro nombre", &A()).encode());
  ASSERT_TRUE(marker(A()));
  testing::on_strand(B().loop_node().strand(), [&] { B().shared().new_directory_groups = nullptr; });
  EXPECT_EQ(announced, std::vector<std::string>{group_});
  EXPECT_EQ((**B().store().groups().get_group(group_)).name, "Mi grupo");
  EXPECT_EQ((**B().store().groups().get_directory_entry(group_)).name, "Otro nombre");
  EXPECT_GE(count(B(), "directory-updated", "\"new-group\""), 2u);
}

TEST_F(Gossip, ADirectoryEntryTakesAClaimedCreatorOnlyFromItsOwnRecordAndAProvenOneFromAnyRecord) {
  const std::string first = derived("-first"), unsure = derived("-unsure");
  const wire::Group river = proven_record("Río", A());
  // C announces A's group first, naming A: hearsay names no creator.
  publish(C(), wire::EnvelopeType::kGroupAnnounce, group_record(first, "Huerto", &A()).encode());
  // A group known with no creator yet (as a nerve's list brings one).
  wire::Group nameless;
  nameless.id = unsure;
  nameless.name = "grupo_1234";
  ASSERT_TRUE(B().store().groups().save_directory_entry(nameless));
  ASSERT_TRUE(marker(C()));
  ASSERT_TRUE((**B().store().groups().get_directory_entry(first)).creator_peer_id.empty());

  wire::Group claim = river;
  claim.name = "Robado";
  claim.creator_peer_id = C().peer().to_bytes();
  const auto kAnnounce = wire::EnvelopeType::kGroupAnnounce;
  const auto kMeta = wire::EnvelopeType::kGroupMeta;
  struct Step {
    EventNode* from;
    wire::EnvelopeType type;
    wire::Group record;
    // The directory entry afterwards.
    EventNode* want_creator;
    std::string want_name;
  };
  const Step steps[] = {
      // A's own record sets the creator; C's claim, or a rename in A's name, changes nothing.
      {&A(), kAnnounce, group_record(first, "Huerto", &A()), &A(), "Huerto"},
      {&C(), kAnnounce, group_record(first, "Robado", &C()), &A(), "Huerto"},
      {&C(), kMeta, group_record(first, "Robado", &C()), &A(), "Huerto"},
      {&C(), kMeta, group_record(first, "Robado", &A()), &A(), "Huerto"},
      // A renames its own group; naming C as creator moves no creator.
      {&A(), kMeta, group_record(first, "Huerto de A", &A()), &A(), "Huerto de A"},
      {&A(), kAnnounce, group_record(first, "Huerto de A", &C()), &A(), "Huerto de A"},
      // No creator known: C naming A fills the placeholder name, not the creator...
      {&C(), kAnnounce, group_record(unsure, "Pesca", &A()), nullptr, "Pesca"},
      // ...nor renames a named group.
      {&C(), kMeta, group_record(unsure, "Robado", &A()), nullptr, "Pesca"},
      // A's own record sets the creator; a later claim of C does not move it.
      {&A(), kAnnounce, group_record(unsure, "Pesca de A", &A()), &A(), "Pesca de A"},
      {&C(), kAnnounce, group_record(unsure, "Robado", &C()), &A(), "Pesca de A"},
      // A group whose id proves A: C's claim, seen first, is only a claim; A's
      // record passed on by C proves A, and C's claims no longer count.
      {&C(), kAnnounce, claim, &C(), "Robado"},
      {&C(), kAnnounce, river, &A(), "Río"},
      {&C(), kMeta, claim, &A(), "Río"},
      {&C(), kAnnounce, claim, &A(), "Río"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.record.name + " of " + step.record.id.substr(0, 8));
    publish(*step.from, step.type, step.record.encode());
    ASSERT_TRUE(marker(*step.from));
    const wire::Group entry = **B().store().groups().get_directory_entry(step.record.id);
    EXPECT_EQ(entry.creator_peer_id, step.want_creator ? step.want_creator->peer().to_bytes() : Bytes{});
    EXPECT_EQ(entry.name, step.want_name);
  }
}

TEST_F(Gossip, AForgedCreatorNeverReachesAJoinedGroupSoItsDeletionIsRefused) {
  // A's group, whose id proves A, reaches B's directory; C then claims it.
  const wire::Group mountain = proven_record("Montaña", A());
  const std::string id = mountain.id;
  ASSERT_TRUE(testing::join_topic(*runtime_, {a_, b_, c_}, wire::group_topic(id)));
  publish(A(), wire::EnvelopeType::kGroupAnnounce, mountain.encode(), wire::group_topic(id));
  ASSERT_TRUE(marker(A()));
  wire::Group claim = mountain;
  claim.creator_peer_id = C().peer().to_bytes();
  publish(C(), wire::EnvelopeType::kGroupAnnounce, claim.encode(), wire::group_topic(id));
  publish(C(), wire::EnvelopeType::kGroupMeta, claim.encode(), wire::group_topic(id));
  ASSERT_TRUE(marker(C()));
  // B joins from its directory, as join_group does, with A's and B's messages.
  ASSERT_TRUE(B().store().groups().save_group(**B().store().groups().get_directory_entry(id)));
  wire::ChatMessage from_a = chat(A(), "de-a", "hola");
  from_a.group_id = id;
  wire::ChatMessage own = chat(B(), "de-b", "mio");
  own.group_id = id;
  ASSERT_TRUE(B().store().messages().insert_message(from_a));
  ASSERT_TRUE(B().store().messages().insert_message(own));

  const std::int64_t now = runtime::unix_seconds();
  wire::DeleteGroupSignal forged{id, C().peer().to_bytes(), now, {}};
  forged.signature = sign(C(), delete_group_text(id, C().peer().to_base58(), now));
  publish(C(), wire::EnvelopeType::kDeleteGroup, forged.encode(), wire::group_topic(id));
  ASSERT_TRUE(marker(C()));
  EXPECT_TRUE(B().payloads("group-deleted").empty());
  EXPECT_EQ((**B().store().groups().get_group(id)).creator_peer_id, A().peer().to_bytes());
  EXPECT_TRUE(*B().store().messages().get_message(id, "de-a"));
  EXPECT_TRUE(*B().store().messages().get_message(id, "de-b"));
  EXPECT_TRUE(testing::logged(seen_, "[DELETE] Rejected DeleteGroup for " + id.substr(0, 8) + ": not creator"));
}

// A member that joined by id knows nothing of the group: the first notice on the
// group's own topic that names its own publisher is all it has. A proof, from
// whoever passes it on, replaces that claim; a notice elsewhere, or an
// announcement, never makes one.
TEST_F(Gossip, AJoinedGroupsClaimedCreatorComesFromItsOwnTopicAndGivesWayToTheProof) {
  const wire::Group river = proven_record("Río", A());
  const std::string id = river.id;
  const std::string topic = wire::group_topic(id);
  ASSERT_TRUE(testing::join_topic(*runtime_, {a_, b_, c_}, topic));
  wire::Group stub;
  stub.id = id;
  stub.name = "grupo_" + id.substr(0, 8);
  ASSERT_TRUE(B().store().groups().save_group(stub));
  wire::Group claim = river;
  claim.name = "Robado";
  claim.creator_peer_id = C().peer().to_bytes();
  // C's notice on another topic, and its announcement: no creator.
  publish(C(), wire::EnvelopeType::kGroupMeta, claim.encode(), topic_);
  publish(C(), wire::EnvelopeType::kGroupAnnounce, claim.encode(), topic);
  ASSERT_TRUE(marker(C()));
  EXPECT_TRUE((**B().store().groups().get_group(id)).creator_peer_id.empty());
  // C's notice on the group's topic: the first claim seen there.
  publish(C(), wire::EnvelopeType::kGroupMeta, claim.encode(), topic);
  ASSERT_TRUE(marker(C()));
  EXPECT_EQ((**B().store().groups().get_group(id)).creator_peer_id, C().peer().to_bytes());
  // A's record, passed on by C in an announcement: the proof replaces the claim
  // and restores the name the id holds.
  publish(C(), wire::EnvelopeType::kGroupAnnounce, river.encode(), topic);
  ASSERT_TRUE(marker(C()));
  wire::Group joined = **B().store().groups().get_group(id);
  EXPECT_EQ(joined.creator_peer_id, A().peer().to_bytes());
  EXPECT_EQ(joined.name, "Río");
  EXPECT_EQ(joined.creator_name, "Río-owner");
  EXPECT_TRUE(testing::logged(seen_, "[DIR] Group " + id.substr(0, 8) + ": its id proves " + A().peer().to_base58()));
  // C's claims change nothing after it, and its deletion is refused.
  publish(C(), wire::EnvelopeType::kGroupMeta, claim.encode(), topic);
  const std::int64_t now = runtime::unix_seconds();
  wire::DeleteGroupSignal forged{id, C().peer().to_bytes(), now, {}};
  forged.signature = sign(C(), delete_group_text(id, C().peer().to_base58(), now));
  publish(C(), wire::EnvelopeType::kDeleteGroup, forged.encode(), topic);
  ASSERT_TRUE(marker(C()));
  joined = **B().store().groups().get_group(id);
  EXPECT_EQ(joined.creator_peer_id, A().peer().to_bytes());
  EXPECT_EQ(joined.name, "Río");
  EXPECT_TRUE(B().payloads("group-deleted").empty());
}

TEST_F(Gossip, GroupRecordsWithMalformedIdsAreDropped) {
  std::vector<std::string> malformed = {"", "../../x", std::string(5000, 'z'), std::string(64, 'A'),
                                        std::string(63, 'a')};
  const std::size_t before = static_cast<std::size_t>(*B().store().groups().count_directory());
  for (const std::string& id : malformed) {
    publish(C(), wire::EnvelopeType::kGroupAnnounce, group_record(id, "Malo", &C()).encode());
    publish(C(), wire::EnvelopeType::kGroupMeta, group_record(id, "Malo", &C()).encode());
  }
  ASSERT_TRUE(marker(C()));
  EXPECT_EQ(static_cast<std::size_t>(*B().store().groups().count_directory()), before);
  for (const std::string& id : malformed) EXPECT_FALSE(*B().store().groups().get_directory_entry(id));
  (void)testing::logged(seen_, "");
  EXPECT_GE(count_containing(seen_, "[DIR] Dropped GroupAnnounce from " + C().peer().to_base58() +
                                        ": its group id is not 64 lower-case hex digits"),
            malformed.size());
}

// The member count a directory card shows is its creator's to give: another
// peer's announcement or notice, naming the creator or itself, inflates no
// group's count; the creator's own record still sets it.
TEST_F(Gossip, OnlyTheCreatorsRecordSetsTheMemberCountOfADirectoryEntry) {
  const std::string id = derived("-counted");
  auto counted = [&](const EventNode* creator, std::uint32_t members) {
    wire::Group g = group_record(id, "Contada", creator);
    g.member_count = members;
    return g.encode();
  };
  publish(A(), wire::EnvelopeType::kGroupAnnounce, counted(&A(), 5));
  ASSERT_TRUE(marker(A()));
  ASSERT_EQ((**B().store().groups().get_directory_entry(id)).member_count, 5u);
  publish(C(), wire::EnvelopeType::kGroupAnnounce, counted(&A(), 4000000000u));
  publish(C(), wire::EnvelopeType::kGroupMeta, counted(&A(), 4000000000u));
  publish(C(), wire::EnvelopeType::kGroupAnnounce, counted(&C(), 4000000000u));
  ASSERT_TRUE(marker(C()));
  EXPECT_EQ((**B().store().groups().get_directory_entry(id)).member_count, 5u);
  publish(A(), wire::EnvelopeType::kGroupMeta, counted(&A(), 9));
  ASSERT_TRUE(marker(A()));
  EXPECT_EQ((**B().store().groups().get_directory_entry(id)).member_count, 9u);
}

// The groups a peer adds are counted for the connected peer that passed them on.
// C and A each publish on a topic that only it and B follow, so that no copy
// reaches B through the third node.
TEST_F(Gossip, OnePeerAddsABoundedNumberOfGroupsToTheDirectory) {
  const std::string aside = wire::group_topic(derived("-aside"));
  const std::string from_a = wire::group_topic(derived("-from-a"));
  ASSERT_TRUE(testing::join_topic(*runtime_, {b_, c_}, aside));
  ASSERT_TRUE(testing::join_topic(*runtime_, {a_, b_}, from_a));
  testing::on_strand(B().loop_node().strand(),
                     [&] { B().shared().directory_admissions = std::make_shared<DirectoryAdmissions>(3); });
  const std::size_t before = static_cast<std::size_t>(*B().store().groups().count_directory());
  auto id = [&](int i) { return derived("-" + std::to_string(i)); };
  for (int i = 0; i < 5; ++i) {
    publish(C(), i % 2 == 0 ? wire::EnvelopeType::kGroupAnnounce : wire::EnvelopeType::kGroupMeta,
            group_record(id(i), "Inventado " + std::to_string(i), &C()).encode(), aside);
  }
  // A known group is still updated by its creator past the bound, and another
  // peer still adds its own.
  publish(C(), wire::EnvelopeType::kGroupMeta, group_record(id(0), "Renombrado", &C()).encode(), aside);
  publish(A(), wire::EnvelopeType::kGroupAnnounce, group_record(derived("-a"), "De A", &A()).encode(), from_a);
  ASSERT_TRUE(marker(C()));
  ASSERT_TRUE(marker(A()));
  testing::on_strand(B().loop_node().strand(), [&] { B().shared().directory_admissions.reset(); });
  EXPECT_EQ(static_cast<std::size_t>(*B().store().groups().count_directory()), before + 4);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(B().store().groups().get_directory_entry(id(i))->has_value(), i < 3) << i;
  EXPECT_EQ((**B().store().groups().get_directory_entry(id(0))).name, "Renombrado");
  EXPECT_TRUE(*B().store().groups().get_directory_entry(derived("-a")));
  EXPECT_TRUE(testing::logged(seen_, C().peer().to_base58() + " has added 3 groups to the directory"));
}

// One peer's share, and the directory's bound for everyone; the store's count is
// read once.
TEST(DirectoryAdmissions, EachPeerAddsItsShareAndNobodyPassesTheDirectorysBound) {
  (void)LogCapture::instance().take();
  const auto peers = std::vector<PeerId>{PeerId::random(), PeerId::random(), PeerId::random()};
  DirectoryAdmissions admissions(2, 10);
  int reads = 0;
  auto rows = [&reads] {
    ++reads;
    return std::size_t{5};
  };
  std::vector<int> admitted(peers.size(), 0);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    for (int attempt = 0; attempt < 3; ++attempt) admitted[i] += admissions.admit(peers[i], rows) ? 1 : 0;
  }
  // 5 rows held, room for 5: two each for the first two, one left for the third.
  EXPECT_EQ(admitted, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(admissions.admit(PeerId::random(), rows));
  const auto logs = LogCapture::instance().take();
  EXPECT_EQ(count_containing(logs, "[DIR] The directory holds 10 groups, its bound"), 1u);
  EXPECT_EQ(count_containing(logs, peers[0].to_base58() + " has added 2 groups to the directory"), 1u);
}

// A peer whose every directory answer is full, each a little later, is asked for
// a bounded number of pages; an answer that does not move on ends the paging.
TEST(DirectoryPages, APeerIsAskedForABoundedNumberOfPagesEachLaterThanTheLast) {
  (void)LogCapture::instance().take();
  DirectoryPages pages;
  const PeerId peer = PeerId::random();
  std::vector<std::uint64_t> asked;
  for (std::size_t i = 0; i <= DirectoryPages::kMaxPages; ++i) {
    if (auto next = pages.next(peer, 1000 + static_cast<std::int64_t>(i) * 10)) asked.push_back(*next);
  }
  ASSERT_EQ(asked.size(), DirectoryPages::kMaxPages);
  EXPECT_EQ(asked.front(), 999u);  // that second again, for groups of it that did not fit
  EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             peer.to_base58() + " has given 16 full directory pages; not asking on"),
            1u);
  // A later paging starts afresh; one that stands still stops.
  EXPECT_EQ(pages.next(peer, 5000), std::optional<std::uint64_t>(4999));
  EXPECT_EQ(pages.next(peer, 5000), std::optional<std::uint64_t>(5000));
  EXPECT_EQ(pages.next(peer, 5000), std::nullopt);
  pages.end(peer);
  EXPECT_EQ(pages.next(peer, 10), std::optional<std::uint64_t>(9));
}

TEST_F(Gossip, ChatForAGroupNotJoinedOrOnTheDirectoryTopicIsDropped) {
  const std::string elsewhere = group_ + "-not-joined";
  ASSERT_TRUE(testing::join_topic(*runtime_, {a_, b_, c_}, wire::directory_topic()));
  wire::ChatMessage foreign = chat(C(), "ajeno", "para nadie");
  foreign.group_id = elsewhere;
  publish(C(), wire::EnvelopeType::kChat, foreign.encode());
  wire::GossipEnvelope on_directory{static_cast<std::int32_t>(wire::EnvelopeType::kChat),
                                    chat(C(), "en-directorio", "tampoco").encode(), C().peer().to_bytes(),
                                    runtime::unix_seconds() * 1000};
  C().network().publish_to_topic(wire::directory_topic(), on_directory.encode());
  // The same publisher's message for the joined group still arrives.
  publish(C(), wire::EnvelopeType::kChat, chat(C(), "propio", "hola").encode());
  ASSERT_TRUE(testing::wait_until([&] { return stored(B(), "propio").has_value(); }));
  ASSERT_TRUE(marker(C()));
  EXPECT_FALSE(*B().store().messages().get_message(elsewhere, "ajeno"));
  EXPECT_FALSE(stored(B(), "en-directorio"));
  EXPECT_EQ(count(B(), "new-message", "ajeno"), 0u);
  EXPECT_EQ(count(B(), "new-message", "en-directorio"), 0u);
  EXPECT_TRUE(testing::logged(seen_, "[GOSSIP] Dropped ChatMessage en-direc"));
}

TEST_F(Gossip, ANerveThatFollowsEveryGroupSubscribesToAnnouncedGroupsWithinItsBound) {
  const wire::Group proven = proven_record("Anunciado", A());
  const std::string others = derived("-other"), third = derived("-third");
  auto announce = [&](const std::string& id, const EventNode* creator) {
    wire::Group g = group_record(id, "Anunciado " + id.substr(id.size() - 5), creator);
    publish(A(), wire::EnvelopeType::kGroupAnnounce, g.encode());
  };
  testing::on_strand(B().loop_node().strand(), [&] {
    B().shared().nerve_enabled->set(true);
    B().shared().nerve_scope->set("all");
    B().shared().nerve_subscriptions = std::make_shared<NerveSubscriptions>(2);
  });
  // A announces its own group (the id proves it), then C's, then one past the bound.
  publish(A(), wire::EnvelopeType::kGroupAnnounce, proven.encode());
  announce(others, &C());
  announce(third, &A());
  ASSERT_TRUE(marker(A()));
  testing::on_strand(B().loop_node().strand(), [&] {
    B().shared().nerve_enabled->set(false);
    B().shared().nerve_subscriptions.reset();
  });
  EXPECT_EQ((**B().store().groups().get_group(proven.id)).creator_peer_id, A().peer().to_bytes());
  EXPECT_TRUE((**B().store().groups().get_group(others)).creator_peer_id.empty());
  EXPECT_FALSE(*B().store().groups().get_group(third));
  EXPECT_TRUE(testing::logged(seen_, "auto-subscription bound of 2 groups reached"));
  const auto subscribed = testing::on_strand(B().loop_node().strand(), [&] {
    auto& gossip = *B().loop_node().node().behaviour.gossipsub;
    std::vector<bool> fresh;
    for (const auto& id : {others, third}) {
      fresh.push_back(gossip.subscribe(wire::group_topic(id)));
      (void)gossip.unsubscribe(wire::group_topic(id));
    }
    return fresh;
  });
  EXPECT_EQ(subscribed, (std::vector<bool>{false, true}));
}

TEST(NerveSubscriptions, FollowsAtMostItsBoundOfGroupsAndSaysSoOnce) {
  (void)LogCapture::instance().take();
  NerveSubscriptions subs(2);
  EXPECT_TRUE(subs.admit("g1"));
  EXPECT_TRUE(subs.admit("g2"));
  EXPECT_TRUE(subs.admit("g1"));
  EXPECT_FALSE(subs.admit("g3"));
  EXPECT_FALSE(subs.admit("g4"));
  EXPECT_EQ(subs.size(), 2u);
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "auto-subscription bound of 2 groups reached"), 1);
  EXPECT_TRUE(wire::is_placeholder_name("grupo_"));
  EXPECT_TRUE(wire::is_placeholder_name("group_x"));
  EXPECT_FALSE(wire::is_placeholder_name("grupo"));
  EXPECT_FALSE(wire::is_placeholder_name("Grupo_x"));
}

TEST_F(Gossip, TheCreatorsSignedGroupDeletionRemovesTheGroupUnsubscribesAndTellsThePageOnce) {
  wire::Group g = group_record(group_, "Borrable", &A());
  ASSERT_TRUE(B().store().groups().save_group(g));
  const std::string cid(64, 'd');
  wire::ChatMessage m = chat(A(), "g-1", "");
  m.media_cid = cid;
  ASSERT_TRUE(B().store().messages().insert_message(m));
  const fs::path media = B().data_dir() / "media";
  fs::create_directories(media);
  std::ofstream(media / cid) << "x";

  const std::int64_t now = runtime::unix_seconds();
  auto signal = [&](const EventNode& signer, std::int64_t signed_at, std::int64_t carried) {
    wire::DeleteGroupSignal s{group_, signer.peer().to_bytes(), carried, {}};
    s.signature = sign(signer, delete_group_text(group_, signer.peer().to_base58(), signed_at));
    return s.encode();
  };
  publish(C(), wire::EnvelopeType::kDeleteGroup, signal(C(), now, now));
  publish(A(), wire::EnvelopeType::kDeleteGroup, signal(A(), now, now + 5));
  ASSERT_TRUE(marker(C()));
  ASSERT_TRUE(marker(A()));
  EXPECT_TRUE(B().payloads("group-deleted").empty());
  EXPECT_TRUE(*B().store().groups().get_group(group_));
  EXPECT_TRUE(testing::logged(seen_, "[DELETE] Rejected DeleteGroup for " + group_.substr(0, 8) + ": not creator"));

  const Bytes valid = signal(A(), now, now);
  publish(A(), wire::EnvelopeType::kDeleteGroup, valid);
  ASSERT_TRUE(B().wait_for_event("group-deleted"));
  EXPECT_EQ(B().payloads("group-deleted"), std::vector<std::string>{R"({"group_id":")" + group_ + R"("})"});
  EXPECT_FALSE(*B().store().groups().get_group(group_));
  EXPECT_FALSE(stored(B(), "g-1"));
  EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(media / cid); }));
  // B has left the topic: subscribing anew is a new subscription.
  const bool newly = testing::on_strand(B().loop_node().strand(),
                                        [&] { return B().loop_node().node().behaviour.gossipsub->subscribe(topic_); });
  EXPECT_TRUE(newly);
  // The same signal again finds no creator: nothing more is deleted or told.
  ASSERT_TRUE(testing::join_topic(*runtime_, {a_, b_, c_}, topic_));
  (void)LogCapture::instance().take();
  seen_.clear();
  publish(A(), wire::EnvelopeType::kDeleteGroup, valid);
  ASSERT_TRUE(marker(A()));
  EXPECT_TRUE(testing::logged(seen_, "[DELETE] Rejected DeleteGroup for " + group_.substr(0, 8) + ": not creator"));
  EXPECT_EQ(B().payloads("group-deleted").size(), 1u);
}

// ---- moderation records

TEST_F(Gossip, ReportsAndLikesCountOnlySignedByTheirPublisherAndWeighWhatThisNodeThinksOfTheAuthor) {
  ASSERT_TRUE(B().store().messages().insert_message(chat(C(), "r-plain", "sin enlaces")));
  ASSERT_TRUE(B().store().messages().insert_message(chat(C(), "r-link", "mira https://x.example")));
  ASSERT_TRUE(B().store().messages().insert_message(chat(C(), "r-low", "otro")));
  // Reports other members made before, with the weights B gave them.
  auto plant = [&](const std::string& message, const std::string& reporter, double weight) {
    ASSERT_TRUE(*B().store().moderation().insert_report(message + reporter, message, group_, reporter, weight, "spam",
                                                        1, Bytes{1}));
  };
  plant("r-plain", "p1", 1.0);
  plant("r-plain", "p2", 1.0);
  plant("r-plain", "p3", 1.0);
  plant("r-low", "p1", 1.0);
  plant("r-low", "p2", 1.0);
  plant("r-low", "p3", 0.99);
  // A is new to B: its weight is 0 whatever it claims.
  ASSERT_EQ(local_author_weight(B().store(), group_, A().peer().to_bytes()), 0.0);

  auto report = [&](const EventNode& author, const std::string& message, double claimed, std::int64_t signed_ts,
                    std::int64_t carried) {
    wire::ContentReport r{"rep-" + message + author.peer().to_base58().substr(40), message, group_,
                          author.peer().to_bytes(), claimed, "spam", carried, {}};
    r.signature = sign(author, fmt::format("report:{}:{}:{}:{}", message, group_, author.peer().to_base58(), signed_ts));
    return r.encode();
  };
  // A signature over another time stamp, C's signature in A's name, and A's
  // genuine report published again by C.
  publish(A(), wire::EnvelopeType::kContentReport, report(A(), "r-plain", 3.0, 5, 6));
  wire::ContentReport as_a{"rep-x", "r-plain", group_, A().peer().to_bytes(), 1.0, "spam", 5, {}};
  as_a.signature = sign(C(), fmt::format("report:r-plain:{}:{}:5", group_, A().peer().to_base58()));
  publish(C(), wire::EnvelopeType::kContentReport, as_a.encode());
  publish(C(), wire::EnvelopeType::kContentReport, report(A(), "r-low", 1.0, 5, 5));
  ASSERT_TRUE(marker(A()));
  ASSERT_TRUE(marker(C()));
  EXPECT_TRUE(B().payloads("tombstone-created").empty());
  EXPECT_TRUE(B().payloads("moderation-updated").empty());
  EXPECT_TRUE(testing::logged(seen_, "[MODERATION] REJECTED ContentReport: invalid signature from " +
                                         A().peer().to_base58().substr(0, 8)));
  EXPECT_TRUE(testing::logged(seen_, "[AUTH] Dropped ContentReport from " + C().peer().to_base58() +
                                         ": claims author " + A().peer().to_base58()));

  // Sum 3.0 exactly hides; 2.99 does not; a message with a link hides at 1.0.
  publish(A(), wire::EnvelopeType::kContentReport, report(A(), "r-plain", 3.0, 5, 5));
  publish(A(), wire::EnvelopeType::kContentReport, report(A(), "r-low", 3.0, 5, 5));
  plant("r-link", "p1", 1.0);
  publish(A(), wire::EnvelopeType::kContentReport, report(A(), "r-link", 1.0, 5, 5));
  ASSERT_TRUE(testing::wait_until([&] { return B().payloads("moderation-updated").size() == 3; }));
  EXPECT_EQ(B().payloads("tombstone-created"),
            (std::vector<std::string>{R"({"message_id":"r-plain","group_id":")" + group_ + R"(","weighted_sum":3.0})",
                                      R"({"message_id":"r-link","group_id":")" + group_ + R"(","weighted_sum":1.0})"}));
  // A's claimed 3.0 was stored as B's weight for A, 0.
  EXPECT_DOUBLE_EQ(*B().store().moderation().sum_report_scores(group_, "r-low"), 2.99);

  // A repeated report adds nothing; a like from A counts once.
  publish(A(), wire::EnvelopeType::kContentReport, report(A(), "r-plain", 3.0, 5, 5));
  wire::ContentLike like{"like-1", "r-low", group_, A().peer().to_bytes(), 1.0, 7, {}};
  like.signature = sign(A(), fmt::format("like:r-low:{}:{}:7", group_, A().peer().to_base58()));
  publish(A(), wire::EnvelopeType::kContentLike, like.encode());
  like.id = "like-2";
  publish(A(), wire::EnvelopeType::kContentLike, like.encode());
  wire::ContentLike unsigned_like = like;
  unsigned_like.id = "like-3";
  unsigned_like.message_id = "r-plain";
  unsigned_like.signature.clear();
  publish(A(), wire::EnvelopeType::kContentLike, unsigned_like.encode());
  ASSERT_TRUE(marker(A()));
  EXPECT_EQ(B().payloads("moderation-updated").size(), 4u);
  EXPECT_EQ(*B().store().moderation().sum_like_scores(group_, "r-low"), 0.0);
  EXPECT_TRUE(*B().store().moderation().has_liked(group_, "r-low", A().peer().to_base58()));
  EXPECT_FALSE(*B().store().moderation().has_liked(group_, "r-plain", A().peer().to_base58()));
}

TEST_F(Gossip, APeersTombstoneHidesAMessageOnlyWhenThisNodesOwnReportsReachTheThreshold) {
  ASSERT_TRUE(B().store().messages().insert_message(chat(C(), "t-1", "hola")));
  wire::ContentTombstone t{"t-1", group_, 10.0, 4242};
  // ContentTombstone has no encoder of its own: nerves send it. Fields 1 to 4.
  auto encode = [](const wire::ContentTombstone& r) {
    Bytes out;
    auto put_text = [&](std::uint8_t tag, const std::string& s) {
      out.push_back(tag);
      out.push_back(static_cast<std::uint8_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    };
    put_text(0x0a, r.message_id);
    put_text(0x12, r.group_id);
    out.push_back(0x19);
    std::uint64_t bits;
    std::memcpy(&bits, &r.weighted_report_sum, 8);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    out.push_back(0x20);
    std::uint64_t v = static_cast<std::uint64_t>(r.hidden_at);
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
    return out;
  };
  ASSERT_EQ(*wire::ContentTombstone::decode(encode(t)), t);
  publish(C(), wire::EnvelopeType::kContentTombstone, encode(t));
  EXPECT_TRUE(testing::wait_for_log(seen_, "[MODERATION] REJECTED ContentTombstone for msg t-1: local sum 0.00 below threshold"));
  EXPECT_TRUE(testing::logged(seen_, "ContentTombstone for msg t-1 (claimed sum: 10.00)"));
  for (const char* r : {"q1", "q2", "q3"}) {
    ASSERT_TRUE(*B().store().moderation().insert_report(std::string("tr-") + r, "t-1", group_, r, 1.0, "x", 1, Bytes{1}));
  }
  publish(C(), wire::EnvelopeType::kContentTombstone, encode(t));
  ASSERT_TRUE(B().wait_for_event("tombstone-created"));
  EXPECT_EQ(B().payloads("tombstone-created").back(),
            R"({"message_id":"t-1","group_id":")" + group_ + R"(","weighted_sum":3.0})");
  EXPECT_TRUE(B().payloads("moderation-updated").empty());
}

// ---- a flood

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// What each node's gossip layer holds of the others and what the nodes warned of:
// a flood that stops short says where it stopped.
std::string Gossip::flood_state() {
  std::string out;
  for (EventNode* n : {a_, b_, c_}) {
    const char* name = n == a_ ? "A" : n == b_ ? "B" : "C";
    out += testing::on_strand(n->loop_node().strand(), [&] {
      const auto& node = n->loop_node().node();
      const auto& gossip = *node.behaviour.gossipsub;
      const auto known = gossip.router().topic_peers(topic_);
      const auto mesh = gossip.router().mesh_peers(topic_);
      std::string line = std::string(name) + ": " + std::to_string(gossip.dropped_rpcs()) + " RPCs dropped;";
      for (EventNode* other : {a_, b_, c_}) {
        if (other == n) continue;
        const char* other_name = other == a_ ? "A" : other == b_ ? "B" : "C";
        const auto has = [&](const std::vector<PeerId>& peers) {
          return std::find(peers.begin(), peers.end(), other->peer()) != peers.end();
        };
        line += fmt::format(" {} connected={} subscribed={} mesh={};", other_name,
                            node.swarm->is_connected(other->peer()), has(known), has(mesh));
      }
      return line + "\n";
    });
  }
  (void)testing::logged(seen_, "");
  for (const auto& line : seen_) {
    if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

TEST_F(Gossip, AFloodOfTenThousandMessagesFromOnePeerLeavesTheLoopAliveAndKeepsNothingPerMessage) {
  constexpr int kFlood = 10'000;
  const std::size_t rss_before = resident_bytes();
  auto handled = [&] { return B().payloads("new-message").size(); };
  // In bursts of 2,000, never more than 4,000 ahead of B: gossipsub keeps at most
  // 5,000 messages queued for one peer and drops the rest.
  constexpr int kBurst = 2'000;
  bool advanced = false;
  for (int sent = 0; sent < kFlood;) {
    for (int i = 0; i < kBurst; ++i, ++sent) {
      publish(A(), wire::EnvelopeType::kChat, chat(A(), "f-" + std::to_string(sent), "mensaje " + std::to_string(sent)).encode());
    }
    ASSERT_TRUE(testing::wait_until([&] { return handled() + kBurst >= static_cast<std::size_t>(sent); }, 60s))
        << handled() << " of " << sent << "\n"
        << flood_state();
    // B's statistics window closes while the flood is being handled.
    if (!advanced) {
      clocks_[1]->advance(10s);
      advanced = true;
    }
  }
  const bool alive = testing::wait_until(
      [&] {
        (void)testing::logged(seen_, "");
        for (const auto& line : seen_) {
          if (line.find("[LOOP] alive: ") != std::string::npos && line.find("alive: 0 eventos") == std::string::npos) {
            return true;
          }
        }
        return false;
      },
      60s);
  EXPECT_TRUE(alive);
  ASSERT_TRUE(testing::wait_until([&] { return handled() == static_cast<std::size_t>(kFlood); }, 120s))
      << handled() << " handled";
  EXPECT_EQ(static_cast<std::size_t>(*B().store().messages().count_group_messages(group_)), handled());
  const std::size_t pending =
      testing::on_strand(B().loop_node().strand(), [&] { return B().loop_node().loop().pending().size(); });
  EXPECT_EQ(pending, 0u);
  const std::size_t rss_after = resident_bytes();
  EXPECT_LT(rss_after, rss_before + (256u << 20)) << "resident set grew from " << rss_before << " to " << rss_after;
}

// Two members of a group who chat rarely keep their connection past the idle
// timeout (each is in the other's mesh) and a message between them comes at
// once; a peer in none of A's meshes, with nothing else to keep it, loses its
// connection to A in the same time.
TEST(GossipAtRest, MembersWhoChatRarelyStayConnectedWhileAPeerInNoMeshIsLetGo) {
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  runtime::ManualClock clock;
  {
    runtime::Runtime runtime(4);
    EventNode a(runtime, {.clock = &clock, .node_on_clock = true});
    EventNode b(runtime, {.clock = &clock, .node_on_clock = true});
    ASSERT_TRUE(testing::connect(runtime, a, b));
    const std::string group = "quiet-group";
    for (EventNode* n : {&a, &b}) {
      wire::Group g;
      g.id = group;
      g.name = "Grupo tranquilo";
      ASSERT_TRUE(n->store().groups().save_group(g));
    }
    const std::string topic = wire::group_topic(group);
    ASSERT_TRUE(testing::join_topic(runtime, {&a, &b}, topic, true));
    auto send = [&](const std::string& id, const std::string& text) {
      wire::ChatMessage m;
      m.id = id;
      m.group_id = group;
      m.sender_peer_id = a.peer().to_bytes();
      m.sender_name = "ana";
      m.timestamp = 1700000000;
      m.text = text;
      wire::GossipEnvelope envelope{static_cast<std::int32_t>(wire::EnvelopeType::kChat), m.encode(),
                                    a.peer().to_bytes(), runtime::unix_seconds() * 1000};
      a.network().publish_to_topic(topic, envelope.encode());
    };
    auto shown = [&](const std::string& id) {
      for (const auto& p : b.payloads("new-message")) {
        if (p.find("\"id\":\"" + id + "\"") != std::string::npos) return true;
      }
      return false;
    };
    send("m-first", "hola");
    ASSERT_TRUE(testing::wait_until([&] { return shown("m-first"); }));

    // A bare node (no gossip topic, no loop) on the same clock, connected to A.
    p2p::node::NodeOptions options{p2p::pnet::PreSharedKey::compiled_default()};
    options.mdns.interface = boost::asio::ip::address_v4::loopback();
    options.mdns.port = 0;
    options.clock = &clock;
    auto built = p2p::node::build_swarm_with_agent(runtime.executor(), crypto::Ed25519KeyPair::generate(),
                                                   "quorbelle-desktop/test", false, false, true, options);
    ASSERT_TRUE(built) << built.error().message();
    auto c = std::make_shared<p2p::node::Node>(std::move(*built));
    const auto c_strand = c->swarm->get_executor();
    const PeerId c_peer = c->swarm->local_peer_id();
    auto c_address = on_strand(c_strand, [&] {
      EXPECT_TRUE(c->swarm->listen_on(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")));
      // Its events are taken (and dropped) as they come.
      c->swarm->spawn([](p2p::Swarm* swarm) -> runtime::Task<void> {
        for (;;) (void)co_await swarm->next_event();
      }(c->swarm.get()));
      return *c->swarm->listen_addresses().front().with_p2p(c->swarm->local_peer_id());
    });
    (void)runtime.block_on(a.network().dial_address_confirmed(c_address));
    auto a_strand = a.loop_node().strand();
    auto& a_swarm = *a.loop_node().node().swarm;
    ASSERT_TRUE(testing::wait_until([&] { return on_strand(a_strand, [&] { return a_swarm.is_connected(c_peer); }); }));
    const auto to_b = on_strand(a_strand, [&] { return a_swarm.connections_of(b.peer()); });
    const auto to_c = on_strand(a_strand, [&] { return a_swarm.connections_of(c_peer); });
    ASSERT_EQ(to_b.size(), 1u);
    ASSERT_EQ(to_c.size(), 1u);

    // More than twice the idle timeout of 600 s, in steps of 30 s.
    for (int step = 0; step < 44; ++step) {
      clock.advance(std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    auto has = [](const std::vector<p2p::ConnectionId>& ids, p2p::ConnectionId id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    EXPECT_TRUE(testing::wait_until([&] {
      return !has(on_strand(a_strand, [&] { return a_swarm.connections_of(c_peer); }), to_c.front());
    })) << "the connection to the peer in no mesh is still open";
    EXPECT_EQ(on_strand(a_strand, [&] { return a_swarm.connections_of(b.peer()); }), to_b)
        << "the members' connection was closed";

    send("m-quiet", "hola, tras un rato");
    EXPECT_TRUE(testing::wait_until([&] { return shown("m-quiet"); }, std::chrono::seconds(5)))
        << "the message did not come within 5 s";

    on_strand(c_strand, [&] { c->swarm->shutdown(); });
  }
  ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
}

TEST(ModerationWeight, NaNAndValuesOutsideZeroToOneCountAsZero) {
  EXPECT_EQ(moderation_weight(std::nan("")), 0.0);
  EXPECT_EQ(moderation_weight(INFINITY), 0.0);
  EXPECT_EQ(moderation_weight(-0.1), 0.0);
  EXPECT_EQ(moderation_weight(1.5), 0.0);
  EXPECT_EQ(moderation_weight(1.0), 1.0);
  EXPECT_EQ(moderation_weight(0.25), 0.25);
  EXPECT_EQ(tombstone_threshold("call 612 345 678"), 1.0);
  // Seven digits alone are no phone number to the page, so none here either.
  EXPECT_EQ(tombstone_threshold("call 1234567"), 3.0);
  EXPECT_EQ(tombstone_threshold("see http://x"), 1.0);
}

TEST(DeletionWindow, AcceptsAnHourEitherWayOfTheClock) {
  EXPECT_TRUE(within_deletion_window(1000, 1000));
  EXPECT_TRUE(within_deletion_window(1000 - 3600, 1000));
  EXPECT_FALSE(within_deletion_window(1000 - 3601, 1000));
  EXPECT_TRUE(within_deletion_window(1000 + 3600, 1000));
  EXPECT_FALSE(within_deletion_window(1000 + 3601, 1000));
}

}  // namespace
}  // namespace quorbelle::events
