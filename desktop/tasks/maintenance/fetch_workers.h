#pragma once
// The on-demand fetch workers between the local media server and the rest of the
// backend: one for HLS segments the server was asked for but does not hold, one
// for the server's diagnostic route "/debug/fetch/". Each fetches one content id
// at a time, in arrival order.
//
// A player that keeps retrying a missing segment must not queue thousands of
// fetches: the media server's channel is drained at once into a queue of at most
// 256 content ids, a content id already queued or being fetched is not queued
// again, and a request that finds the queue full is dropped with a debug line.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/runtime/channel.h"
#include "core/runtime/task.h"

namespace quorbelle::desktop::tasks {

inline constexpr std::size_t kFetchQueueCapacity = 256;

// Fetches one content id from wherever it can be had; success or the error.
using OnDemandFetch = std::function<runtime::Task<Status>(std::string cid)>;

// The log lines of one worker.
struct FetchWorkerKind {
  std::string_view name;        // "HLS-FETCH", "DEBUG-FETCH"
  std::string_view start_line;  // one "{}": the first 16 characters of the id
  std::string_view error_line;  // two "{}": those and the error text
};

inline constexpr FetchWorkerKind kHlsFetch{"HLS-FETCH", "[HLS-FETCH] on-demand fetch for segment {}",
                                           "[HLS-FETCH] {} error: {}"};
inline constexpr FetchWorkerKind kDebugFetch{"DEBUG-FETCH", "[DEBUG-FETCH] {} triggered via /debug/fetch",
                                             "[DEBUG-FETCH] {} error: {}"};

// Runs until every sender of `requests` is gone and what was queued is fetched.
runtime::Task<void> run_fetch_worker(FetchWorkerKind kind, runtime::Receiver<std::string> requests,
                                     OnDemandFetch fetch, std::size_t capacity = kFetchQueueCapacity);

inline runtime::Task<void> run_hls_fetch_worker(runtime::Receiver<std::string> requests, OnDemandFetch fetch) {
  return run_fetch_worker(kHlsFetch, std::move(requests), std::move(fetch));
}
inline runtime::Task<void> run_debug_fetch_worker(runtime::Receiver<std::string> requests, OnDemandFetch fetch) {
  return run_fetch_worker(kDebugFetch, std::move(requests), std::move(fetch));
}

}  // namespace quorbelle::desktop::tasks
