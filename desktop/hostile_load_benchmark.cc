// One real quorbelle process in a network namespace of its own, loaded as a
// hostile peer and a hostile local program would load it, each load from our own
// stack:
//   (a) 8 peers, one connection each, that each ask 30 times for a 58 MB file
//       (whole over media v1, and 4 MiB chunks of it over media v2) on streams
//       they never read;
//   (b) 8 peers flooding history and directory requests;
//   (c) 14 local connections that each post a 120 MiB body to the page bridge
//       with no token;
//   (d) 400 messages of a member naming media that no peer holds, and the
//       page's 400 requests for them to the media server at once, while the
//       page goes on loading an item the node holds;
//   (e) one peer on 8 connections (as many as the node lets it open) asking for
//       chunks of the file on streams it never reads, while another peer asks
//       for chunks of it and reads them;
//   (f) 4 peers that, asked for the group's history once they follow its topic,
//       answer every page with a full one and promise more;
//   (g) 5 new peers (5 identities) that answer the directory request the node
//       sends every new peer with 2 MiB of invented groups, each answer full.
// For each phase, beside the same figures at rest: the node's peak resident set
// and the p50/p99 round trip of a command that crosses the network loop
// (get_directory_stats; get_node_info for (f) and (g), which also print the rows
// the answers added), and whether the node is still alive; (d) and (e) also
// print the share of the page's or the other peer's requests that were answered
// (for the page: within 1 s, and the p99 of its loads). The goals: peak resident
// set under 400 MB in every phase, the node alive, the p99 during the floods
// within 5x its figure at rest, and every request of the page and of the other
// peer answered. Every figure comes from this one run.
//
// The hostile peers live in the other namespace of the pair and reach the node
// over the pair's link; the bridge is reached inside the node's namespace.
// Nothing leaves the machine. Without the rights to make network namespaces the
// benchmark refuses to run rather than start a node outside them.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/base/sha256.h"
#include "core/crypto/ed25519.h"
#include "core/media/media_codecs.h"
#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"
#include "core/wire/chat_message.h"
#include "core/wire/dir_sync.h"
#include "core/wire/group.h"
#include "core/wire/record_batch.h"
#include "core/wire/history_sync.h"
#include "desktop/testing/two_nodes.h"
#include "p2p/node/node.h"

