#pragma once
// A peer of our own stack that is not the application: p2p_probe (the node the
// interop tests drive with JSON lines, one command per line on its input, one
// event per line on its output), started inside a test's network namespace.
// Whole-node tests play a hostile peer with it: it publishes the records a test
// builds and answers requests as the test tells it.
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {

class ProbePeer {
 public:
  // Runs `exe` with `args` inside the namespace `ns`, with `env` as its whole
  // environment and its error output appended to `stderr_file`; waits (10 s at
  // most) for the peer id it reports first.
  ProbePeer(const std::string& ns, const std::string& exe, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::filesystem::path& stderr_file);
  // Asks it to quit, and kills it when it has not ended within 5 s.
  ~ProbePeer();
  ProbePeer(const ProbePeer&) = delete;
  ProbePeer& operator=(const ProbePeer&) = delete;

  bool ok() const { return !peer_id_.empty(); }
  const std::string& peer_id() const { return peer_id_; }

  // One command line; false when the probe no longer reads.
  bool send(const nlohmann::json& command);
  // The first kept event named `name` that satisfies `match`, taken out of the
  // kept ones; nothing when none comes within `limit`.
  std::optional<nlohmann::json> take(const std::string& name,
                                     const std::function<bool(const nlohmann::json&)>& match,
                                     Clock::duration limit);

 private:
  void read_loop();

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string peer_id_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<nlohmann::json> events_;
  std::thread reader_;
};

}  // namespace quorbelle::desktop::testing
