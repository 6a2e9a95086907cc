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

runtime::Task<void> set_api_url(std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> nerves,
                                std::string peer_id, std::string url) {
  if (!nerves) co_return;
  auto guard = co_await nerves->lock();
  if (!guard) co_return;
  auto& list = **guard;
  auto entry = std::find_if(list.begin(), list.end(), [&](const state::NerveEntry& n) { return n.peer_id == peer_id; });
  if (entry != list.end()) entry->http_url = std::move(url);
}

}  // namespace

runtime::Task<void> discover_nerve_api(NerveApiDiscovery in) {
  log::info(kTarget, "[IDENTIFY] Scanning {} for nerve {} HTTP API...", in.host, in.peer_id.substr(0, 16));
  std::optional<discovery::NerveApiPorts> ports = co_await discovery::scan_nerve_api_port(in.host, in.peer_id, in.scan);
  if (!ports) {
    log::warn(kTarget, "[IDENTIFY] Port scan failed for nerve at {}", in.host);
    co_return;
  }
  const std::string url = fmt::format("http://{}:{}", in.host, ports->api);
  log::info(kTarget, "[IDENTIFY] Found nerve API: {}", url);

  const std::filesystem::path path = in.data_dir / discovery::kNerveNodesFile;
  auto read = [path] { return discovery::read_list_file(path); };
  const std::vector<std::string> lines = co_await runtime::spawn_blocking(std::move(read));
  if (std::find(lines.begin(), lines.end(), url) == lines.end()) {
    Result<std::string> health =
        co_await http_get(url + "/health", {.total = kDiscoveryHealthLimit, .max_body = kDiscoveryHealthBodyLimit});
    if (health) {
      log::info(kTarget, "[IDENTIFY] Nerve API alive, adding to nerve_nodes.txt + alive_nerve_urls: {}", url);
      // Read again and written under the file's lock: a line another writer added
      // meanwhile stays.
      auto add = [path, url] { return discovery::add_list_entry(path, url); };
      (void)co_await runtime::spawn_blocking(std::move(add));
      if (in.alive_nerve_urls) in.alive_nerve_urls->with([&](state::StringSet& set) { set.insert(url); });
      if (in.app) (void)in.app->emit("nerve-discovered", "1");
    } else {
      log::warn(kTarget, "[IDENTIFY] Nerve API not reachable: {}", url);
    }
  }
  co_await set_api_url(in.nerves, in.peer_id, url);
}

}  // namespace quorbelle::desktop::nerve
