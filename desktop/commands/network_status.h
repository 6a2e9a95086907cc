#pragma once
// The status views the page polls: get_network_status (the connection panel),
// get_network_stats (network totals the nerves report) and get_nostr_status. Each
// copies what it needs under short locks and works on the copies; none changes
// shared state.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.h"
#include "core/ui/status_records.h"
#include "desktop/state/nerve_snapshots.h"

namespace quorbelle::desktop::state {
struct AppState;
struct NerveEntry;
}

namespace quorbelle::desktop::commands {

class Dispatcher;

void register_network_status_commands(Dispatcher& dispatcher);

// The nerve list of one network-status call, keyed by display address.
struct NerveEndpoint {
  std::string status;
  std::optional<std::string> peer_id;
};
using NerveEntryMap = std::map<std::string, NerveEndpoint>;

// The one way an endpoint enters the map: a host with a port is listed under the
// host alone; "ok" wins over any other status; a peer id is added, never replaced.
void merge_endpoint(NerveEntryMap& map, std::string_view address, std::string_view status,
                    std::optional<std::string> peer_id);

// The network status as the page sees it: the shared record with its nerve and
// mDNS lists rebuilt from live state and "nerve_nodes.txt".
ui::NetworkStatus network_status_view(state::AppState& app, const std::vector<state::NerveEntry>& discovered);

// The totals of the snapshots live at `now`, with the newest live timestamp.
ui::NetworkTotals network_totals(const state::NerveSnapshots& table, runtime::TimePoint now);

}  // namespace quorbelle::desktop::commands
