/*
 * Fetches one item over HTTP from the listed nerves, one nerve at a time, and keeps the first body
 * that proves to be the item. Each answer goes through status, type and size checks, then the
 * hash, then the content filter, and only then to disk and to the page. HTTP, hashing, filtering
 * and storing run as blocking jobs that the coroutine awaits in turn, so locals they refer to stay
 * alive in its frame. A bad answer moves on to the next nerve; a blocked one ends the call.
 */
#include "desktop/transfer/nerve_fetch.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "desktop/platform/http_client.h"
#include "desktop/discovery/peer_lists.h"

namespace quorbelle::desktop::transfer {
namespace {

constexpr std::string_view kTarget = kNerveFetchLogTarget;
constexpr std::string_view kNerveNodesFile = "nerve_nodes.txt";
// Each wait comes before its pass, so a call that fails throughout sleeps 0 + 5 + 15 = 20 s
// besides the requests themselves.
constexpr std::chrono::seconds kPassWaits[] = {std::chrono::seconds(0), std::chrono::seconds(5),
                                               std::chrono::seconds(15)};

using media::short_cid;

struct Fetched {
  std::string body;
  std::string mime;
};

// One GET with a client of its own, within 60 s and the body bound.
Result<Fetched> fetch_once(const std::string& url, std::uint64_t max_body) {
  auto client = platform::HttpClient::create(
      {.total = kNerveMediaLimit,
       .headers = std::nullopt,
       .max_body = static_cast<std::size_t>(max_body),
       .address_allowed = platform::remote_host_filter(url)});
  if (!client) return io_error(fmt::format("HTTP client error: {}", client.error().message()));
  auto response = (*client)->get(url);
  if (!response) return Error(response.error().code(), fmt::format("HTTP request failed: {}", response.error().message()));
  if (!response->is_success()) return io_error(fmt::format("HTTP {}", response->status_text));
  // The type is judged before the body error, so an answer with both faults is reported as an
  // invalid type. A body over the bound shows up as a body error on an otherwise successful
  // response.
  auto mime = nerve_media_type(response->content_type);
  if (!mime) return invalid_data("invalid content type");
  if (response->body_error) return io_error(fmt::format("Failed to read body: {}", response->body_error->message()));
  return Fetched{std::move(response->body), std::move(*mime)};
}

// A null store and a failed read both give no value, which lets callers fall back to their
// defaults.
std::optional<std::string> setting(store::Store* store, std::string_view key) {
  if (!store) return std::nullopt;
  auto value = store->settings().get_config(key);
  if (!value) return std::nullopt;
  return *value;
}

// The longest body a nerve may send: the item's own size when a message gives
// it, else the setting, else the default.
std::uint64_t body_bound(store::Store* store, const std::string& cid) {
  if (store) {
    // A recorded size of 0 tells nothing about the item and falls through to the setting.
    if (auto info = store->media().get_media_info(cid); info && info->size > 0) {
      return static_cast<std::uint64_t>(info->size);
    }
  }
  if (auto text = setting(store, kNerveMediaMaxKey)) {
    try {
      // Text without leading digits or a number out of range throws and is caught below; "0"
      // parses but is passed over, so the bound never becomes 0.
      const std::uint64_t value = std::stoull(*text);
      if (value > 0) return value;
    } catch (const std::exception&) {
      // Not a number: the default stands.
    }
  }
  return kNerveMediaDefaultMax;
}

}  // namespace

std::string nerve_media_url(std::string_view line, std::string_view cid) {
  std::string base;
  if (line.starts_with("http")) {
    while (line.ends_with('/')) line.remove_suffix(1);
    base = std::string(line);
  } else {
    base = fmt::format("http://{}", line);
  }
  return fmt::format("{}/media/{}", base, cid);
}

std::optional<std::string> nerve_media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return std::string(media::kDefaultMime);
  if (content_type->size() > kMaxContentType) return std::nullopt;
  for (const char ch : *content_type) {
    // The cast makes a byte such as 0xC3 compare as 195, above 0x7E, whether or not plain char is
    // signed.
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return *content_type;
}

// The arguments are taken by value because the coroutine outlives the call that starts it, and its
// frame must own them across each suspension. The clock in the options is a bare pointer and must
// outlive the run. A null app skips the event; a null store leaves the default bound and the flat
// store.
runtime::Task<void> fetch_media_from_nerves(std::shared_ptr<state::AppHandle> app, std::filesystem::path data_dir,
                                            std::string cid, std::optional<std::string> group_id,
                                            std::shared_ptr<store::Store> store,
                                            std::shared_ptr<state::RwLocked<state::ContentFilter>> content_filter,
                                            NerveFetchOptions options) {
  runtime::Clock& clock = options.clock ? *options.clock : runtime::system_clock();
  // Only a CID names a URL path and a file.
  if (!media::is_cid(cid)) co_return;
  // The list, the media root and the bound are read once, so changes made during the waits do not
  // affect this call.
  const std::vector<std::string> nerves = discovery::read_list_file(data_dir / kNerveNodesFile);
  if (nerves.empty()) co_return;
  const auto media_root = media::media_root_dir(data_dir, setting(store.get(), store::config_keys::kMediaCustomPath));
  const std::uint64_t max_body = body_bound(store.get(), cid);
  const auto cid16 = short_cid(cid);

  for (int pass = 1; pass <= 3; ++pass) {
    const auto wait = kPassWaits[pass - 1];
    if (wait > std::chrono::seconds(0)) {
      Status slept = co_await clock.sleep(wait);
      // A cancelled sleep ends the call quietly, without the final give-up warning.
      if (!slept) co_return;
    }
    // The path is looked up anew in each pass, since the item may have been stored by other means
    // during the wait.
    std::optional<std::string> rel;
    if (store) {
      auto got = store->media().get_media_path(cid);
      if (got) rel = *got;
    }
    if (media::find_media_file(data_dir, media_root, cid, rel)) co_return;

    // No nerve is struck off after a failure: one that answered 404 in the first pass is asked
    // again in the second and third.
    for (const std::string& line : nerves) {
      const std::string url = nerve_media_url(line, cid);
      log::info(kTarget, "Nerve media fetch attempt {} for {}", pass, cid16);
      // Bound to a name first: g++ 12 destroys a temporary with a destructor of
      // its own twice when it stands inside the co_await expression.
      auto request = [url, max_body] { return fetch_once(url, max_body); };
      Result<Fetched> fetched = co_await runtime::spawn_blocking(std::move(request));
      if (!fetched) {
        log::warn(kTarget, "Nerve media fetch failed (attempt {}): {}", pass, fetched.error().message());
        continue;
      }
      // A view into the fetched body, used up to the log line after storing; moving the body out
      // earlier would leave it dangling or empty.
      const ByteView body = as_bytes(fetched->body);
      auto hash = [body] { return media::compute_cid(body); };
      const std::string got = co_await runtime::spawn_blocking(std::move(hash));
      // The hash covers the whole body, so a cut or altered copy fails here too. Another nerve may
      // still hold the right bytes.
      if (got != cid) {
        log::warn(kTarget, "Nerve media CID mismatch: expected {}, got {}", cid16, short_cid(got));
        continue;
      }
      if (store && content_filter) {
        const bool blocked = co_await runtime::spawn_blocking([&] {
          // The filter is read under its shared lock on the blocking thread; a false answer from
          // check_media means the bytes are refused.
          return content_filter->read([&](const state::ContentFilter& filter) {
            return !filter.check_media(body, *store, state::filter_context::kNerveFetch);
          });
        });
        if (blocked) {
          log::warn(kTarget, "[CONTENT-FILTER] Blocked nerve media {}", cid16);
          // Any other nerve could pass the hash check only with these same bytes, so asking on
          // would be pointless.
          co_return;
        }
      }
      const std::string mime = fetched->mime;
      co_await runtime::spawn_blocking([&] {
        if (group_id && store) {
          std::string name;
          auto group = store->groups().get_group(*group_id);
          // When the group cannot be read the name stays empty, and the folder is derived from the
          // id with that empty name.
          if (group && *group) name = (**group).name;
          // A group id that is not one names no folder: the flat store takes it.
          if (auto folder = media::group_folder_name(*group_id, name)) {
            (void)media::store_media_in_folder(media_root, *folder, body, mime);
            (void)store->media().set_media_path(cid, fmt::format("{}/{}", *folder, cid));
            return;
          }
        }
        (void)media::store_media_bytes(data_dir, body, mime);
      });
      log::info(kTarget, "Media {} fetched from nerve: {} bytes", cid16, body.size());
      // Dumping the CID as JSON puts it in quotes, so the payload is a JSON string.
      if (app) (void)app->emit("media-ready", nlohmann::json(cid).dump());
      co_return;
    }
  }
  log::warn(kTarget, "All nerve fallback attempts failed for media {}", cid16);
}

}  // namespace quorbelle::desktop::transfer
