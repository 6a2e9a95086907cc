#include "desktop/network/peer_bookkeeping.h"

#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/network/shard_listing.h"
#include "desktop/network/testing/loop_fixture.h"

namespace quorbelle::network {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using testing::wait_until;

// A network handle on a manual clock whose command channel the test reads.
struct Handle {
  // The handle keeps the sending ends and this struct the receiving ones, so that sends find an
  // open channel even where a test never reads from it. `network` is optional because it can be
  // made only once the channels exist.
  Handle() {
    auto [tx, rx] = state::command_channel();
    auto [dtx, drx] = runtime::unbounded_channel<state::DownloadRequest>();
    auto [stx, srx] = runtime::unbounded_channel<state::SeekHint>();
    commands = std::move(rx);
    downloads = std::move(drx);
    seeks = std::move(srx);
    network.emplace(state::NetworkHandle::create(tx, dtx, stx, clock));
  }
  // The commands sent so far.
  std::vector<state::NetworkCommand> take() {
    // Taking empties the channel, so a command is returned by one call only. Callers that poll
    // must add up what they get.
    std::vector<state::NetworkCommand> out;
    while (auto c = commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // Declared before `network`, so it is destroyed after the handle that was made on it.
  runtime::ManualClock clock;
  std::optional<state::NetworkHandle> network;
  state::CommandReceiver commands;
  runtime::Receiver<state::DownloadRequest> downloads;
  runtime::Receiver<state::SeekHint> seeks;
};

class Bookkeeping : public ::testing::Test {
 protected:
  // The log capture is one instance shared by the tests, so lines left by an earlier test are
  // thrown away first.
  void SetUp() override { (void)LogCapture::instance().take(); }
  // Advances the clock once a task sleeps on it.
  void advance(Duration d) {
    // If the clock moved before the task slept, the task would count its delay from the later time
    // and not wake. A failed assertion here leaves only this helper, not the test that called it.
    ASSERT_TRUE(wait_until([&] { return h.clock.sleepers() > 0; }));
    h.clock.advance(d);
  }
  std::vector<std::string> lines() {
    // Taking lines empties the capture, so they are gathered in `seen`. A poll that comes too
    // early then loses nothing, and counts cover everything since `seen` was last cleared.
    for (auto& l : LogCapture::instance().take()) seen.push_back(std::move(l));
    return seen;
  }
  runtime::Runtime runtime{2};
  quorbelle::testing::TempDir dir;
  Handle h;
  std::vector<std::string> seen;
};

const std::string kPublicBootstrap = "/ip4/203.0.113.5/tcp/4003/p2p/12D3KooWRBhwfeP2Y4TCx1SM6s9rUoHhR5STiGwxBhgFRcw3UERE";

TEST_F(Bookkeeping, RedialWaitsLongerEachRoundUpToAMinuteAndStopsOnceTheRelayIsBack) {
  // The second line is a private address, there to show that it is never dialled.
  ASSERT_TRUE(write_file_atomic(dir / "bootstrap_nodes.txt",
                                as_bytes(kPublicBootstrap + "\n/ip4/192.168.1.4/tcp/4003\n")));
  auto status = std::make_shared<state::Locked<ui::NetworkStatus>>();
  auto loops = std::make_shared<RedialLoops>();
  ASSERT_TRUE(start_redial_bootstrap_loop(runtime.executor(), dir.path(), status, *h.network, loops, "server"));
  // A second loss while the loop runs starts no second loop.
  EXPECT_FALSE(start_redial_bootstrap_loop(runtime.executor(), dir.path(), status, *h.network, loops, "server"));
  std::size_t dials = 0;
  // 60 comes twice to show that the delay stays at the cap once it is reached.
  for (int delay : {5, 10, 20, 40, 60, 60}) {
    advance(std::chrono::seconds(delay));
    const std::string line = "Attempting bootstrap reconnection (delay was " + std::to_string(delay) + "s)...";
    ASSERT_TRUE(wait_until([&] { return count_containing(lines(), line) > 0; })) << line;
    // The predicate has side effects: each poll drains commands and adds to `dials`, which
    // therefore lives outside it. The loop logs a line after handing over the dial, so the round
    // is complete only when both counts agree and are not zero.
    ASSERT_TRUE(wait_until([&] {
      for (auto& c : h.take()) {
        auto* dial = std::get_if<state::NetworkCommand::Dial>(&c.kind);
        // Only the public line is dialled.
        EXPECT_TRUE(dial && dial->addr.to_string() == kPublicBootstrap);
        ++dials;
      }
      return count_containing(lines(), "Re-dialing bootstrap: " + kPublicBootstrap) == static_cast<int>(dials) &&
             dials > 0;
    }));
    // Both are reset so that the next round counts its own lines and dials alone.
    seen.clear();
    dials = 0;
  }
  // Set while the loop is in, or on its way into, its next 60 s wait, so the change is noticed
  // after the advance below.
  status->with([](ui::NetworkStatus& s) { s.relay_active = true; });
  advance(60s);
  EXPECT_TRUE(wait_until([&] { return count_containing(lines(), "Bootstrap reconnected, stopping retry loop") == 1; }));
  // Needs a wait of its own, because the loop gives up its claim after it has logged the stop
  // line.
  EXPECT_TRUE(wait_until([&] { return !loops->running("server"); }));
  // The round that found the relay active must not have dialled.
  EXPECT_TRUE(h.take().empty());
}

TEST_F(Bookkeeping, ADesktopPeerIsSavedOnceWithItsOwnP2pPart) {
  const PeerId peer = PeerId::random();
  const std::string suffix = "/p2p/" + peer.to_base58();
  // Two trailing copies shrink to one, and an address without the part gains it.
  EXPECT_EQ(known_peer_line("/ip4/203.0.113.9/tcp/4001" + suffix + suffix, peer), "/ip4/203.0.113.9/tcp/4001" + suffix);
  EXPECT_EQ(known_peer_line("/ip4/203.0.113.9/tcp/4001", peer), "/ip4/203.0.113.9/tcp/4001" + suffix);

  struct Case {
    bool desktop;
    bool nerve;
    bool bootstrap;
    bool saved;
  };
  // A desktop peer and a nerve are saved. A desktop peer that is also a bootstrap server is not,
  // and neither is a peer in none of the sets.
  for (const Case c : {Case{true, false, false, true}, Case{false, true, false, true}, Case{true, false, true, false},
                       Case{false, false, false, false}}) {
    // A fresh directory and handle for each case, so that no file or peer set carries over to the
    // next.
    quorbelle::testing::TempDir data;
    Handle handle;
    const PeerId p = PeerId::random();
    if (c.desktop) handle.network->desktop_peer_ids->with([&](auto& s) { s.insert(p.to_base58()); });
    if (c.nerve) handle.network->nerve_peer_ids->with([&](auto& s) { s.insert(p.to_base58()); });
    if (c.bootstrap) handle.network->bootstrap_peer_ids->with([&](auto& s) { s.insert(p.to_base58()); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The wrapper sets the flag once the task has ended, since the cases that save nothing leave
    // no trace to wait for. The task and the flag are passed as parameters, which are kept in the
    // coroutine's frame. Captures would live in the lambda object, which is gone at the end of
    // this statement.
    runtime::spawn(runtime.executor(), [](runtime::Task<void> t, std::shared_ptr<std::atomic<bool>> d) -> runtime::Task<void> {
      co_await std::move(t);
      d->store(true);
    }(persist_peer_after_connect("/ip4/203.0.113.9/tcp/4001/p2p/" + p.to_base58(), data.path(), *handle.network, p),
      done));
    // The fixture's `advance` moves the clock of `h`, while this task sleeps on the clock of its
    // own handle.
    ASSERT_TRUE(wait_until([&] { return handle.clock.sleepers() > 0; }));
    handle.clock.advance(kPersistPeerDelay);
    ASSERT_TRUE(wait_until([&] { return done->load(); }));
    // Read only after the task has ended, so an empty list means that nothing was saved and not
    // that it is still to come.
    const auto saved = discovery::read_list_file(data / "known_peers.txt");
    if (c.saved) {
      ASSERT_EQ(saved.size(), 1u);
      // The file's stamp comes first ("<unix seconds>|<address>", the list's own form).
      EXPECT_TRUE(saved[0].ends_with("|/ip4/203.0.113.9/tcp/4001/p2p/" + p.to_base58())) << saved[0];
    } else {
      EXPECT_TRUE(saved.empty());
    }
  }
}

TEST_F(Bookkeeping, ANewPeerIsAskedForTheWholeDirectoryAfterTwoSeconds) {
  const PeerId peer = PeerId::random();
  runtime::spawn(runtime.executor(),
                 request_directory_from_new_peer(*h.network, peer, h.clock.now() + kDirectoryRequestDelay));
  ASSERT_TRUE(wait_until([&] { return h.clock.sleepers() > 0; }));
  // The task sleeps and the clock has not moved, so nothing may have been sent yet.
  EXPECT_TRUE(h.take().empty());
  h.clock.advance(kDirectoryRequestDelay);
  std::vector<state::NetworkCommand> sent;
  ASSERT_TRUE(wait_until([&] {
    // Commands are gathered across polls because `take` removes them from the channel.
    for (auto& c : h.take()) sent.push_back(std::move(c));
    return !sent.empty();
  }));
  ASSERT_EQ(sent.size(), 1u);
  auto* request = std::get_if<state::NetworkCommand::RequestDirectory>(&sent[0].kind);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->peer, peer);
  // A cursor of zero is what makes it a request for the whole directory.
  EXPECT_EQ(request->after_ts, 0u);
  EXPECT_TRUE(wait_until([&] {
    return count_containing(lines(), "[DIR-SYNC] Requested directory from new peer " + peer.to_base58()) == 1;
  }));
}

TEST(FeedLabel, CutsAtSixteenBytesButNeverInsideACharacter) {
  struct Case {
    const char* name;
    std::string cid;
    std::string label;
  };
  // In the last two cases the letters after the two-byte character start with "x", which is no hex
  // digit and so ends the escape. A letter from a to f there would become part of it. With 14
  // ASCII bytes the character fills bytes 14 and 15, byte 16 is "x", and the label keeps all 16
  // bytes.
  const Case cases[] = {
      {"short id whole", "abc", "abc"},
      {"sixteen bytes whole", std::string(16, 'a'), std::string(16, 'a')},
      {"long id cut", std::string(64, 'f'), std::string(16, 'f')},
      // 15 ASCII bytes, then a two-byte character across the cut
      {"split character", std::string(15, 'a') + "\xc3\xa9xyz", ""},
      {"character ends at the cut", std::string(14, 'a') + "\xc3\xa9xyz", std::string(14, 'a') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_label(c.cid), c.label);
  }
}

TEST_F(Bookkeeping, FeedOffersWaitForRoomAndReportTheRoomTheyFound) {
  // Room for two items, so the third real offer has to wait.
  auto queue = runtime::channel<lethe::IngestItem>(2);
  auto& tx = queue.first;
  auto& rx = queue.second;
  const PeerId peer = PeerId::random();
  const std::string cid(64, 'a');
  spawn_feed_enqueue(runtime.executor(), tx, peer, cid, std::string("image/jpeg"));
  spawn_feed_enqueue(runtime.executor(), tx, std::nullopt, "", std::string("video/mp4"));  // no offer
  // Waiting for each item to arrive before the next offer fixes the room that offer finds: 2, then
  // 1, then 0.
  ASSERT_TRUE(wait_until([&] { return rx.size() == 1; }));
  spawn_feed_enqueue(runtime.executor(), tx, std::nullopt, std::string(64, 'b'), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return rx.size() == 2; }));
  // The queue is full: this offer waits instead of being dropped.
  spawn_feed_enqueue(runtime.executor(), tx, std::nullopt, std::string(64, 'c'), std::nullopt);
  ASSERT_TRUE(wait_until([&] {
    return count_containing(lines(), "[FEED] enqueued bbbbbbbbbbbbbbbb (capacity_before=1)") == 1;
  }));

  // Taking one item frees the slot that the waiting third offer needs, which is why the size
  // returns to 2 below.
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->cid, cid);
  EXPECT_EQ(first->peer_hint, std::optional<PeerId>(peer));
  EXPECT_EQ(first->mime, std::optional<std::string>("image/jpeg"));
  EXPECT_FALSE(first->size_hint.has_value());
  ASSERT_TRUE(wait_until([&] { return rx.size() == 2; }));
  EXPECT_EQ(rx.try_recv()->cid, std::string(64, 'b'));
  EXPECT_EQ(rx.try_recv()->cid, std::string(64, 'c'));
  // The offer's line follows its item into the queue.
  ASSERT_TRUE(wait_until([&] {
    return count_containing(lines(), "[FEED] enqueued cccccccccccccccc (capacity_before=0)") == 1;
  }));
  auto l = lines();
  EXPECT_EQ(count_containing(l, "[FEED] enqueued aaaaaaaaaaaaaaaa (capacity_before=2)"), 1);
  // Three and not four: the offer with the empty content id logged nothing.
  EXPECT_EQ(count_containing(l, "[FEED] enqueued "), 3);

