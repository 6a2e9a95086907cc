// Speed of the swarm event handler on chat messages, in one process:
//   throughput: N gossip chat messages handed to handle_swarm_event (decode,
//     author check, store, page event) on a real node's loop strand, beside N bare
//     Store::insert_message calls of the same messages on a store of its own, the
//     two taking turns; the ratio of the two rates is taken from this run (goal:
//     at least 0.7);
//   latency: in a 10-node loopback network (each node dialled to two others), one
//     message at a time published on node 0 and timed to every other node's
//     "new-message" event: median and 99th percentile.
//   catch-up: a group of C messages on node A is caught up by node B over history
//     sync on the loopback (B asks from 0 and pages on), timed until B holds them
//     all, beside bulk Store::insert_messages of the same pages of 2,000 on a store
//     of its own and the catch-up's own store step (Store::store_history_page) on
//     them; the rate is given whole and without the fixed 500 ms pause before each
//     next page (goal: at least 0.5 of the bulk rate).
//   serving: one node serves 1 MiB chunks of a stored 16 MiB file to four peers,
//     each with 8 requests in flight, for S seconds: chunk answers per second,
//     beside the same reads done in-process (read_media_bytes), and the serving
//     loop's statistics over the run (the most events of a 10 s window, slow
//     handlings, the longest handling).
// Both sides log to a file as the application does. Built with the tree, never run
// by CI:
//   desktop_events_benchmark [--count N] [--messages M] [--catch-up C] [--serving S]
//   (defaults 20,000, 200, 100,000 and 12)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/testing/temp_dir.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/events/swarm_events.h"
#include "desktop/events/testing/events_fixture.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::events {
namespace {

using Clock = std::chrono::steady_clock;
using testing::EventNode;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

wire::ChatMessage message(const PeerId& sender, const std::string& group, std::size_t i) {
  wire::ChatMessage m;
  m.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
  m.group_id = group;
  m.sender_peer_id = sender.to_bytes();
  m.sender_name = "bench";
  m.timestamp = 1700000000 + static_cast<std::int64_t>(i);
  m.text = fmt::format("message number {} of the flood, with some text as people write it", i);
  return m;
}

p2p::SwarmEvent gossip_event(const PeerId& source, const std::string& topic, const wire::ChatMessage& m,
                             std::uint64_t seq) {
  wire::GossipEnvelope envelope{0, m.encode(), source.to_bytes(), m.timestamp};
  p2p::gossipsub::Message g{source, source, envelope.encode(), topic, fmt::format("{}-{}", source.to_base58(), seq), seq};
  return p2p::BehaviourEvent{"gossipsub", std::any(p2p::gossipsub::Event{std::move(g)})};
}

// Chat is kept only for groups the node holds: each receiving node joins first.
void join_group(store::Store& store, const std::string& group_id) {
  wire::Group g;
  g.id = group_id;
  g.name = "bench";
  g.topic_ids = {wire::group_topic(group_id)};
  if (!store.groups().save_group(g)) {
    std::fprintf(stderr, "joining the group failed\n");
    std::exit(1);
  }
}

runtime::Task<void> feed(std::vector<p2p::SwarmEvent>& events, HandlerContext& ctx) {
  for (auto& e : events) co_await handle_swarm_event(std::move(e), ctx);
}

void throughput(runtime::Runtime& runtime, std::size_t count) {
  const std::string group = std::string(64, 'b');
  const PeerId sender = PeerId::random();

  quorbelle::testing::TempDir bare_dir;
  auto bare = store::Store::open(bare_dir / "db");
  if (!bare) {
    std::fprintf(stderr, "store: %s\n", bare.error().message().c_str());
    std::exit(1);
  }
  std::vector<wire::ChatMessage> messages;
  messages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) messages.push_back(message(sender, group, i));
  EventNode node(runtime);
  join_group(node.store(), group);
  std::vector<p2p::SwarmEvent> events;
  events.reserve(count);
  for (std::size_t i = 0; i < count; ++i) events.push_back(gossip_event(sender, wire::group_topic(group), messages[i], i + 1));
  HandlerContext ctx{node.loop_node().loop().context(), node.shared()};

