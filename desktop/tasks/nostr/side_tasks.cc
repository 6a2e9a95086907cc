/*
 * Runs background work for peers and nerves that other code has discovered: probing a host for a
 * dialable address, checking an announced API address, or scanning a host for one. The start
 * methods take a keyed slot from a shared, bounded set and spawn a coroutine that holds both the
 * slot and a reference to the owning object until it ends. A scan that finds a port feeds its
 * address into the same admission path as an announced one, which ends in the nerve list file and
 * the in-memory entries. File and HTTP work goes to blocking threads, and results reach the rest
 * of the program through the list files, the shared state and the log.
 */
#include "desktop/tasks/nostr/side_tasks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/platform/http_client.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/tasks/nerve/catch_up_task.h"

namespace quorbelle::desktop::tasks {
namespace {

constexpr const char* kLogTarget = "quorbelle_desktop::nostr";

// The substr call clamps to the length of the text, so a text shorter than the prefix compares
// unequal instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Judges the text alone: nothing is resolved or contacted here. The scheme match is
// case-sensitive, so an upper-case scheme is refused.
bool admissible_nerve_url(std::string_view url) {
  if (url.size() > kMaxNerveUrlBytes) return false;
  std::string_view rest;
  if (starts_with(url, "http://")) {
    rest = url.substr(7);
  } else if (starts_with(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  for (char ch : url) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character. The cast keeps bytes above 0x7F admissible, while space, control characters and
    // DEL are refused.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  // A host must follow the scheme, and no user part may hide another host.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The authority ends at the first slash, question mark or hash, so an '@' later in the path is
  // accepted. An authority of ":80" has no host and "u@h" has a user part; both are refused.
  if (authority.empty() || authority.front() == ':' || authority.find('@') != std::string_view::npos) return false;
  return true;
}

// Releasing is tied to destruction, so a key is freed however the task ends. The slot holds a
// plain pointer to its owner, which therefore has to outlive it. A slot without an owner has
// nothing to release.
TaskSlots::Slot::~Slot() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->keys_.erase(key_);
}

// Never waits: a full set and a key already present both give nullopt at once. Checking and
// inserting happen under one lock, so two callers with the same key cannot both get a slot.
std::optional<TaskSlots::Slot> TaskSlots::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (keys_.size() >= limit_ || keys_.count(key) != 0) return std::nullopt;
  keys_.insert(key);
  return Slot(this, key);
}

std::size_t TaskSlots::running() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

// The object must be owned by a shared_ptr, because the start methods call shared_from_this to
// keep it alive while their tasks run.
std::shared_ptr<SideTasks> SideTasks::create(SideTaskInputs in) {
  return std::shared_ptr<SideTasks>(new SideTasks(std::move(in)));
}

// The throttle reads the clock and period from in_, so in_ has to be initialised first, which
// depends on the order in which the members are declared. The filter captures the two flags by
// value and so does not depend on this object's lifetime.
SideTasks::SideTasks(SideTaskInputs in) : in_(std::move(in)), throttle_(*in_.clock, in_.scan_throttle_period) {
  auto allowed = [loopback = in_.allow_loopback, priv = in_.allow_private](std::string_view ip) {
    return admissible_remote_address(ip, loopback, priv);
  };
  in_.scan.address_allowed = allowed;
  in_.scan.throttle = nullptr;  // this object throttles, under its own lock
  in_.probe.address_allowed = allowed;
}

bool SideTasks::address_allowed(std::string_view ip) const {
  return admissible_remote_address(ip, in_.allow_loopback, in_.allow_private);
}

// True means the task was started, not that the probe found anything. The key holds the host
// alone, so two peers announced at one host cannot be probed at the same time, while a scan of
// that host uses another key and may overlap.
bool SideTasks::start_probe(ProbeKind kind, std::string host, std::string port_range, std::string peer_id,
                            std::string short_id, bool save) {
  auto slot = slots_.take("probe " + host);
  if (!slot) {
    log::debug(kLogTarget, "[NOSTR] Probe of {} not started: already running or too many at once", host);
    return false;
  }
  // The lambda captures nothing and takes everything as parameters, since those are copied into
  // the coroutine frame while captures would die with the temporary lambda. Parameter copies are
  // destroyed in reverse order, so the slot gives back its key before the reference to its owner
  // goes.
  runtime::spawn(in_.executor, [](std::shared_ptr<SideTasks> self, TaskSlots::Slot held, ProbeKind k, std::string h,
                                  std::string r, std::string p, std::string s, bool keep) -> runtime::Task<void> {
    co_await self->probe(k, std::move(h), std::move(r), std::move(p), std::move(s), keep);
    (void)held;
  }(shared_from_this(), std::move(*slot), kind, std::move(host), std::move(port_range), std::move(peer_id),
                                  std::move(short_id), save));
  return true;
}

// The key is the exact URL text, so two spellings of one address count as different tasks.
// Admissions draw on the same slot limit as probes and scans.
bool SideTasks::start_nerve_admission(std::string api_url, std::string peer_id, std::string short_id) {
  auto slot = slots_.take("nerve " + api_url);
  if (!slot) return false;
  runtime::spawn(in_.executor, [](std::shared_ptr<SideTasks> self, TaskSlots::Slot held, std::string url, std::string p,
                                  std::string s) -> runtime::Task<void> {
    (void)co_await self->admit_nerve(std::move(url), std::move(p), std::move(s));
    (void)held;
  }(shared_from_this(), std::move(*slot), std::move(api_url), std::move(peer_id), std::move(short_id)));
  return true;
}

bool SideTasks::start_nerve_scan(std::string host, std::string peer_id, std::string short_id,
                                 std::optional<std::string> public_ip) {
  auto slot = slots_.take("scan " + host);
  if (!slot) return false;
  runtime::spawn(in_.executor, [](std::shared_ptr<SideTasks> self, TaskSlots::Slot held, std::string h, std::string p,
                                  std::string s, std::optional<std::string> ip) -> runtime::Task<void> {
    co_await self->scan_nerve(std::move(h), std::move(p), std::move(s), std::move(ip));
    (void)held;
  }(shared_from_this(), std::move(*slot), std::move(host), std::move(peer_id), std::move(short_id),
                                  std::move(public_ip)));
  return true;
}

// Polls the connected peers until the wanted one appears. The list is checked before the deadline,
// so even a zero limit gives one check. With a limit of 10 and a poll of 3, and ignoring the time
// the calls take, checks fall at 0, 3, 6, 9 and 12. A failed sleep ends the wait as not confirmed.
runtime::Task<bool> SideTasks::confirmed(crypto::PeerId peer) {
  const runtime::TimePoint deadline = in_.clock->now() + in_.confirm_limit;
  for (;;) {
    std::vector<crypto::PeerId> connected = co_await in_.network.get_connected_peers();
    if (std::find(connected.begin(), connected.end(), peer) != connected.end()) co_return true;
    if (in_.clock->now() >= deadline) co_return false;
    Status slept = co_await in_.clock->sleep(in_.confirm_poll);
    if (!slept) co_return false;
  }
}

runtime::Task<void> SideTasks::probe(ProbeKind kind, std::string host, std::string port_range, std::string peer_id,
                                     std::string short_id, bool save) {
  const char* what = kind == ProbeKind::kBootstrap ? "bootstrap" : "peer";
  auto expected = crypto::PeerId::from_text(peer_id);
  if (!expected) co_return;  // candidates would name no peer a dial could confirm
  std::vector<p2p::Multiaddr> candidates =
      co_await discovery::probe_libp2p_port(host, port_range, peer_id, in_.probe);
  if (candidates.empty()) {
    log::warn(kLogTarget, "[NOSTR] Probe failed for {} {} at {}", what, short_id, host);
    co_return;
  }
  log::info(kLogTarget, "[NOSTR] Probe found {} candidate(s) for {} {}", candidates.size(), what, short_id);
  // A peer connected already would make any candidate look confirmed.
  if (save) {
    // Clearing save turns off only the confirming and storing; the candidates are still dialled.
    std::vector<crypto::PeerId> before = co_await in_.network.get_connected_peers();
    if (std::find(before.begin(), before.end(), *expected) != before.end()) save = false;
  }
  std::optional<std::string> reached;
  for (const p2p::Multiaddr& candidate : candidates) {
    const std::string text = candidate.to_string();
    log::info(kLogTarget, "[NOSTR] Trying candidate for {}: {}", short_id, text);
    Status dialled = co_await in_.network.dial_address_confirmed(candidate);
    // After one candidate is confirmed the rest are still dialled, but without waiting for
    // confirmation, so the first confirmed address is the one kept.
    if (!dialled || !save || reached) continue;
    // Only an address at which the announced peer answered is worth keeping: the
    // list is what later start-ups dial first.
    bool ok = co_await confirmed(*expected);
    if (ok) reached = text;
  }
  if (!save) co_return;
  if (!reached) {
    log::info(kLogTarget, "[NOSTR] No candidate of {} {} reached it; nothing saved", what, short_id);
    co_return;
  }
  const auto path = in_.data_dir / discovery::kBootstrapNodesFile;
  // Gives true only when the line was absent before and is present afterwards. The second read
  // checks the file itself, so the log below does not report a save for a line that was already
  // there or did not get in.
  auto save_work = [path, line = *reached]() -> bool {
    const std::vector<std::string> before = discovery::read_list_file(path);
    if (std::find(before.begin(), before.end(), line) != before.end()) return false;
    discovery::remember_bootstrap_address(path, line);
    const std::vector<std::string> after = discovery::read_list_file(path);
    return std::find(after.begin(), after.end(), line) != after.end();
  };
  const bool saved = co_await runtime::spawn_blocking(std::move(save_work));
  if (saved) {
    log::info(kLogTarget, "[NOSTR] Saved probed bootstrap {} to bootstrap_nodes.txt: {}", short_id, *reached);
  }
}

// The request blocks, so it runs off the executor and works on copies of the settings. A client
// that cannot be created, a failed request, a non-success status and a body error all count as not
// alive.
runtime::Task<bool> SideTasks::nerve_alive(std::string api_url) {
  const std::string health = std::string(desktop::nerve::without_trailing_slashes(api_url)) + "/health";
  const bool loopback = in_.allow_loopback;
  const bool priv = in_.allow_private;
  const auto limit = in_.nerve_check_limit;
  auto check = [health, loopback, priv, limit]() -> bool {
    platform::HttpLimits limits;
    limits.total = limit;
    limits.max_body = desktop::nerve::kSmallBodyLimit;
    limits.address_allowed = [loopback, priv](std::string_view ip) {
      return admissible_remote_address(ip, loopback, priv);
    };
    auto client = platform::HttpClient::create(limits);
    if (!client) return false;
    auto response = (*client)->get(health);
    return response && response->is_success() && !response->body_error;
  };
  const bool alive = co_await runtime::spawn_blocking(std::move(check));
  co_return alive;
}

// Updates existing entries and never adds one: without a matching peer id, or if the lock fails,
// nothing changes and the caller is not told.
runtime::Task<void> SideTasks::set_nerve_url(std::string peer_id, std::string api_url) {
  if (!in_.discovered_nerves) co_return;
  auto guard = co_await in_.discovered_nerves->lock();
  if (!guard) co_return;
  for (state::NerveEntry& entry : **guard) {
    if (entry.peer_id == peer_id) entry.http_url = api_url;
  }
}

// True means the address was already listed or has just answered its health check; it does not
// report whether the list file could be written.
runtime::Task<bool> SideTasks::admit_nerve(std::string api_url, std::string peer_id, std::string short_id) {
  if (!admissible_nerve_url(api_url)) {
    log::warn(kLogTarget, "[NOSTR] Nerve {} announced an API address that is not admitted", short_id);
    co_return false;
  }
  const auto path = in_.data_dir / discovery::kNerveNodesFile;
  auto read = [path] { return discovery::read_list_file(path); };
  const std::vector<std::string> lines = co_await runtime::spawn_blocking(std::move(read));
  // A listed address skips the health check and the catch-up, but the nerve's entry may be newer
  // than the list and still need its address.
  if (std::find(lines.begin(), lines.end(), api_url) != lines.end()) {
    co_await set_nerve_url(peer_id, api_url);
    co_return true;
  }
  const bool alive = co_await nerve_alive(api_url);
  if (!alive) {
    log::warn(kLogTarget, "[NOSTR] Nerve dead, skipping {} → {}", short_id, api_url);
    co_return false;
  }
  log::info(kLogTarget, "[NOSTR] Nerve alive, adding {} → {}", short_id, api_url);
  if (in_.healthy_nerve_urls) in_.healthy_nerve_urls->with([&](auto& set) { set.insert(api_url); });
  // The entry takes its address before the list file does, so whoever finds the
  // address listed finds the nerve's entry already pointing at it.
  co_await set_nerve_url(peer_id, api_url);
  auto add = [path, api_url] { return discovery::add_list_entry(path, api_url); };
  Result<bool> added = co_await runtime::spawn_blocking(std::move(add));
  // The exchange comes last so that a failed or refused add, or a missing store, does not use up
  // the single start. When two admissions get this far, the first sees false and starts the
  // catch-up, and the second sees true and skips it.
  if (added && *added && in_.store && !catch_up_started_.exchange(true)) {
    // Once per process: the messages the first new nerves hold that this node
    // missed, from every nerve it knows by then.
    auto all = [path] { return discovery::read_list_file(path); };
    // The file is read again because the lines read earlier predate this address and any that
    // other tasks added in the meantime.
    std::vector<std::string> nerves = co_await runtime::spawn_blocking(std::move(all));
    runtime::spawn(in_.executor, nerve::nerve_message_catchup_task(in_.app, in_.data_dir, in_.store, std::move(nerves),
                                                                   in_.own_peer_id));
  }
  co_return true;
}

runtime::Task<void> SideTasks::scan_nerve(std::string host, std::string peer_id, std::string short_id,
                                          std::optional<std::string> public_ip) {
  // A nerve without a peer id cannot be told apart from any web server.
  if (peer_id.empty() || !crypto::PeerId::from_text(peer_id)) co_return;
  bool admitted = false;
  {
    // The guard lives in its own block so the mutex is released before the coroutine suspends; a
    // resume on another thread would otherwise unlock it there.
    std::lock_guard lock(throttle_mutex_);
    admitted = throttle_.admit(host);
  }
  if (!admitted) {
    log::debug(kLogTarget, "[NOSTR-SCAN] {} was scanned within the hour; not again", host);
    co_return;
  }
  log::info(kLogTarget, "[NOSTR-SCAN] Nerve {} has host={} but no api_url, scanning...", short_id, host);
  std::optional<discovery::NerveApiPorts> ports = co_await discovery::scan_nerve_api_port(host, peer_id, in_.scan);
  if (!ports) {
    log::warn(kLogTarget, "[NOSTR-SCAN] No API port found for nerve {} at {}", short_id, host);
    co_return;
  }
  const std::string api = fmt::format("http://{}:{}", host, ports->api);
  log::info(kLogTarget, "[NOSTR-SCAN] Found nerve API: {} → {}", short_id, api);
  if (ports->ws) {
    // The public address, when given, replaces the host here, while the API address above keeps
    // the host that was scanned. Text that does not parse, or a private address, skips the routing
    // entry but not the admission.
    const std::string ws = fmt::format("/ip4/{}/tcp/{}/ws/p2p/{}", public_ip.value_or(host), *ports->ws, peer_id);
    auto addr = p2p::Multiaddr::from_string(ws);
    auto peer = crypto::PeerId::from_text(peer_id);
    if (addr && peer && !discovery::is_private_addr(ws)) co_await in_.network.kad_add_address(*peer, std::move(*addr));
  }
  (void)co_await admit_nerve(api, peer_id, short_id);
}

// Keeps one entry per peer id by removing the old one and appending the new, so the list runs from
// least to most recently recorded.
runtime::Task<void> SideTasks::record_nerve(state::NerveEntry entry) {
  if (in_.discovered_nerves) {
    auto guard = co_await in_.discovered_nerves->lock();
    if (guard) {
      auto& list = **guard;
      auto same = std::find_if(list.begin(), list.end(),
                               [&](const state::NerveEntry& e) { return e.peer_id == entry.peer_id; });
      if (same != list.end()) {
        // An admitted address stays until the health checks drop it.
        if (entry.http_url.empty()) entry.http_url = same->http_url;
        list.erase(same);
      }
      list.push_back(std::move(entry));
      if (list.size() > kMaxDiscoveredNerves) {
        // Drops the entries recorded longest ago. With a limit of 3 and 4 entries, the range
        // covers just the first. The size check is needed because a shorter list would put the
        // range's end before its beginning.
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxDiscoveredNerves));
      }
    }
  }
  // The list's guard has gone out of scope by now, so a listener can take the lock. The event is
  // sent even when the list was missing or could not be locked.
  if (in_.app) (void)in_.app->emit("nerve-discovered", "1");
}

}  // namespace quorbelle::desktop::tasks
