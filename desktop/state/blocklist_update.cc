/*
 * Refreshes the stored blocklist from a configured address and from known nerves, once after a
 * delay and then at a fixed interval. A pass collects its addresses without duplicates, then
 * downloads, parses and imports them one after another, and a failed download only costs its own
 * address. When at least one document was stored it notes the time, and when entries came in it
 * scans the stored media against the updated list. The lock on the nerve list is held only while
 * addresses are copied out, never during a download.
 */
#include "desktop/state/blocklist_update.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "core/wire/blocklist_entry.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/state/content_filter.h"

namespace quorbelle::desktop::state {
namespace {

using runtime::Task;
constexpr std::string_view kTarget = kContentFilterLogTarget;

// Keeps the first occurrence, so the order of the sources decides the order of the downloads. The
// comparison is textual: two spellings of one host count as two addresses.
void add_once(std::vector<std::string>& list, std::string address) {
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(std::move(address));
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The outcome of one address: the number of entries stored, or nothing.
std::optional<std::uint64_t> fetch_and_store(platform::HttpClient& client, const std::string& address,
                                             store::Store& store) {
  // Each step below returns nothing on failure, and the import comes last, so an earlier failure
  // cannot touch the stored list.
  Result<platform::HttpResponse> response = client.get(address);
  if (!response) {
    quorbelle::log::debug(kTarget, "[CONTENT-FILTER] Failed to fetch {}: {}", address, response.error().message());
    return std::nullopt;
  }
  if (!response->is_success()) {
    quorbelle::log::debug(kTarget, "[CONTENT-FILTER] {} returned HTTP {}", address, response->status_text);
    return std::nullopt;
  }
  // The body can fail after a good status line, for example when it is cut short or exceeds the
  // size limit, so success of the status alone is not enough.
  if (response->body_error) {
    quorbelle::log::debug(kTarget, "[CONTENT-FILTER] Failed to read response from {}: {}", address,
                          response->body_error->message());
    return std::nullopt;
  }
  auto entries = wire::parse_blocklist_document(response->body);
  if (!entries) {
    quorbelle::log::debug(kTarget, "[CONTENT-FILTER] Failed to parse JSON from {}: {}", address,
                          entries.error().message());
    return std::nullopt;
  }
  auto written = store.blocklist().import_remote_blocklist(*entries);
  if (!written) {
    quorbelle::log::warn(kTarget, "[CONTENT-FILTER] Failed to load batch from {}: {}", address,
                         written.error().message());
    return std::nullopt;
  }
  quorbelle::log::info(kTarget, "[CONTENT-FILTER] Loaded {} entries from {}", *written, address);
  // An empty document gives 0, which is a success and differs from the empty optional of a
  // failure.
  return *written;
}

}  // namespace

std::vector<std::string> blocklist_addresses(const std::optional<std::string>& configured,
                                             const std::vector<std::string>& nerve_base_addresses,
                                             const std::vector<std::string>& nerve_file_lines) {
  std::vector<std::string> addresses;
  // Taken as it stands, with no path added and no slash removed. The list is still empty here, so
  // no duplicate check is needed.
  if (configured && !configured->empty()) addresses.push_back(*configured);
  for (const std::string& base : nerve_base_addresses) {
    if (base.empty()) continue;
    add_once(addresses, without_trailing_slashes(base) + std::string(kBlocklistPath));
  }
  for (const std::string& line : nerve_file_lines) {
    std::string base = line.size() >= 4 && line.starts_with("http") ? without_trailing_slashes(line) : "http://" + line;
    add_once(addresses, std::move(base) + std::string(kBlocklistPath));
  }
  return addresses;
}

Task<void> update_blocklist_from_nerves(std::filesystem::path data_dir, std::shared_ptr<store::Store> store,
                                        std::shared_ptr<NerveList> nerves, platform::HttpLimits limits) {
  std::optional<std::string> configured;
  // A failed read of the setting is treated like an unset one, and the pass goes on with the
  // nerves.
  if (auto value = store->settings().get_config(store::config_keys::kContentFilterBlocklistUrl); value) {
    configured = std::move(*value);
  }
  std::vector<std::string> bases;
  {
    auto guard = co_await nerves->lock();
    // Without the lock the list cannot be read, so the pass ends before anything is fetched or
    // written.
    if (!guard) co_return;
    for (const NerveEntry& nerve : **guard) bases.push_back(nerve.http_url);
  }
  const std::vector<std::string> addresses =
      blocklist_addresses(configured, bases, discovery::read_list_file(data_dir / kNerveNodesFile));
  if (addresses.empty()) {
    quorbelle::log::debug(kTarget, "[CONTENT-FILTER] No nerve URLs found, skipping blocklist update");
    co_return;
  }
  quorbelle::log::info(kTarget, "[CONTENT-FILTER] Fetching blocklist from {} nerve(s)", addresses.size());

  std::uint64_t stored_documents = 0;
  std::uint64_t entries_total = 0;
  for (const std::string& address : addresses) {
    // A client per address: a nerve's answer may lead only where that nerve's own
    // address allows (and where the caller's filter, if any, allows too).
    platform::HttpLimits own = limits;
    // Both filters are copied into the new one, which therefore does not depend on the limits it
    // replaces. An address must pass both; a caller that set no filter adds no restriction.
    own.address_allowed = [named = platform::remote_host_filter(address),
                           caller = limits.address_allowed](std::string_view ip) {
      return named(ip) && (!caller || caller(ip));
    };
    // The client, the address and the store are lent to the blocking call by reference. That holds
    // because the loop awaits the call before it moves on to the next address.
    auto client = platform::HttpClient::create(std::move(own));
    if (!client) {
      quorbelle::log::warn(kTarget, "[CONTENT-FILTER] Failed to create HTTP client: {}", client.error().message());
      co_return;
    }
    // The transfer blocks for up to its time limit, so it runs on the blocking
    // pool; the store import after it is quick and stays with the transfer.
    std::optional<std::uint64_t> written =
        co_await runtime::spawn_blocking([&] { return fetch_and_store(**client, address, *store); });
    if (!written) continue;
    entries_total += *written;
    // Documents are counted apart from entries, so an empty list still counts as a successful
    // update.
    ++stored_documents;
  }
  // With nothing stored, the time of the last update stays as it was.
  if (stored_documents == 0) co_return;

  quorbelle::log::info(kTarget, "[CONTENT-FILTER] Blocklist update complete: {} entries from {}/{} nerves",
                       entries_total, stored_documents, addresses.size());
  const std::int64_t now = runtime::unix_seconds();
  (void)store->settings().set_config(store::config_keys::kContentFilterLastUpdate, std::to_string(now < 0 ? 0 : now));
  // The scan runs after all imports, so a single scan covers the entries of every document. A pass
  // that brought only empty lists has nothing new to look for.
  if (entries_total > 0) scan_existing_media(*store, data_dir);
}

Task<void> run_blocklist_updates(std::filesystem::path data_dir, std::shared_ptr<store::Store> store,
                                 std::shared_ptr<NerveList> nerves, runtime::Clock& clock,
                                 platform::HttpLimits limits) {
  // The clock is held by reference and must outlive this task. A sleep that fails ends the loop,
  // here and after each pass.
  Status slept = co_await clock.sleep(kBlocklistFirstDelay);
  if (!slept) co_return;
  for (;;) {
    // Awaited before the next sleep, so passes of this loop never overlap, and the interval counts
    // from the end of a pass.
    co_await update_blocklist_from_nerves(data_dir, store, nerves, limits);
    slept = co_await clock.sleep(kBlocklistInterval);
    if (!slept) co_return;
  }
}

}  // namespace quorbelle::desktop::state
