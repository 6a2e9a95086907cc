#include "desktop/testing/restart_pair.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unordered_set>

namespace quorbelle::desktop::testing {
namespace {

bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::uintmax_t log_size(const Node& node) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(node.data_dir() / "quorbelle.log", ec);
  return ec ? 0 : size;
}

// The lines of the node's log from `offset` on; a log that was rotated meanwhile
// is read from its start.
std::vector<std::string> log_lines_since(const Node& node, std::uintmax_t offset) {
  std::ifstream in(node.data_dir() / "quorbelle.log");
  if (log_size(node) >= offset) in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// The last line of the node's log from `offset` on that `matches`, waited for at
// most `limit`.
std::optional<std::string> last_line_since(const Node& node, std::uintmax_t offset,
                                           const std::function<bool(const std::string&)>& matches,
                                           Clock::duration limit) {
  std::optional<std::string> found;
  wait_until(
      [&] {
        for (auto& line : log_lines_since(node, offset)) {
          if (matches(line)) found = std::move(line);
        }
        return found.has_value();
      },
      limit);
  return found;
}

std::optional<std::string> last_line_since(const Node& node, std::uintmax_t offset, const std::string& text,
                                           Clock::duration limit) {
  return last_line_since(
      node, offset, [&](const std::string& line) { return line.find(text) != std::string::npos; }, limit);
}

// The multiaddress a "Listening on: …" line names.
std::string listened_address(const std::string& line) {
  const std::string rest = line.substr(line.find("/ip4/"));
  return rest.substr(0, rest.find_first_of(" \r\n"));
}

// Sends until one message arrives: the mesh of a new topic takes a moment.
bool one_gets_through(const Node& from, const Node& to, const std::string& group, const std::string& tag) {
  std::vector<std::string> sent;
  return first_delivery(from, to, group, tag, Clock::now(), Clock::now() + 30s, sent).has_value();
}

}  // namespace

std::string restart_name(RestartKind kind, Restarting who) {
  const char* how = kind == RestartKind::kStop ? "SIGTERM" : kind == RestartKind::kKill ? "kill -9" : "link down";
  const char* whom = who == Restarting::kA ? "A" : who == Restarting::kB ? "B" : "both";
  return fmt::format("{} of {}", how, whom);
}

RestartPair::RestartPair(bool quic_only)
    : a_(net_.name(0), dir_.path(), dir_ / "a"), b_(net_.name(1), dir_.path(), dir_ / "b"), quic_only_(quic_only) {
  ok_ = net_.ok();
  // The TCP that comes in on each end of the link is dropped: dials over TCP go
  // unanswered, as through a firewall that lets only UDP by.
  for (int side = 0; ok_ && quic_only_ && side < 2; ++side) {
    const std::string nft = "ip netns exec " + net_.name(side) + " nft ";
    ok_ = quietly(nft + "'add table inet qbrestart'") &&
          quietly(nft + "'add chain inet qbrestart in { type filter hook input priority 0 ; policy accept ; }'") &&
          quietly(nft + "'add rule inet qbrestart in iifname " + net_.device(side) + " meta l4proto tcp drop'");
  }
}

std::string RestartPair::start_node(Node& node) {
  std::uintmax_t& at = &node == &a_ ? a_log_at_ : b_log_at_;
  at = log_size(node);
  if (!node.start()) return "the node printed no page address";
  if (!last_line_since(node, at, "[SETUP] run_network_loop started", 60s)) return "its network loop did not start";
  return {};
}

std::optional<std::string> RestartPair::a_address() const {
  const std::string ip = net_.address(0);
  const std::string prefix = quic_only_ ? "Listening on: /ip4/" + ip + "/udp/" : "Listening on: /ip4/" + ip + "/tcp/";
  auto line = last_line_since(a_, a_log_at_, prefix, 30s);
  if (!line) return std::nullopt;
  std::string rest = listened_address(*line);
  if (quic_only_ && !rest.ends_with("/quic-v1")) return std::nullopt;
  return rest + "/p2p/" + a_peer_;
}

bool RestartPair::set_link(int side, bool up) const {
  return quietly("ip -n " + net_.name(side) + " link set " + net_.device(side) + (up ? " up" : " down"));
}

std::string RestartPair::start_b() {
  const auto address = a_address();
  if (!address) return "A logged no listen address on the link";
  // A is an ordinary peer B met before, not a bootstrap server: its address is
  // B's one saved peer.
  if (!prepare_data_dir(b_.data_dir(), {})) return "B's data folder could not be made";
  std::ofstream(b_.data_dir() / "known_peers.txt") << *address << "\n";
  return start_node(b_);
}

std::string RestartPair::start() {
  if (!ok_) return "the namespaces, their link or the TCP block could not be made";
  // B once alone: the first open of a store clears the peer lists.
  if (!prepare_data_dir(b_.data_dir(), {})) return "B's data folder could not be made";
  if (auto failed = start_node(b_); !failed.empty()) return failed;
  b_.stop();
  if (!prepare_data_dir(a_.data_dir(), {})) return "A's data folder could not be made";
  if (auto failed = start_node(a_); !failed.empty()) return failed;
  const auto peer = a_.peer_id();
  if (!peer) return "A logged no identity";
  a_peer_ = *peer;
  if (auto failed = start_b(); !failed.empty()) return failed;
  const auto b_peer = b_.peer_id();
  if (!b_peer) return "B logged no identity";
  b_peer_ = *b_peer;
  if (!wait_until([&] { return connected_peers(a_) >= 1 && connected_peers(b_) >= 1; }, 60s)) {
    return "A and B do not count each other as connected";
  }
  group_ = add_group("Reinicios");
  if (group_.empty()) return "B could not join A's group";
  if (!one_gets_through(a_, b_, group_, "hola B")) return "no message of A's reached B";
  if (!one_gets_through(b_, a_, group_, "hola A")) return "no message of B's reached A";
  return {};
}

std::string RestartPair::add_group(const std::string& name) {
  const Answer created =
      a_.invoke("create_new_group", {{"name", name}, {"description", ""}, {"tags", nlohmann::json::array()}});
  if (!created.ok) return {};
  const std::string id = created.json().value("id", "");
  // The group's name reaches B with A's announcement; B joins once it is there.
  if (id.empty() || !wait_until([&] { return listed_in_directory(b_, id); }, 30s)) return {};
  if (!b_.invoke("join_group", {{"groupId", id}}).ok) return {};
  return id;
}

std::string RestartPair::restart(RestartKind kind, Restarting who, Clock::duration down) {
  a_settle_from_ = log_size(a_);
  b_settle_from_ = log_size(b_);
  const bool a_goes = who != Restarting::kB;
  const bool b_goes = who != Restarting::kA;
  // A machine that vanishes: its link goes first, then its process, whose close
  // therefore never reaches the other end.
  const int gone_side = who == Restarting::kB ? 1 : 0;
  const auto link_down_at = Clock::now();
  if (kind == RestartKind::kLinkDown && !set_link(gone_side, false)) return "the link could not be taken down";
  if (kind != RestartKind::kStop) {
    if (a_goes) ::kill(a_.pid(), SIGKILL);
    if (b_goes) ::kill(b_.pid(), SIGKILL);
  }
  // Reaps a killed process, or stops it with SIGTERM and waits for its exit.
  if (a_goes) a_.stop();
  if (b_goes) b_.stop();
  if (kind == RestartKind::kLinkDown) {
    std::this_thread::sleep_until(link_down_at + down);
    if (!set_link(gone_side, true)) return "the link could not be brought up again";
  }
  // The clock of the return starts once the restarted node answers its page
  // again: how long a process takes to start is the machine's, not the network's,
  // and on a small loaded machine it alone can take seconds.
  if (a_goes) {
    started_at_ = Clock::now();
    if (auto failed = start_node(a_); !failed.empty()) return "A: " + failed;
    back_at_ = Clock::now();
  }
  if (b_goes) {
    started_at_ = Clock::now();
    if (auto failed = start_b(); !failed.empty()) return "B: " + failed;
    back_at_ = Clock::now();
  }
  return {};
}

std::vector<std::string> RestartPair::listen_addresses(const Node& node) const {
  const std::string listening = "Listening on: /ip4/" + net_.address(&node == &a_ ? 0 : 1) + "/";
  std::vector<std::string> out;
  for (const auto& line : log_lines_since(node, &node == &a_ ? a_log_at_ : b_log_at_)) {
    if (line.find(listening) != std::string::npos) out.push_back(listened_address(line));
  }
  return out;
}

std::string RestartPair::settle() const {
  // The save of the other's address of the moment: a save that a connection made
  // before the other's last restart names the ports it has since left, and a
  // restart that came after it alone would find no one to dial.
  const auto saved_current = [&](const Node& saver, std::uintmax_t from, const Node& other) {
    std::vector<std::string> saves;
    for (const auto& address : listen_addresses(other)) {
      saves.push_back("[PEER-PERSIST] Saved known peer: " + address + "/p2p/");
    }
    const auto names_one = [&](const std::string& line) {
      return std::any_of(saves.begin(), saves.end(),
                         [&](const std::string& save) { return line.find(save) != std::string::npos; });
    };
    return last_line_since(saver, from, names_one, 15s).has_value();
  };
  if (!saved_current(a_, a_settle_from_, b_) || !saved_current(b_, b_settle_from_, a_)) {
    return "the two did not save each other's addresses of the moment";
  }
  return {};
}

namespace {

// One field of each of the group's messages, as get_messages lists them.
std::optional<std::vector<std::string>> group_field(const Node& node, const std::string& group, int limit,
                                                    const char* field) {
  const Answer page = node.invoke("get_messages", {{"groupId", group}, {"limit", limit}});
  const nlohmann::json messages = page.json();
  if (!messages.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.value(field, ""));
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> group_texts(const Node& node, const std::string& group, int limit) {
  return group_field(node, group, limit, "text");
}

std::optional<std::vector<std::string>> group_ids(const Node& node, const std::string& group, int limit) {
  return group_field(node, group, limit, "id");
}

std::optional<Clock::duration> first_delivery(const Node& from, const Node& to, const std::string& group,
                                              const std::string& tag, Clock::time_point since,
                                              Clock::time_point until, std::vector<std::string>& sent) {
  std::unordered_set<std::string> mine;
  auto next_send = Clock::now();
  for (int n = 0; Clock::now() < until;) {
    if (Clock::now() >= next_send) {
      std::string text = fmt::format("{} {}", tag, n++);
      if (from.invoke("send_message", {{"groupId", group}, {"text", text}}).ok) {
        mine.insert(text);
        sent.push_back(std::move(text));
      }
      next_send += 250ms;
    }
    if (const auto held = group_texts(to, group)) {
      for (const std::string& text : *held) {
        if (mine.contains(text)) return Clock::now() - since;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

bool holds_all(const Node& node, const std::string& group, const std::vector<std::string>& texts,
               Clock::duration limit, std::string* missing) {
  return wait_until(
      [&] {
        const auto held = group_texts(node, group, 2000);
        if (!held) return false;
        const std::unordered_set<std::string> there(held->begin(), held->end());
        std::string lacks;
        for (const std::string& t : texts) {
          if (!there.contains(t)) lacks += "\"" + t + "\" ";
        }
        if (missing) *missing = lacks;
        return lacks.empty();
      },
      limit);
}

}  // namespace quorbelle::desktop::testing
