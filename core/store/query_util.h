#pragma once
// Small helpers shared by the store's table areas. Internal to core/store.
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/store/sqlite.h"

namespace quorbelle::store::query {

// An unsigned count or time as SQLite's signed integer; values past its range
// are held at the largest one instead of turning negative.
inline std::int64_t clamp_to_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// a − b, or 0 when b is greater than a.
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

// Runs fn(conn) inside one read transaction on a connection the caller holds: a
// batch of lookups takes the database's read lock (and its snapshot) once, not
// once per statement. A connection already in a transaction runs fn as it is.
template <class Fn>
auto in_read_transaction(Connection& conn, Fn&& fn) -> std::invoke_result_t<Fn, Connection&> {
  if (conn.in_transaction()) return std::forward<Fn>(fn)(conn);
  if (auto begun = conn.exec("BEGIN"); !begun) return begun.error();
  auto result = std::forward<Fn>(fn)(conn);
  // Nothing was written: the end only lets the snapshot go.
  (void)conn.exec(result ? "COMMIT" : "ROLLBACK");
  return result;
}

}  // namespace quorbelle::store::query
