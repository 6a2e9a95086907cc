/*
 * Counts the swarm's delivery passes and logs their progress. A pass starts with begin_pass(),
 * whose number the caller hands back to step() at each stage; step() turns the stage into a debug
 * line or drops it. The count lives in one process-wide atomic behind the shared observer, so
 * passes of different swarms draw from the same sequence.
 */
#include "p2p/node/swarm_trace.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/base/encoding.h"

namespace p2p::node {

namespace log = quorbelle::log;

bool swarm_trace_value_enables(const char* value) {
  return value != nullptr && quorbelle::is_valid_utf8(value);
}

bool swarm_trace_enabled() {
  // The static is initialised once, so changing the environment after the first call has no
  // effect.
  static const bool on = swarm_trace_value_enables(std::getenv(kSwarmTraceEnv));
  return on;
}

std::uint64_t SwarmPollTrace::begin_pass(std::size_t pending_swarm_events) {
  // fetch_add returns the old value, hence the + 1: the first pass is 1, and the one that finds
  // 999 becomes 1000 and logs.
  std::uint64_t n = counter_.fetch_add(1, std::memory_order_seq_cst) + 1;
  // A count of passes, every thousand: news of progress, not a warning.
  if (n % 1000 == 0 && enabled(log::Level::kInfo)) {
    write(log::Level::kInfo, fmt::format("[SWARM-POLL] {} iters (pending_swarm_events={})", n, pending_swarm_events));
  }
  // Until this has run trace_ stays false, so a step() before the first pass can log only the
  // Ready notices. An empty trace_switch_ also leaves it false.
  std::call_once(switch_once_, [this] { trace_ = trace_switch_ && trace_switch_(); });
  return n;
}

void SwarmPollTrace::step(PollStep step, std::uint64_t pass) {
  // The "Ready" notices whenever debug is on; the step lines only with the switch.
  const char* text = nullptr;
  bool notice = false;
  switch (step) {
    case PollStep::kBehaviourPoll: text = "[SWARM-STEP] behaviour.poll enter (iter {})"; break;
    case PollStep::kBehaviourReady: text = "[SWARM-POLL] behaviour Ready (iter {})"; notice = true; break;
    case PollStep::kHandleBehaviourEnter: text = "[SWARM-STEP] handle_behaviour_event enter (iter {})"; break;
    case PollStep::kHandleBehaviourDone: text = "[SWARM-STEP] handle_behaviour_event done (iter {})"; break;
    case PollStep::kPoolPoll: text = "[SWARM-STEP] pool.poll enter (iter {})"; break;
    case PollStep::kPoolReady: text = "[SWARM-POLL] pool Ready (iter {})"; notice = true; break;
    case PollStep::kHandlePoolEnter: text = "[SWARM-STEP] handle_pool_event enter (iter {})"; break;
    case PollStep::kHandlePoolDone: text = "[SWARM-STEP] handle_pool_event done (iter {})"; break;
    case PollStep::kTransportPoll: text = "[SWARM-STEP] transport.poll enter (iter {})"; break;
    case PollStep::kTransportReady: text = "[SWARM-POLL] transport Ready (iter {})"; notice = true; break;
    case PollStep::kHandleTransportEnter: text = "[SWARM-STEP] handle_transport_event enter (iter {})"; break;
    case PollStep::kHandleTransportDone: text = "[SWARM-STEP] handle_transport_event done (iter {})"; break;
  }
  // text is still null for a step the switch doesn't list, and formatting it would be invalid.
  if (!text || (!notice && !trace_) || !enabled(log::Level::kDebug)) return;
  // The format is picked at run time, so fmt can't check it while compiling; each text must keep
  // its one placeholder for pass.
  write(log::Level::kDebug, fmt::format(fmt::runtime(text), pass));
}

bool SwarmPollTrace::enabled(log::Level level) const {
  return logger_ ? logger_->enabled(level, kSwarmLogTarget) : log::enabled(level, kSwarmLogTarget);
}

void SwarmPollTrace::write(log::Level level, const std::string& line) const {
  if (logger_) {
    (void)logger_->write(level, kSwarmLogTarget, line);
  } else {
    log::write(level, kSwarmLogTarget, line);
  }
}

namespace {
std::atomic<std::uint64_t> g_passes{0};
}

PollObserver& swarm_poll_trace() {
  static SwarmPollTrace trace(g_passes, [] { return swarm_trace_enabled(); });
  return trace;
}

std::uint64_t swarm_poll_passes() { return g_passes.load(); }

}  // namespace p2p::node
