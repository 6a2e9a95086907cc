// The reputation upkeep's pass beside the score computations it is made of, in
// one run: 20 joined groups with 1,000 peers each on a store of 1,000,000
// messages (with 200,000 likes and 200,000 reports on them), the same shape as
// the store benchmark's database. The pass adds the per-group writes, the
// listing and one global recomputation per peer; its goal is at most 1.2x the
// 20,000 compute_peer_reputation calls alone.
//
// QB_BENCH_MESSAGES overrides the number of messages for a quick look.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/crypto/peer_id.h"
#include "core/store/reputation.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "desktop/tasks/maintenance/reputation_upkeep.h"

namespace {

using namespace quorbelle;
using Clock = std::chrono::steady_clock;

// Read during static initialisation, so the variable has to be set before the program starts. The
// message loop, the vote targets and the scoring time all follow from it.
const long kMessages = std::getenv("QB_BENCH_MESSAGES") ? std::atol(std::getenv("QB_BENCH_MESSAGES")) : 1'000'000;
constexpr int kGroups = 20;
constexpr int kPeers = 1'000;
constexpr int kVotes = 200'000;
// Message times start here and rise by one second per 100 messages, so the default 1,000,000
// messages span 10,000 seconds.
constexpr std::int64_t kBaseTime = 1'700'000'000;

// Drops the event that recompute_reputation emits, so the timed pass carries no cost for
// delivering it to a page.
class NoPage final : public desktop::state::AppHandle {
 public:
  Status emit(std::string_view, std::string) override { return {}; }
};

// Ends the program at the first failed setup step, because timings on a half-built store would
// mean nothing.
void check(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "setup failed (%s): %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

// Zero-padded to 64 hex digits: group 0 is 57 zeros followed by 6700000. The inserts, the
// reputation rows and the timed loops must all build ids through here, or they would not match.
std::string group_id(int g) { return fmt::format("{:064x}", 0x6700000 + g); }
std::string message_id(long i) { return fmt::format("m-{:010d}", i); }

// Takes a copy because it sorts, and needs at least one element. With the three rounds below it
// returns index 1, the middle time, so a single slow round does not count.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  testing::TempDir dir;
  auto opened = store::Store::open(dir.path() / "db");
  if (!opened) return 1;
  auto& store = **opened;
  // Index p names the same peer in three forms: bytes for the message sender, base58 for votes and
  // reputation rows, hex for the scoring call. Preparing them here keeps the conversion out of the
  // direct calls' time, while the pass decodes each peer text itself and is timed doing so.
  std::vector<crypto::PeerId> peers;
  std::vector<std::string> texts, hexes;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(crypto::PeerId::random());
    texts.push_back(peers.back().to_base58());
    hexes.push_back(to_hex(peers.back().to_bytes()));
  }
  // Taken after the peers are generated, so the build time printed later covers the groups,
  // messages, votes and reputation rows.
  const auto built = Clock::now();
  for (int g = 0; g < kGroups; ++g) {
    wire::Group group;
    group.id = group_id(g);
    group.name = fmt::format("Grupo {}", g);
    check(store.groups().save_group(group), "group");
  }
  // One transaction: the store's write wraps the whole batch in it.
  check(store.database().write([&](store::Connection& conn) -> Status {
    auto msg = store::Statement::prepare(
        conn, "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, media_cid) "
              "VALUES (?1, ?2, ?3, 'anon', ?4, 'hola', ?5)");
    if (!msg) return msg.error();
    for (long i = 0; i < kMessages; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before the bind in each round.
      msg->reset();
      // 7919 and 1,000 share no factor, so any 1,000 messages in a row use each peer once: message
      // 1 goes to peer 919, message 2 to peer 838.
      const int p = static_cast<int>((i * 7919) % kPeers);
      // One message in ten carries a media id, 100,000 of the default million; the others store an
      // empty string.
      const std::string cid = i % 10 == 0 ? fmt::format("{:064x}", i) : "";
      if (auto b = msg->bind_all(message_id(i), group_id(static_cast<int>(i % kGroups)), peers[p].to_bytes(),
                                 kBaseTime + i / 100, cid);
          !b) {
        return b;
      }
      if (auto r = msg->run(); !r) return r;
    }
    auto like = store::Statement::prepare(
        conn, "INSERT OR IGNORE INTO likes (id, message_id, group_id, voter_peer_id, voter_score, timestamp, signature) "
              "VALUES (?1, ?2, ?3, ?4, 0.5, ?5, x'00')");
    auto report = store::Statement::prepare(
        conn, "INSERT OR IGNORE INTO reports (id, message_id, group_id, reporter_peer_id, reporter_score, reason, "
              "timestamp, signature) VALUES (?1, ?2, ?3, ?4, 0.25, 'spam', ?5, x'00')");
    if (!like || !report) return Error(ErrorCode::kInternal, "prepare votes");
    for (long j = 0; j < kVotes; ++j) {
      // 48271 shares no factor with the default 1,000,000, so the 200,000 votes fall on distinct
      // messages: vote 0 on message 11, vote 1 on message 48,282. The group is derived as m %
      // kGroups, the same rule the message insert used, so a vote names its message's own group.
      const long m = (j * 48271 + 11) % kMessages;
      like->reset();
      (void)like->bind_all(fmt::format("l{}", j), message_id(m), group_id(static_cast<int>(m % kGroups)),
                           texts[(j * 31) % kPeers], kBaseTime + j);
      (void)like->run();
      report->reset();
      (void)report->bind_all(fmt::format("r{}", j), message_id(m), group_id(static_cast<int>(m % kGroups)),
                             texts[(j * 17) % kPeers], kBaseTime + j);
      (void)report->run();
    }
    return Status{};
  }), "messages");
  // The pass visits just those peers that have a reputation row in a group. These 20,000 rows make
  // it cover the same group and peer pairs as the direct calls it is compared with.
  for (int g = 0; g < kGroups; ++g) {
    for (int p = 0; p < kPeers; ++p) check(store.reputation().ensure_reputation_row(group_id(g), texts[p]), "row");
  }
  std::fprintf(stderr, "built %ld messages, %d groups x %d peers in %.1f s\n", kMessages, kGroups, kPeers,
               std::chrono::duration<double>(Clock::now() - built).count());

