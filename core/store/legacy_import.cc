// One-time import of the older key-value store into the SQLite tables.
#include "core/store/legacy_import.h"

#include <system_error>

#include <fmt/format.h>

#include "core/store/rows.h"
#include "core/store/schema.h"
#include "core/store/database.h"
#include "core/store/store.h"
#include "core/store/store_log.h"

namespace quorbelle::store {

namespace fs = std::filesystem;
using detail::log_info;
using detail::log_warn;

namespace {

// One insert per entry. Values that do not decode and entries the engine cannot
// read are skipped, so one damaged record never costs the rest of the import; a
// statement that fails is a failure of the database itself and ends the import,
// which then rolls back and runs again at the next open.
// Visits every entry of `tree` until `import_entry` fails; returns that failure.
Status import_entries(LegacyTree& tree, const std::function<Status(const LegacyEntry&)>& import_entry) {
  // Holds the first failure. The callback has no way to stop iterate(), so once this is set each
  // remaining entry returns at once and no further insert runs. An entry that arrives as an error
  // leaves it untouched.
  Status status;
  tree.iterate([&](Result<LegacyEntry> entry) {
    if (!status || !entry) return;
    status = import_entry(*entry);
  });
  return status;
}

// Serves both the groups and the directory trees, which hold the same encoded wire::Group. The
// entry's key is not used; the row is built from the decoded value.
Status import_group_tree(Connection& conn, LegacyKvStore& legacy, std::string_view tree_name, std::string_view table) {
  auto tree = legacy.open_tree(tree_name);
  if (!tree) {
    // A tree that cannot be opened counts as nothing to import, not as a failure.
    return {};
  }
  // SQLite cannot bind a table name as a parameter, so it is formatted into the statement; the
  // callers pass only literals.
  const std::string sql = fmt::format("INSERT OR REPLACE INTO {}{}", table, kGroupInsertColumns);
  return import_entries(**tree, [&](const LegacyEntry& entry) -> Status {
    auto group = wire::Group::decode(entry.value);
    if (!group) return {};
    return write_group_row(conn, sql, *group);
  });
}

// The group of each row comes from the decoded message, not from the name of the tree it was found
// in.
Status import_message_tree(Connection& conn, LegacyTree& tree) {
  return import_entries(tree, [&](const LegacyEntry& entry) -> Status {
    auto m = wire::ChatMessage::decode(entry.value);
    if (!m) return {};
    return run(conn,
                  "INSERT OR REPLACE INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, "
                  "text, reply_to_id, media_cid, media_type, media_filename, media_size, media_width, "
                  "media_height) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                  m->id, m->group_id, m->sender_peer_id, m->sender_name, m->timestamp, m->text, m->reply_to_id,
                  m->media_cid, m->media_type, m->media_filename, static_cast<std::int64_t>(m->media_size),
                  m->media_width, m->media_height);
  });
}

// `sql` must take exactly two parameters: the entry's key as ?1 and its value as ?2. Both pass
// through utf8_lossy, so bytes that are not UTF-8 reach the table as replacement characters.
Status import_text_pairs(Connection& conn, LegacyTree& tree, std::string_view sql) {
  return import_entries(tree, [&](const LegacyEntry& entry) -> Status {
    return run(conn, sql, utf8_lossy(entry.key), utf8_lossy(entry.value));
  });
}

// Everything the transaction of the import holds.
Status import_all(Connection& conn, LegacyKvStore& legacy) {
  // Each failure is returned at once, so that the caller's db.write rolls back the trees already
  // copied.
  if (auto s = import_group_tree(conn, legacy, "groups", "groups"); !s) return s;
  log_info("Migrated groups tree");

  for (const Bytes& raw_name : legacy.tree_names()) {
    std::string name = utf8_lossy(raw_name);
    // Messages are spread over several trees, told apart from the rest by this prefix.
    if (!name.starts_with("msg:")) continue;
    auto tree = legacy.open_tree(name);
    if (!tree) continue;
    if (auto s = import_message_tree(conn, **tree); !s) return s;
    log_info("Migrated message tree: {}", name);
  }

  if (auto s = import_group_tree(conn, legacy, "directory", "directory"); !s) return s;
  log_info("Migrated directory tree");

  if (auto peers = legacy.open_tree("peers")) {
    auto s = import_text_pairs(conn, **peers, "INSERT OR REPLACE INTO peers (peer_id, addrs_json) VALUES (?1, ?2)");
    if (!s) return s;
  }
  log_info("Migrated peers tree");
  if (auto media = legacy.open_tree("media_index")) {
    auto s = import_text_pairs(conn, **media,
                               "INSERT OR REPLACE INTO media_index (cid, relative_path) VALUES (?1, ?2)");
    if (!s) return s;
  }
  log_info("Migrated media_index tree");
  auto settings =
      import_text_pairs(conn, legacy.default_tree(), "INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)");
  if (!settings) return settings;
  log_info("Migrated config (default tree)");

  // Marks the import as done for migrate_legacy_store. It shares the transaction with the rows, so
  // it cannot be committed without them, and it follows the config entries so that an old value
  // under the same key does not have the last word.
  return run(conn, "INSERT OR REPLACE INTO config (key, value) VALUES ('_schema_version', '1')");
}

// Runs after the import is committed, so trouble here is not returned to the caller and the
// imported rows stand.
void move_to_backup(const fs::path& db_dir) {
  fs::path data_dir = data_dir_of(db_dir);
  if (data_dir.empty()) {
    data_dir = db_dir;
  }
  fs::path backup = data_dir / kLegacyBackupFolder;
  std::error_code ec;
  if (fs::exists(backup, ec)) {
    // The old files then stay where they are, marker included; the `_schema_version` row is what
    // keeps the next open from importing them again.
    return;  // an earlier backup is never overwritten
  }
  fs::create_directories(backup, ec);
  if (ec) {
    log_warn("Could not create the backup folder for the older store {}: {}", backup.string(), ec.message());
    return;
  }
  for (fs::directory_iterator it(db_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A prefix test rather than equality, because SQLite keeps its journal, -wal and -shm files
    // beside the database under the same name plus a suffix. They belong to the open database and
    // must stay with it.
    if (name.starts_with(kDatabaseFileName)) continue;
    // Kept apart from `ec`, which the loop condition tests: one entry that cannot be moved does
    // not end the loop.
    std::error_code move_error;
    fs::rename(it->path(), backup / it->path().filename(), move_error);
  }
  log_info("Older store data backed up to {}", backup.string());
}

}  // namespace

// Stands in when no opener is given and always fails, so a folder with an older store not yet
// imported makes migrate_legacy_store return an error instead of passing over the data.
Result<std::unique_ptr<LegacyKvStore>> open_without_reader(const fs::path& db_dir) {
  return Error(ErrorCode::kInvalidData,
               fmt::format("no reader for the older key-value store format is available for {}", db_dir.string()));
}

// Does nothing unless the marker file is present and `_schema_version` is unset. The order
// matters: the old files are moved only after the import has committed and the old store is
// closed, so a failed import still finds them in place next time.
Status migrate_legacy_store(Database& db, const fs::path& db_dir, const LegacyStoreOpener& opener) {
  std::error_code ec;
  auto marker_status = fs::status(db_dir / kLegacyMarkerFile, ec);
  if (ec || !fs::exists(marker_status)) {
    return {};
  }
  auto imported_before = db.write([](Connection& conn) {
    return query_optional(conn, "SELECT value FROM config WHERE key = '_schema_version'",
                          [](const Statement& row) -> Result<bool> { return row.column_type(0) != ColumnType::kNull; });
  });
  if (!imported_before) return imported_before.error();
  // The outer optional is empty when there is no row, and the inner bool is false when its value
  // is NULL; in both cases the import goes ahead.
  if (*imported_before && **imported_before) {
    return {};
  }
  log_info("Importing the older key-value store into SQLite");

  auto legacy = opener ? opener(db_dir) : open_without_reader(db_dir);
  if (!legacy) {
    return legacy.error().with_context("Failed to open the older key-value store for import");
  }
  // Nothing of a failed import stays behind: the transaction rolls back.
  if (auto imported = db.write([&](Connection& conn) { return import_all(conn, **legacy); }); !imported) {
    return imported;
  }
  // The tables went from empty to full.
  if (auto s = db.write([](Connection& conn) -> Status { refresh_statistics(conn); return {}; }); !s) return s;
  (*legacy)->close();
  move_to_backup(db_dir);
  log_info("Import of the older key-value store into SQLite complete");
  return {};
}

// Copies valid UTF-8 unchanged and puts U+FFFD in place of what is not. For 61 E2 82 62, the E2
// wants two more bytes, takes 82 and breaks at 62, giving "a", one replacement, "b". The output
// can outgrow the reserved size, as one bad byte becomes three.
std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // A lower second byte would be an overlong form of a code point below U+0800.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      // Below 90 the sequence would be an overlong form of a code point under U+10000.
      if (b == 0xF0) lo = 0x90;
      // Above 8F the code point would pass U+10FFFF, the last one in Unicode.
      if (b == 0xF4) hi = 0x8F;
    } else {
      // A continuation byte with no lead, or a byte that can never start a sequence (C0, C1, F5 to
      // FF).
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix of the sequence; a broken one becomes a single
    // replacement and decoding resumes at the byte that broke it.
    std::size_t j = i + 1;
    std::size_t got = 0;
    // Also ends when the input runs out, so a sequence cut off at the end yields one replacement.
    while (got < need && j < n) {
      std::uint8_t c = bytes[j];
      std::uint8_t clo = got == 0 ? lo : 0x80;
      std::uint8_t chi = got == 0 ? hi : 0xBF;
      if (c < clo || c > chi) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
    } else {
      out += kReplacement;
    }
    // `j` is at least i + 1, so the loop always advances. For ED A0 80, A0 exceeds the limit 9F
    // and only ED is consumed; A0 and 80 are then replaced one by one, three replacements in all.
    i = j;
  }
  return out;
}

}  // namespace quorbelle::store