  // A gone worker: the offer is dropped with a warning.
  rx.reset();
  spawn_feed_enqueue(runtime.executor(), tx, std::nullopt, std::string(64, 'd'), std::nullopt);
  EXPECT_TRUE(wait_until([&] {
    return count_containing(lines(), "[FEED] send failed for dddddddddddddddd: channel closed") == 1;
  }));
}

// ---- the shard listing, against a responder in the loop's place that answers each
// ListByShard with the next page of a script

using Page = wire::LetheQueryResponse::ListByShardResp;

// Shared by the test and the responder: the pages are read in order, and the cursors are filled in
// as requests arrive.
struct ShardScript {
  std::vector<Result<Page>> pages;
  std::vector<std::uint64_t> cursors;  // the cursor of each request
};

runtime::Task<void> answer_pages(state::CommandReceiver commands, std::shared_ptr<ShardScript> script) {
  for (std::size_t next = 0;; ++next) {
    auto command = co_await commands.recv();
    if (!command) co_return;
    auto* ask = std::get_if<state::NetworkCommand::ListByShard>(&command->kind);
    if (!ask) continue;
    // Noted before the check for a missing page, so a request that gets no answer is still in the
    // list.
    script->cursors.push_back(ask->cursor);
    EXPECT_EQ(ask->limit, kShardPageLimit);
    if (next >= script->pages.size()) co_return;  // the loop goes away
    (void)ask->reply.send(script->pages[next]);
  }
}

Result<std::vector<std::string>> list_with(runtime::Runtime& rt, std::shared_ptr<ShardScript> script) {
  Handle h;
  // The responder takes over the receiving end, so when it returns the channel closes and the
  // listing sees the network task as gone.
  runtime::spawn(rt.executor(), answer_pages(std::move(h.commands), script));
  // Blocks until the listing has ended, which keeps `h` alive for as long as its handle is in use.
  return rt.block_on(list_shard_cids(*h.network, PeerId::random(), "ab", 8));
}

// Each case gives the scripted pages, the expected result and the cursors that should have been
// asked for. The first request asks from 0, and each later one asks from the cursor of the page
// before it. After a page with cursor 5 and more to come, the next request carries 5.
TEST(ShardListing, PagesUntilNoMoreAndKeepsEachCidOnceInFirstOrder) {
  runtime::Runtime rt(2);
  struct Case {
    std::vector<Result<Page>> pages;
    Result<std::vector<std::string>> want;
    std::vector<std::uint64_t> cursors;
  };
  const Error failed(ErrorCode::kUnavailable, "outbound failure: Timeout");
  const std::vector<Case> cases = {
      // An empty first page without more ends after one request.
      {{Page{{}, false, 0}}, std::vector<std::string>{}, {0}},
      // A CID on two pages comes once, where it first appeared.
      {{Page{{"a", "b"}, true, 5}, Page{{"b", "c"}, false, 9}}, std::vector<std::string>{"a", "b", "c"}, {0, 5}},
      // A cursor that does not advance ends the listing though more is claimed.
      {{Page{{"a"}, true, 5}, Page{{"b"}, true, 5}}, std::vector<std::string>{"a", "b"}, {0, 5}},
      // A failure after good pages is the answer, not the partial list.
      {{Page{{"a"}, true, 5}, Page{{"b"}, true, 7}, failed}, failed, {0, 5, 7}},
      // The loop gone.
      {{Page{{"a"}, true, 5}}, Error(ErrorCode::kUnavailable, std::string(state::kNetworkTaskDropped)), {0, 5}},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<ShardScript>();
    script->pages = c.pages;
    auto got = list_with(rt, script);
    // Must stop the test on a mismatch, because the branches below read the value or the error of
    // both sides.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got.has_value()) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
    // Shows where paging stopped. A cursor is noted before its page is sent, so the list is
    // complete once the result is here.
    EXPECT_EQ(script->cursors, c.cursors);
  }
}

}  // namespace
}  // namespace quorbelle::network
