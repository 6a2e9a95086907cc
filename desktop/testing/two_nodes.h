#pragma once
// Two real quorbelle processes for whole-node tests and benchmarks: each runs in
// a network namespace of its own, the two joined by one veth pair on a private
// subnet with no route anywhere else, each with its own data folder and its
// browser bridge. The harness talks to each node the way the page does, over the
// bridge's HTTP interface and its event socket, from sockets it opens inside
// that node's namespace. Nothing of it reaches another network: the namespaces
// hold only their loopback and their end of the pair, and they are removed
// again with everything in them.
#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorbelle::desktop::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Two namespaces joined by a veth pair: the first end 198.18.N.1/24, the other
// 198.18.N.2/24, N taken from the process id so parallel runs do not meet. The
// range is the one set aside for benchmarking networks (RFC 2544): never
// routed, yet not one the node takes for a LAN, whose addresses it keeps out of
// its saved peer lists. The link carries no multicast, so the nodes meet
// through their peer lists.
class NamespacePair {
 public:
  // Root and the ip tool, and the right to make a namespace here (a container
  // may refuse even root).
  static bool available();

  NamespacePair();
  // The same on another /24: `subnet` is its first three numbers ("192.0.2").
  explicit NamespacePair(const std::string& subnet);
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ok() const { return ok_; }
  const std::string& name(int side) const { return names_[side]; }
  const std::string& address(int side) const { return addresses_[side]; }
  // The side's end of the pair, inside its namespace.
  const std::string& device(int side) const { return devices_[side]; }

 private:
  std::string names_[2];
  std::string addresses_[2];
  std::string devices_[2];
  bool ok_ = false;
};

// Runs `body` on a thread of its own inside the namespace and waits for it: the
// sockets it opens (a listener included, and what that listener accepts later)
// belong to that namespace. A default-made value when the namespace cannot be
// entered.
template <class F>
auto run_in_namespace(const std::string& ns, F body) -> decltype(body()) {
  decltype(body()) out{};
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) out = body();
  }).join();
  return out;
}

// A TCP connection to 127.0.0.1:port of the namespace; -1 when it fails.
int connect_in_namespace(const std::string& ns, std::uint16_t port);
// A UDP socket of the namespace bound to 0.0.0.0:port, allowed to broadcast;
// -1 when it fails.
int udp_socket_in_namespace(const std::string& ns, std::uint16_t port);

// What a command answered through the bridge.
struct Answer {
  bool ok = false;
  std::string text;  // the result's JSON, or the error text
  nlohmann::json json() const { return ok ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json(); }
};

// The event socket of one bridge: every event the listened names bring is kept
// in order until a test takes it.
class EventStream {
 public:
  EventStream(const std::string& ns, std::uint16_t port, std::string token,
              const std::vector<std::string>& names);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  bool ok() const { return ok_; }
  // The first kept event named `name` whose payload satisfies `match`, taken
  // out of the stream; nothing when none comes within `limit`.
  std::optional<nlohmann::json> take(const std::string& name,
                                     const std::function<bool(const nlohmann::json&)>& match,
                                     Clock::duration limit);
  // Takes kept events named `name` until `most` are taken or `limit` has
  // passed (a zero limit: those kept already); how many were taken.
  int take_many(const std::string& name, int most, Clock::duration limit);

 private:
  void read_loop();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<nlohmann::json> events_;
  std::thread reader_;
};

// One keep-alive connection to a bridge, as the page holds one: commands one
// after the other on the same socket (a benchmark's view of the bridge).
class BridgeConnection {
 public:
  BridgeConnection(const std::string& ns, std::uint16_t port, std::string token);
  ~BridgeConnection();
  BridgeConnection(const BridgeConnection&) = delete;
  BridgeConnection& operator=(const BridgeConnection&) = delete;

