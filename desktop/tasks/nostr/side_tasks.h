#pragma once
// The work an announcement starts that waits on the network: the provider and
// bootstrap port probes, the nerve API scans and the nerve admissions (the health
// check of an announced API address). None of it runs inside the announcement
// loop: each is a detached task, at most kMaxSideTasks at once and one per host
// or URL, so a slow or hostile host delays no other announcement.
//
// Whatever an announcement names was written by a stranger. A nerve's address is
// admitted only as a short http(s) URL without control characters whose host,
// checked on the address actually connected, is public (loopback only with
// VIVUZUROZU_ALLOW_LOOPBACK, private only with "nerve:allow_private_hosts"); a
// probed bootstrap address is saved only after a dial reached the announced
// peer, and only through the list's cap of 10.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "desktop/discovery/port_probes.h"
#include "desktop/platform/http_client.h"
#include "desktop/nerve/nerve_push.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::store {
class Store;
}
namespace quorbelle::desktop::state {
class AppHandle;
struct NerveEntry;
}  // namespace quorbelle::desktop::state

namespace quorbelle::desktop::tasks {

inline constexpr std::size_t kMaxSideTasks = 16;
inline constexpr std::size_t kMaxNerveUrlBytes = 256;
inline constexpr std::size_t kMaxDiscoveredNerves = 256;
inline constexpr std::chrono::seconds kNerveCheckLimit{5};
// How long a probed candidate has to show up among the connected peers.
inline constexpr std::chrono::seconds kDialConfirmLimit{10};

// An http:// or https:// URL with a host, at most kMaxNerveUrlBytes long, without
// spaces, control characters or bytes that are not UTF-8 lead or continuation
// bytes of printable text (one "\n" would add a line to "nerve_nodes.txt").
bool admissible_nerve_url(std::string_view url);

// The filter applied to every address a stranger names (the HTTP client's own).
using platform::admissible_remote_address;

// Keys of the detached tasks running now, at most `limit` of them.
class TaskSlots {
 public:
  explicit TaskSlots(std::size_t limit) : limit_(limit) {}
  TaskSlots(const TaskSlots&) = delete;
  TaskSlots& operator=(const TaskSlots&) = delete;

  // Holds a key until destroyed.
  class Slot {
   public:
    Slot(TaskSlots* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    TaskSlots* owner_;
    std::string key_;
  };

  // A slot for `key`, or nothing when the key runs already or every slot is taken.
  std::optional<Slot> take(const std::string& key);
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::size_t limit_;
  std::unordered_set<std::string> keys_;
};

struct SideTaskInputs {
  runtime::Executor executor;
  runtime::Clock* clock = &runtime::system_clock();
  state::NetworkHandle network;
  std::filesystem::path data_dir;
  std::shared_ptr<state::AppHandle> app;
  std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> discovered_nerves;
  desktop::nerve::NerveUrls healthy_nerve_urls;
  // For the one catch-up from the first nerves admitted; none without a store.
  std::shared_ptr<store::Store> store;
  // This node's peer id in byte form: a catch-up stores nothing in its name.
  Bytes own_peer_id;
  bool allow_loopback = false;
  bool allow_private = false;
  // The scan's and the probe's ports and limits (their address filter and the
  // scan throttle are set here).
  discovery::NerveScanOptions scan;
  discovery::PortProbeOptions probe;
  std::chrono::milliseconds nerve_check_limit = kNerveCheckLimit;
  runtime::Duration confirm_limit = kDialConfirmLimit;
  runtime::Duration confirm_poll = std::chrono::milliseconds(500);
  std::chrono::seconds scan_throttle_period = std::chrono::hours(1);
};

// Whether the process environment allows loopback peers (tests).
using platform::loopback_allowed_by_environment;

class SideTasks : public std::enable_shared_from_this<SideTasks> {
 public:
  static std::shared_ptr<SideTasks> create(SideTaskInputs in);

  // Which probe: a bootstrap of the initial fetch (its first confirmed candidate is
  // saved), or any peer that names a provider host (saved only when its role is
  // exactly "bootstrap").
  enum class ProbeKind { kBootstrap, kPeer };

  // Each starts its detached task and answers true, or answers false when the
  // same host or URL is being worked on or every slot is taken.
  bool start_probe(ProbeKind kind, std::string host, std::string port_range, std::string peer_id,
                   std::string short_id, bool save);
  bool start_nerve_admission(std::string api_url, std::string peer_id, std::string short_id);
  bool start_nerve_scan(std::string host, std::string peer_id, std::string short_id,
                        std::optional<std::string> public_ip);

  // The same work, awaited.
  runtime::Task<void> probe(ProbeKind kind, std::string host, std::string port_range, std::string peer_id,
                            std::string short_id, bool save);
  // True when the nerve was listed already or passed its check and was added.
  runtime::Task<bool> admit_nerve(std::string api_url, std::string peer_id, std::string short_id);
  runtime::Task<void> scan_nerve(std::string host, std::string peer_id, std::string short_id,
                                 std::optional<std::string> public_ip);

  // Files a nerve under its peer id (the entry with that id replaced, else
  // appended; the oldest out beyond kMaxDiscoveredNerves), then emits
  // "nerve-discovered" with 1.
  runtime::Task<void> record_nerve(state::NerveEntry entry);

  std::size_t running() const { return slots_.running(); }
  bool address_allowed(std::string_view ip) const;

 private:
  explicit SideTasks(SideTaskInputs in);
  // True once `peer` shows among the connected peers within the limit.
  runtime::Task<bool> confirmed(crypto::PeerId peer);
  // The health check through the address filter.
  runtime::Task<bool> nerve_alive(std::string api_url);
  runtime::Task<void> set_nerve_url(std::string peer_id, std::string api_url);

  SideTaskInputs in_;
  TaskSlots slots_{kMaxSideTasks};
  std::mutex throttle_mutex_;
  discovery::ScanThrottle throttle_;
  std::atomic<bool> catch_up_started_{false};
};

}  // namespace quorbelle::desktop::tasks
