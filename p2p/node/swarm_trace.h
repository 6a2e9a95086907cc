#pragma once
// Diagnostics of the node's event delivery: a process-wide count of delivery
// passes with a warning every 1,000, a debug notice whenever the behaviours, the
// connection pool or the transport yield something, and, with the trace switch
// on, a debug line at each step. They only observe: nothing changes what the
// swarm delivers or when.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/log/log.h"
#include "p2p/swarm/swarm.h"

namespace p2p::node {

inline constexpr const char* kSwarmTraceEnv = "QUORBELLE_SWARM_TRACE";

// On when QUORBELLE_SWARM_TRACE is present with a valid UTF-8 value, whatever it
// says ("0" and the empty text included). Read once per process.
bool swarm_trace_enabled();
// The same rule on a given value (nullptr: the variable is absent).
bool swarm_trace_value_enables(const char* value);

class SwarmPollTrace final : public PollObserver {
 public:
  // `trace_switch` is asked once, at the first pass. Lines go to `logger`, or to
  // the process logger when it is null.
  SwarmPollTrace(std::atomic<std::uint64_t>& counter, std::function<bool()> trace_switch,
                 quorbelle::log::Logger* logger = nullptr)
      : counter_(counter), trace_switch_(std::move(trace_switch)), logger_(logger) {}

  std::uint64_t begin_pass(std::size_t pending_swarm_events) override;
  void step(PollStep step, std::uint64_t pass) override;

 private:
  bool enabled(quorbelle::log::Level level) const;
  void write(quorbelle::log::Level level, const std::string& line) const;

  std::atomic<std::uint64_t>& counter_;
  std::function<bool()> trace_switch_;
  quorbelle::log::Logger* logger_;
  std::once_flag switch_once_;
  bool trace_ = false;
};

// The process-wide observer that every node swarm is built with, over the
// process's pass counter and swarm_trace_enabled().
PollObserver& swarm_poll_trace();
// Passes counted so far in this process.
std::uint64_t swarm_poll_passes();

}  // namespace p2p::node
