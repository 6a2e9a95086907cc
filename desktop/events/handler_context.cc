#include "desktop/events/handler_context.h"

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "desktop/network/command_handler.h"

namespace quorbelle::events {

namespace {

template <class T>
void fill(std::shared_ptr<T>& entry) {
  if (!entry) entry = std::make_shared<T>();
}

}  // namespace

void HandlerShared::fill_defaults() {
  fill(content_filter);
  fill(lethe_registry);
  fill(lethe_config);
  fill(nerve_infos);
  fill(alive_nerve_urls);
  fill(connected_peers);
  fill(mdns_peers);
  fill(active_group);
  fill(nerve_enabled);
  fill(nerve_scope);
  fill(desktop_users_changed);
  fill(upnp_tcp_port);
  fill(upnp_udp_port);
  fill(upnp_started);
}

Status emit(const HandlerContext& ctx, std::string_view event, std::string payload_json) {
  if (!ctx.shared.app_handle) return Error(ErrorCode::kUnavailable, "no application shell");
  return ctx.shared.app_handle->emit(event, std::move(payload_json));
}

Status emit_text(const HandlerContext& ctx, std::string_view event, std::string_view text) {
  return emit(ctx, event, ui::to_json(text));
}

void spawn_task(const HandlerContext& ctx, runtime::Task<void> task) {
  if (ctx.shared.executor) {
    runtime::spawn(ctx.shared.executor, std::move(task));
  } else {
    // Without a runtime executor the task shares the loop's strand; it still runs
    // only once the handler has returned.
    runtime::spawn(ctx.loop.node.swarm->get_executor(), std::move(task));
  }
}

std::string short_id(std::string_view id, std::size_t n) { return network::first_chars(id, n); }

}  // namespace quorbelle::events