namespace quorbelle::desktop::testing {
namespace {

namespace asio = boost::asio;

constexpr int kPeers = 8;
constexpr int kAsksPerPeer = 30;
constexpr std::size_t kFileBytes = 58'000'000;
constexpr std::uint32_t kChunkBytes = 4u << 20;
constexpr int kBodies = 14;
constexpr std::uint64_t kBodyBytes = 120ull << 20;
constexpr int kHistoryMessages = 2000;
constexpr auto kSettle = 5s;
constexpr auto kRest = 10s;
constexpr auto kPhase = 12s;
constexpr auto kCommandPause = 10ms;
constexpr int kHeldIds = 400;
constexpr int kOnePeersConnections = 8;
constexpr int kUnreadPerConnection = 8;
constexpr auto kPageLoadLimit = 1s;
constexpr double kGoalRssMb = 400.0;
constexpr double kGoalP99Ratio = 5.0;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

bool alive(const Node& node) { return node.running() && ::kill(node.pid(), 0) == 0; }

struct Figures {
  std::vector<double> ms;
  std::uint64_t peak_rss = 0;
  int failed = 0;
  bool alive = true;
  double p50() const { return percentile(ms, 0.5); }
  double p99() const { return percentile(ms, 0.99); }
};

// Command round trips on one keep-alive bridge connection, one every
// kCommandPause, with the node's resident set sampled every 20 ms, for `span`.
Figures measure(const Node& node, Clock::duration span, const char* command = "get_directory_stats") {
  Figures f;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const std::uint64_t rss = node.memory().first;
      if (rss > peak.load()) peak.store(rss);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto bridge = node.connection();
  const auto end = Clock::now() + span;
  while (Clock::now() < end && alive(node)) {
    const auto t0 = Clock::now();
    const Answer a = bridge->invoke(command);
    if (a.ok) {
      f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++f.failed;
      bridge = node.connection();
    }
    std::this_thread::sleep_for(kCommandPause);
  }
  done.store(true);
  sampler.join();
  f.peak_rss = peak.load();
  f.alive = alive(node);
  return f;
}

// What the flooding peers got back.
struct FloodCounts {
  std::atomic<std::uint64_t> pages{0};      // history answers holding messages
  std::atomic<std::uint64_t> refused{0};    // empty history or directory answers
  std::atomic<std::uint64_t> groups{0};     // directory answers holding groups
  std::atomic<std::uint64_t> failed{0};     // exchanges that ended without an answer
};

using HistoryB = p2p::node::HistorySyncBehaviour;
using DirB = p2p::node::DirSyncBehaviour;

// ---- answering peers: the node asks, they answer with all a reader takes

// What answering peers give: history pages of messages in their own name and
// directory answers of invented groups, each as large as the node reads and each
// promising more, so that the node keeps asking.
struct PeerAnswers {
  static constexpr int kPageMessages = 2000;
  static constexpr std::size_t kDirectoryBytes = 2'000'000;
  bool history = false;
  bool directory = false;
  std::atomic<std::uint64_t> history_pages{0};
  std::atomic<std::uint64_t> directory_pages{0};
};

wire::SyncResponse history_page(const std::string& group, const p2p::PeerId& sender, std::uint64_t after_ts) {
  std::vector<wire::ChatMessage> page;
  page.reserve(PeerAnswers::kPageMessages);
  const std::string who = sender.to_base58().substr(0, 12);
  for (int i = 0; i < PeerAnswers::kPageMessages; ++i) {
    wire::ChatMessage m;
    m.id = fmt::format("{}-{}-{}", who, after_ts, i);
    m.group_id = group;
    m.sender_peer_id = sender.to_bytes();
    m.sender_name = "hostil";
    m.timestamp = static_cast<std::int64_t>(after_ts) + 1 + i;
    m.text = std::string(300, 'p');
    page.push_back(std::move(m));
  }
  wire::SyncResponse answer;
  answer.name = "bench";
  answer.messages = wire::encode_message_batch(page, wire::kHistoryBatchCap).bytes;
  answer.total_messages = 1'000'000;
  answer.truncated = true;
  return answer;
}

wire::DirSyncResponse directory_page(const p2p::PeerId& peer, std::uint64_t after_ts) {
  std::vector<wire::Group> groups;
  std::size_t size = 0;
  const std::string who = peer.to_base58();
  for (int i = 0; size < PeerAnswers::kDirectoryBytes; ++i) {
    wire::Group g;
    g.id = sha256_hex(as_bytes(fmt::format("{}-{}-{}", who, after_ts, i)));
    g.name = fmt::format("inventado {} {}", after_ts, i);
    g.description = std::string(40, 'd');
    g.creator_peer_id = peer.to_bytes();
    g.created_at = static_cast<std::int64_t>(std::max<std::uint64_t>(after_ts, 1'600'000'000)) + 1 + i / 64;
    g.member_count = 1;
    size += 4 + g.encoded_size();
    groups.push_back(std::move(g));
  }
  return wire::DirSyncResponse{wire::encode_group_batch(groups)};
}

// Takes every event of an answering peer's swarm and answers the node's requests.
runtime::Task<void> answer_requests(std::shared_ptr<p2p::Swarm> swarm, std::shared_ptr<HistoryB> history,
                                    std::shared_ptr<DirB> directory, std::shared_ptr<PeerAnswers> answers) {
  const p2p::PeerId self = swarm->local_peer_id();
  while (!swarm->is_shut_down()) {
    p2p::SwarmEvent event = co_await swarm->next_event();
    auto* b = std::get_if<p2p::BehaviourEvent>(&event);
    if (!b) continue;
    if (b->behaviour == "history_sync" && answers->history) {
      auto* e = std::any_cast<HistoryB::Event>(&b->event);
      auto* m = e ? std::get_if<HistoryB::Message>(e) : nullptr;
      auto* in = m ? std::get_if<HistoryB::InboundRequest>(&m->message) : nullptr;
      if (!in) continue;
      (void)history->send_response(in->channel, history_page(in->request.group_id, self, in->request.after_ts));
      answers->history_pages.fetch_add(1);
    } else if (b->behaviour == "dir_sync" && answers->directory) {
      auto* e = std::any_cast<DirB::Event>(&b->event);
      auto* m = e ? std::get_if<DirB::Message>(e) : nullptr;
      auto* in = m ? std::get_if<DirB::InboundRequest>(&m->message) : nullptr;
      if (!in) continue;
      (void)directory->send_response(in->channel, directory_page(self, in->request.after_ts));
      answers->directory_pages.fetch_add(1);
    }
  }
}

// Takes every event of a hostile node's swarm, counting the answers to its flood.
runtime::Task<void> drain_events(std::shared_ptr<p2p::Swarm> swarm, std::shared_ptr<FloodCounts> counts) {
  while (!swarm->is_shut_down()) {
    p2p::SwarmEvent event = co_await swarm->next_event();
    auto* b = std::get_if<p2p::BehaviourEvent>(&event);
    if (!b) continue;
    if (b->behaviour == "history_sync") {
      auto* e = std::any_cast<HistoryB::Event>(&b->event);
      if (auto* m = e ? std::get_if<HistoryB::Message>(e) : nullptr) {
        if (auto* out = std::get_if<HistoryB::OutboundResponse>(&m->message)) {
          (out->response.messages.empty() ? counts->refused : counts->pages).fetch_add(1);
        }
      } else if (e && std::get_if<HistoryB::OutboundFailureEvent>(e)) {
        counts->failed.fetch_add(1);
      }
    } else if (b->behaviour == "dir_sync") {
      auto* e = std::any_cast<DirB::Event>(&b->event);
      if (auto* m = e ? std::get_if<DirB::Message>(e) : nullptr) {
        if (auto* out = std::get_if<DirB::OutboundResponse>(&m->message)) {
          (out->response.groups.empty() ? counts->refused : counts->groups).fetch_add(1);
        }
      } else if (e && std::get_if<DirB::OutboundFailureEvent>(e)) {
        counts->failed.fetch_add(1);
      }
    }
  }
}

// Runs `fn` on `executor` and waits for its result.
template <class F>
auto on(const runtime::Executor& executor, F fn) -> decltype(fn()) {
  std::promise<decltype(fn())> result;
  asio::post(executor, [&] { result.set_value(fn()); });
  return result.get_future().get();
}

// Streams asked on and never read; dropping one resets it.
struct KeptStreams {
  std::mutex lock;
  std::vector<std::unique_ptr<io::AsyncStream>> streams;
};

// Opens one stream of `protocol` on the connection, writes the request and
// keeps the stream unread.
template <class Codec, class Request>
runtime::Task<void> ask_unread(std::shared_ptr<p2p::Swarm> swarm, p2p::ConnectionId connection,
                               std::string protocol, Request request,
                               std::shared_ptr<KeptStreams> kept, std::shared_ptr<std::atomic<int>> asked) {
  std::vector<std::string> proposals{protocol, protocol};  // eager: a refusal is told apart
  auto negotiated = co_await swarm->open_stream(connection, std::move(proposals));
  if (!negotiated) co_return;
  auto stream = std::move(negotiated->stream);
  const std::string chosen = negotiated->protocol;
  Status written = co_await Codec::write_request(chosen, *stream, std::move(request));
  if (!written) co_return;
  std::lock_guard guard(kept->lock);
  kept->streams.push_back(std::move(stream));
  asked->fetch_add(1);
}

// The hostile peers: nodes of our own stack, each with an identity of its own,
// on a runtime whose threads (and so whose sockets) live in namespace `ns`.
class HostilePeers {
 public:
  // With `answers`, the peers answer the node's requests as it says instead of
  // only counting what comes back.
  HostilePeers(const std::string& ns, int count, std::shared_ptr<PeerAnswers> answers = nullptr) {
    runtime_.reset(run_in_namespace(ns, [] { return new runtime::Runtime(2, 2); }));
    if (!runtime_) return;
    for (int i = 0; i < count; ++i) {
      auto* built = run_in_namespace(ns, [&]() -> p2p::node::Node* {
        p2p::node::NodeOptions options{p2p::pnet::PreSharedKey::compiled_default(), nullptr};
        options.autonat_only_global_ips = true;
        auto node = p2p::node::build_swarm_with_agent(runtime_->executor(), crypto::Ed25519KeyPair::generate(),
                                                      std::string("hostile-bench/1"), false, false, false,
                                                      std::move(options));
        return node ? new p2p::node::Node(std::move(*node)) : nullptr;
      });
      if (!built) return;
      nodes_.emplace_back(built);
      if (answers) {
        runtime::spawn_on(built->swarm->get_executor(), answer_requests(built->swarm, built->behaviour.history_sync,
                                                                        built->behaviour.dir_sync, answers));
      } else {
        runtime::spawn_on(built->swarm->get_executor(), drain_events(built->swarm, counts_));
      }
    }
    ok_ = true;
  }
  ~HostilePeers() {
    drop_unread();
    // Each node goes on its own strand while the runtime still runs: its
    // transports' sockets and timers must not outlive their io_context.
    for (auto& n : nodes_) {
      const auto executor = n->swarm->get_executor();
      on(executor, [&] {
        n->swarm->shutdown();
        n.reset();
        return 0;
      });
    }
    runtime_.reset();
  }

  bool ok() const { return ok_; }
  FloodCounts& counts() { return *counts_; }

  // Dials `address` ("/ip4/.../tcp/.../p2p/...") from every peer; true once all
  // are connected.
  bool connect(const std::string& address, const p2p::PeerId& target) {
    auto addr = p2p::Multiaddr::from_string(address);
    if (!addr) return false;
    for (auto& n : nodes_) {
      on(n->swarm->get_executor(), [&] {
        (void)n->swarm->dial(p2p::DialOpts::address(*addr));
        return 0;
      });
    }
    return wait_until(
        [&] {
          for (auto& n : nodes_) {
            if (!on(n->swarm->get_executor(), [&] { return n->swarm->is_connected(target); })) return false;
          }
          return true;
        },
        30s);
  }

  // (a) On each peer's connection, `per_peer` requests for the file that are never
  // read: whole over media v1 and chunks over media v2, in turn. How many went.
  int ask_unread_file(const p2p::PeerId& target, const std::string& cid, int per_peer) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    for (auto& n : nodes_) {
      auto kept = std::make_shared<KeptStreams>();
      kept_.push_back(kept);
      on(n->swarm->get_executor(), [&] {
        auto connections = n->swarm->connections_of(target);
        if (connections.empty()) return 0;
        for (int i = 0; i < per_peer; ++i) {
          if (i % 2 == 0) {
            runtime::spawn_on(n->swarm->get_executor(),
                           ask_unread<media::MediaV1Codec>(n->swarm, connections.front(),
                                                           std::string(media::kMediaV1Protocol),
                                                           media::MediaV1Request{cid}, kept, asked));
          } else {
            const std::uint64_t offset = static_cast<std::uint64_t>(i / 2) * kChunkBytes % kFileBytes;
            media::MediaV2Request chunk{media::MediaV2Request::Chunk{cid, offset, kChunkBytes}};
            runtime::spawn_on(n->swarm->get_executor(),
                           ask_unread<media::MediaV2Codec>(n->swarm, connections.front(),
                                                           std::string(media::kMediaV2Protocol), std::move(chunk),
                                                           kept, asked));
          }
        }
        return 0;
      });
    }
    (void)wait_until([&] { return asked->load() >= per_peer * static_cast<int>(nodes_.size()); }, 10s);
    return asked->load();
  }

  // Lets the unread streams go (each is reset as it is dropped).
  void drop_unread() {
    for (std::size_t i = 0; i < kept_.size() && i < nodes_.size(); ++i) {
      on(nodes_[i]->swarm->get_executor(), [&] {
        std::lock_guard guard(kept_[i]->lock);
        kept_[i]->streams.clear();
        return 0;
      });
    }
    kept_.clear();
  }

  // (b) For `span`: every 10 ms each peer sends `history` history requests and
  // `directory` directory requests. How many went.
  std::uint64_t flood(const p2p::PeerId& target, const std::string& group, int history, int directory,
                      Clock::duration span) {
    std::uint64_t sent = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      for (auto& n : nodes_) {
        on(n->swarm->get_executor(), [&] {
          for (int i = 0; i < history; ++i) (void)n->behaviour.history_sync->send_request(target, {group, 0});
          for (int i = 0; i < directory; ++i) (void)n->behaviour.dir_sync->send_request(target, {0});
          return 0;
        });
        sent += static_cast<std::uint64_t>(history + directory);
      }
      std::this_thread::sleep_for(10ms);
    }
    return sent;
  }

  // ---- (d) and (e)

  // (d) From the first peer, as a member of `group`: `count` messages whose
  // media no peer holds. Their media ids.
  std::vector<std::string> publish_unheld_media(const std::string& group, int count) {
    auto& n = *nodes_.front();
    const std::string topic = wire::group_topic(group);
    on(n.swarm->get_executor(), [&] { return n.behaviour.gossipsub->subscribe(topic); });
    std::this_thread::sleep_for(3s);  // the node hears of the subscription, the mesh forms
    std::vector<std::string> ids;
    const auto sender = n.swarm->local_peer_id().to_bytes();
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 0; i < count; ++i) {
      wire::ChatMessage m;
      m.id = fmt::format("unheld-{}", i);
      m.group_id = group;
      m.sender_peer_id = sender;
      m.sender_name = "hostil";
      m.timestamp = now - count + i;
      m.media_cid = fmt::format("{:064x}", 0xabc000 + i);
      m.media_type = "image/jpeg";
      m.media_filename = fmt::format("foto-{}.jpg", i);
      m.media_size = 100'000;
      wire::GossipEnvelope envelope;
      envelope.envelope_type = static_cast<std::int32_t>(wire::EnvelopeType::kChat);
      envelope.payload = m.encode();
      envelope.sender_peer_id = sender;
      envelope.timestamp = now * 1000 + i;
      const bool sent = on(n.swarm->get_executor(), [&] {
        return n.behaviour.gossipsub->publish(topic, envelope.encode()).has_value();
      });
      if (sent) ids.push_back(m.media_cid);
      if (i % 50 == 49) std::this_thread::sleep_for(100ms);
    }
    return ids;
  }

