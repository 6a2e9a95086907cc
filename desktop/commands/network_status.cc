/*
 * Builds the JSON answers to three status commands. Each handler takes a copy of the shared state
 * or computes its result under the lock, then serialises that result. The connection panel needs
 * the most work: discovered nerves, connected nerve peers and the lines of the nerve list file
 * pass in that order through merge_endpoint, which folds them into one map keyed by host. The
 * order matters, because the first source to give a host a peer id settles it.
 */
#include "desktop/commands/network_status.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/crypto/peer_id.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/ui/to_json.h"
#include "core/wire/peer_text.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

// Every "http://", then every "https://", taken out of the text.
std::string without_schemes(std::string text) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    for (std::size_t at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at)) {
      text.erase(at, scheme.size());
    }
  }
  return text;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The page polls the status every few seconds over the same nerves: their peer id
// texts are decoded once and remembered (a bounded table, emptied when full).
std::optional<crypto::PeerId> parsed_peer(const std::string& text) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::optional<crypto::PeerId>> known;
  // The lock is held during decoding as well, and the result is returned by value, so a later
  // clear() cannot leave a caller with a dangling reference.
  std::lock_guard guard(lock);
  if (auto it = known.find(text); it != known.end()) return it->second;
  if (known.size() >= 8192) known.clear();
  auto peer = crypto::PeerId::from_text(text);
  // Text that does not decode is remembered too, as nullopt, so a bad id is not parsed again on
  // the next poll.
  return known.emplace(text, peer ? std::optional(*peer) : std::nullopt).first->second;
}

bool connected(const state::PeerIdSet& peers, const std::string& text) {
  if (text.empty() || peers.empty()) return false;
  auto peer = parsed_peer(text);
  return peer && peers.contains(*peer);
}

// The nerve lock is released before the blocking work starts; that work reads the local copy. Its
// captured references stay valid because this coroutine is suspended until the view is ready. If
// the lock cannot be had, the list is treated as empty.
runtime::Task<CommandReply> get_network_status(const DispatchContext& ctx, Args) {
  state::AppState& app = *ctx.state;
  std::vector<state::NerveEntry> discovered;
  if (app.nerves) {
    auto guard = co_await app.nerves->lock();
    if (guard) discovered = **guard;
  }
  // The nerve list file is read from disk: off the runtime's threads.
  ui::NetworkStatus view =
      co_await runtime::spawn_blocking([&app, &discovered] { return network_status_view(app, discovered); });
  co_return CommandReply::value(ui::to_json(view));
}

runtime::Task<CommandReply> get_network_stats(const DispatchContext& ctx, Args) {
  state::AppState& app = *ctx.state;
  ui::NetworkTotals totals;
  if (app.nerve_stats) {
    const runtime::TimePoint now = runtime::system_clock().now();
    // The totals are computed in place under the lock, which saves copying the snapshot table.
    totals = app.nerve_stats->with([&](const state::NerveSnapshots& table) { return network_totals(table, now); });
  }
  co_return CommandReply::value(ui::to_json(totals));
}

runtime::Task<CommandReply> get_nostr_status(const DispatchContext& ctx, Args) {
  state::AppState& app = *ctx.state;
  ui::NostrStatus status;
  if (app.nostr_status) {
    auto guard = co_await app.nostr_status->lock();
    // Without a guard the answer is the default record, not an error.
    if (guard) status = **guard;
  }
  co_return CommandReply::value(ui::to_json(status));
}

}  // namespace

void merge_endpoint(NerveEntryMap& map, std::string_view address, std::string_view status,
                    std::optional<std::string> peer_id) {
  std::string_view key = address;
  if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = address.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      key = address.substr(0, colon);
    }
  }
  // The peer id is copied here, not moved, since the merge below still needs it when the key
  // already exists.
  auto [it, inserted] = map.try_emplace(std::string(key), NerveEndpoint{std::string(status), peer_id});
  if (inserted) return;
  NerveEndpoint& entry = it->second;
  if (status == "ok" && entry.status != "ok") entry.status = "ok";
  if (peer_id && !entry.peer_id) entry.peer_id = std::move(peer_id);
}