  // The two sides take turns, a tenth of the messages each time, so that what
  // else runs on the machine weighs on both alike; each side's time is summed.
  constexpr std::size_t kTurns = 10;
  double bare_seconds = 0;
  double handler_seconds = 0;
  for (std::size_t turn = 0; turn < kTurns; ++turn) {
    const std::size_t from = count * turn / kTurns;
    const std::size_t to = count * (turn + 1) / kTurns;
    auto start = Clock::now();
    for (std::size_t i = from; i < to; ++i) (void)(*bare)->messages().insert_message(messages[i]);
    bare_seconds += seconds_since(start);

    std::vector<p2p::SwarmEvent> batch(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(from)),
                                       std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(to)));
    std::promise<void> done;
    start = Clock::now();
    runtime::spawn_on(node.loop_node().strand(), [](std::vector<p2p::SwarmEvent>& e, HandlerContext& c,
                                                    std::promise<void>& d) -> runtime::Task<void> {
      co_await feed(e, c);
      d.set_value();
    }(batch, ctx, done));
    done.get_future().wait();
    // The handler may hand the last steps of a message to other threads: a
    // message counts once the page was shown it.
    (void)testing::wait_until([&] { return node.app().count() >= to; }, std::chrono::seconds(120));
    handler_seconds += seconds_since(start);
  }
  const double bare_rate = static_cast<double>(count) / bare_seconds;
  const double handler_rate = static_cast<double>(count) / handler_seconds;
  const std::size_t shown = node.payloads("new-message").size();
  std::printf("chat messages: %zu\n", count);
  std::printf("  bare Store::insert_message : %10.0f messages/s\n", bare_rate);
  std::printf("  handle_swarm_event         : %10.0f messages/s  (%zu shown)\n", handler_rate, shown);
  std::printf("  ratio handler / bare insert: %.2f  (goal >= 0.70)\n", handler_rate / bare_rate);
}

