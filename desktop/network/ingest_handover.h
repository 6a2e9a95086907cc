#pragma once
// Hand-overs to the Vezuz ingest queue. The queue is small (256) and the network
// loop must never wait for room in it, so each offer is sent by a task of its own
// that waits there instead. Those waiting tasks are bounded as well: past
// kWaitingIngestSends of them an offer is dropped at once and counted, which
// costs nothing lasting, since the peers' pushes and this node's scans offer the
// same content again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/lethe/ingest.h"
#include "core/runtime/channel.h"
#include "core/runtime/task.h"

namespace quorbelle::network {

inline constexpr std::size_t kWaitingIngestSends = 1024;

class IngestHandover {
 public:
  explicit IngestHandover(std::size_t limit = kWaitingIngestSends);

  // Starts a task on `executor` that waits for room in `ingest` and sends `item`,
  // then runs `sent` with the outcome (on that task; may be empty). When `limit`
  // such tasks already wait, nothing starts: the item is dropped with a log line
  // naming `source` and the count of drops so far, and the answer is false.
  bool offer(const runtime::Executor& executor, const runtime::Sender<lethe::IngestItem>& ingest,
             lethe::IngestItem item, std::string_view source, std::function<void(const Status&)> sent = {});

  // Sends started and not finished yet.
  std::size_t waiting() const { return counters_->waiting.load(); }
  // Offers dropped since the hand-over was made.
  std::uint64_t dropped() const { return counters_->dropped.load(); }
  std::size_t limit() const { return limit_; }

 private:
  struct Counters {
    std::atomic<std::size_t> waiting{0};
    std::atomic<std::uint64_t> dropped{0};
  };
  std::size_t limit_;
  // Shared with the waiting tasks, which may outlive the hand-over.
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace quorbelle::network
