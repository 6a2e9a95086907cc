#pragma once
// Catching up a group's history from the connected members: one mechanism for
// every gap (a restart, a kill, a lost link, a partition, a leave and rejoin, a
// first join, connections closed with messages in flight), with one contract:
//
// - A gap knows where it began. It opens at a time fixed when it opens (the
//   newest message of the others, less a margin, at start-up or on a join;
//   persisted by the store, so that a restart keeps it) and it closes only when
//   a member's transfer from there reaches that member's end. A live message
//   that arrives meanwhile moves nothing.
// - A gap is fetched from one member at a time; another is asked only when the
//   first falls short (its answer failed or was refused, it left, it went over
//   what a transfer may bring), and then from the gap's start again: what a peer
//   that fell short said is never taken as proof that the part it covered is
//   whole. A refused answer is asked again later, never dropped.
// - Every member that shares a group is asked, once per connection, for what it
//   said since it was last seen (a partition, messages lost with a closed
//   connection), and its count of the group's messages tells whether it holds
//   more than this node: then it is asked for the whole history, once per count.
//   These probes wait while the group's gap is open.
// - Bounds: a page holds at most the rows asked; a transfer brings at most what
//   the peer's own count allows plus a margin; each peer gets a bounded number of
//   requests and rows a minute, and the node a bounded number in flight.
//
// The class is the loop's own state (no lock) and does no I/O: it is told what
// happens (peers, answers, gaps) with the loop clock's time and, for message
// times, the wall clock's seconds, and hands out the requests that are due.
// Every timer it needs is a due time on the loop clock, which the driver
// (catch_up_driver.h) waits for.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/runtime/clock.h"
#include "core/store/history.h"
#include "desktop/state/network_command.h"

namespace quorbelle::network {

using crypto::PeerId;
using runtime::Duration;
using runtime::TimePoint;
namespace state = quorbelle::desktop::state;

// The serving side's memory of pages that one second filled: the requester
// cannot move its next start inside a second, so when it asks again from the
// same start, the page goes on after the last message it got. Kept a few
// minutes per (peer, group, start), bounded; shared with the serving tasks.
class SecondCursors {
 public:
  static constexpr std::size_t kKept = 1024;
  static constexpr Duration kKeptFor = std::chrono::minutes(10);

  std::optional<std::string> find(const PeerId& peer, const std::string& group_id, std::uint64_t after_ts,
                                  TimePoint now) const;
  void set(const PeerId& peer, const std::string& group_id, std::uint64_t after_ts, std::string last_id,
           TimePoint now);
  void clear(const PeerId& peer, const std::string& group_id, std::uint64_t after_ts);
  std::size_t size() const { return cursors_.size(); }

 private:
  struct Cursor {
    std::string last_id;
    TimePoint at{};
  };
  std::map<std::tuple<PeerId, std::string, std::uint64_t>, Cursor> cursors_;
};

class HistoryCatchUp {
 public:
  // What is said within this much before a gap's start or a peer's last
  // connection is asked again: a sender whose clock is a little behind dates its
  // messages before the point a catch-up starts from.
  static constexpr std::int64_t kLookbackSeconds = 300;
  // A member first seen while the gap was filled from another is asked, once
  // the gap closed, only for what came since (and for its count, which tells
  // whether it holds more): the transfer brought the rest.
  static constexpr std::int64_t kAfterCloseSeconds = 10;
  static constexpr std::uint64_t kPageRows = 2000;
  // A page of at least this many messages is followed by the next one even when
  // the peer says it reached its end (a peer with a smaller page size).
  static constexpr std::size_t kFollowPageAtLeast = 50;
  static constexpr Duration kNextPagePause = std::chrono::milliseconds(500);
  // What one peer is asked in any minute, and what it may bring: below what a
  // member serves one requester (a burst of 30, then 2 a second), so that a
  // member serving only this node never refuses it.
  static constexpr std::size_t kRequestsPerPeerMinute = 100;
  static constexpr std::size_t kRequestsPerPeerBurst = 20;
  static constexpr Duration kBurstWindow = std::chrono::seconds(10);
  static constexpr std::size_t kRowsPerPeerMinute = 20'000;
  static constexpr std::size_t kInFlight = 16;
  static constexpr Duration kWindow = std::chrono::seconds(60);
  // A transfer brings at most the peer's count plus this (the peer's history
  // grows while it pages, and page edges repeat a second), or kUncountedRows
  // from a peer that counts nothing.
  static constexpr std::uint64_t kTotalMargin = 2 * kPageRows;
  static constexpr std::uint64_t kUncountedRows = 50'000;
  // A request without answer or failure after this long counts as failed.
  static constexpr Duration kStuckAfter = std::chrono::seconds(90);
  // Retries after an answer that failed or was refused: doubling, capped.
  static constexpr Duration kFirstRetry = std::chrono::seconds(5);
  static constexpr Duration kLastRetry = std::chrono::minutes(5);
  // A whole-history pass from one peer for one group at most this often.
  static constexpr Duration kFullPassEvery = std::chrono::hours(1);
  static constexpr std::size_t kPeersKept = 1024;
  static constexpr std::size_t kGroupsPerPeer = 4096;

