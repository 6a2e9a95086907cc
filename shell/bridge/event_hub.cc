#include "shell/bridge/event_hub.h"

#include <vector>

#include <nlohmann/json.hpp>

namespace quorbelle::shell {

std::string event_message(std::string_view event, std::uint64_t id, std::string_view payload_json) {
  std::string out = "{\"event\":";
  out += nlohmann::json(std::string(event)).dump();
  out += ",\"id\":";
  out += std::to_string(id);
  out += ",\"payload\":";
  out += payload_json;
  out += '}';
  return out;
}

std::uint64_t EventHub::subscribe(std::string event, std::shared_ptr<EventSink> sink,
                                  const std::function<void(std::uint64_t)>& registered) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  if (registered) registered(id);
  subscriptions_.emplace(id, Subscription{std::move(event), std::move(sink)});
  return id;
}

bool EventHub::unsubscribe(std::string_view event, std::uint64_t id, const EventSink* sink) {
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end() || it->second.event != event || it->second.sink.get() != sink) return false;
  subscriptions_.erase(it);
  return true;
}

void EventHub::drop_sink(const EventSink* sink) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second.sink.get() == sink; });
}

void EventHub::emit(std::string_view event, std::string_view payload_json) {
  // Delivering under the lock keeps every listener's order the order of the
  // emits, even when several threads emit at once; deliver() only queues.
  std::lock_guard lock(mutex_);
  std::vector<const EventSink*> behind;
  for (auto& [id, sub] : subscriptions_) {
    if (sub.event != event) continue;
    if (!sub.sink->deliver(event_message(event, id, payload_json))) behind.push_back(sub.sink.get());
  }
  for (const EventSink* sink : behind) {
    std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second.sink.get() == sink; });
  }
}

std::size_t EventHub::subscription_count() const {
  std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

}  // namespace quorbelle::shell