void catch_up(runtime::Runtime& runtime, std::size_t count) {
  const std::string group = std::string(64, 'd');
  EventNode a(runtime);
  EventNode b(runtime);
  join_group(a.store(), group);
  join_group(b.store(), group);
  if (!testing::connect(runtime, a, b)) {
    std::fprintf(stderr, "connect failed\n");
    std::exit(1);
  }
  std::vector<wire::ChatMessage> messages;
  messages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) messages.push_back(message(a.peer(), group, i));
  if (!a.store().messages().insert_messages(messages)) {
    std::fprintf(stderr, "filling A failed\n");
    std::exit(1);
  }

  quorbelle::testing::TempDir bare_dir;
  auto bare = store::Store::open(bare_dir / "db");
  if (!bare) {
    std::fprintf(stderr, "store: %s\n", bare.error().message().c_str());
    std::exit(1);
  }
  constexpr std::size_t kPage = 2000;
  auto start = Clock::now();
  for (std::size_t at = 0; at < count; at += kPage) {
    const std::size_t n = std::min(kPage, count - at);
    (void)(*bare)->messages().insert_messages(std::span<const wire::ChatMessage>(messages.data() + at, n));
  }
  const double bulk_rate = static_cast<double>(count) / seconds_since(start);

  // The catch-up's own store step on the same pages: their ids looked up and the
  // new ones stored, a transaction a page.
  quorbelle::testing::TempDir paged_dir;
  auto paged = store::Store::open(paged_dir / "db");
  if (!paged) std::exit(1);
  join_group(**paged, group);
  start = Clock::now();
  for (std::size_t at = 0; at < count; at += kPage) {
    const std::size_t n = std::min(kPage, count - at);
    (void)(*paged)->messages().store_history_page(group, std::span<const wire::ChatMessage>(messages.data() + at, n),
                                                   a.peer().to_bytes());
  }
  const double paged_rate = static_cast<double>(count) / seconds_since(start);

  start = Clock::now();
  runtime.block_on(b.network().request_sync_page(a.peer(), group, 0));
  const bool all = testing::wait_until(
      [&] {
        // The group's running figure: one row, so watching costs B nothing.
        auto n = b.store().groups().get_group_stats(group);
        return n && n->message_count >= count;
      },
      std::chrono::seconds(600));
  const double elapsed = seconds_since(start);
  // Each page after the first repeats the last second of the one before.
  const std::size_t pages = count <= kPage ? 1 : 1 + (count - kPage + kPage - 2) / (kPage - 1);
  const double paused = static_cast<double>(pages - 1) * 0.5;
  const double whole_rate = static_cast<double>(count) / elapsed;
  const double active_rate = static_cast<double>(count) / std::max(elapsed - paused, 1e-3);
  std::printf("history catch-up: %zu messages in one group, A to B on the loopback%s\n", count,
              all ? "" : " (NOT ALL ARRIVED)");
  std::printf("  bulk Store::insert_messages (pages of %zu): %10.0f messages/s\n", kPage, bulk_rate);
  std::printf("  Store::store_history_page (same pages)  : %10.0f messages/s  (ratio %.2f)\n", paged_rate,
              paged_rate / bulk_rate);
  std::printf("  caught up by B, whole                  : %10.0f messages/s  (%.1f s, %zu pages)\n", whole_rate,
              elapsed, pages);
  std::printf("  caught up by B, without the page pauses: %10.0f messages/s  (%.1f s of pauses)\n", active_rate,
              paused);
  std::printf("  ratio catch-up / bulk insert: %.2f whole, %.2f without pauses  (goal >= 0.50)\n",
              whole_rate / bulk_rate, active_rate / bulk_rate);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void latency(runtime::Runtime& runtime, std::size_t rounds) {
  constexpr std::size_t kNodes = 10;
  std::vector<std::unique_ptr<EventNode>> nodes;
  const std::string group = std::string(64, 'c');
  for (std::size_t i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<EventNode>(runtime));
    join_group(nodes.back()->store(), group);
  }
  for (std::size_t i = 0; i < kNodes; ++i) {
    for (std::size_t step : {1u, 3u}) {
      if (!testing::connect(runtime, *nodes[i], *nodes[(i + step) % kNodes])) {
        std::fprintf(stderr, "connect %zu failed\n", i);
        std::exit(1);
      }
    }
  }
  const std::string topic = wire::group_topic(group);
  std::vector<EventNode*> all;
  for (auto& n : nodes) all.push_back(n.get());
  if (!testing::join_topic(runtime, all, topic, true)) {
    std::fprintf(stderr, "the topic's mesh did not form\n");
    std::exit(1);
  }
  std::vector<double> ms;
  std::size_t lost = 0;
  EventNode& from = *nodes[0];
  for (std::size_t r = 0; r < rounds; ++r) {
    const wire::ChatMessage m = message(from.peer(), group, 1'000'000 + r);
    const std::string needle = "\"id\":\"" + m.id + "\"";
    wire::GossipEnvelope envelope{0, m.encode(), from.peer().to_bytes(), m.timestamp};
    const auto published = Clock::now();
    from.network().publish_to_topic(topic, envelope.encode());
    for (std::size_t i = 1; i < kNodes; ++i) {
      std::optional<Clock::time_point> at;
      (void)testing::wait_until(
          [&] {
            for (const auto& e : nodes[i]->app().events()) {
              if (e.name == "new-message" && e.payload.find(needle) != std::string::npos) at = e.at;
            }
            return at.has_value();
          },
          std::chrono::seconds(10));
      if (at) {
        ms.push_back(std::chrono::duration<double, std::milli>(*at - published).count());
      } else {
        ++lost;
      }
    }
  }
  std::printf("gossip latency, publish on node 0 to new-message on the 9 others (%zu messages):\n", rounds);
  std::printf("  median %.2f ms, p99 %.2f ms, max %.2f ms, %zu never arrived\n", percentile(ms, 0.5),
              percentile(ms, 0.99), percentile(ms, 1.0), lost);
}


runtime::Task<void> chunk_requester(state::NetworkHandle network, PeerId server, std::string cid,
                                    std::uint64_t file_size, Clock::time_point until,
                                    std::shared_ptr<std::atomic<std::uint64_t>> answers,
                                    std::shared_ptr<std::atomic<std::uint64_t>> errors,
                                    std::shared_ptr<std::atomic<int>> running, std::uint64_t seed) {
  constexpr std::uint32_t kChunk = 1u << 20;
  const std::uint64_t chunks = file_size / kChunk;
  std::uint64_t i = seed;
  while (Clock::now() < until) {
    const std::uint64_t offset = (i++ % chunks) * kChunk;
    Result<Bytes> got = co_await network.request_media_v2_chunk(server, cid, offset, kChunk);
    if (got && got->size() == kChunk) {
      ++*answers;
    } else {
      ++*errors;
    }
  }
  --*running;
}

