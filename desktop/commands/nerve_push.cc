/*
 * Enqueues a sent message in the outbox, then posts it to each nerve in turn. Enqueuing comes
 * before any network work, so a push that ends early for lack of endpoints or of an HTTP client
 * leaves the entry to a later retry; a success answer removes it. The requests block, so they run
 * inside counted_blocking.
 */
#include "desktop/commands/nerve_push.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/store/store.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/nerve_http.h"
#include "desktop/platform/http_client.h"

namespace quorbelle::desktop::commands {
namespace {

constexpr std::string_view kTarget = "quorbelle_desktop::nerve_push";

}  // namespace

runtime::Task<void> nerve_push(std::string message_id, std::string group_id, Bytes envelope,
                               std::shared_ptr<store::Store> store, std::vector<std::string> endpoints) {
  (void)store->messages().nerve_outbox_enqueue(message_id, group_id, envelope);
  if (endpoints.empty()) co_return;
  // Capturing by reference works because the parameters live in the coroutine frame, which stays
  // suspended here until the work ends.
  co_await counted_blocking([&] {
    auto client = platform::HttpClient::create({.total = kNervePushLimit});
    if (!client) {
      log::warn(kTarget, "[NERVE-PUSH] HTTP client error: {}", client.error().message());
      return;
    }
    (void)store->messages().nerve_outbox_mark_attempt(message_id);
    const std::string_view body = as_chars(envelope);
    // A success does not end the loop: the remaining nerves still get the envelope.
    for (const std::string& endpoint : endpoints) {
      const std::string base = nerve_base_address(endpoint);
      auto answer = (*client)->post(fmt::format("{}/push-message", base), body, "application/octet-stream");
      if (!answer) {
        log::warn(kTarget, "[NERVE-PUSH] Failed to push to {}: {}", base, answer.error().message());
      } else if (answer->is_success()) {
        (void)store->messages().nerve_outbox_remove(message_id);
        log::info(kTarget, "[NERVE-PUSH] Mensaje {} confirmado por {}", message_id, base);
      } else {
        log::warn(kTarget, "[NERVE-PUSH] {} returned {}", base, answer->status);
      }
    }
  });
}

}  // namespace quorbelle::desktop::commands
