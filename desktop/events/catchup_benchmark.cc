// The history catch-up between real nodes on 127.0.0.1 (network loops with the
// event handling, the system clock):
//
// 1. A gap of 5,000 messages held alike by 1, 3 and 5 members: how many rows the
//    pages brought per message stored (every member asked at once would bring
//    one copy each; one member at a time brings about one), and the time until
//    the gap closed.
// 2. A node back after a day away in 200 groups, three members holding what was
//    said meanwhile (25 messages a group): the requests it sent per minute, and
//    the time until every group was whole again (its gap closed, every message
//    held).
//
// The counts are read from the log: "Received N history messages from P" for
// the rows, "[SYNC] Catch-up: asking P" for the requests.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/uuid.h"
#include "core/log/log.h"
#include "core/runtime/wall_clock.h"
#include "core/testing/temp_dir.h"
#include "core/wire/group.h"
#include "desktop/events/testing/events_fixture.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::events {
namespace {

using testing::EventNode;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void hold(store::Store& store, const std::string& group_id) {
  wire::Group g;
  g.id = group_id;
  g.name = "bench " + group_id.substr(0, 4);
  g.topic_ids = {wire::group_topic(group_id)};
  if (!store.groups().save_group(g)) {
    std::fprintf(stderr, "holding the group failed\n");
    std::exit(1);
  }
}

wire::ChatMessage message(const PeerId& sender, const std::string& group, std::int64_t ts, std::size_t i) {
  wire::ChatMessage m;
  m.id = crypto::time_ordered_uuid();
  m.group_id = group;
  m.sender_peer_id = sender.to_bytes();
  m.sender_name = "bench";
  m.timestamp = ts;
  m.text = fmt::format("mensaje {} de la conversación, con algo de texto como la gente escribe", i);
  return m;
}

// The log lines written since `from` (a line count), and the new count.
std::vector<std::string> log_lines(const std::filesystem::path& dir, std::size_t& from) {
  log::flush();
  std::ifstream in(dir / std::string(log::kLogFileName));
  std::vector<std::string> out;
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    if (n++ >= from) out.push_back(line);
  }
  from = n;
  return out;
}

bool gap_closed(store::Store& store, const std::string& group) {
  auto gap = store.history().gap(group);
  return gap && *gap && !(*gap)->gap_from;
}

void gap_held_by(runtime::Runtime& runtime, std::size_t peers, const std::filesystem::path& log_dir,
                 std::size_t& log_at) {
  constexpr std::size_t kGap = 5000;
  const std::string group = std::string(63, 'e') + static_cast<char>('0' + peers);
  std::vector<std::unique_ptr<EventNode>> members;
  for (std::size_t i = 0; i < peers; ++i) members.push_back(std::make_unique<EventNode>(runtime));
  EventNode back(runtime);
  // What the members said: spread over two hours, a tenth of it in bursts of
  // 40 in one second.
  const std::int64_t start = runtime::unix_seconds() - 7200;
  std::vector<wire::ChatMessage> said;
  for (std::size_t i = 0; i < kGap; ++i) {
    const std::int64_t ts = i % 10 == 0 ? start + static_cast<std::int64_t>(i / 40) * 40
                                        : start + static_cast<std::int64_t>(i * 7200 / kGap);
    said.push_back(message(members[i % peers]->peer(), group, ts, i));
  }
  for (auto& m : members) {
    hold(m->store(), group);
    if (!m->store().messages().insert_messages(said)) std::exit(1);
  }
  hold(back.store(), group);
  std::vector<EventNode*> all{&back};
  for (auto& m : members) {
    if (!testing::connect(runtime, back, *m)) std::exit(1);
    all.push_back(m.get());
  }
  if (!testing::join_topic(runtime, all, wire::group_topic(group))) std::exit(1);
  (void)log_lines(log_dir, log_at);

  const auto began = Clock::now();
  (void)back.store().history().open_gap(group, 0);
  runtime.block_on(back.network().sync_group_from_peers(group, 0));
  const bool done = testing::wait_until(
      [&] {
        auto n = back.store().messages().count_group_messages(group);
        return n && *n >= static_cast<std::int64_t>(kGap) && gap_closed(back.store(), group);
      },
      std::chrono::seconds(300));
  const double took = seconds_since(began);
  // The members' own probes and the count checks that follow the gap.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto lines = log_lines(log_dir, log_at);
  // Only what came to `back`: the members ask it too (and get nothing it lacks).
  std::uint64_t to_back = 0;
  for (const std::string& l : lines) {
    const auto at = l.find("Received ");
    if (at == std::string::npos || l.find(" history messages from ") == std::string::npos) continue;
    bool from_member = false;
    for (auto& m : members) from_member = from_member || l.find(m->peer().to_base58()) != std::string::npos;
    if (from_member) to_back += std::strtoull(l.c_str() + at + 9, nullptr, 10);
  }
  auto held = back.store().messages().count_group_messages(group);
  const double ratio = static_cast<double>(to_back) / static_cast<double>(held && *held > 0 ? *held : 1);
  std::printf(
      "  gap of %zu held by %zu member(s): %s in %.2f s; %llu rows received for %lld stored: %.2f per "
      "message (goal <= 1.50)\n",
      kGap, peers, done ? "closed" : "NOT closed", took, static_cast<unsigned long long>(to_back),
      static_cast<long long>(held ? *held : 0), ratio);
}

