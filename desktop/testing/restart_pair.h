#pragma once
// Two real quorbelle processes in network namespaces of their own, both members
// of one group, restarted in the ways a person's machine restarts: the app
// stopped (SIGTERM), the process killed (kill -9), or the machine gone from the
// network (its end of the link down and the process killed behind it, so that no
// close reaches the other end) and back a while later. The whole-node restart
// test and the restart benchmark drive the same pair.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {

enum class RestartKind { kStop, kKill, kLinkDown };
enum class Restarting { kA, kB, kBoth };

// "SIGTERM of A", "kill -9 of both", "link down of B", ...
std::string restart_name(RestartKind kind, Restarting who);

class RestartPair {
 public:
  // With `quic_only`, each namespace drops the TCP that comes in on its end of
  // the link, so every connection between the two is QUIC.
  explicit RestartPair(bool quic_only);
  RestartPair(const RestartPair&) = delete;
  RestartPair& operator=(const RestartPair&) = delete;

  // Starts both (B with A's address as its one saved peer), A makes a group
  // that B joins from its directory, and a message goes each way. Empty on
  // success, else what did not happen.
  std::string start();

  // One more group of A's that B joins; empty on failure.
  std::string add_group(const std::string& name);

  // Stops or kills the restarting node(s) as `kind` says and starts them again;
  // a link stays down for `down`. Before B starts, its saved peer is set to A's
  // address of the moment (a restarted node listens on new ports; the line stands
  // for whatever discovery would tell B). Empty on success.
  std::string restart(RestartKind kind, Restarting who, Clock::duration down);
  // When the last restarting node was started again (the exec), and when it
  // answered its page again.
  Clock::time_point started_at() const { return started_at_; }
  Clock::time_point back_at() const { return back_at_; }
  // Waits (at most 15 s) until each node has saved the other's present address
  // since the last restart, as a node does a few seconds into a connection: the next
  // restart then finds what a person's next restart would. Empty on success.
  std::string settle() const;

  // Stops B (SIGTERM) and starts it again later, for tests that act meanwhile.
  void stop_b() { b_.stop(); }
  std::string start_b();

  Node& a() { return a_; }
  Node& b() { return b_; }
  const std::string& group() const { return group_; }
  const std::filesystem::path& home() const { return dir_.path(); }
  bool quic_only() const { return quic_only_; }

 private:
  // Starts `node` and waits for its network loop; empty on success.
  std::string start_node(Node& node);
  // A's dialable address on the link for the transport in use, from its last start.
  std::optional<std::string> a_address() const;
  bool set_link(int side, bool up) const;
  // The addresses `node` logged it listens on, on the link, since its last start.
  std::vector<std::string> listen_addresses(const Node& node) const;

  NamespacePair net_;
  quorbelle::testing::TempDir dir_;
  Node a_;
  Node b_;
  bool quic_only_;
  bool ok_ = false;
  std::string a_peer_;
  std::string b_peer_;
  // Where each log stood when the last restart began.
  std::uintmax_t a_settle_from_ = 0;
  std::uintmax_t b_settle_from_ = 0;
  std::string group_;
  // Where each node's log stood when it was last started.
  std::uintmax_t a_log_at_ = 0;
  std::uintmax_t b_log_at_ = 0;
  Clock::time_point started_at_{};
  Clock::time_point back_at_{};
};

// The texts of the group's messages on `node`, oldest first (at most `limit`);
// nothing when the node does not answer.
std::optional<std::vector<std::string>> group_texts(const Node& node, const std::string& group, int limit = 500);
// The ids of the group's messages as get_messages lists them, in its order.
std::optional<std::vector<std::string>> group_ids(const Node& node, const std::string& group, int limit = 5000);

// Sends from `from` a numbered message ("<tag> 0", "<tag> 1", ...) every 250 ms
// until `to` holds one of them or `until` has come; each text sent is appended
// to `sent`. The time from `since` to when the first one was seen on `to`.
std::optional<Clock::duration> first_delivery(const Node& from, const Node& to, const std::string& group,
                                              const std::string& tag, Clock::time_point since,
                                              Clock::time_point until, std::vector<std::string>& sent);

// Whether `node` holds every one of `texts` in the group within `limit`; what
// it lacks then is the text of `missing`.
bool holds_all(const Node& node, const std::string& group, const std::vector<std::string>& texts,
               Clock::duration limit, std::string* missing = nullptr);

}  // namespace quorbelle::desktop::testing
