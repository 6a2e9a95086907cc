/*
 * Plays the network side of a download in memory, with delays taken from the injected clock. Peer
 * requests follow one path: under the lock they record the question and copy what the answer
 * needs, then they release the lock, wait on the clock and answer from the copy. A peer changed
 * during that wait therefore doesn't alter an answer under way. The lock guards the peer table and
 * the records; the public provider and peer lists are read as plain fields.
 */
#include "desktop/transfer/testing/fake_swarm.h"

#include <algorithm>
#include <utility>

namespace quorbelle::desktop::transfer::testing {

PeerId FakeSwarm::add_peer(FakePeer peer) {
  PeerId id = PeerId::random();
  set_peer(id, std::move(peer));
  return id;
}

void FakeSwarm::set_peer(const PeerId& id, FakePeer peer) {
  std::lock_guard guard(lock_);
  peers_.insert_or_assign(id, std::move(peer));
}

// Throws std::out_of_range for an unknown id. The reference survives later additions, since
// std::map doesn't move its elements, and set_peer() on the same id assigns into the same object.
FakePeer& FakeSwarm::peer(const PeerId& id) {
  std::lock_guard guard(lock_);
  return peers_.at(id);
}

std::vector<PeerId> FakeSwarm::meta_asked() const {
  std::lock_guard guard(lock_);
  return meta_asked_;
}
std::vector<FakeSwarm::ChunkAsk> FakeSwarm::chunks_asked() const {
  std::lock_guard guard(lock_);
  return chunks_asked_;
}
std::vector<std::string> FakeSwarm::from_all() const {
  std::lock_guard guard(lock_);
  return from_all_;
}
std::vector<std::string> FakeSwarm::provided() const {
  std::lock_guard guard(lock_);
  return provided_;
}
std::size_t FakeSwarm::dht_lookups() const {
  std::lock_guard guard(lock_);
  return dht_lookups_;
}
std::unordered_set<std::string> FakeSwarm::requested() const {
  std::lock_guard guard(lock_);
  return requested_;
}
// The requested marks stay: they are current state that unmark_requested() takes back, not a log.
void FakeSwarm::clear_records() {
  std::lock_guard guard(lock_);
  meta_asked_.clear();
  chunks_asked_.clear();
  from_all_.clear();
  provided_.clear();
  dht_lookups_ = 0;
}

runtime::Task<void> FakeSwarm::wait(runtime::Duration latency, bool silent) {
  // A silent peer waits until the caller's own limit gives up on it.
  (void)co_await clock_.sleep(silent ? std::chrono::hours(24 * 365) : latency);
}

std::vector<PeerId> FakeSwarm::media_providers(std::string_view cid) {
  std::lock_guard guard(lock_);
  auto it = recorded_providers.find(std::string(cid));
  return it == recorded_providers.end() ? std::vector<PeerId>{} : it->second;
}

// The list is read after the wait, so a change made meanwhile shows in the answer.
runtime::Task<std::vector<PeerId>> FakeSwarm::get_user_peers() {
  co_await wait(user_peers_latency, false);
  co_return user_peers;
}

runtime::Task<std::vector<PeerId>> FakeSwarm::get_connected_peers() {
  co_await wait(std::chrono::milliseconds(5), false);
  co_return connected_peers;
}

runtime::Task<PeerSet> FakeSwarm::find_media_providers(std::string cid) {
  {
    // Counted before the wait, so an abandoned lookup still counts. The block ends the lock before
    // the suspension; held across it, the mutex would block other calls on the loop's thread.
    std::lock_guard guard(lock_);
    ++dht_lookups_;
  }
  co_await wait(std::chrono::milliseconds(100), false);
  auto it = dht_providers.find(cid);
  co_return it == dht_providers.end() ? PeerSet{} : it->second;
}

runtime::Task<Result<MetaAnswer>> FakeSwarm::request_meta(PeerId peer, std::string) {
  // The answer as the peer stood when asked, without a copy of its file.
  runtime::Duration latency{};
  bool silent = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> size;
  std::string mime;
  bool from_lethe = false;
  {
    std::lock_guard guard(lock_);
    meta_asked_.push_back(peer);
    auto it = peers_.find(peer);
    // An unknown peer fails without any latency, but the question is already recorded.
    if (it == peers_.end()) co_return Error(ErrorCode::kUnavailable, "outbound failure: DialFailure");
    const FakePeer& p = it->second;
    latency = p.latency;
    silent = p.meta_silent;
    error = p.meta_error;
    // A claimed size wins even when the peer has no file, and a claimed 0 is still an answer.
    if (p.claimed_size) {
      size = *p.claimed_size;
    } else if (!p.file.empty()) {
      size = p.file.size();
    }
    mime = p.mime;
    from_lethe = p.from_lethe;
  }
  co_await wait(latency, silent);
  if (error) co_return Error(ErrorCode::kNotFound, *error);
  if (!size) co_return Error(ErrorCode::kNotFound, "not found");
  co_return MetaAnswer{*size, std::move(mime), from_lethe};
}

runtime::Task<Result<Bytes>> FakeSwarm::request_chunk(PeerId peer, std::string, std::uint64_t offset,
                                                      std::uint32_t length) {
  // The peer as it stood when asked: only the bytes asked for are copied, since
  // a whole file per question made large downloads crawl.
  runtime::Duration latency{};
  bool silent = false;
  std::optional<std::string> error;
  bool has_file = false;
  Bytes out;
  std::function<void(std::uint64_t, Bytes&)> tamper;
  {
    std::lock_guard guard(lock_);
    chunks_asked_.push_back(ChunkAsk{peer, offset, length});
    auto it = peers_.find(peer);
    if (it == peers_.end()) co_return Error(ErrorCode::kUnavailable, "outbound failure: DialFailure");
    const FakePeer& p = it->second;
    latency = p.latency;
    silent = p.chunk_silent;
    error = p.chunk_error;
    has_file = !p.file.empty();
    // The end is clamped to the file: with 10 bytes, offset 8 and length 4 give min(10, 12) = 10,
    // so 2 bytes. An offset at or past the end of a non-empty file gives a successful, empty
    // answer.
    if (offset < p.file.size()) {
      const std::uint64_t end = std::min<std::uint64_t>(p.file.size(), offset + length);
      out.assign(p.file.begin() + static_cast<std::ptrdiff_t>(offset), p.file.begin() + static_cast<std::ptrdiff_t>(end));
    }
    tamper = p.tamper;
  }
  co_await wait(latency, silent);
  if (error) co_return Error(ErrorCode::kUnavailable, *error);
  if (!has_file) co_return Error(ErrorCode::kNotFound, "not found");
  // Works on this answer's own bytes, outside the lock; the peer's file stays intact for later
  // requests.
  if (tamper) tamper(offset, out);
  co_return out;
}

void FakeSwarm::request_media_from_all(std::string cid) {
  std::lock_guard guard(lock_);
  from_all_.push_back(std::move(cid));
}

runtime::Task<void> FakeSwarm::provide_media(std::string cid) {
  std::lock_guard guard(lock_);
  provided_.push_back(std::move(cid));
  co_return;
}

void FakeSwarm::mark_requested(std::string_view cid) {
  std::lock_guard guard(lock_);
  requested_.insert(std::string(cid));
}

// Marks aren't counted: one call clears a cid however often it was marked.
void FakeSwarm::unmark_requested(std::string_view cid) {
  std::lock_guard guard(lock_);
  requested_.erase(std::string(cid));
}

// A xorshift generator, keeping the low byte of each state, so equal seeds repeat the same bytes.
// The + 1 keeps seed 0 from starting at zero, which xorshift never leaves: x starts at 1, becomes
// 0x42021, and the first byte is 0x21.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace quorbelle::desktop::transfer::testing
