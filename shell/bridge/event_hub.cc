/*
 * Fans each emitted event out to the sinks subscribed to its name, and keeps a bounded queue in
 * which a newer keyed message takes over from a stale one. An emit works out the key from the
 * event and its payload, wraps the payload once per matching subscription, and hands it to the
 * sink under the hub's mutex. A sink that refuses a message loses all its subscriptions in that
 * same emit. The queue has no lock of its own, so whoever owns it must serialize push and pop.
 */
#include "shell/bridge/event_hub.h"

#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorbelle::shell {

std::string event_message(std::string_view event, std::uint64_t id, std::string_view payload_json) {
  std::string out = "{\"event\":";
  // The name goes through the JSON library so quotes in it are escaped; the payload is spliced in
  // as it stands, so a malformed one breaks the whole message.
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
  // Runs with the mutex held, so the callback must not call back into this hub: the mutex is not
  // recursive.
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

bool EventQueue::push(std::string key, std::string message) {
  if (!key.empty()) {
    auto found = keyed_.find(key);
    if (found != keyed_.end()) {
      entries_.erase(found->second);
      entries_.push_back(Entry{std::move(key), std::move(message)});
      // The old iterator died with the erased entry. Replacing leaves the size unchanged, which is
      // why this path skips the capacity check.
      found->second = std::prev(entries_.end());
      return true;
    }
  }
  if (entries_.size() >= capacity_) return false;
  entries_.push_back(Entry{key, std::move(message)});
  if (!key.empty()) keyed_.emplace(std::move(key), std::prev(entries_.end()));
  return true;
}

std::optional<std::string> EventQueue::pop() {
  if (entries_.empty()) return std::nullopt;
  Entry front = std::move(entries_.front());
  entries_.pop_front();
  // Without this the map would keep an iterator to a freed entry, and the next push of the key
  // would erase through it.
  if (!front.key.empty()) keyed_.erase(front.key);
  return std::move(front.message);
}

std::optional<std::string> superseding_key(std::string_view event, std::string_view payload_json) {
  static constexpr std::string_view kWhole[] = {"migrate-progress", "peers-changed", "nostr-status",
                                                "nostr-peers-discovered"};
  for (std::string_view name : kWhole) {
    if (event == name) return std::string(event);
  }
  if (event == "media-progress") {
    // One download's reports replace each other; another download's do not.
    nlohmann::json p = nlohmann::json::parse(payload_json, nullptr, false);
    if (!p.is_object()) return std::nullopt;
    auto cid = p.find("cid");
    if (cid == p.end() || !cid->is_string()) return std::nullopt;
    // For cid "abc" under subscription 7, emit ends up with the key "7\nmedia-progress\nabc".
    return std::string(event) + '\n' + cid->get<std::string>();
  }
  return std::nullopt;
}

void EventHub::emit(std::string_view event, std::string_view payload_json) {
  std::optional<std::string> key = superseding_key(event, payload_json);
  // Delivering under the lock keeps every listener's order the order of the
  // emits, even when several threads emit at once; deliver() only queues.
  std::lock_guard lock(mutex_);
  // Collected first because erasing inside the loop would invalidate its iterator. A sink may be
  // listed twice and already freed by the second pass, so these pointers are only compared.
  std::vector<const EventSink*> behind;
  for (auto& [id, sub] : subscriptions_) {
    if (sub.event != event) continue;
    std::string message = event_message(event, id, payload_json);
    // Keyed per subscription: each has its own id in the message.
    bool queued = key ? sub.sink->deliver_latest(std::to_string(id) + '\n' + *key, std::move(message))
                      : sub.sink->deliver(std::move(message));
    if (!queued) behind.push_back(sub.sink.get());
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