// Works on copies of the record, the healthy URLs and the connected peers, so one call judges all
// nerves against the same sets.
ui::NetworkStatus network_status_view(state::AppState& app, const std::vector<state::NerveEntry>& discovered) {
  ui::NetworkStatus view = app.network_status->get();
  const state::StringSet healthy = app.nerve_urls->get();
  const state::PeerIdSet peers = app.connected_peers->get();

  NerveEntryMap map;
  for (const state::NerveEntry& nerve : discovered) {
    const std::string url = without_trailing_slashes(nerve.http_url);
    // Either sign is enough: a healthy URL or a live peer connection. A discovered nerve with
    // neither is left out, though its host can still appear as "pending" through the file.
    const bool up = (!url.empty() && healthy.contains(url)) || connected(peers, nerve.peer_id);
    if (!up) continue;
    const std::string display = url.empty() ? wire::short_peer_id(nerve.peer_id) : without_schemes(url);
    if (display.empty()) continue;
    merge_endpoint(map, display, "ok",
                   nerve.peer_id.empty() ? std::nullopt : std::optional<std::string>(nerve.peer_id));
  }

  if (app.network.nerve_peer_ids) {
    app.network.nerve_peer_ids->with([&](const state::StringSet& nerve_peers) {
      for (const std::string& text : nerve_peers) {
        auto peer = parsed_peer(text);
        if (!peer || !peers.contains(*peer)) continue;
        const std::string full = peer->to_base58();
        // Skips a nerve that already has a row under its host; without this check it would appear
        // a second time under its short id.
        const bool listed = std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.second.peer_id == full; });
        if (!listed) merge_endpoint(map, wire::short_peer_id(full), "ok", full);
      }
    });
  }

  for (const std::string& line : discovery::read_list_file(app.data_dir / "nerve_nodes.txt")) {
    const std::string trimmed = without_trailing_slashes(line);
    const std::string display = without_schemes(trimmed);
    if (display.empty()) continue;
    // The line is compared with its scheme still on, because the health set holds full URLs. A
    // "pending" result cannot downgrade a host that discovery has already marked "ok".
    const bool ok = !healthy.empty() && healthy.contains(trimmed);
    merge_endpoint(map, display, ok ? "ok" : "pending", std::nullopt);
  }

  // The map's order is the byte order of the display addresses.
  view.nerve_entries.clear();
  for (auto& [url, entry] : map) view.nerve_entries.push_back({url, entry.status, entry.peer_id});

  view.mdns_entries.clear();
  for (const std::string& text : app.mdns_peer_ids->get()) {
    view.mdns_entries.push_back({wire::short_peer_id(text), "ok", text});
  }
  return view;
}

ui::NetworkTotals network_totals(const state::NerveSnapshots& table, runtime::TimePoint now) {
  const state::MergedNerveStats merged = state::merge_nerve_snapshots(table, now);
  ui::NetworkTotals totals;
  totals.total_groups = merged.total_groups;
  totals.total_messages = merged.total_messages;
  bool any = false;
  std::int64_t newest = 0;
  for (const auto& [id, snapshot] : table.entries()) {
    if (!state::snapshot_is_live(snapshot, now)) continue;
    // The first live snapshot sets the value outright, so the starting 0 never competes with real
    // timestamps; live stamps 500 and 700 give 700.
    newest = any ? std::max(newest, snapshot.timestamp) : snapshot.timestamp;
    any = true;
  }
  totals.timestamp = any ? newest : 0;
  return totals;
}

void register_network_status_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("get_network_status", get_network_status);
  dispatcher.set_body("get_network_stats", get_network_stats);
  dispatcher.set_body("get_nostr_status", get_nostr_status);
}

}  // namespace quorbelle::desktop::commands
