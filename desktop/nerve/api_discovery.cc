/*
 * Runs one pass that turns a peer's host into the address kept on its entry in the shared nerve
 * list. The list file is read once, and that one snapshot of lines serves two gates: the host
 * check before the scan and the exact address check after it. A gate that fails logs its reason
 * and ends the pass with the entry untouched. The list's lock is taken only in the last step, so
 * it is not held during the file read or the scan.
 */
#include "desktop/nerve/api_discovery.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/nerve/nerve_http.h"

namespace quorbelle::desktop::nerve {
namespace {

constexpr std::string_view kTarget = "quorbelle_desktop::swarm_task";

// Takes its arguments by value because the coroutine can suspend at the lock, where a reference to
// a caller's temporary could dangle. A peer id with no entry changes nothing; no entry is created.
runtime::Task<void> set_api_url(std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> nerves,
                                std::string peer_id, std::string url) {
  if (!nerves) co_return;
  auto guard = co_await nerves->lock();
  if (!guard) co_return;
  auto& list = **guard;
  auto entry = std::find_if(list.begin(), list.end(), [&](const state::NerveEntry& n) { return n.peer_id == peer_id; });
  if (entry != list.end()) entry->http_url = std::move(url);
}

// A nerve's interface is looked for only on a host the user's or an admitted
// announcement's line names: anyone can answer "/health" with its own peer id on
// its own address.
bool host_listed(const std::vector<std::string>& lines, std::string_view host) {
  for (const std::string& line : lines) {
    const std::string base = nerve_base_address(line);
    for (std::string_view scheme : {"http://", "https://"}) {
      if (!std::string_view(base).starts_with(scheme)) continue;
      const std::string_view rest = std::string_view(base).substr(scheme.size());
      if (rest == host || (rest.starts_with(host) && rest.substr(host.size()).starts_with(':'))) return true;
    }
  }
  return false;
}

}  // namespace

runtime::Task<void> discover_nerve_api(NerveApiDiscovery in) {
  const std::filesystem::path path = in.data_dir / discovery::kNerveNodesFile;
  auto read = [path] { return discovery::read_list_file(path); };
  const std::vector<std::string> lines = co_await runtime::spawn_blocking(std::move(read));
  if (!host_listed(lines, in.host)) {
    log::info(kTarget, "[IDENTIFY] Nerve {} at {} is none of this node's nerves; its HTTP API is not looked for",
              in.peer_id.substr(0, 16), in.host);
    co_return;
  }
  log::info(kTarget, "[IDENTIFY] Scanning {} for nerve {} HTTP API...", in.host, in.peer_id.substr(0, 16));
  std::optional<discovery::NerveApiPorts> ports = co_await discovery::scan_nerve_api_port(in.host, in.peer_id, in.scan);
  if (!ports) {
    log::warn(kTarget, "[IDENTIFY] Port scan failed for nerve at {}", in.host);
    co_return;
  }
  const std::string url = fmt::format("http://{}:{}", in.host, ports->api);
  log::info(kTarget, "[IDENTIFY] Found nerve API: {}", url);
  const bool listed = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line == url || nerve_base_address(line) == url;
  });
  if (!listed) {
    log::warn(kTarget, "[IDENTIFY] Nerve API {} of {} is not in nerve_nodes.txt; not taken as a nerve", url,
              in.peer_id.substr(0, 16));
    co_return;
  }
  co_await set_api_url(in.nerves, in.peer_id, url);
}

}  // namespace quorbelle::desktop::nerve
