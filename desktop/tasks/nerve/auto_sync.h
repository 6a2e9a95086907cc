#pragma once
// The nerve auto-sync, once, shortly after the network loop starts: probes every
// configured nerve's "/health" at once, adds the live ones to the known nerves,
// imports the group directory of each live nerve, and probes the saved bootstrap
// addresses with a TCP connection.
//
// It runs about a second after start, often before the network is up, so one
// failed probe is not taken as proof: a line is removed only when it also failed
// at the previous start (first failures are noted in the data folder), never in a
// pass where no probe reached anything (then the network is down, not the nodes),
// and a bootstrap line the probe cannot test (no IPv4 host with a TCP port) stays.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/broadcast.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "desktop/nerve/nerve_push.h"

namespace quorbelle::store {
class Store;
}
namespace quorbelle::desktop::state {
class AppHandle;
}

namespace quorbelle::desktop::tasks::nerve {

// The lines that failed their probe at the last start, "nerve|<line>" and
// "bootstrap|<line>".
inline constexpr std::string_view kProbeFailuresFile = "startup_probe_failures.txt";

struct AutoSyncInputs {
  std::shared_ptr<state::AppHandle> handle;
  std::filesystem::path data_dir;
  desktop::nerve::NerveUrls nerve_urls;
  std::shared_ptr<store::Store> store;
  runtime::BroadcastSender<std::string> new_directory_groups;
  runtime::Clock* clock = nullptr;
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds health_limit{5000};
  std::chrono::milliseconds directory_limit{10000};
  std::chrono::milliseconds connect_limit{5000};
};

// The IPv4 host and TCP port of a bootstrap line ("/ip4/<host>/.../tcp/<port>"),
// or nothing when it has none.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> bootstrap_host_port(std::string_view line);

// New groups one "/directory" answer may add, as many as one peer may by gossip:
// a nerve's list up to its 16 MiB would otherwise hold some hundred thousand.
inline constexpr std::size_t kMaxNewGroupsPerDirectory = 4096;

// Stores the groups of one "/directory" answer; the number stored. An element
// whose id is not a group id (64 lower-case hex) or whose name is empty is
// skipped, and so is each id new to the directory past `max_new` of them (what
// the answer says of known groups is still merged); each id new to the directory
// is sent on `new_groups`.
std::size_t import_directory(store::Store& store, std::string_view body,
                             runtime::BroadcastSender<std::string>* new_groups,
                             std::size_t max_new = kMaxNewGroupsPerDirectory);

runtime::Task<void> run_nerve_auto_sync(AutoSyncInputs in);

}  // namespace quorbelle::desktop::tasks::nerve
