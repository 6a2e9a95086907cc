#pragma once
// What the shell needs of the application, and how events reach the page.
//
//   shell::InvokeHandler handler = [&](std::string name, std::string args) -> Task<CommandReply> {
//     co_return co_await dispatch(name, args);          // the command dispatcher
//   };
//   hub.emit("peers-changed", "3");                       // from any thread
//
// The page subscribes to an event name and gets a numeric id for that
// subscription; every emit of that name reaches every subscription in the order
// the emits were made, as {"event": name, "id": id, "payload": payload}.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/runtime/task.h"

namespace quorbelle::shell {

// A command's answer: a JSON value (text) or the command's error string.
struct CommandReply {
  bool ok = false;
  std::string text;

  static CommandReply value(std::string json) { return {true, std::move(json)}; }
  static CommandReply error(std::string message) { return {false, std::move(message)}; }
};

// Called once per `invoke`, with the command name and its argument object as JSON
// text ("{}" when the page sent none). Several calls may run at once.
using InvokeHandler = std::function<runtime::Task<CommandReply>(std::string name, std::string args_json)>;

// One page connection's event queue. deliver() must not block; false means the
// listener is gone or too far behind, and its subscriptions are dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool deliver(std::string message) = 0;
  // A message that makes the one queued under the same `key` stale (a progress
  // report): a sink that still holds that one may drop it for this.
  virtual bool deliver_latest(std::string key, std::string message) {
    (void)key;
    return deliver(std::move(message));
  }
};

// The bounded queue of a sink. A message with a key replaces the queued one of
// the same key, which leaves its place (the newer one goes last, so what remains
// keeps the order of the emits); a stream of progress reports that the page reads
// slower than they come therefore holds one place, not thousands. Not locked.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}
  // False, queueing nothing, when full and `key` (empty: none) replaces nothing.
  bool push(std::string key, std::string message);
  std::optional<std::string> pop();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    std::string message;
  };
  std::size_t capacity_;
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> keyed_;
};

// The key under which an event's payload makes the previous one stale, or none:
// progress and count events say all in their newest payload ("media-progress"
// per media, "peers-changed" with the count...). Every other event is kept, and
// so is "upload-progress": the upload strip shows each of its steps (the first of
// two files, then the second), and it comes a few times a second, not per chunk.
std::optional<std::string> superseding_key(std::string_view event, std::string_view payload_json);

class EventHub {
 public:
  // Returns the subscription's id (never 0). `registered`, when given, runs with the
  // id before any event can reach the new subscription (to queue the answer first).
  std::uint64_t subscribe(std::string event, std::shared_ptr<EventSink> sink,
                          const std::function<void(std::uint64_t)>& registered = {});
  // Drops the subscription only when `event` and `id` name one of `sink`'s.
  bool unsubscribe(std::string_view event, std::uint64_t id, const EventSink* sink);
  // Drops every subscription of `sink` (its connection closed).
  void drop_sink(const EventSink* sink);
  // `payload_json` must be one JSON value. Thread-safe.
  void emit(std::string_view event, std::string_view payload_json);
  std::size_t subscription_count() const;

 private:
  struct Subscription {
    std::string event;
    std::shared_ptr<EventSink> sink;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Subscription> subscriptions_;
};

// {"event":<event>,"id":<id>,"payload":<payload_json>}
std::string event_message(std::string_view event, std::uint64_t id, std::string_view payload_json);

}  // namespace quorbelle::shell