  // One day after the last message; 1,700,096,400 with the default count. Both measurements score
  // at this same moment.
  const std::int64_t now = kBaseTime + kMessages / 100 + 86'400;
  NoPage page;
  std::vector<double> alone, pass;
  // The two measurements alternate within a round, so a slow spell of the machine or a warming
  // cache is less likely to favour one side throughout.
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    double sink = 0;
    for (int g = 0; g < kGroups; ++g) {
      for (int p = 0; p < kPeers; ++p) sink += store::compute_peer_reputation(store, group_id(g), texts[p], hexes[p], now);
    }
    alone.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // Reading the sum gives the timed calls a result that is used, so the loop above cannot be
    // optimised away as dead work.
    if (sink < 0) std::fprintf(stderr, "?");
    t0 = Clock::now();
    const auto report = desktop::tasks::recompute_reputation(store, page, now);
    pass.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // The report counts distinct peers, so 1,000 is expected here and not 20,000. A lower number
    // means the pass skipped work and the ratio looks better than it is.
    if (report.peers != static_cast<std::size_t>(kPeers)) std::fprintf(stderr, "pass saw %zu peers\n", report.peers);
  }
  const double a = median(alone), p = median(pass);
  std::printf("reputation pass (20 groups x 1,000 peers): %.3f s; compute_peer_reputation alone: %.3f s; ratio %.2fx "
              "(goal <= 1.2x)\n",
              p, a, p / a);
  return 0;
}
