/*
 * Supplies defaults for the handles the handlers share and the small helpers through which they
 * reach the page and start tasks. The defaults leave out the store, the shell, the executor and
 * the node key pair. emit and task_executor check for the missing shell or executor themselves,
 * while HandlerContext::store() dereferences its handle unchecked, so the store must be set
 * beforehand.
 */
#include "desktop/events/handler_context.h"

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "desktop/events/clock_skew.h"
#include "desktop/events/deletion.h"
#include "desktop/events/lethe_queries.h"
#include "desktop/network/command_handler.h"

namespace quorbelle::events {

namespace {

template <class T>
void fill(std::shared_ptr<T>& entry) {
  // An entry that is already set stays, so its other holders keep sharing the same object and a
  // second call changes nothing.
  if (!entry) entry = std::make_shared<T>();
}

}  // namespace

void HandlerShared::fill_defaults() {
  fill(content_filter);
  fill(lethe_registry);
  fill(lethe_config);
  fill(lethe_settings);
  if (!attestation_book) attestation_book = std::make_shared<network::AttestationBook>(nullptr, nullptr);
  fill(lethe_queries);
  fill(nerve_infos);
  fill(alive_nerve_urls);
  fill(connected_peers);
  fill(mdns_peers);
  fill(active_group);
  fill(nerve_enabled);
  fill(nerve_scope);
  fill(nerve_snapshots);
  fill(desktop_users_changed);
  fill(upnp_tcp_port);
  fill(upnp_udp_port);
  fill(upnp_started);
  if (!clock_skew) clock_skew = std::make_shared<ClockSkewWatch>(kDeletionWindow);
}

Status emit(const HandlerContext& ctx, std::string_view event, std::string payload_json) {
  // With no shell the caller gets an error instead of a null dereference, which lets handlers run
  // without a page.
  if (!ctx.shared.app_handle) return Error(ErrorCode::kUnavailable, "no application shell");
  return ctx.shared.app_handle->emit(event, std::move(payload_json));
}

Status emit_text(const HandlerContext& ctx, std::string_view event, std::string_view text) {
  return emit(ctx, event, ui::to_json(text));
}

runtime::Executor task_executor(const HandlerContext& ctx) {
  // Without a runtime executor tasks share the loop's strand; they still run only
  // once the handler has returned.
  return ctx.shared.executor ? ctx.shared.executor : ctx.loop.node.swarm->get_executor();
}

void spawn_task(const HandlerContext& ctx, runtime::Task<void> task) { runtime::spawn(task_executor(ctx), std::move(task)); }

std::string short_id(std::string_view id, std::size_t n) { return network::first_chars(id, n); }

}  // namespace quorbelle::events