  enum class Kind {
    kGap,    // filling the group's open gap
    kProbe,  // what the peer said since it was last seen
    kFull,   // the whole history, from a peer that holds more
    kAsked,  // a request made elsewhere (a nerve's first identify, switching groups)
  };

  struct Request {
    PeerId peer;
    std::string group_id;
    std::uint64_t after_ts = 0;
    Kind kind = Kind::kAsked;
  };

  // An answer that arrived, before it is stored: whether to take it, and how.
  struct Admission {
    bool take = false;
    Kind kind = Kind::kAsked;
    std::size_t row_limit = kPageRows;  // rows of the page to take at most
    std::uint64_t transfer_from = 0;    // where the page's transfer began
  };

  // Whether a page ends its transfer: the peer says it is its last, and it is
  // short. (An empty page marked cut is a refusal: asked again later.)
  static bool page_ends_transfer(std::size_t rows, bool truncated) {
    return !truncated && rows < kFollowPageAtLeast;
  }

  // The groups' gaps as the store holds them (at start-up).
  void load(const std::vector<store::GapState>& gaps);
  // A gap of the group opened at `from` (a join, a rejoin).
  void gap_opened(const std::string& group_id, std::int64_t from);
  // The group was left: nothing more is asked for it.
  void group_left(const std::string& group_id);
  // A connected peer takes part in a joined group (its subscription was seen).
  void peer_shares(const PeerId& peer, const std::string& group_id, std::int64_t wall, TimePoint now);
  // The peer holds the groups' history as a member does (a nerve): it may fill
  // their gaps and is probed for them. Groups this node does not follow are
  // passed over.
  void peer_serves(const PeerId& peer, const std::vector<std::string>& group_ids, std::int64_t wall,
                   TimePoint now);
  // The groups whose gap is open, in id order.
  std::vector<std::string> open_gaps() const;
  // The peer came back on a further connection while an older one was open (a
  // restart that closed nothing here), or connections to it were closed with
  // messages possibly in flight: its groups are probed again from `since`.
  void probe_again(const PeerId& peer, std::int64_t since, TimePoint now);
  // The peer's last connection closed.
  void peer_gone(const PeerId& peer, std::int64_t wall);
  // The preferred group (the one the user has open) goes first.
  void prefer(std::optional<std::string> group_id) { preferred_ = std::move(group_id); }

  // An answer to a history request of this node arrived (the request's group
  // and start, from the pending table). An answer to a request made elsewhere
  // starts a transfer of its own, which goes on as any other.
  Admission answer(const PeerId& peer, const std::string& group_id, std::uint64_t after_ts, TimePoint now);
  // The page was stored; the transfer goes on from it. `wall` is the present in
  // the wall clock's seconds.
  void page_taken(const state::NetworkCommand::HistoryPageTaken& page, std::int64_t wall, TimePoint now);
  // A request of the transfer failed (no answer, the peer unreachable).
  void request_failed(const PeerId& peer, const std::string& group_id, TimePoint now);

