#pragma once
// Vezuz tables: the fragments this node stores for the network, and which
// storage peers have confirmed holding copies of our own media.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/store/database.h"

namespace quorbelle::store {

struct LetheFragmentStats {
  std::uint64_t count = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const LetheFragmentStats&) const = default;
};

// A stored fragment and the shard it was filed under.
struct LetheFragmentRef {
  std::string cid;
  std::string shard_prefix;
  std::uint8_t shard_bits = 0;

  bool operator==(const LetheFragmentRef&) const = default;
};

// A position in one shard's listing: the row stored at `stored_at` with this cid,
// or the first row after it in (stored_at, cid) order. {since, ""} is the start
// of second `since`.
struct ShardCursor {
  std::int64_t stored_at = 0;
  std::string cid;

  bool operator==(const ShardCursor&) const = default;
};

// One page of a shard in (stored_at, cid) order. `next` is where the following
// page starts, absent when nothing follows: paging from it never skips a row and
// never lists one twice, however many rows share a second.
struct ShardCursorPage {
  std::vector<std::string> cids;
  std::optional<ShardCursor> next;

  bool operator==(const ShardCursorPage&) const = default;
};

// One page of a shard listing as the Vezuz query answers it, oldest first. The
// wire's cursor is a second, so a page does not split the fragments of one second
// (unless that second alone holds more than the limit): next_since is the first
// second after the listed ones, so passing it back as `since` continues without
// listing a row twice, and it grows with every page that lists anything.
// has_more: further rows follow. A page may hold fewer ids than the limit while
// has_more is set. Only the rows of one second beyond the limit can be missed
// this way; the cursor listing above has no such gap.
struct ShardFragmentPage {
  std::vector<std::string> cids;
  std::int64_t next_since = 0;
  bool has_more = false;

  bool operator==(const ShardFragmentPage&) const = default;
};

// A storage peer's confirmation that it holds one of our content ids.
struct LetheConfirmation {
  std::string peer_id;  // base58 text form
  std::string cid;

  bool operator==(const LetheConfirmation&) const = default;
};

class Lethe {
 public:
  explicit Lethe(Database& db) : db_(db) {}

  Status save_lethe_fragment(std::string_view cid, std::string_view mime_type, std::uint64_t size,
                             std::string_view shard_prefix, std::uint8_t shard_bits);
  // Whether the fragment is stored; a failed lookup is an error, never "not stored".
  Result<bool> has_lethe_fragment(std::string_view cid);
  Result<LetheFragmentStats> lethe_fragment_stats();
  Result<std::vector<LetheFragmentRef>> lethe_list_all();
  // A page of the shard's fragments from `from` on, in (stored_at, cid) order.
  Result<ShardCursorPage> list_shard_fragment_page(std::string_view shard_prefix, std::uint8_t shard_bits,
                                                   const ShardCursor& from, std::uint32_t limit);
  // The page a Vezuz shard query answers: fragments stored at or after `since`,
  // with the next second to ask from (see ShardFragmentPage).
  Result<ShardFragmentPage> list_shard_fragments_since(std::string_view shard_prefix, std::uint8_t shard_bits,
                                                       std::int64_t since, std::uint32_t limit);
  // Rows deleted, all in one transaction: a failing delete undoes the others.
  Result<std::uint64_t> delete_lethe_fragment(std::span<const std::string> cids);
  // Removes the least recently served fragments until the total is at most
  // `cap`; returns their cids in removal order. One transaction: a failure
  // removes nothing, so no file is left without its row or the other way round.
  Result<std::vector<std::string>> evict_lethe_lru(std::uint64_t cap);
  Status upsert_lethe_confirmation(std::string_view peer_id, std::string_view cid, std::int64_t last_confirmed);
  Status delete_lethe_confirmation(std::string_view peer_id, std::string_view cid);
  // Deletes confirmations older than now − max_age and lists the rest.
  Result<std::vector<LetheConfirmation>> expire_lethe_confirmations(std::uint64_t now, std::uint64_t max_age);
  Result<std::vector<std::string>> list_confirmed_cids_since(std::uint64_t now, std::uint64_t window);
  // Deletes, in one transaction, every confirmation of a cid not in `keep`.
  Result<std::uint64_t> retain_lethe_confirmations(const std::unordered_set<std::string>& keep);

 private:
  Database& db_;
};

}  // namespace quorbelle::store
