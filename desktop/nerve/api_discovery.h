#pragma once
// Finding the HTTP interface of a nerve the node met on the peer-to-peer network.
// A peer is a nerve because the user or an admitted announcement put its address
// in "nerve_nodes.txt", never because something on its own address answers:
// the search runs only on a host a line of that file names, its port is searched
// there (only a "/health" that names the nerve's own peer id counts), and a port
// that a line names exactly becomes the address of the nerve's entry among the
// discovered nerves. Nothing is added to the file or to the alive nerves here.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/task.h"
#include "desktop/discovery/port_probes.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::nerve {

struct NerveApiDiscovery {
  // The host the nerve is connected from, and its peer id as base58 text.
  std::string host;
  std::string peer_id;
  std::filesystem::path data_dir;
  std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> nerves;
  discovery::NerveScanOptions scan;
};

// One pass; the task keeps nothing and writes no file.
runtime::Task<void> discover_nerve_api(NerveApiDiscovery in);

}  // namespace quorbelle::desktop::nerve
