#pragma once
// The content filter's blocklist and the log of media it refused.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/database.h"
#include "core/wire/blocklist_entry.h"

namespace quorbelle::store {

class Blocklist {
 public:
  explicit Blocklist(Database& db) : db_(db) {}

  // All entries or none: one transaction. Returns the entries written.
  Result<std::uint64_t> import_remote_blocklist(std::span<const wire::BlocklistEntry> entries);
  Result<std::vector<wire::BlocklistEntry>> list_blocked_hashes();  // in import order
  // Whether the hash is blocked. The content filter asks before it lets media in,
  // so a failed lookup is an error the caller must handle, never a clearance.
  Result<bool> is_sha256_blocked(std::string_view hash);
  Status record_blocked_event(std::string_view cid, std::string_view hash_matched, std::string_view hash_type,
                              std::string_view category, std::string_view source_context);
  std::int64_t count_blocked_hashes(std::string_view hash_type);  // 0 on any failure: shown, not acted on
  std::int64_t count_blocked_events();                            // 0 on any failure: shown, not acted on

 private:
  Database& db_;
};

}  // namespace quorbelle::store
