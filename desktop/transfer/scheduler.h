#pragma once
// The download scheduler: one long-lived task that fetches media items from peers
// in chunks of 2 MiB. Everything that wants an item sends a DownloadRequest and
// goes on; the page learns the outcome through "media-progress",
// "media-searching" and "media-ready".
//
// Each pass drains the requests, queues due retries, takes up to two queued
// requests and activates them together (activation.h), asks the active downloads'
// peers for missing chunks (foreground windows for what the page waits for,
// otherwise one shared budget of 16 requests), and hands finished downloads to
// their completion (completion.h), which runs beside it. A failed activation is
// retried with a growing delay, a CID no peer has is parked for 20 minutes (and
// handed to the gave_up hook), and a small item goes whole over media v1, but
// only when its size is known to be small: a whole-file question to every peer
// is never sent for an item that may be large.
//
// A cancel of a CID that is not downloading does not stay behind: it drops the
// CID's queued requests and retries, and leaves the cancelled set at the next
// pass.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/media/seek_request.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/store/store.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/content_filter.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_handle.h"
#include "desktop/state/notfound_park.h"
#include "desktop/transfer/activation.h"
#include "desktop/transfer/download_network.h"
#include "desktop/transfer/media_watchdog.h"
#include "desktop/transfer/recent_cids.h"

namespace quorbelle::desktop::transfer {

inline constexpr std::size_t kActiveLimit = 8;
inline constexpr std::size_t kForegroundActiveLimit = 10;
inline constexpr Duration kPassSleep = std::chrono::milliseconds(50);
inline constexpr std::uint64_t kRetryDelaysSecs[] = {15, 30, 60, 120, 120};
inline constexpr Duration kStuckAfter = std::chrono::seconds(90);
inline constexpr Duration kProviderRefreshEvery = std::chrono::seconds(60);
inline constexpr std::size_t kBackgroundBudget = 16;
// Chunks of a foreground window in flight per peer (see foreground_window).
inline constexpr std::size_t kForegroundDepth = 2;
// How long answers of a background pass start more requests: each pass ends
// with its requests drained and the next begins with a round trip of nothing
// arriving, so a pass that refills longer leaves the connections idle less
// often. A request that arrives meanwhile ends the refills at once.
inline constexpr Duration kBackgroundRefillWindow = std::chrono::seconds(2);
// Chunk writes of a background pass that run at once on the blocking pool; the
// answers past them wait in memory, and their refills wait for a write to end.
inline constexpr std::size_t kWritesInFlight = 4;
// The setting that lowers the largest item the node downloads (bytes).
inline constexpr std::string_view kMaxDownloadSizeKey = "media:max_download_bytes";

struct SchedulerInputs {
  std::shared_ptr<state::AppHandle> app;
  std::filesystem::path data_dir;
  std::shared_ptr<DownloadNetwork> network;
  runtime::Receiver<state::DownloadRequest> requests;
  runtime::Receiver<state::SeekHint> seeks;
  // The media server's seeks, when it has a channel of its own.
  std::optional<runtime::Receiver<media::SeekRequest>> server_seeks;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::Locked<state::StringSet>> cancelled;
  std::shared_ptr<std::atomic<bool>> cancel_all;
  std::shared_ptr<state::Locked<RecentCids>> recent_cids;
  std::shared_ptr<state::AsyncLocked<state::LetheRegistry>> lethe_registry;
  std::shared_ptr<state::Locked<AttestationMap>> attestations;
  std::shared_ptr<state::RwLocked<state::ContentFilter>> content_filter;
  std::optional<PeerId> own_peer;  // never asked for chunks
  runtime::Clock* clock = nullptr;  // the system clock when empty
  std::function<std::uint64_t()> wall_ms = wall_clock_ms;
  // The not-found park; the process's own when empty.
  std::shared_ptr<state::NotFoundPark> park;
  bool start_watchdog = true;
  // For tests: the free space of the media folder.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // Called with each CID the scheduler gives up on: no peer asked has it (it is
  // parked), or it came again while parked. Whoever queued it for a particular
  // peer can take it back (the Vezuz dispatch returns it to its waiting set).
  std::function<void(const std::string& cid)> gave_up;
  // Called after each pass, for tests that step the scheduler.
  std::function<void()> after_pass;
};

// Runs until every sender of the request channel is gone, then returns at its
// next idle wait; active downloads are abandoned with their part files on disk.
runtime::Task<void> run_download_scheduler(SchedulerInputs inputs);

// The scheduler's inputs from the application state.
SchedulerInputs scheduler_inputs(state::AppState& state, std::shared_ptr<state::AppHandle> app,
                                 runtime::Receiver<state::DownloadRequest> requests,
                                 runtime::Receiver<state::SeekHint> seeks);

}  // namespace quorbelle::desktop::transfer
