#pragma once
// Finding the HTTP interface of a nerve the node met on the peer-to-peer network:
// its port is searched on the nerve's host (only a "/health" that names the
// nerve's own peer id counts), the interface is asked once more for its health,
// and an answering one is saved in "nerve_nodes.txt", joins the set of alive nerve
// addresses and is announced to the page. The nerve's entry among the discovered
// nerves gets the address in any case once it was found.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/task.h"
#include "desktop/discovery/port_probes.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::nerve {

// The health check's own limits: the whole request, and the body it reads.
inline constexpr std::chrono::seconds kDiscoveryHealthLimit{5};
inline constexpr std::size_t kDiscoveryHealthBodyLimit = 64u << 10;

struct NerveApiDiscovery {
  std::shared_ptr<state::AppHandle> app;
  // The host the nerve is connected from, and its peer id as base58 text.
  std::string host;
  std::string peer_id;
  std::filesystem::path data_dir;
  std::shared_ptr<state::Locked<state::StringSet>> alive_nerve_urls;
  std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> nerves;
  discovery::NerveScanOptions scan;
};

// One pass; the task keeps nothing. Other writers of "nerve_nodes.txt" (this
// task's other instances, the node-list commands) lose no line to it: the file is
// edited under its lock, read again there and replaced through a rename.
runtime::Task<void> discover_nerve_api(NerveApiDiscovery in);

}  // namespace quorbelle::desktop::nerve