void serving(runtime::Runtime& runtime, double seconds) {
  constexpr std::size_t kPeers = 4;
  constexpr std::size_t kInFlight = 8;
  constexpr std::uint64_t kFile = 16u << 20;
  EventNode server(runtime);
  std::vector<std::unique_ptr<EventNode>> peers;
  for (std::size_t i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<EventNode>(runtime));
    if (!testing::connect(runtime, *peers.back(), server)) {
      std::fprintf(stderr, "peer %zu did not connect\n", i);
      std::exit(1);
    }
  }
  Bytes file(kFile);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  auto cid = media::store_media_bytes(server.data_dir(), file, "video/mp4");
  if (!cid) std::exit(1);

  // In-process: the same 1 MiB reads, one after another, for a fixed count.
  const auto local_start = Clock::now();
  std::uint64_t local = 0;
  const std::filesystem::path root = media::flat_media_dir(server.data_dir());
  while (seconds_since(local_start) < 2.0) {
    auto read = media::read_media_bytes(server.data_dir(), root, *cid, std::nullopt, (local % 16) << 20, 1u << 20);
    if (!read) std::exit(1);
    ++local;
  }
  const double local_rate = static_cast<double>(local) / seconds_since(local_start);

  auto answers = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto errors = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto running = std::make_shared<std::atomic<int>>(static_cast<int>(kPeers * kInFlight));
  const auto start = Clock::now();
  const auto until = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (std::size_t p = 0; p < kPeers; ++p) {
    for (std::size_t k = 0; k < kInFlight; ++k) {
      runtime::spawn(runtime.executor(), chunk_requester(peers[p]->network(), server.peer(), *cid, kFile, until,
                                                         answers, errors, running, p * kInFlight + k));
    }
  }
  // The serving loop's window, sampled until the requesters are done.
  std::uint64_t most_events = 0, slow = 0, longest_ms = 0;
  std::string longest;
  network::NetworkLoop& loop = server.loop_node().loop();
  while (running->load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::on_strand(server.loop_node().strand(), [&] {
      const network::LoopStats& st = loop.stats();
      most_events = std::max(most_events, st.events());
      slow = std::max(slow, st.slow());
      if (st.max_ms() > longest_ms) {
        longest_ms = st.max_ms();
        longest = st.max_label();
      }
    });
  }
  const double elapsed = seconds_since(start);
  const double rate = static_cast<double>(answers->load()) / elapsed;
  std::printf("media v2 serving, 1 MiB chunks of a 16 MiB file to %zu peers x %zu in flight, %.1f s:\n", kPeers,
              kInFlight, elapsed);
  std::printf("  %.0f chunk answers/s (%.0f MiB/s), %llu failed; in-process reads %.0f/s; ratio %.2f\n", rate, rate,
              static_cast<unsigned long long>(errors->load()), local_rate, rate / local_rate);
  std::printf("  serving loop: most events in a 10 s window %llu, slow handlings %llu, longest %llu ms (%s)\n",
              static_cast<unsigned long long>(most_events), static_cast<unsigned long long>(slow),
              static_cast<unsigned long long>(longest_ms), longest.empty() ? "-" : longest.c_str());
}

int run(int argc, char** argv) {
  std::size_t count = 20'000;
  std::size_t rounds = 200;
  std::size_t history = 100'000;
  double serve_seconds = 12;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--messages") == 0) rounds = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--catch-up") == 0) history = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--serving") == 0) serve_seconds = std::strtod(argv[i + 1], nullptr);
  }
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  quorbelle::testing::TempDir log_dir;
  if (auto installed = log::install(log::LogConfig{.directory = log_dir.path()}); !installed) {
    std::fprintf(stderr, "log: %s\n", installed.error().message().c_str());
    return 1;
  }
  runtime::Runtime runtime(4);
  throughput(runtime, count);
  latency(runtime, rounds);
  if (history > 0) catch_up(runtime, history);
  if (serve_seconds > 0) serving(runtime, serve_seconds);
  log::shutdown();
  return 0;
}

}  // namespace
}  // namespace quorbelle::events

int main(int argc, char** argv) { return quorbelle::events::run(argc, argv); }