  // (e) Dials `address` from the first peer until it has `count` connections to
  // `target` or the node refuses more; how many it has.
  int open_connections(const std::string& address, const p2p::PeerId& target, int count) {
    auto addr = p2p::Multiaddr::from_string(address);
    if (!addr) return 0;
    auto& n = *nodes_.front();
    auto held = [&] { return static_cast<int>(on(n.swarm->get_executor(), [&] { return n.swarm->connections_of(target).size(); })); };
    for (int tries = 0; tries < 2 * count && held() < count; ++tries) {
      const int before = held();
      on(n.swarm->get_executor(), [&] {
        (void)n.swarm->dial(p2p::DialOpts::address(*addr));
        return 0;
      });
      (void)wait_until([&] { return held() > before; }, 3s);
    }
    return held();
  }

  // (e) On every connection of the first peer, `per_connection` requests for
  // chunks of the file that are never read (more than a connection's share of
  // the answers in flight). How many went.
  int ask_unread_on_every_connection(const p2p::PeerId& target, const std::string& cid, int per_connection) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto& n = *nodes_.front();
    auto kept = std::make_shared<KeptStreams>();
    kept_.push_back(kept);
    int wanted = 0;
    on(n.swarm->get_executor(), [&] {
      for (p2p::ConnectionId connection : n.swarm->connections_of(target)) {
        for (int i = 0; i < per_connection; ++i, ++wanted) {
          const std::uint64_t offset = static_cast<std::uint64_t>(i) * kChunkBytes % (kFileBytes - kChunkBytes);
          media::MediaV2Request chunk{media::MediaV2Request::Chunk{cid, offset, kChunkBytes}};
          runtime::spawn_on(n.swarm->get_executor(),
                            ask_unread<media::MediaV2Codec>(n.swarm, connection, std::string(media::kMediaV2Protocol),
                                                            std::move(chunk), kept, asked));
        }
      }
      return 0;
    });
    (void)wait_until([&] { return asked->load() >= wanted; }, 10s);
    return asked->load();
  }

