#pragma once
// The daily blocklist update: fetch "/blocklist.json" from every known nerve (and
// from the address in "content_filter:blocklist_url", when set), write each
// document's entries into the store, note the time, and scan the stored media for
// files the blocklist now names. The content filter's in-memory sets are not
// touched: the new entries take effect in its checks from the next start.
//
// Each download is bounded in time and size; a document is written only once it
// has arrived whole and parsed completely, and then in one transaction, so a
// failed, cut or oversized download leaves the stored list as it was.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/clock.h"
#include "core/store/store.h"
#include "desktop/platform/http_client.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::state {

inline constexpr std::string_view kBlocklistPath = "/blocklist.json";
inline constexpr std::string_view kNerveNodesFile = "nerve_nodes.txt";
inline constexpr Duration kBlocklistFirstDelay = std::chrono::seconds(60);
inline constexpr Duration kBlocklistInterval = std::chrono::seconds(86'400);

using NerveList = AsyncLocked<std::vector<NerveEntry>>;

// The document addresses of one pass, each once, in order: the configured
// address as stored; each nerve's base address without trailing "/" plus
// "/blocklist.json"; each line of "nerve_nodes.txt" (a line starting "http"
// without its trailing "/", any other line after "http://" as it stands) plus
// "/blocklist.json".
std::vector<std::string> blocklist_addresses(const std::optional<std::string>& configured,
                                             const std::vector<std::string>& nerve_base_addresses,
                                             const std::vector<std::string>& nerve_file_lines);

// One pass. Logs per address; writes "content_filter:last_update" when at least
// one document was stored, and scans when entries were.
runtime::Task<void> update_blocklist_from_nerves(std::filesystem::path data_dir, std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<NerveList> nerves,
                                                 platform::HttpLimits limits = {});

// A pass 60 s after the start, then one a day after the end of the one before.
// Never returns.
runtime::Task<void> run_blocklist_updates(std::filesystem::path data_dir, std::shared_ptr<store::Store> store,
                                          std::shared_ptr<NerveList> nerves,
                                          runtime::Clock& clock = runtime::system_clock(),
                                          platform::HttpLimits limits = {});

}  // namespace quorbelle::desktop::state