  Answer invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One quorbelle process in a namespace.
class Node {
 public:
  Node(std::string ns, std::filesystem::path home, std::filesystem::path data_dir);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // One more "NAME=value" for the process's environment (before start()).
  void add_env(std::string entry) { extra_env_.push_back(std::move(entry)); }
  // Another executable of the application to run instead of quorbelle (before start()).
  void set_executable(std::string exe) { exe_ = std::move(exe); }
  // Starts the process with the replication of its own media running; by default
  // the harness switches it off, as most tests have no storage peer to keep it on.
  void keep_backup_on() { backup_ = true; }
  // Starts the process and waits (at most 60 s) for its page address; false when
  // it does not come.
  bool start();
  // Starts the process and returns at once, its page address unread.
  bool launch();
  // After launch(): waits at most `limit` for the page address.
  bool wait_ready(Clock::duration limit);
  // SIGTERM, then waits for the process to end.
  void stop();
  // SIGKILL, as a crash or a person's kill -9 ends it, then waits for it.
  void kill();
  bool running() const { return pid_ > 0; }
  // Waits at most `limit` for the process to end by itself (a start that
  // printed no page address ends so): its exit code, or minus the signal that
  // ended it; nothing while it still runs.
  std::optional<int> wait_exit(Clock::duration limit);
  // Where the process's standard error goes (appended): "stderr.txt" in its home.
  std::filesystem::path stderr_path() const { return home_ / "stderr.txt"; }
  pid_t pid() const { return pid_; }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& ns() const { return ns_; }
  std::uint16_t bridge_port() const { return port_; }
  const std::string& token() const { return token_; }

  // The first line of the node's log holding `text` (at most `limit` waited).
  std::optional<std::string> wait_log(const std::string& text, Clock::duration limit = 60s) const;
  // "12D3Koo..." from the start-up line, and the TCP listen address on `ip`.
  std::optional<std::string> peer_id() const;
  std::optional<std::string> tcp_listen_address(const std::string& ip) const;

  // One command through the bridge, on a fresh connection.
  Answer invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) const;
  std::unique_ptr<EventStream> events(const std::vector<std::string>& names) const;
  std::unique_ptr<BridgeConnection> connection() const;
  // The process's resident set now and at its peak (VmRSS, VmHWM), in bytes.
  std::pair<std::uint64_t, std::uint64_t> memory() const;

 private:
  std::string ns_;
  std::filesystem::path home_;
  std::filesystem::path data_dir_;
  std::vector<std::string> extra_env_;
  std::string exe_;
  bool backup_ = false;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;

  void end_with(int signal);
};

// Makes the data folder with the marker that keeps start-up from taking its
// peer lists for a legacy version's, and with `bootstrap` as its
// "bootstrap_nodes.txt" when that is not empty; false when it cannot.
bool prepare_data_dir(const std::filesystem::path& dir, const std::vector<std::string>& bootstrap);

// Starts B once alone, so that its store exists, then A, then
// B again with A's TCP address in its "bootstrap_nodes.txt", and waits until
// each counts the other among its connected peers. A is in the first
// namespace, B in the second.
// Empty on success, else what did not happen.
std::string start_connected_pair(const NamespacePair& net, Node& a, Node& b);

// The number of connected peers a node reports (get_directory_stats); -1 when
// it does not answer.
std::int64_t connected_peers(const Node& node);

// Polls `done` every 100 ms until it holds; false after `limit`.
bool wait_until(const std::function<bool()>& done, Clock::duration limit);

// Whether `node`'s directory (discover_groups) lists `group`: a group's name
// reaches a peer with its creator's announcement, and a person joins from there.
bool listed_in_directory(const Node& node, const std::string& group);
// A makes a group named `name` and B joins it once A's announcement lists it
// there: the group's id, or none when a step failed (said on stderr).
std::optional<std::string> join_new_group(const Node& a, const Node& b, const std::string& name);

// The main of a whole-node benchmark whose one optional argument is a number of
// seconds (`what` names it in the usage line, `fallback` without it): refuses to
// start nodes where no network namespace can be made, else answers `run`'s code.
int benchmark_main(int argc, char** argv, std::chrono::seconds fallback, const char* what,
                   const std::function<int(std::chrono::seconds)>& run);

}  // namespace quorbelle::desktop::testing
