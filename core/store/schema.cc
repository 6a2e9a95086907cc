#include "core/store/schema.h"

#include "core/store/history.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/store/config_keys.h"
#include "core/store/history.h"
#include "core/store/rows.h"
#include "core/store/settings.h"
#include "core/store/store_log.h"

namespace quorbelle::store {

namespace fs = std::filesystem;
using detail::log_info;
using detail::log_warn;

const std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  avatar_cid TEXT NOT NULL DEFAULT '',
  creator_peer_id BLOB NOT NULL DEFAULT x'',
  created_at INTEGER NOT NULL DEFAULT 0,
  topic_ids TEXT NOT NULL DEFAULT '[]',
  tags TEXT NOT NULL DEFAULT '[]',
  member_count INTEGER NOT NULL DEFAULT 0,
  creator_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  sender_peer_id BLOB NOT NULL DEFAULT x'',
  sender_name TEXT NOT NULL DEFAULT '',
  timestamp INTEGER NOT NULL DEFAULT 0,
  text TEXT NOT NULL DEFAULT '',
  reply_to_id TEXT NOT NULL DEFAULT '',
  media_cid TEXT NOT NULL DEFAULT '',
  media_type TEXT NOT NULL DEFAULT '',
  media_filename TEXT NOT NULL DEFAULT '',
  media_size INTEGER NOT NULL DEFAULT 0,
  media_width INTEGER NOT NULL DEFAULT 0,
  media_height INTEGER NOT NULL DEFAULT 0,
  thumb_cid TEXT NOT NULL DEFAULT '',
  reshare_of_msg_id TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (group_id, id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_messages_group_ts ON messages(group_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_messages_media ON messages(media_cid) WHERE media_cid != '';
CREATE INDEX IF NOT EXISTS idx_messages_sender_media ON messages(sender_peer_id) WHERE media_cid != '';
-- Covers the backup-queue scan (list_origin_media*), which groups by media_cid over
-- exactly these columns. With the index on sender_peer_id alone every row cost a
-- random read into the main table (about 200 MB with inline thumbnails): thousands
-- of cold-cache seeks that held the store's lock for about a minute and froze the
-- network thread.
CREATE INDEX IF NOT EXISTS idx_messages_sender_media_cover
  ON messages(sender_peer_id, media_cid, media_type, media_size, media_filename, group_id)
  WHERE media_cid != '';
CREATE TABLE IF NOT EXISTS directory (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  avatar_cid TEXT NOT NULL DEFAULT '',
  creator_peer_id BLOB NOT NULL DEFAULT x'',
  created_at INTEGER NOT NULL DEFAULT 0,
  topic_ids TEXT NOT NULL DEFAULT '[]',
  tags TEXT NOT NULL DEFAULT '[]',
  member_count INTEGER NOT NULL DEFAULT 0,
  creator_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS peers (
  peer_id TEXT PRIMARY KEY,
  addrs_json TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS media_index (
  cid TEXT PRIMARY KEY,
  relative_path TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS shared_files (
  cid TEXT PRIMARY KEY,
  filename TEXT NOT NULL DEFAULT '',
  mime_type TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  added_at INTEGER NOT NULL DEFAULT 0,
  album_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS shared_albums (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS reputation (
  group_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  score REAL NOT NULL DEFAULT 0.05,
  media_sent INTEGER NOT NULL DEFAULT 0,
  media_reported INTEGER NOT NULL DEFAULT 0,
  reports_made INTEGER NOT NULL DEFAULT 0,
  reports_validated INTEGER NOT NULL DEFAULT 0,
  reports_unfounded INTEGER NOT NULL DEFAULT 0,
  first_seen INTEGER NOT NULL DEFAULT 0,
  last_active INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, peer_id)
);
CREATE TABLE IF NOT EXISTS global_reputation (
  peer_id TEXT PRIMARY KEY,
  global_score REAL NOT NULL DEFAULT 0.05,
  groups_active INTEGER NOT NULL DEFAULT 0,
  last_updated INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  reporter_peer_id TEXT NOT NULL,
  reporter_score REAL NOT NULL DEFAULT 0.0,
  reason TEXT NOT NULL DEFAULT '',
  timestamp INTEGER NOT NULL DEFAULT 0,
  signature BLOB NOT NULL DEFAULT x''
);
CREATE INDEX IF NOT EXISTS idx_reports_message ON reports(group_id, message_id);
CREATE TABLE IF NOT EXISTS likes (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  voter_peer_id TEXT NOT NULL,
  voter_score REAL NOT NULL DEFAULT 0.0,
  timestamp INTEGER NOT NULL DEFAULT 0,
  signature BLOB NOT NULL DEFAULT x''
);
CREATE INDEX IF NOT EXISTS idx_likes_message ON likes(group_id, message_id);
CREATE TABLE IF NOT EXISTS tombstones (
  message_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  weighted_report_sum REAL NOT NULL DEFAULT 0.0,
  hidden_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_likes_timestamp ON likes(group_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_likes_voter ON likes(group_id, voter_peer_id);
CREATE INDEX IF NOT EXISTS idx_reports_timestamp ON reports(group_id, timestamp);
CREATE TABLE IF NOT EXISTS blocked_hashes (
  hash TEXT NOT NULL,
  hash_type TEXT NOT NULL DEFAULT 'sha256',
  category TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  added_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (hash, hash_type)
);
CREATE TABLE IF NOT EXISTS blocked_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cid TEXT NOT NULL DEFAULT '',
  hash_matched TEXT NOT NULL DEFAULT '',
  hash_type TEXT NOT NULL DEFAULT 'sha256',
  category TEXT NOT NULL DEFAULT '',
  source_context TEXT NOT NULL DEFAULT '',
  blocked_at INTEGER NOT NULL DEFAULT 0
);
)sql";

namespace {

constexpr std::string_view kGroupStats = R"sql(
CREATE TABLE IF NOT EXISTS group_stats (
  group_id TEXT PRIMARY KEY,
  message_count INTEGER NOT NULL DEFAULT 0,
  total_size INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kGroupSyncState = R"sql(
CREATE TABLE IF NOT EXISTS group_sync_state (
  group_id TEXT PRIMARY KEY,
  full_history_synced INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kNerveClientBackfill = R"sql(
CREATE TABLE IF NOT EXISTS nerve_client_backfill (
  group_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  done_at INTEGER NOT NULL,
  PRIMARY KEY (group_id, peer_id)
);
)sql";

constexpr std::string_view kLetheFragments = R"sql(
CREATE TABLE IF NOT EXISTS lethe_fragments (
  cid TEXT PRIMARY KEY,
  mime_type TEXT NOT NULL DEFAULT 'application/octet-stream',
  size INTEGER NOT NULL DEFAULT 0,
  stored_at INTEGER NOT NULL DEFAULT 0,
  last_served_at INTEGER NOT NULL DEFAULT 0,
  hit_count INTEGER NOT NULL DEFAULT 0,
  shard_prefix TEXT NOT NULL DEFAULT '',
  shard_bits INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_lethe_lru ON lethe_fragments(last_served_at);
CREATE INDEX IF NOT EXISTS idx_lethe_shard ON lethe_fragments(shard_prefix);
CREATE INDEX IF NOT EXISTS idx_lethe_stored ON lethe_fragments(stored_at);
-- The shard listing pages by (stored_at, cid) within one shard.
CREATE INDEX IF NOT EXISTS idx_lethe_shard_stored ON lethe_fragments(shard_prefix, shard_bits, stored_at, cid);
)sql";

constexpr std::string_view kLetheConfirmations = R"sql(
CREATE TABLE IF NOT EXISTS lethe_confirmations (
  peer_id TEXT NOT NULL,
  cid TEXT NOT NULL,
  last_confirmed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (peer_id, cid)
);
CREATE INDEX IF NOT EXISTS idx_lethe_conf_cid ON lethe_confirmations(cid);
)sql";

constexpr std::string_view kNerveOutbox = R"sql(
CREATE TABLE IF NOT EXISTS nerve_outbox (
  msg_id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL,
  envelope BLOB NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  last_attempt INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_nerve_outbox_created ON nerve_outbox(created_at);
)sql";

// Indexes for the lookups that would otherwise read the whole messages table
// (inline thumbnails make its rows large): a message by id in any group, a
// thumbnail or HLS init segment by its content id (media segments have a table
// of their own, below), one sender's messages for the name and reputation
// lookups; and an album's files and one peer's group scores. Created after the
// column upgrades, since older databases gain thumb_cid and the HLS columns there.
constexpr std::string_view kLookupIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_id ON messages(id);
CREATE INDEX IF NOT EXISTS idx_messages_thumb ON messages(thumb_cid) WHERE thumb_cid != '';
CREATE INDEX IF NOT EXISTS idx_messages_hls_init ON messages(hls_init_cid) WHERE hls_init_cid != '';
DROP INDEX IF EXISTS idx_messages_hls_segments;
CREATE INDEX IF NOT EXISTS idx_messages_sender_ts ON messages(sender_peer_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_messages_group_sender ON messages(group_id, sender_peer_id);
CREATE INDEX IF NOT EXISTS idx_shared_files_album ON shared_files(album_id, added_at);
CREATE INDEX IF NOT EXISTS idx_reputation_peer ON reputation(peer_id);
)sql";

// The media library's pages (Media): its media messages newest first, covering
// every column of a page row, so that walking it never reads the large message
// rows; one content id's messages with their time, which tells whether a newer
// message carries the same media; and the shared files newest first, in the
// order they were added within one second. A store from before them gains them
// at its next open, built once over the rows it holds.
constexpr std::string_view kMediaLibraryIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_media_time
  ON messages(timestamp, media_cid, media_type, media_filename, media_size, sender_peer_id)
  WHERE media_cid != '';
CREATE INDEX IF NOT EXISTS idx_messages_media_cid_time ON messages(media_cid, timestamp, media_type)
  WHERE media_cid != '';
CREATE INDEX IF NOT EXISTS idx_shared_files_added ON shared_files(added_at DESC);
)sql";

// Each HLS media segment of a message, by its content id. A segment list can
// only be matched piece by piece, which on a large store means reading every
// list; this table finds the message of a segment with one search. The message
// writes keep it (Messages), so it always holds the pieces of the stored lists.
constexpr std::string_view kHlsSegments = R"sql(
CREATE TABLE IF NOT EXISTS hls_segments (
  segment_cid TEXT NOT NULL,
  group_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  PRIMARY KEY (segment_cid, group_id, message_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_hls_segments_message ON hls_segments(group_id, message_id);
)sql";

// Columns that came to messages after its first layout, in the order older
// databases gained them.
constexpr std::array<std::string_view, 9> kLaterMessageColumns = {
    "media_width INTEGER NOT NULL DEFAULT 0",  "media_height INTEGER NOT NULL DEFAULT 0",
    "thumb_cid TEXT NOT NULL DEFAULT ''",      "thumb_data BLOB NOT NULL DEFAULT x''",
    "hls_manifest TEXT NOT NULL DEFAULT ''",   "hls_init_cid TEXT NOT NULL DEFAULT ''",
    "hls_segment_cids TEXT NOT NULL DEFAULT ''", "reshare_of_msg_id TEXT NOT NULL DEFAULT ''",
    // Written by earlier versions (the order in which one node stored a second's
    // messages); no longer read, the order being the messages' own.
    "stored_seq INTEGER NOT NULL DEFAULT 0",
};

Result<std::vector<std::string>> column_names(Connection& writer, std::string_view table) {
  auto stmt = Statement::prepare(writer, "SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind(1, table); !b) return b.error();
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return names;
    auto name = stmt->text(0);
    if (!name) return name.error();
    names.push_back(std::move(*name));
  }
}

bool table_present(Connection& writer, std::string_view lookup) {
  auto stmt = Statement::prepare(writer, lookup);
  if (!stmt) {
    return false;
  }
  auto row = stmt->step();
  return row && *row;
}

constexpr std::string_view kResetBatch =
    "DELETE FROM groups;"
    "DELETE FROM messages;"
    "DELETE FROM directory;"
    "DELETE FROM peers;"
    "DELETE FROM media_index;"
    "DELETE FROM shared_files;"
    "DELETE FROM shared_albums;"
    "DELETE FROM tombstones;"
    "DELETE FROM reports;"
    "DELETE FROM likes;"
    "DELETE FROM reputation;"
    "DELETE FROM global_reputation;"
    "DELETE FROM group_stats;"
    "DELETE FROM group_sync_state;"
    "DELETE FROM lethe_fragments;"
    "DELETE FROM blocked_events;"
    "DELETE FROM hls_segments;"
    "DELETE FROM deleted_messages;"
    "DELETE FROM hearsay;"
    "DELETE FROM history_gaps;"
    "INSERT OR REPLACE INTO config (key, value) VALUES ('network_version', '3');";

constexpr std::array<std::string_view, 7> kPeerBookFiles = {
    "bootstrap_nodes.txt", "bootstrap_known_alive.txt", "known_peers.txt",    "nerve_nodes.txt",
    "pinner_nodes.txt",    "lethe_registry.json",       "peer_filter_v2.done"};

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return !text.empty();
}

// "<cid>" or "<cid>.mime": a content-addressed item and its sidecar.
bool is_content_file_name(std::string_view name) {
  if (name.ends_with(".mime")) {
    name.remove_suffix(5);
  }
  return name.size() == 64 && is_lower_hex(name);
}

// What lies at `rel` below `root` when it is reached through no symbolic link
// (a link may lead anywhere, a person's files among them); not found otherwise.
fs::file_status status_below(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  std::error_code ec;
  fs::file_status status = fs::symlink_status(at, ec);
  if (ec || !fs::is_directory(status)) return fs::file_status(fs::file_type::not_found);
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fs::file_status(fs::file_type::not_found);
    at /= part;
    status = fs::symlink_status(at, ec);
    if (ec || fs::is_symlink(status)) return fs::file_status(fs::file_type::not_found);
  }
  return status;
}

bool plain_file_below(const fs::path& root, const fs::path& rel) {
  return !rel.empty() && fs::is_regular_file(status_below(root, rel));
}
bool plain_folder_below(const fs::path& root, const fs::path& rel) {
  return !rel.empty() && fs::is_directory(status_below(root, rel));
}

void remove_below(const fs::path& root, const fs::path& rel, std::size_t& removed) {
  if (!plain_file_below(root, rel)) return;
  std::error_code ec;
  if (fs::remove(root / rel, ec)) ++removed;
}

// The content-addressed files directly in `folder` ("<cid>", "<cid>.mime"):
// names only this program gives.
void remove_content_files(const fs::path& root, const fs::path& folder, std::size_t& removed) {
  std::error_code ec;
  for (fs::directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_content_file_name(name)) remove_below(root, folder / name, removed);
  }
}

// What the reset removes from a media root: the items the index placed there
// (with their side files), and the content-addressed files of the flat store and
// of "_fragments". A group folder left empty goes too; one with anything else in
// it (a person's own file) stays with it.
std::size_t clear_media_root(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& indexed) {
  std::size_t removed = 0;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
  std::vector<fs::path> folders;
  for (const auto& [cid, relative] : indexed) {
    const fs::path rel = fs::path(relative).lexically_normal();
    if (relative.empty() || rel.is_absolute() || rel.empty() || *rel.begin() == "..") continue;
    remove_below(root, rel, removed);
    if (rel.has_parent_path()) {
      remove_below(root, rel.parent_path() / (cid + ".mime"), removed);
      folders.push_back(rel.parent_path());
    }
  }
  remove_content_files(root, "", removed);
  remove_content_files(root, "_fragments", removed);
  folders.emplace_back("_fragments");
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const fs::path& folder : folders) {
    std::error_code rm;
    if (plain_folder_below(root, folder) && fs::is_empty(root / folder, rm)) fs::remove(root / folder, rm);
  }
  return removed;
}

// The same for a chosen Vezuz folder: only replica files ("<cid>", "<cid>.mime")
// inside the two-hex-digit shard folders go, and a shard folder left empty.
void clear_custom_lethe_root(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return;
  }
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != 2 || !is_lower_hex(name) || !it->is_directory(ec) || it->is_symlink(ec)) {
      continue;
    }
    std::error_code inner;
    for (fs::directory_iterator f(it->path(), inner), fend; !inner && f != fend; f.increment(inner)) {
      std::error_code rm;
      if (f->is_regular_file(rm) && is_content_file_name(f->path().filename().string())) {
        fs::remove(f->path(), rm);
      }
    }
    std::error_code rm;
    if (fs::is_empty(it->path(), rm)) {
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace

Status add_missing_message_columns(Connection& writer) {
  auto present = column_names(writer, "messages");
  if (!present) return present.error();
  std::vector<std::string_view> missing;
  for (std::string_view definition : kLaterMessageColumns) {
    std::string_view name = definition.substr(0, definition.find(' '));
    if (std::find(present->begin(), present->end(), name) == present->end()) missing.push_back(definition);
  }
  if (missing.empty()) return {};
  // All columns or none, so that no open ever sees a table between layouts.
  auto tx = WriteTransaction::begin(writer);
  if (!tx) return tx.error();
  for (std::string_view definition : missing) {
    if (auto s = writer.exec(fmt::format("ALTER TABLE messages ADD COLUMN {};", definition)); !s) {
      return s.error().with_context("Failed to add a column to messages");
    }
  }
  return tx->commit();
}

Status add_hls_segment_table(Connection& writer) {
  auto present = query_optional<std::int64_t>(
      writer, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'hls_segments'");
  if (!present) return present.error();
  if (*present) return writer.exec(kHlsSegments);  // the indexes, should one be missing
  // A store from before the table: its segment lists are split into it once.
  auto tx = WriteTransaction::begin(writer);
  if (!tx) return tx.error();
  if (auto s = writer.exec(kHlsSegments); !s) return s;
  auto lists = query_list(writer, "SELECT group_id, id, hls_segment_cids FROM messages WHERE hls_segment_cids != ''",
                          [](const Statement& row) {
                            return row.record<std::tuple<std::string, std::string, std::string>, std::string,
                                              std::string, std::string>();
                          });
  if (!lists) return lists.error();
  for (const auto& [group_id, message_id, joined] : *lists) {
    if (auto s = add_hls_segments(writer, group_id, message_id, split_segment_cids(joined)); !s) return s;
  }
  return tx->commit();
}

void refresh_statistics(Connection& writer) {
  // Sampling keeps this to milliseconds on a million rows. Figures of small tables
  // are dropped again: taken while a table holds a handful of rows they make the
  // planner prefer full scans, and the table may grow a thousandfold before the
  // next open. Without figures the planner assumes a large table and searches.
  auto s = writer.exec(
      "PRAGMA analysis_limit=1000;"
      "ANALYZE;"
      "DELETE FROM sqlite_stat1 WHERE CAST(stat AS INTEGER) < 1000;"
      "ANALYZE sqlite_schema;");
  if (!s) {
    log_warn("[DB] statistics refresh failed: {}", s.error().message());
  }
}

fs::path data_dir_of(const fs::path& db_dir) {
  fs::path dir = db_dir;
  if (!dir.has_filename() && dir.has_relative_path()) {
    dir = dir.parent_path();  // "a/db/" names the folder "a/db"
  }
  if (!dir.has_relative_path()) {
    return {};  // a root has no parent
  }
  fs::path parent = dir.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

namespace {

// Whether the store holds anything an earlier generation could have left.
Result<bool> holds_earlier_content(Connection& writer) {
  static constexpr std::array<std::string_view, 17> kTables = {
      "groups",     "messages",          "directory",    "peers",           "media_index",  "shared_files",
      "shared_albums", "tombstones",     "reports",      "likes",           "reputation",   "global_reputation",
      "group_stats", "group_sync_state", "lethe_fragments", "blocked_events", "hls_segments"};
  for (std::string_view table : kTables) {
    auto any = query_optional<std::int64_t>(writer, fmt::format("SELECT 1 FROM {} LIMIT 1", table));
    if (!any) return any.error();
    if (*any) return true;
  }
  return false;
}

Status set_generation_marker(Connection& writer) {
  return writer.exec("INSERT OR REPLACE INTO config (key, value) VALUES ('network_version', '3');");
}

}  // namespace

Status run_network_generation_reset(Connection& writer, const fs::path& db_dir) {
  auto marker = Statement::prepare(writer, "SELECT value FROM config WHERE key = 'network_version'");
  Result<bool> has_row = marker ? marker->step() : Result<bool>(marker.error());
  if (!has_row) {
    // A failed read says nothing about the marker; wiping a good database on a
    // transient error (a lock, a damaged page) would lose everything, so leave it
    // for the next open. A row holding something other than the text 3 is a
    // different generation and does reset.
    log_warn("[MIGRATION] network generation check failed, reset skipped: {}", has_row.error().message());
    return {};
  }
  if (*has_row && marker->column_type(0) == ColumnType::kText && marker->text_or_empty(0) == "3") {
    return {};
  }
  marker = Error();  // finalise before the batch runs
  // A database that was missing or emptied starts here without the marker, and
  // holds nothing of an earlier generation. The files beside it (the media the
  // person posted, the peer lists) are then no leftovers of one: they stay.
  auto earlier = holds_earlier_content(writer);
  if (!earlier) {
    log_warn("[MIGRATION] network generation check failed, reset skipped: {}", earlier.error().message());
    return {};
  }
  if (!*earlier) {
    if (auto s = set_generation_marker(writer); !s) return s.error().with_context("Network generation marker failed");
    log_info("[MIGRATION] network v3 marker set on a store with no earlier content; no file touched");
    return {};
  }
  log_info("[MIGRATION] Upgrading to network v3 — clearing previous-generation content + peer books");
  // What the index placed where, read before the rows go: only those items and
  // the files named by content ids are deleted below.
  auto indexed = query_list(writer, "SELECT cid, relative_path FROM media_index", [](const Statement& row) {
    return row.record<std::pair<std::string, std::string>, std::string, std::string>();
  });
  if (!indexed) return indexed.error().with_context("Network generation reset failed");
  auto custom_media = read_config(writer, "media:custom_path");
  auto custom_lethe = read_config(writer, "lethe:custom_path");
  {
    // The tables and the marker change together. Only once they have committed do
    // the files go: a reset that fails leaves everything for the next open, which
    // tries again from the start instead of finding the folders already emptied.
    auto tx = WriteTransaction::begin(writer);
    if (!tx) return tx.error().with_context("Network generation reset failed");
    if (auto s = writer.exec(kResetBatch); !s) return s.error().with_context("Network generation reset failed");
    if (auto s = tx->commit(); !s) return s.error().with_context("Network generation reset failed");
  }
  if (auto s = writer.exec("VACUUM;"); !s) {
    log_warn("[MIGRATION] VACUUM after the reset failed: {}", s.error().message());
  }

  fs::path data_dir = data_dir_of(db_dir);
  if (data_dir.empty()) {
    return {};
  }
  for (std::string_view name : kPeerBookFiles) {
    std::error_code ec;
    fs::remove(data_dir / name, ec);
  }
  std::vector<fs::path> media_roots{data_dir / "media"};
  if (custom_media && *custom_media && !(*custom_media)->empty()) {
    std::error_code ec;
    if (!fs::equivalent(fs::path(**custom_media), data_dir / "media", ec)) media_roots.emplace_back(**custom_media);
  }
  std::size_t removed = 0;
  for (const fs::path& root : media_roots) removed += clear_media_root(root, *indexed);
  std::vector<fs::path> lethe_roots{data_dir / "media" / "lethe", data_dir / "lethe"};
  if (custom_lethe && *custom_lethe && !(*custom_lethe)->empty()) lethe_roots.emplace_back(**custom_lethe);
  for (const fs::path& root : lethe_roots) clear_custom_lethe_root(root);
  log_info("[MIGRATION] previous-generation media removed: {} file(s) the store had placed", removed);
  return {};
}

namespace {

// An upgrade of databases whose scores began at the column default: those at or
// below it are lifted to the floor. It runs once, marked done in the same
// transaction; a score the moderation lowers later is its verdict and stays. A
// marker that cannot be read says nothing: the lift waits for a later open
// rather than undo verdicts now.
Status lift_default_reputation_scores_once(Connection& writer) {
  auto done = read_config(writer, config_keys::kReputationFloorLifted);
  if (!done) {
    log_warn("[MIGRATION] reputation upgrade check failed, skipped: {}", done.error().message());
    return {};
  }
  if (*done) return {};
  auto tx = WriteTransaction::begin(writer);
  if (!tx) return tx.error();
  {
    auto stmt = Statement::prepare(writer, "UPDATE reputation SET score = ?1 WHERE score <= 0.05");
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind(1, 0.5); !b) return b;
    if (auto s = stmt->run(); !s) return s;
  }
  {
    auto mark = Statement::prepare(writer, "INSERT OR REPLACE INTO config (key, value) VALUES (?1, '1')");
    if (!mark) return mark.error();
    if (auto b = mark->bind(1, config_keys::kReputationFloorLifted); !b) return b;
    if (auto s = mark->run(); !s) return s;
  }
  return tx->commit();
}

}  // namespace

Status create_and_upgrade_schema(Connection& writer, const fs::path& db_dir) {
  // Every layout step in one transaction: a process killed halfway leaves the
  // old layout or the new one, never a store between them, and the next open
  // starts over from what is there.
  auto layout = WriteTransaction::begin(writer);
  if (!layout) return layout.error();
  if (auto s = upgrade_layout(writer); !s) return s;
  if (auto s = layout->commit(); !s) return s;
  if (auto s = run_network_generation_reset(writer, db_dir); !s) {
    return s;
  }
  refresh_statistics(writer);
  return {};
}

Status upgrade_layout(Connection& writer) {
  if (auto s = writer.exec(kBaseSchema); !s) {
    return s;
  }
  if (auto s = add_missing_message_columns(writer); !s) {
    return s;
  }
  if (auto s = writer.exec(kLookupIndexes); !s) {
    return s;
  }
  // Built over every message at the first open after an upgrade: seconds on a
  // large store, so the log says why that open is slow.
  if (!table_present(writer, "SELECT 1 FROM sqlite_master WHERE type='index' AND name='idx_messages_media_time'")) {
    log_info("[MIGRATION] building the media library indexes");
  }
  if (auto s = writer.exec(kMediaLibraryIndexes); !s) {
    return s;
  }
  if (auto s = add_hls_segment_table(writer); !s) {
    return s;
  }
  if (auto s = lift_default_reputation_scores_once(writer); !s) {
    return s;
  }
  if (auto s = writer.exec("DROP TABLE IF EXISTS storj_refs;DROP TABLE IF EXISTS storj_confirmed;"); !s) {
    return s;
  }
  for (std::string_view batch : {kGroupStats, kGroupSyncState, kNerveClientBackfill}) {
    if (auto s = writer.exec(batch); !s) {
      return s;
    }
  }
  bool stash = table_present(writer, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='stash_fragments'");
  bool lethe = table_present(writer, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='lethe_fragments'");
  if (stash && !lethe) {
    log_info("[MIGRATION] renaming stash_fragments → lethe_fragments");
    // Inside the layout's transaction: a crash halfway never leaves the renamed
    // table with the old indexes, or the old table gone without the new one.
    auto s = writer.exec(
        "ALTER TABLE stash_fragments RENAME TO lethe_fragments;"
        "DROP INDEX IF EXISTS idx_stash_lru;"
        "DROP INDEX IF EXISTS idx_stash_shard;"
        "DROP INDEX IF EXISTS idx_stash_stored;");
    if (!s) return s;
  }
  for (std::string_view batch : {kLetheFragments, kLetheConfirmations, kNerveOutbox}) {
    if (auto s = writer.exec(batch); !s) {
      return s;
    }
  }
  if (auto s = create_history_tables(writer); !s) {
    return s;
  }
  return {};
}

}  // namespace quorbelle::store
