#pragma once
// Short tasks the event handler starts so that bookkeeping on peers never holds up
// the loop: re-dialling the bootstrap servers after the last bootstrap connection
// was lost, saving a newly connected peer in the known-peers file, and asking a
// new peer for the group directory. Each owns what it is given; none is awaited.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/lethe/ingest.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "core/ui/status_records.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_handle.h"
#include "desktop/network/ingest_handover.h"

namespace quorbelle::network {

namespace state = quorbelle::desktop::state;
using PeerId = crypto::PeerId;

inline constexpr auto kRedialFirstDelay = std::chrono::seconds(5);
inline constexpr auto kRedialMaxDelay = std::chrono::seconds(60);
inline constexpr auto kPersistPeerDelay = std::chrono::seconds(3);
inline constexpr auto kDirectoryRequestDelay = std::chrono::seconds(2);

// The bootstrap servers whose re-dial loop runs: one loop per server at most, so a
// new loss while one runs starts no second one.
class RedialLoops {
 public:
  // True (and the server noted) when no loop runs for it.
  bool try_start(const std::string& server);
  void finished(const std::string& server);
  bool running(const std::string& server) const;

 private:
  mutable std::mutex lock_;
  std::unordered_set<std::string> running_;
};

// Re-dials the public addresses of "bootstrap_nodes.txt" after waits of 5, 10, 20,
// 40 and then 60 s, until the relay is active again. `server` names the lost
// bootstrap peer in `loops`, which the loop leaves when it ends.
runtime::Task<void> redial_bootstrap_loop(std::filesystem::path data_dir,
                                          std::shared_ptr<state::Locked<ui::NetworkStatus>> status,
                                          state::NetworkHandle network, std::shared_ptr<RedialLoops> loops,
                                          std::string server);
// Starts the loop for `server` on `executor` unless one runs for it; true when started.
bool start_redial_bootstrap_loop(const runtime::Executor& executor, std::filesystem::path data_dir,
                                 std::shared_ptr<state::Locked<ui::NetworkStatus>> status,
                                 state::NetworkHandle network, std::shared_ptr<RedialLoops> loops,
                                 std::string server);

// 3 s after a direct connection to a public address: a desktop peer or a nerve
// (and not a bootstrap server) is saved in "known_peers.txt" with its /p2p part once.
runtime::Task<void> persist_peer_after_connect(std::string address, std::filesystem::path data_dir,
                                               state::NetworkHandle network, PeerId peer);

// The line saved for `peer` at `address`: the address without any trailing copies
// of "/p2p/<peer>", then that part once.
std::string known_peer_line(std::string_view address, const PeerId& peer);

// At `due` (2 s after the peer was identified): asks the peer for the whole
// directory. The time is fixed by the caller, so that a task started late on a
// busy loop still asks when it should.
runtime::Task<void> request_directory_from_new_peer(state::NetworkHandle network, PeerId peer,
                                                    runtime::TimePoint due);

// What a feed log line shows of a content id: its first 16 bytes (all of a shorter
// one), or nothing when byte 16 would split a character.
std::string feed_label(std::string_view cid);

// Sends one offer to the ingest queue, waiting for room, and logs the outcome.
runtime::Task<void> feed_enqueue(runtime::Sender<lethe::IngestItem> ingest, lethe::IngestItem item,
                                 std::string label, std::size_t capacity_before);

// Offers `cid` (with the peer that announced it and its MIME type) to the Vezuz
// ingest from a task of its own, so a full queue never holds up the caller; an
// empty content id is no offer. With `handover`, the offer counts among its
// waiting sends and is dropped when too many wait already.
void spawn_feed_enqueue(const runtime::Executor& executor, const runtime::Sender<lethe::IngestItem>& ingest,
                        std::optional<PeerId> peer, std::string cid, std::optional<std::string> mime,
                        IngestHandover* handover = nullptr);

}  // namespace quorbelle::network
