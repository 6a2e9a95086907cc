/*
 * Keeps text settings as rows of config, one per key. Each method hands a lambda to db_.read or
 * db_.write and returns its outcome, while read_config holds the one lookup, so steps that already
 * have a connection share it with get_config.
 */
#include "core/store/settings.h"

namespace quorbelle::store {

Result<std::optional<std::string>> read_config(Connection& conn, std::string_view key) {
  return query_optional<std::string>(conn, "SELECT value FROM config WHERE key = ?1", key);
}

Result<std::optional<std::string>> Settings::get_config(std::string_view key) {
  return db_.read([&](Connection& conn) { return read_config(conn, key); });
}

Status Settings::set_config(std::string_view key, std::string_view value) {
  return db_.write(
      [&](Connection& conn) { return run(conn, "INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value); });
}

Status Settings::set_configs(std::span<const std::pair<std::string_view, std::string_view>> entries) {
  return db_.write([&](Connection& conn) -> Status {
    for (const auto& [key, value] : entries) {
      auto written = run(conn, "INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value);
      // Leaving with the error makes the write fail as a whole, so entries already run in this
      // loop are undone too.
      if (!written) return written;
    }
    return {};
  });
}

Status Settings::rename_config_prefix(std::string_view old_prefix, std::string_view new_prefix) {
  const std::string pattern = std::string(old_prefix) + "%";
  return db_.write([&](Connection& conn) -> Status {
    // substr counts from 1: for "stash:" ?3 is 7, so "stash:enabled" yields "enabled" and becomes
    // "lethe:enabled".
    auto copied = run(conn,
                      "INSERT OR IGNORE INTO config (key, value) "
                      "SELECT ?2 || substr(key, ?3), value FROM config WHERE key LIKE ?1",
                      pattern, new_prefix, static_cast<std::int64_t>(old_prefix.size()) + 1);
    if (!copied) return copied;
    // Must follow the copy, or the values would be lost.
    return run(conn, "DELETE FROM config WHERE key LIKE ?1", pattern);
  });
}

}  // namespace quorbelle::store
