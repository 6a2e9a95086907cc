#pragma once
// What the swarm event handler works with for one node event: the loop's own
// tables, lent for the event (LoopContext: the node, the network handle with its
// peer sets, the pending tables, the per-peer tables, the network status), and the
// handles shared with the rest of the backend (HandlerShared: the store, the
// shell, the peer and nerve records, the Vezuz handles, the channels the handler
// feeds). Start-up fills HandlerShared once; the loop hands both to
// handle_swarm_event for every event.
//
// Rules every handler keeps: it never waits for a lock another task may hold
// across a wait, it holds no blocking lock across a co_await, it never waits for
// room on the loop's own command channel (the loop would wait on itself), and
// slow work (disk, timers, network fetches) goes to a task started with
// spawn_task, which owns copies of what it needs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/base/error.h"
#include "core/crypto/ed25519.h"
#include "core/lethe/ingest.h"
#include "core/runtime/task.h"
#include "core/store/store.h"
#include "core/ui/to_json.h"
#include "desktop/events/nerve_stats.h"
#include "desktop/network/attestation_acceptance.h"
#include "desktop/network/loop_context.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"

namespace quorbelle::events {

class NerveSubscriptions;
class DirectoryAdmissions;
class ClockSkewWatch;
class DirectoryPages;
struct LetheQueryState;

namespace state = quorbelle::desktop::state;
using network::LoopContext;
using crypto::PeerId;

// Every line of the handler is written under this target.
inline constexpr std::string_view kTarget = network::kSwarmTaskLogTarget;

// The UPnP port mapping of the reachability part, started once both listening
// ports are known.
struct UpnpStart {
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  PeerId local_peer;
};

// The search for a nerve's HTTP interface on its host.
struct NerveScanStart {
  std::string host;
  std::string nerve_peer_id;
};

// The handles the handler shares with the rest of the backend. Optional entries
// stay empty until the part that reads them exists; the handler then skips the
// step that feeds them.
struct HandlerShared {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::AppHandle> app_handle;
  // Where spawned work runs: the runtime, not the loop's strand.
  runtime::Executor executor;
  std::shared_ptr<state::RwLocked<state::ContentFilter>> content_filter;
  std::shared_ptr<media::SharedHlsCache> hls_cache;
  // The Vezuz ingest, when this node runs it.
  std::optional<runtime::Sender<lethe::IngestItem>> lethe_feed;
  std::shared_ptr<state::AsyncLocked<state::LetheRegistry>> lethe_registry;
  // Fragments served from the Vezuz store today, shown in the settings; empty:
  // not counted.
  std::shared_ptr<state::LetheHitCounter> lethe_hits;
  std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> lethe_config;
  // What the handler reads of lethe_config; the settings' writers refresh it.
  std::shared_ptr<state::LetheSettingsSnapshot> lethe_settings;
  // The one writer of the attestation tables (the application state's and the
  // attestation pump's batch).
  std::shared_ptr<network::AttestationBook> attestation_book;
  // The Vezuz query handler's own state: signature allowances, ingest hand-overs.
  std::shared_ptr<LetheQueryState> lethe_queries;
  std::shared_ptr<const crypto::Ed25519KeyPair> node_keypair;
  std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> nerve_infos;
  std::shared_ptr<state::Locked<state::StringSet>> alive_nerve_urls;
  std::shared_ptr<state::Locked<state::PeerIdSet>> connected_peers;
  std::shared_ptr<state::Locked<state::StringSet>> mdns_peers;
  std::shared_ptr<state::Locked<std::optional<std::string>>> active_group;
  std::shared_ptr<state::Locked<bool>> nerve_enabled;
  std::shared_ptr<state::Locked<std::string>> nerve_scope;
  // The latest statistics snapshot of each nerve, shared with the status commands.
  std::shared_ptr<state::Locked<NerveSnapshots>> nerve_snapshots;
  // Raised when the set of desktop users changes; the peers pump lowers it.
  std::shared_ptr<std::atomic<bool>> desktop_users_changed;
  std::shared_ptr<state::Locked<std::optional<std::uint16_t>>> upnp_tcp_port;
  std::shared_ptr<state::Locked<std::optional<std::uint16_t>>> upnp_udp_port;
  std::shared_ptr<std::atomic<bool>> upnp_started;
  // The propagation source of every gossip message, for whoever follows them;
  // never waits. Empty: nobody listens.
  std::function<void(const PeerId&)> gossip_sources;
  // Groups that entered the directory for the first time; never waits.
  std::function<void(const std::string&)> new_directory_groups;
  // Joined groups whose topic a peer has just taken up, for the member counts to
  // look at again; empty: nobody counts.
  std::shared_ptr<state::Locked<state::StringSet>> member_changes;
  // Whether this node's clock is off, judged from the stamps of what peers publish.
  std::shared_ptr<ClockSkewWatch> clock_skew;
  // The groups followed for announcements when the nerve follows every group.
  std::shared_ptr<NerveSubscriptions> nerve_subscriptions;
  // The groups each connected peer has added to the directory, bounded per peer
  // and in all; made on first use when empty.
  std::shared_ptr<DirectoryAdmissions> directory_admissions;
  // The directory pages asked of each peer after full answers; made on first use
  // when empty.
  std::shared_ptr<DirectoryPages> directory_pages;
  // Fetches one CID (with its group id) over the nerves' HTTP interface, stores it
  // and tells the page; run in a task of its own. Empty: no nerve fallback.
  std::function<runtime::Task<void>(std::string cid, std::string group_id)> fetch_media_from_nerves;
  // Starts the UPnP port mapping (reachability); empty: not in this build.
  std::function<void(UpnpStart)> start_upnp;
  // Starts the search for a nerve's HTTP interface; empty: not in this build.
  std::function<void(NerveScanStart)> start_nerve_scan;

  // Fills every empty shared entry with a fresh value of its own, so handlers
  // never meet a null handle (tests and start-up set what they share).
  void fill_defaults();
};

struct HandlerContext {
  LoopContext& loop;
  HandlerShared& shared;

  p2p::node::Node& node() const { return loop.node; }
  p2p::Swarm& swarm() const { return *loop.node.swarm; }
  const PeerId& local_peer_id() const { return loop.node.swarm->local_peer_id(); }
  state::NetworkHandle& network() const { return loop.network; }
  store::Store& store() const { return *shared.store; }
  const std::filesystem::path& data_dir() const { return loop.data_dir; }
};

// Sends the named event with one JSON value to the page. Handlers ignore a failed
// emit unless they say otherwise.
Status emit(const HandlerContext& ctx, std::string_view event, std::string payload_json);
// The payload as a JSON string ("name-updated", a group id).
Status emit_text(const HandlerContext& ctx, std::string_view event, std::string_view text);
template <class T>
Status emit_record(const HandlerContext& ctx, std::string_view event, const T& record) {
  return emit(ctx, event, ui::to_json(record));
}

// Starts `task` detached on the shared executor: the handler goes on at once.
void spawn_task(const HandlerContext& ctx, runtime::Task<void> task);
// The executor of spawned work.
runtime::Executor task_executor(const HandlerContext& ctx);

// The first `n` characters of an id for a log line (all of a shorter one).
std::string short_id(std::string_view id, std::size_t n = 8);

}  // namespace quorbelle::events
