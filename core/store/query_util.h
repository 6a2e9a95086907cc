#pragma once
// Small helpers shared by the media, album, statistics, Vezuz, reputation,
// blocklist and moderation methods of `Store`. Internal to core/store.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/store/sqlite.h"

namespace quorbelle::store::query {

// Wall-clock time in whole seconds since the Unix epoch; 0 for a clock set
// before 1970.
inline std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// An unsigned count or time as SQLite's signed integer; values past its range
// are held at the largest one instead of turning negative.
inline std::int64_t clamp_to_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// a − b, or 0 when b is greater than a.
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

// A number column read as a double: a REAL unchanged, an INTEGER converted.
inline Result<double> number(const Statement& stmt, int col) {
  if (stmt.column_type(col) == ColumnType::kInteger) {
    auto value = stmt.integer(col);
    if (!value) return value.error();
    return static_cast<double>(*value);
  }
  return stmt.real(col);
}

// Steps a statement that yields at most one row whose first column is text.
// Absent when there is no row; a step or read failure is an error.
inline Result<std::optional<std::string>> optional_text(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  auto value = stmt.text(0);
  if (!value) return value.error();
  return std::optional<std::string>(std::move(*value));
}

// Steps a statement that must yield one row and reads its first column as an
// integer.
inline Result<std::int64_t> single_integer(Statement& stmt) {
  if (auto row = stmt.step_row(); !row) return row.error();
  return stmt.integer(0);
}

// Escapes the LIKE wildcards of text that comes from outside, for a pattern
// used with ESCAPE '\'.
inline std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace quorbelle::store::query