  // The requests due now, each counted as sent; at most one per peer in flight.
  std::vector<Request> take_due(TimePoint now);
  // When the next request may become due; none while nothing waits.
  std::optional<TimePoint> next_due(TimePoint now);

  // The wake-up the driver has set, so that it sets one only when an earlier
  // one is needed.
  std::optional<TimePoint>& wake_set() { return wake_set_; }

  // The groups without a gap that a connected member shares: whole as far as
  // this node can tell (a restart's gap starts from the last such time).
  std::vector<std::string> whole_groups() const;

  // For tests and the benchmark.
  std::optional<std::int64_t> gap_from(const std::string& group_id) const;
  std::size_t transfers() const { return transfers_.size(); }
  bool busy(const std::string& group_id) const;

 private:
  struct Key {
    PeerId peer;
    std::string group_id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<PeerId>{}(k.peer) ^ (std::hash<std::string>{}(k.group_id) * 31);
    }
  };
  struct Transfer {
    Kind kind = Kind::kAsked;
    std::uint64_t after = 0;  // of the next (or the pending) request
    std::uint64_t start = 0;  // where the transfer began
    bool in_flight = false;
    bool taking = false;  // its answer is being stored
    TimePoint due{};      // when the next request may go
    TimePoint asked_at{};
    std::optional<std::uint64_t> total;  // the peer's count, from its first answer
    std::uint64_t rows = 0;              // brought so far
    bool repeated = false;               // the page's second was asked for once more
    std::string last_id;                 // the last row of the previous page
    bool first_seen = false;             // a probe of a peer not seen before since start-up
    int failures = 0;
  };
  struct Group {
    std::optional<std::int64_t> gap_from;
    std::optional<PeerId> gap_peer;    // filling the gap now
    std::unordered_set<PeerId> tried;  // fell short on this gap
    TimePoint retry_at{};              // when every member fell short
    Duration retry_after = kFirstRetry;
    std::unordered_set<PeerId> members;  // connected peers that share it
    std::int64_t whole_at = 0;           // wall seconds the gap last closed
  };
  struct Peer {
    std::unordered_set<std::string> probed;              // since it connected
    std::deque<TimePoint> requests;                      // of the last minute
    std::deque<std::pair<TimePoint, std::size_t>> rows;  // brought in the last minute
    bool in_flight = false;
  };
  struct FullPass {
    TimePoint at{};
    std::int64_t excess = 0;  // what the peer's count exceeded this node's by, then
  };

  // Hands the group's gap to a member; `filling` counts the gaps each fills.
  void start_gap(const std::string& group_id, Group& g, TimePoint now,
                 std::unordered_map<PeerId, std::size_t>& filling);
  void fell_short(const Key& key, Transfer& t, TimePoint now, bool refused);
  void end_transfer(const Key& key, const Transfer& t);
  void maybe_full_pass(const Key& key, std::uint64_t total, std::int64_t held, TimePoint now);
  bool peer_has_room(Peer& p, TimePoint now) const;  // drops what left the minute
  // When the peer's minute has room again.
  TimePoint peer_room_at(const Peer& p, TimePoint now) const;
  void add_probe(const PeerId& peer, const std::string& group_id, std::int64_t since, bool first_seen,
                 TimePoint now);
  // The gap closed from `filler` at `wall`: what the other members' first probes
  // would repeat of it is not asked again.
  void trim_probes(const std::string& group_id, const PeerId& filler, std::int64_t wall);
  Peer* peer_state(const PeerId& peer);

  std::unordered_map<std::string, Group> groups_;
  std::unordered_map<PeerId, Peer> peers_;
  std::unordered_map<Key, Transfer, KeyHash> transfers_;
  // When each peer's last connection closed (wall seconds), for its next probe.
  std::unordered_map<PeerId, std::int64_t> last_seen_;
  std::unordered_map<Key, FullPass, KeyHash> full_passes_;
  std::optional<std::string> preferred_;
  std::size_t in_flight_ = 0;
  std::optional<TimePoint> wake_set_;
};

}  // namespace quorbelle::network
