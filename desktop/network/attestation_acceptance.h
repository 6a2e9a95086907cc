#pragma once
// Attestations that reach this node from storage peers, pushed to it or returned
// for one of its queries. Each one is checked (signature, age, form) and then
// recorded per content id: the newest time of each attester, and for the page the
// number of attesters the content id has now.
//
// An attestation counts only for the peer that sent it: its attester, the peer id
// derived from the signing key, must be the sender. Honest nodes only ever send
// their own, so this costs them nothing, while a third node can neither replay a
// storage peer's attestation within its 300 s nor raise a count with keys it made
// up. Both tables are bounded (attesters per content id, content ids), so a peer
// signing with many keys only ever displaces entries, never grows memory.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/crypto/peer_id.h"
#include "core/wire/attestation.h"
#include "desktop/state/locked.h"

namespace quorbelle::network {

namespace state = quorbelle::desktop::state;

// Per content id, the accepted attestation of each attester (base58 peer id),
// the newest one when an attester sent several. The application state holds it.
using AttestationMap = std::unordered_map<std::string, std::unordered_map<std::string, wire::Attestation>>;
// Per content id, its number of attesters since the attestation pump last took
// the batch for "attestations-batch".
using PendingAttestationCounts = state::Locked<std::map<std::string, std::uint32_t>>;

struct AttestationBounds {
  // Per content id; past it the attester with the oldest attestation goes.
  std::size_t attesters_per_cid = 64;
  // Content ids in each table; past it the one updated longest ago goes.
  std::size_t cids = 100'000;
};

// Keys in the order they were last touched: the least recently touched first.
// Not locked itself; its owner keeps it under the lock of the table it orders.
class RecencyOrder {
 public:
  // Makes `key` the most recent, adding it when new.
  void touch(const std::string& key);
  void erase(const std::string& key);
  // Takes the least recently touched key out; empty when there is none.
  std::string pop_oldest();
  void clear();
  std::size_t size() const { return order_.size(); }

 private:
  std::list<std::string> order_;  // oldest at the front
  // The views point into the list's own strings, which never move.
  std::unordered_map<std::string_view, std::list<std::string>::iterator> where_;
};

// The one writer of both tables: every attestation the node receives goes through
// it. The readers (the attestation command, the download's choice of sources, the
// pump) take the tables' locks themselves; the book keeps the order of each table
// under that table's own lock, so it must stay their only writer.
class AttestationBook {
 public:
  AttestationBook(std::shared_ptr<state::Locked<AttestationMap>> table,
                  std::shared_ptr<PendingAttestationCounts> pending, AttestationBounds bounds = {});
  AttestationBook(const AttestationBook&) = delete;
  AttestationBook& operator=(const AttestationBook&) = delete;

  // Checks `attestation` at `now_ns` (at most 300 s old, at most 60 s ahead, a
  // valid signature, a UTF-8 content id) and that its attester is `sender`; then
  // records it. True when accepted, also when it was not newer than the one
  // recorded for its attester (the count is offered to the page again).
  bool accept(const wire::Attestation& attestation, const crypto::PeerId& sender, std::uint64_t now_ns);

  const std::shared_ptr<state::Locked<AttestationMap>>& table() const { return table_; }
  const std::shared_ptr<PendingAttestationCounts>& pending() const { return pending_; }
  const AttestationBounds& bounds() const { return bounds_; }

 private:
  // The number of attesters `cid` has once `attester`'s time is recorded.
  std::size_t record(const std::string& cid, const std::string& attester, const wire::Attestation& attestation);
  void offer_count(const std::string& cid, std::size_t attesters);

  std::shared_ptr<state::Locked<AttestationMap>> table_;
  std::shared_ptr<PendingAttestationCounts> pending_;
  AttestationBounds bounds_;
  RecencyOrder table_order_;    // under table_'s lock
  RecencyOrder pending_order_;  // under pending_'s lock
};

// accept with the wall clock's time now.
bool accept_attestation_push(const wire::Attestation& attestation, const crypto::PeerId& sender,
                             AttestationBook& book);

}  // namespace quorbelle::network
