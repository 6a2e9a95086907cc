/*
 * Keeps small records about peers and runs the timed tasks that go with them, off the event loop.
 * The redial loop is claimed per server in a shared set before its task is spawned, and the claim
 * is given back when the task ends. The tasks for saving a peer and for requesting the directory
 * sleep on the network handle's clock first and end quietly if that sleep fails. File work goes to
 * the blocking pool. Feed offers go to the ingest queue either from a task of their own or through
 * a handover, and both ways log through the same function.
 */
#include "desktop/network/peer_bookkeeping.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/discovery/peer_lists.h"

namespace quorbelle::network {

namespace {

constexpr std::string_view kTarget = "quorbelle_desktop::swarm_task";

bool in_set(state::Locked<state::StringSet>& set, const std::string& text) {
  return set.with([&](const state::StringSet& s) { return s.count(text) != 0; });
}

}  // namespace

// Looking up and noting the server happen in one insert under the lock, so of two callers racing
// for the same server just one gets true.
bool RedialLoops::try_start(const std::string& server) {
  std::lock_guard guard(lock_);
  return running_.insert(server).second;
}

void RedialLoops::finished(const std::string& server) {
  std::lock_guard guard(lock_);
  running_.erase(server);
}

// The answer can be out of date as soon as the lock is released, so a decision to start a loop has
// to rest on `try_start` instead.
bool RedialLoops::running(const std::string& server) const {
  std::lock_guard guard(lock_);
  return running_.count(server) != 0;
}

runtime::Task<void> redial_bootstrap_loop(std::filesystem::path data_dir,
                                          std::shared_ptr<state::Locked<ui::NetworkStatus>> status,
                                          state::NetworkHandle network, std::shared_ptr<RedialLoops> loops,
                                          std::string server) {
  // Gives the server back on whichever `co_return` is taken. Without it a finished loop would stay
  // noted, and `try_start` would refuse that server from then on.
  struct Leave {
    std::shared_ptr<RedialLoops> loops;
    std::string server;
    ~Leave() { loops->finished(server); }
  } leave{loops, server};
  runtime::Duration delay = kRedialFirstDelay;
  for (;;) {
    Status slept = co_await network.clock().sleep(delay);
    if (!slept) co_return;
    // Looked at after the wait and before dialling, so a relay that came back during the sleep
    // ends the loop without another dial. It can take a full delay, up to 60 s, to notice.
    const bool active = status->with([](const ui::NetworkStatus& s) { return s.relay_active; });
    if (active) {
      log::info(kTarget, "Bootstrap reconnected, stopping retry loop");
      co_return;
    }
    log::info(kTarget, "Attempting bootstrap reconnection (delay was {}s)...",
              std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    // The file is read, and host names looked up, on the blocking pool.
    auto addresses = co_await runtime::spawn_blocking([&] {
      std::vector<std::pair<std::string, p2p::Multiaddr>> out;
      for (auto& line : discovery::read_public_addresses(data_dir / discovery::kBootstrapNodesFile)) {
        // A line that does not parse is skipped. The text is kept beside the parsed address
        // because the log below shows the line as the file has it.
        if (auto parsed = discovery::normalize_node_address(line)) out.emplace_back(std::move(line), std::move(*parsed));
      }
      return out;
    });
    for (auto& [text, address] : addresses) {
      co_await network.dial_address(std::move(address));
      log::info(kTarget, "Re-dialing bootstrap: {}", text);
    }
    // Doubles up to the cap: 5, 10, 20, 40, then min(80, 60) = 60 from there on.
    delay = std::min<runtime::Duration>(delay * 2, kRedialMaxDelay);
  }
}

bool start_redial_bootstrap_loop(const runtime::Executor& executor, std::filesystem::path data_dir,
                                 std::shared_ptr<state::Locked<ui::NetworkStatus>> status,
                                 state::NetworkHandle network, std::shared_ptr<RedialLoops> loops,
                                 std::string server) {
  // Claimed here and not inside the task, so a second call made before the task first runs is
  // already refused. It must also come before `server` is moved away below.
  if (!loops->try_start(server)) return false;
  runtime::spawn(executor, redial_bootstrap_loop(std::move(data_dir), std::move(status), std::move(network),
                                                 std::move(loops), std::move(server)));
  return true;
}

std::string known_peer_line(std::string_view address, const PeerId& peer) {
  // Only this peer's own suffix is stripped. For peer A, "X/p2p/A/p2p/A" becomes "X/p2p/A", while
  // "X/p2p/B" becomes "X/p2p/B/p2p/A".
  const std::string suffix = "/p2p/" + peer.to_base58();
  while (address.size() >= suffix.size() && address.ends_with(suffix)) address.remove_suffix(suffix.size());
  return std::string(address) + suffix;
}

runtime::Task<void> persist_peer_after_connect(std::string address, std::filesystem::path data_dir,
                                               state::NetworkHandle network, PeerId peer) {
  Status slept = co_await network.clock().sleep(kPersistPeerDelay);
  if (!slept) co_return;
  const std::string text = peer.to_base58();
  // The sets are read after the sleep, so a role noted for the peer during those 3 s still counts.
  if (in_set(*network.bootstrap_peer_ids, text)) co_return;
  // One set at a time, never two together.
  const bool desktop = in_set(*network.desktop_peer_ids, text);
  const bool nerve = !desktop && in_set(*network.nerve_peer_ids, text);
  if (!desktop && !nerve) co_return;
  std::string line = known_peer_line(address, peer);
  // The closure borrows `data_dir` and `line` from this coroutine's frame, so it has to be awaited
  // here and not left running.
  co_await runtime::spawn_blocking(
      [&] { discovery::persist_known_peer(data_dir / discovery::kKnownPeersFile, line); });
  log::info(kTarget, "[PEER-PERSIST] Saved known peer: {}", line);
}

runtime::Task<void> request_directory_from_new_peer(state::NetworkHandle network, PeerId peer,
                                                    runtime::TimePoint due) {
  Status slept = co_await network.clock().sleep_until(due);
  if (!slept) co_return;
  // The 0 is the request's `after_ts`, which leaves no earlier entries out.
  state::NetworkCommand command{state::NetworkCommand::RequestDirectory{peer, 0}};
  Status sent = co_await network.command_tx.send(std::move(command));
  if (sent) log::info(kTarget, "[DIR-SYNC] Requested directory from new peer {}", peer.to_base58());
}

std::string feed_label(std::string_view cid) {
  constexpr std::size_t kLabelBytes = 16;
  // Also keeps the read of byte 16 below in range.
  if (cid.size() <= kLabelBytes) return std::string(cid);
  // A continuation byte at the cut means the character began inside the label.
  if ((static_cast<unsigned char>(cid[kLabelBytes]) & 0xC0) == 0x80) return {};
  return std::string(cid.substr(0, kLabelBytes));
}

namespace {

void feed_logged(const Status& sent, const std::string& label, std::size_t capacity_before) {
  if (sent) {
    log::info(kTarget, "[FEED] enqueued {} (capacity_before={})", label, capacity_before);
  } else {
    log::warn(kTarget, "[FEED] send failed for {}: {}", label, sent.error().message());
  }
}

}  // namespace

runtime::Task<void> feed_enqueue(runtime::Sender<lethe::IngestItem> ingest, lethe::IngestItem item,
                                 std::string label, std::size_t capacity_before) {
  Status sent = co_await ingest.send(std::move(item));
  feed_logged(sent, label, capacity_before);
}

void spawn_feed_enqueue(const runtime::Executor& executor, const runtime::Sender<lethe::IngestItem>& ingest,
                        std::optional<PeerId> peer, std::string cid, std::optional<std::string> mime,
                        IngestHandover* handover) {
  if (cid.empty()) return;
  // The label has to be taken before `cid` is moved into the item.
  std::string label = feed_label(cid);
  // Read before the send, so the log tells the room the offer found. An offer into an empty queue
  // of 2 logs 2, not 1.
  const std::size_t capacity_before = ingest.free_room();
  lethe::IngestItem item{std::move(peer), std::nullopt, std::move(cid), std::move(mime)};
  // Without a handover nothing here limits how many tasks wait for room. Each has its own copy of
  // the sender, so the caller's may go away.
  if (!handover) {
    runtime::spawn(executor, feed_enqueue(ingest, std::move(item), std::move(label), capacity_before));
    return;
  }
  (void)handover->offer(executor, ingest, std::move(item), "feed",
                        [label = std::move(label), capacity_before](const Status& sent) {
                          feed_logged(sent, label, capacity_before);
                        });
}

}  // namespace quorbelle::network
