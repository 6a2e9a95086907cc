/*
 * Delivers one encoded message to the known nerves and keeps its outbox row in step with the
 * outcome. nerve_push writes the row first, takes a copy of the nerve set and hands push_to_nerves
 * to the blocking pool. That function counts one attempt, posts to each nerve in turn and drops
 * the row if at least one of them accepted. Since the row is queued before any network traffic, a
 * push that fails leaves it pending.
 */
#include "desktop/nerve/nerve_push.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/store/store.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/platform/http_client.h"

namespace quorbelle::desktop::nerve {
namespace {

constexpr std::string_view kTarget = "quorbelle_desktop";

// substr clamps the count, so an id shorter than eight characters comes back whole.
std::string_view first8(std::string_view id) { return id.substr(0, 8); }

}  // namespace

std::vector<std::string> known_nerves(const NerveUrls& nerve_urls) {
  if (!nerve_urls) return {};
  // Held in one named object so that begin and end below belong to the same set.
  const auto copy = nerve_urls->get();
  return {copy.begin(), copy.end()};
}

bool push_to_nerves(store::Store& store, const std::vector<std::string>& nerves, const std::string& message_id,
                    const Bytes& envelope) {
  if (nerves.empty()) return false;
  (void)store.messages().nerve_outbox_mark_attempt(message_id);
  const std::string_view body = as_chars(envelope);
  bool acknowledged = false;
  // Every nerve gets the message: the first to answer may be the one that keeps it
  // to itself.
  for (const std::string& entry : nerves) {
    const std::string url = fmt::format("{}/push-message", without_trailing_slashes(entry));
    // A client per nerve: each one's answers may lead only where its own address allows.
    auto client = platform::HttpClient::create({.total = kNervePushLimit,
                                                .max_body = kSmallBodyLimit,
                                                .address_allowed = platform::remote_host_filter(url)});
    if (!client) {
      log::warn(kTarget, "[NERVE-PUSH] HTTP client error: {}", client.error().message());
      continue;
    }
    auto answer = (*client)->post(url, body, "application/octet-stream");
    if (!answer) {
      log::debug(kTarget, "[NERVE-PUSH] Failed to push to {}: {}", entry, answer.error().message());
      continue;
    }
    if (answer->is_success()) {
      log::info(kTarget, "[NERVE-PUSH] Mensaje {} confirmado por {}", first8(message_id), entry);
      acknowledged = true;
      continue;
    }
    log::debug(kTarget, "[NERVE-PUSH] {} returned {}", entry, answer->status);
  }
  if (acknowledged) (void)store.messages().nerve_outbox_remove(message_id);
  return acknowledged;
}

runtime::Task<void> nerve_push(std::string message_id, std::string group_id, Bytes envelope,
                               std::shared_ptr<store::Store> store, NerveUrls nerve_urls) {
  (void)store->messages().nerve_outbox_enqueue(message_id, group_id, envelope);
  const std::vector<std::string> nerves = known_nerves(nerve_urls);
  if (nerves.empty()) co_return;
  // The lambda captures by reference, which holds only while this coroutine's frame lives: the
  // work must be awaited here, not detached.
  auto push = [&] { return push_to_nerves(*store, nerves, message_id, envelope); };
  (void)co_await commands::counted_blocking(std::move(push));
}

}  // namespace quorbelle::desktop::nerve
