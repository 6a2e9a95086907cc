#pragma once
// The settings table: one text value per key (key names in config_keys.h).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/store/database.h"

namespace quorbelle::store {

class Settings {
 public:
  explicit Settings(Database& db) : db_(db) {}

  // Absent when the key has no row.
  Result<std::optional<std::string>> get_config(std::string_view key);
  Status set_config(std::string_view key, std::string_view value);
  // Writes every (key, value) in one transaction: all of them or none.
  Status set_configs(std::span<const std::pair<std::string_view, std::string_view>> entries);
  // Copies every key starting with old_prefix to new_prefix (existing new keys
  // win), then deletes the old keys. LIKE semantics: ASCII case is ignored.
  Status rename_config_prefix(std::string_view old_prefix, std::string_view new_prefix);

 private:
  Database& db_;
};

// The settings lookup on a connection the caller holds (the open-time steps).
Result<std::optional<std::string>> read_config(Connection& conn, std::string_view key);

}  // namespace quorbelle::store
