#pragma once
// Rows of the Vezuz fragment and confirmation tables as `Store` hands them out
// (lethe_fragments.cc).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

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

// What an eviction pass removed, in removal order. When a delete fails part way,
// `error` holds that failure and `removed` still lists the rows deleted before it,
// so the caller removes their files too and none is left without its row.
struct LetheEviction {
  std::vector<std::string> removed;
  std::optional<Error> error;
};

}  // namespace quorbelle::store