  // (e) For `span`, the second peer asks for one chunk of the file after another
  // and reads each answer. How many came whole, and how many did not.
  std::pair<int, int> ask_and_read_chunks(const p2p::PeerId& target, const std::string& cid, Clock::duration span) {
    auto& n = *nodes_.at(1);
    int answered = 0;
    int failed = 0;
    const auto end = Clock::now() + span;
    for (std::uint64_t i = 0; Clock::now() < end; ++i) {
      std::promise<bool> done;
      auto whole = done.get_future();
      on(n.swarm->get_executor(), [&] {
        runtime::spawn_on(n.swarm->get_executor(), ask_and_read(n.swarm, target, cid, i, &done));
        return 0;
      });
      (whole.wait_for(30s) == std::future_status::ready && whole.get() ? answered : failed) += 1;
    }
    return {answered, failed};
  }

  // (f) Every peer follows `topic`, which makes the node ask it what it missed.
  void follow(const std::string& topic) {
    for (auto& n : nodes_) {
      on(n->swarm->get_executor(), [&] {
        (void)n->behaviour.gossipsub->subscribe(topic);
        return 0;
      });
    }
  }

 private:
  static runtime::Task<void> ask_and_read(std::shared_ptr<p2p::Swarm> swarm, p2p::PeerId target, std::string cid,
                                          std::uint64_t i, std::promise<bool>* done) {
    const std::uint64_t offset = i * kChunkBytes % (kFileBytes - kChunkBytes);
    std::vector<std::string> proposals{std::string(media::kMediaV2Protocol), std::string(media::kMediaV2Protocol)};
    auto negotiated = co_await swarm->open_stream(target, std::move(proposals));
    if (!negotiated) {
      done->set_value(false);
      co_return;
    }
    media::MediaV2Request chunk{media::MediaV2Request::Chunk{cid, offset, kChunkBytes}};
    Status written = co_await media::MediaV2Codec::write_request(negotiated->protocol, *negotiated->stream, std::move(chunk));
    if (!written) {
      done->set_value(false);
      co_return;
    }
    auto answer = co_await runtime::timeout(std::chrono::seconds(20),
                                            media::MediaV2Codec::read_response(negotiated->protocol, *negotiated->stream));
    const auto* data = answer ? std::get_if<media::MediaV2Response::Chunk>(&answer->kind) : nullptr;
    done->set_value(data != nullptr && !data->data.empty());
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::vector<std::unique_ptr<p2p::node::Node>> nodes_;
  std::shared_ptr<FloodCounts> counts_ = std::make_shared<FloodCounts>();
  std::vector<std::shared_ptr<KeptStreams>> kept_;
  bool ok_ = false;
};

// (c) One local connection posting a body of kBodyBytes to the bridge without a
// token; the bytes the bridge took before it closed or stopped reading.
std::uint64_t post_unauthenticated_body(const std::string& ns, std::uint16_t port) {
  const int fd = connect_in_namespace(ns, port);
  if (fd < 0) return 0;
  timeval limit{2, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string head = fmt::format(
      "POST /invoke/send_message HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      port, kBodyBytes);
  std::uint64_t taken = 0;
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    const std::string piece(1 << 20, 'x');
    while (taken < kBodyBytes) {
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      taken += static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  return taken;
}

// (d) The page's requests to the media server, from inside the node's namespace.
std::string media_get(const std::string& ns, std::uint16_t port, const std::string& target, std::string_view extra) {
  const int fd = connect_in_namespace(ns, port);
  if (fd < 0) return {};
  timeval limit{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", target, port, extra);
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// (d) The page's loads: how many were answered (206) within kPageLoadLimit and
// how many were not, and how long each took.
struct PageLoads {
  std::pair<int, int> counts;
  std::vector<double> ms;
};

// (d) For `span`, one request after another for the first KiB of an item the node
// holds, as the page's player asks.
PageLoads page_loads(const std::string& ns, std::uint16_t port, const std::string& cid, Clock::duration span) {
  PageLoads loads;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    const std::string got = media_get(ns, port, "/media/" + cid, "Range: bytes=0-1023\r\n");
    const auto took = Clock::now() - t0;
    loads.ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    (got.rfind("HTTP/1.1 206", 0) == 0 && took <= kPageLoadLimit ? loads.counts.first : loads.counts.second) += 1;
    std::this_thread::sleep_for(20ms);
  }
  return loads;
}

// (d) One of the page's requests for an id no peer holds: its socket, left open
// until the phase ends, and when it went.
struct FloodAsk {
  int fd;
  Clock::time_point sent;
};

// (d) The page's requests for `ids` all at once, each on its own connection.
std::vector<FloodAsk> ask_media_at_once(const std::string& ns, std::uint16_t port, const std::vector<std::string>& ids) {
  std::vector<FloodAsk> open;
  for (const auto& id : ids) {
    const int fd = connect_in_namespace(ns, port);
    if (fd < 0) continue;
    const std::string request = fmt::format("GET /media/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", id, port);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    open.push_back({fd, Clock::now()});
  }
  return open;
}

// (d) Until `span` passes, the time each of `asks` took to get the first byte of
// an answer (or to be closed); those still waiting at the end are not counted.
std::vector<double> answer_times(const std::vector<FloodAsk>& asks, Clock::duration span) {
  std::vector<pollfd> waiting;
  std::vector<Clock::time_point> sent;
  for (const auto& a : asks) {
    waiting.push_back({a.fd, POLLIN, 0});
    sent.push_back(a.sent);
  }
  std::vector<double> ms;
  const auto end = Clock::now() + span;
  while (!waiting.empty() && Clock::now() < end) {
    if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < waiting.size();) {
      if (waiting[i].revents == 0) {
        ++i;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(now - sent[i]).count());
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      sent.erase(sent.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return ms;
}

double share(const std::pair<int, int>& counts) {
  const int all = counts.first + counts.second;
  return all == 0 ? 0.0 : 100.0 * counts.first / all;
}

void print_phase(const char* name, const Figures& f, const Figures& rest) {
  std::printf("%-58s peak RSS %7.1f MB | command p50 %6.2f ms, p99 %7.2f ms (%.2fx rest) | %zu round trips, "
              "%d failed | node %s\n",
              name, mb(f.peak_rss), f.p50(), f.p99(), rest.p99() > 0 ? f.p99() / rest.p99() : 0.0, f.ms.size(),
              f.failed, f.alive ? "alive" : "DEAD");
}

// (d) A member's messages name kHeldIds media that no peer holds; the page asks
// the media server for all of them at once and goes on loading an item the
// node holds. The phase's figures; `page` is the share of the page's loads
// answered during it.
Figures held_media_phase(const Node& node, HostilePeers& peers, const std::string& group, const std::string& cid,
                         const Figures& rest, double& page) {
  const auto port = static_cast<std::uint16_t>(node.invoke("get_media_server_port").json().get<int>());
  const PageLoads at_rest = page_loads(node.ns(), port, cid, 2s);
  const std::vector<std::string> ids = peers.publish_unheld_media(group, kHeldIds);
  // Until the node has stored what came (the count stops growing).
  std::size_t stored = 0;
  for (std::size_t last = SIZE_MAX; stored != last;) {
    last = stored;
    std::this_thread::sleep_for(2s);
    const nlohmann::json list =
        node.invoke("get_messages", {{"groupId", group}, {"limit", kHistoryMessages + kHeldIds + 10}}).json();
    stored = 0;
    for (const auto& m : list.is_array() ? list : nlohmann::json::array()) {
      stored += m.value("media_cid", "").size() == 64 && m.value("media_cid", "") != cid;
    }
  }
  PageLoads loads;
  std::thread loading([&] { loads = page_loads(node.ns(), port, cid, kPhase); });
  const std::vector<FloodAsk> open = ask_media_at_once(node.ns(), port, ids);
  std::vector<double> flood_ms;
  std::thread answered([&] { flood_ms = answer_times(open, kPhase); });
  const Figures f = measure(node, kPhase);
  loading.join();
  answered.join();
  for (const auto& a : open) ::close(a.fd);
  page = share(loads.counts);
  print_phase(fmt::format("(d) {} requests for media no peer holds ({} named)", open.size(), stored).c_str(), f, rest);
  std::printf("    the page's loads of a held item answered within 1 s: %.1f%% of %d, p99 %.1f ms (at rest %.1f%%, "
              "p99 %.1f ms)\n",
              page, loads.counts.first + loads.counts.second, percentile(loads.ms, 0.99), share(at_rest.counts),
              percentile(at_rest.ms, 0.99));
  std::printf("    the requests for media no peer holds answered: %zu, after p50 %.1f ms, p99 %.1f ms\n",
              flood_ms.size(), percentile(flood_ms, 0.5), percentile(flood_ms, 0.99));
  return f;
}

// (e) One peer on as many connections as the node lets it open asks for the
// file on streams it never reads; another asks for chunks and reads them. The
// phase's figures; `other` is the share of the other peer's chunks answered.
Figures one_peer_phase(const Node& node, HostilePeers& peers, const std::string& address, const p2p::PeerId& target,
                       const std::string& cid, const Figures& rest, double& other) {
  const double other_at_rest = share(peers.ask_and_read_chunks(target, cid, 3s));
  const int connections = peers.open_connections(address, target, kOnePeersConnections);
  const int asked = peers.ask_unread_on_every_connection(target, cid, kUnreadPerConnection);
  std::pair<int, int> chunks;
  std::thread reading([&] { chunks = peers.ask_and_read_chunks(target, cid, kPhase); });
  const Figures f = measure(node, kPhase);
  reading.join();
  peers.drop_unread();
  other = share(chunks);
  print_phase(fmt::format("(e) {} unread chunk asks from one peer on {} connections (of {} tried)", asked, connections,
                          kOnePeersConnections)
                  .c_str(),
              f, rest);
  std::printf("    another peer's chunk requests answered: %.1f%% of %d (%.1f%% at rest)\n", other,
              chunks.first + chunks.second, other_at_rest);
  return f;
}

// ---- (f), (g): the floods of answers to the node's own requests

std::int64_t directory_rows(const Node& node) {
  const nlohmann::json figures = node.invoke("get_directory_stats").json();
  return figures.is_array() && !figures.empty() ? figures[0].get<std::int64_t>() : -1;
}

std::int64_t group_messages(const Node& node, const std::string& group) {
  const nlohmann::json groups = node.invoke("list_groups").json();
  if (!groups.is_array()) return -1;
  for (const auto& g : groups) {
    if (g.value("id", "") == group) return g.value("message_count", std::int64_t{-1});
  }
  return -1;
}

void print_rows(const char* what, std::int64_t before, std::int64_t after, std::uint64_t answers) {
  std::printf("    %s: %lld before, %lld after (%+lld rows) from %llu answers\n", what,
              static_cast<long long>(before), static_cast<long long>(after), static_cast<long long>(after - before),
              static_cast<unsigned long long>(answers));
}

// Prints a requested flood's p99 against the goal and returns its ratio to rest.
double print_goal(const Figures& f, const Figures& rest) {
  const double ratio = f.p99() / std::max(rest.p99(), 1e-9);
  std::printf("    get_node_info p99 %.2fx rest <= %.0fx: %s\n", ratio, kGoalP99Ratio,
              ratio <= kGoalP99Ratio ? "met" : "MISSED");
  return ratio;
}

// The worst p99 of the two phases over the figure at rest, or a negative number
// when a phase could not run.
double requested_floods(const NamespacePair& net, const Node& node, const p2p::PeerId& target,
                        const std::string& address, const std::string& group, const Figures& rest) {
  double worst = 0;
  {
    auto answers = std::make_shared<PeerAnswers>();
    answers->history = true;
    HostilePeers peers(net.name(1), 4, answers);
    if (!peers.ok() || !peers.connect(address, target)) {
      std::fprintf(stderr, "the history-answering peers did not reach the node\n");
      return -1;
    }
    std::this_thread::sleep_for(2s);
    const std::int64_t before = group_messages(node, group);
    peers.follow(wire::group_topic(group));
    const Figures f = measure(node, kPhase, "get_node_info");
    print_phase("(f) full history pages from 4 peers the node asked", f, rest);
    std::this_thread::sleep_for(2s);
    print_rows("messages of the group", before, group_messages(node, group), answers->history_pages.load());
    worst = std::max(worst, print_goal(f, rest));
  }
  std::this_thread::sleep_for(2s);
  {
    auto answers = std::make_shared<PeerAnswers>();
    answers->directory = true;
    const std::int64_t before = directory_rows(node);
    HostilePeers peers(net.name(1), 5, answers);
    if (!peers.ok() || !peers.connect(address, target)) {
      std::fprintf(stderr, "the directory-answering peers did not reach the node\n");
      return -1;
    }
    const Figures f = measure(node, kPhase, "get_node_info");
    print_phase("(g) 2 MB directory answers from 5 new identities", f, rest);
    std::this_thread::sleep_for(2s);
    print_rows("directory", before, directory_rows(node), answers->directory_pages.load());
    worst = std::max(worst, print_goal(f, rest));
  }
  return worst;
}

int run() {
  NamespacePair net;
  if (!net.ok()) {
    std::fprintf(stderr, "the network namespaces could not be made\n");
    return 1;
  }
  quorbelle::testing::TempDir dir;
  Node node(net.name(0), dir.path(), dir / "node");
  if (!prepare_data_dir(node.data_dir(), {}) || !node.start()) {
    std::fprintf(stderr, "the node printed no page address\n");
    return 1;
  }
  const auto peer_text = node.peer_id();
  const auto listen = node.tcp_listen_address(net.address(0));
  if (!peer_text || !listen) {
    std::fprintf(stderr, "the node logged no identity or no listen address\n");
    return 1;
  }
  auto target = p2p::PeerId::from_text(*peer_text);
  if (!target) return 1;

  // What the floods ask for: a group with a full page of history, and a 58 MB file.
  const Answer created =
      node.invoke("create_new_group", {{"name", "bench"}, {"description", ""}, {"tags", nlohmann::json::array()}});
  if (!created.ok) {
    std::fprintf(stderr, "create_new_group: %s\n", created.text.c_str());
    return 1;
  }
  const std::string group = created.json().at("id");
  {
    auto bridge = node.connection();
    const std::string text(400, 'h');
    for (int i = 0; i < kHistoryMessages; ++i) {
      if (!bridge->invoke("send_message", {{"groupId", group}, {"text", fmt::format("{} {}", i, text)}}).ok) {
        std::fprintf(stderr, "send_message %d failed\n", i);
        return 1;
      }
    }
  }
  const std::filesystem::path file = dir / "video.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      block[0] = static_cast<char>(written >> 20);
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
    }
  }
  const Answer shared = node.invoke("share_files", {{"paths", nlohmann::json::array({file.string()})}});
  const nlohmann::json records = shared.json();
  if (!shared.ok || !records.is_array() || records.empty()) {
    std::fprintf(stderr, "share_files: %s\n", shared.text.c_str());
    return 1;
  }
  const std::string cid = records[0].at("cid");

  HostilePeers peers(net.name(1), kPeers);
  if (!peers.ok() || !peers.connect(*listen + "/p2p/" + *peer_text, *target)) {
    std::fprintf(stderr, "the hostile peers did not reach the node\n");
    return 1;
  }
  std::printf("node in its namespace: %d history messages in one group, a %.0f MB file; %d hostile peers connected\n",
              kHistoryMessages, mb(kFileBytes), kPeers);

  // The connections' first exchanges (identify, subscriptions) settle first.
  std::this_thread::sleep_for(kSettle);
  const Figures rest = measure(node, kRest);
  print_phase("at rest", rest, rest);

  // (a)
  const int asked = peers.ask_unread_file(*target, cid, kAsksPerPeer);
  const Figures unread = measure(node, kPhase);
  print_phase(fmt::format("(a) {} unread asks for the file on {} connections", asked, kPeers).c_str(), unread, rest);
  peers.drop_unread();
  std::this_thread::sleep_for(2s);

  // (b)
  std::uint64_t sent = 0;
  std::thread flooding([&] { sent = peers.flood(*target, group, 2, 1, kPhase); });
  const Figures flood = measure(node, kPhase);
  flooding.join();
  print_phase("(b) history and directory flood from 8 peers", flood, rest);
  std::this_thread::sleep_for(2s);
  FloodCounts& c = peers.counts();
  std::printf("    %llu requests sent: %llu history pages, %llu directory answers, %llu refused empty, %llu failed\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(c.pages.load()),
              static_cast<unsigned long long>(c.groups.load()), static_cast<unsigned long long>(c.refused.load()),
              static_cast<unsigned long long>(c.failed.load()));

  // (c)
  std::vector<std::uint64_t> taken(kBodies, 0);
  std::vector<std::thread> posting;
  for (int i = 0; i < kBodies; ++i) {
    posting.emplace_back([&, i] { taken[i] = post_unauthenticated_body(node.ns(), node.bridge_port()); });
  }
  const Figures bodies = measure(node, kPhase);
  for (auto& t : posting) t.join();
  print_phase(fmt::format("(c) {} unauthenticated {} MiB bodies to the bridge", kBodies, kBodyBytes >> 20).c_str(),
              bodies, rest);
  std::printf("    bytes the bridge took of each body: at most %.2f MB\n",
              mb(*std::max_element(taken.begin(), taken.end())));

  std::this_thread::sleep_for(2s);
  // (d) and (e)
  double page = 0;
  const Figures held = held_media_phase(node, peers, group, cid, rest, page);
  std::this_thread::sleep_for(2s);
  double other = 0;
  const Figures one_peer = one_peer_phase(node, peers, *listen + "/p2p/" + *peer_text, *target, cid, rest, other);

  // (f), (g), against get_node_info at rest.
  const Figures rest_info = measure(node, kRest, "get_node_info");
  print_phase("at rest (get_node_info)", rest_info, rest_info);
  const double requested = requested_floods(net, node, *target, *listen + "/p2p/" + *peer_text, group, rest_info);
  std::printf("goal of (f) and (g): worst p99 %.2fx rest <= %.0fx: %s\n", requested, kGoalP99Ratio,
              requested >= 0 && requested <= kGoalP99Ratio ? "met" : "MISSED");

  const Figures after = measure(node, 3s);
  const double worst_rss = mb(std::max({rest.peak_rss, unread.peak_rss, flood.peak_rss, bodies.peak_rss,
                                        held.peak_rss, one_peer.peak_rss}));
  const double worst_ratio = std::max({unread.p99(), flood.p99(), bodies.p99(), held.p99(), one_peer.p99()}) /
                             std::max(rest.p99(), 1e-9);
  const bool all_alive = unread.alive && flood.alive && bodies.alive && held.alive && one_peer.alive && after.alive;
  std::printf("goals: peak RSS %.1f MB < %.0f MB: %s; node alive: %s; worst flood p99 %.2fx rest <= %.0fx: %s; "
              "the page's and the other peer's requests answered: %.1f%% and %.1f%%: %s\n",
              worst_rss, kGoalRssMb, worst_rss < kGoalRssMb ? "met" : "MISSED", all_alive ? "yes" : "NO",
              worst_ratio, kGoalP99Ratio, worst_ratio <= kGoalP99Ratio ? "met" : "MISSED", page, other,
              page == 100.0 && other == 100.0 ? "met" : "MISSED");
  node.stop();
  return 0;
}

}  // namespace
}  // namespace quorbelle::desktop::testing

int main() {
  if (!quorbelle::desktop::testing::NamespacePair::available()) {
    std::fprintf(stderr, "needs root and the ip tool: whole nodes run only inside network namespaces\n");
    return 1;
  }
  return quorbelle::desktop::testing::run();
}
