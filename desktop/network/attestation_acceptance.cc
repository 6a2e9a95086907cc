/*
 * Checks incoming attestations and keeps two bounded tables, one of attestations by content id and
 * attester, one of attester counts waiting for the page. accept runs the checks, then record
 * changes the first table and returns the content id's count, then offer_count puts that number in
 * the second. The two locks are taken one after the other, not nested. Beside each table a
 * RecencyOrder, changed under the same lock, names the content id to drop once the bound is
 * passed.
 */
#include "desktop/network/attestation_acceptance.h"

#include <algorithm>
#include <utility>

#include "core/base/encoding.h"
#include "core/lethe/attestation.h"

namespace quorbelle::network {

void RecencyOrder::touch(const std::string& key) {
  if (auto it = where_.find(key); it != where_.end()) {
    // splice relinks the existing node, so the string stays in place and both the view and the
    // iterator held in where_ remain valid.
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  order_.push_back(key);
  auto last = std::prev(order_.end());
  // The view must be of the list's copy: key belongs to the caller and may be gone after the call.
  where_.emplace(std::string_view(*last), last);
}

void RecencyOrder::erase(const std::string& key) {
  auto it = where_.find(key);
  if (it == where_.end()) return;
  auto place = it->second;
  // The index entry goes first, since its key is a view of the string that the list erase
  // destroys.
  where_.erase(it);
  order_.erase(place);
}

std::string RecencyOrder::pop_oldest() {
  if (order_.empty()) return {};
  // Erased before the move, which may change the characters the index key views.
  where_.erase(std::string_view(order_.front()));
  std::string key = std::move(order_.front());
  order_.pop_front();
  return key;
}

void RecencyOrder::clear() {
  where_.clear();
  order_.clear();
}

AttestationBook::AttestationBook(std::shared_ptr<state::Locked<AttestationMap>> table,
                                 std::shared_ptr<PendingAttestationCounts> pending, AttestationBounds bounds)
    : table_(table ? std::move(table) : std::make_shared<state::Locked<AttestationMap>>()),
      pending_(pending ? std::move(pending) : std::make_shared<PendingAttestationCounts>()),
      bounds_(bounds) {
  // A bound of 0 becomes 1, so trimming cannot leave a content id without attesters.
  bounds_.attesters_per_cid = std::max<std::size_t>(bounds_.attesters_per_cid, 1);
  bounds_.cids = std::max<std::size_t>(bounds_.cids, 1);
}

bool AttestationBook::accept(const wire::Attestation& attestation, const crypto::PeerId& sender,
                             std::uint64_t now_ns) {
  auto attester = lethe::verify_attestation(attestation, now_ns, lethe::kAttestationMaxAgeNs);
  if (!attester) return false;
  if (*attester != sender) return false;
  const std::string_view cid_text(reinterpret_cast<const char*>(attestation.content_id.data()),
                                  attestation.content_id.size());
  if (!is_valid_utf8(cid_text)) return false;
  const std::string cid(cid_text);
  const std::size_t attesters = record(cid, attester->to_base58(), attestation);
  offer_count(cid, attesters);
  return true;
}

std::size_t AttestationBook::record(const std::string& cid, const std::string& attester,
                                    const wire::Attestation& attestation) {
  return table_->with([&](AttestationMap& table) {
    auto& by_attester = table[cid];
    auto mine = by_attester.find(attester);
    const bool newer = mine == by_attester.end() || attestation.timestamp > mine->second.timestamp;
    // An equal timestamp is not newer either. The attester is already present here, so table[cid]
    // created nothing, and the content id keeps its place in table_order_.
    if (!newer) return by_attester.size();
    by_attester.insert_or_assign(attester, attestation);
    if (by_attester.size() > bounds_.attesters_per_cid) {
      // The newest are kept: the oldest attestation goes, which is this one when
      // every other attester's is newer.
      auto oldest = std::min_element(by_attester.begin(), by_attester.end(), [](const auto& a, const auto& b) {
        return a.second.timestamp < b.second.timestamp;
      });
      by_attester.erase(oldest);
    }
    const std::size_t count = by_attester.size();
    table_order_.touch(cid);
    while (table.size() > bounds_.cids && table_order_.size() > 0) {
      std::string old = table_order_.pop_oldest();
      if (old == cid) {  // only entries written past the book are left
        table_order_.touch(cid);
        break;
      }
      table.erase(old);
    }
    return count;
  });
}

void AttestationBook::offer_count(const std::string& cid, std::size_t attesters) {
  pending_->with([&](std::map<std::string, std::uint32_t>& pending) {
    // The pump takes the whole batch at once: an empty batch means every key the
    // order knew is gone.
    if (pending.empty()) pending_order_.clear();
    // The count replaces the one waiting and is not added to it: three attesters in turn leave 3,
    // not 1 + 2 + 3.
    pending.insert_or_assign(cid, static_cast<std::uint32_t>(attesters));
    pending_order_.touch(cid);
    while (pending.size() > bounds_.cids && pending_order_.size() > 0) {
      std::string old = pending_order_.pop_oldest();
      if (old == cid) {
        pending_order_.touch(cid);
        break;
      }
      pending.erase(old);
    }
  });
}

bool accept_attestation_push(const wire::Attestation& attestation, const crypto::PeerId& sender,
                             AttestationBook& book) {
  return book.accept(attestation, sender, lethe::unix_time_nanos());
}

}  // namespace quorbelle::network