void day_away(runtime::Runtime& runtime, const std::filesystem::path& log_dir, std::size_t& log_at) {
  constexpr std::size_t kGroups = 200;
  constexpr std::size_t kPerGroup = 25;
  constexpr std::size_t kMembers = 3;
  const std::int64_t now = runtime::unix_seconds();
  std::vector<std::string> groups;
  for (std::size_t g = 0; g < kGroups; ++g) groups.push_back(fmt::format("{:064x}", 0xda7000 + g));

  // The node that was away: its store as it left it a day ago.
  quorbelle::testing::TempDir away_dir;
  const crypto::Ed25519KeyPair away_key = crypto::Ed25519KeyPair::generate();
  {
    auto opened = store::Store::open(away_dir.path() / "db");
    if (!opened) std::exit(1);
    for (const std::string& g : groups) {
      hold(**opened, g);
      (void)(*opened)->history().mark_whole({g}, now - 86400);
    }
  }
  std::vector<std::unique_ptr<EventNode>> members;
  for (std::size_t i = 0; i < kMembers; ++i) members.push_back(std::make_unique<EventNode>(runtime));
  std::vector<wire::ChatMessage> said;
  for (std::size_t g = 0; g < kGroups; ++g) {
    for (std::size_t k = 0; k < kPerGroup; ++k) {
      said.push_back(message(members[k % kMembers]->peer(), groups[g],
                             now - 86000 + static_cast<std::int64_t>((g * kPerGroup + k) * 17), k));
    }
  }
  for (auto& m : members) {
    for (const std::string& g : groups) {
      hold(m->store(), g);
      runtime.block_on(m->network().subscribe_topic(wire::group_topic(g)));
    }
    if (!m->store().messages().insert_messages(said)) std::exit(1);
  }
  (void)log_lines(log_dir, log_at);

  const auto began = Clock::now();
  EventNode back(runtime, {.keypair = away_key, .data_dir = away_dir.path()});
  for (auto& m : members) {
    if (!testing::connect(runtime, back, *m)) std::exit(1);
  }
  const bool whole = testing::wait_until(
      [&] {
        auto n = back.store().messages().count_messages();
        if (n < static_cast<std::int64_t>(said.size())) return false;
        return std::all_of(groups.begin(), groups.end(),
                           [&](const auto& g) { return gap_closed(back.store(), g); });
      },
      std::chrono::seconds(600));
  const double took = seconds_since(began);
  const auto lines = log_lines(log_dir, log_at);
  std::size_t asked = 0;
  for (const std::string& l : lines) {
    const auto at = l.find("[SYNC] Catch-up: asking ");
    if (at == std::string::npos) continue;
    if (l.compare(at + 24, back.peer().to_base58().size(), back.peer().to_base58()) == 0) continue;
    ++asked;
  }
  std::printf(
      "  back after a day in %zu groups (%zu members, %zu messages said meanwhile): %s in %.1f s; %zu "
      "requests, %.0f a minute (at most %zu a minute per member, %zu members)\n",
      kGroups, kMembers, said.size(), whole ? "every group whole" : "NOT whole", took, asked,
      took > 0 ? static_cast<double>(asked) * 60.0 / took : 0.0,
      network::HistoryCatchUp::kRequestsPerPeerMinute, kMembers);
}

int run(int argc, char** argv) {
  bool day = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-day") == 0) day = false;
  }
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  quorbelle::testing::TempDir log_dir;
  if (auto installed = log::install(log::LogConfig{.directory = log_dir.path()}); !installed) {
    std::fprintf(stderr, "log: %s\n", installed.error().message().c_str());
    return 1;
  }
  std::size_t log_at = 0;
  runtime::Runtime runtime(4);
  std::printf("history catch-up:\n");
  for (std::size_t peers : {1, 3, 5}) gap_held_by(runtime, peers, log_dir.path(), log_at);
  if (day) day_away(runtime, log_dir.path(), log_at);
  log::shutdown();
  return 0;
}

}  // namespace
}  // namespace quorbelle::events

int main(int argc, char** argv) { return quorbelle::events::run(argc, argv); }
