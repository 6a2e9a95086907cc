#pragma once
// Store: the application's only way to its SQLite database "db/quorbelle.db".
//
// One write connection behind a mutex serialises every change; a fixed pool of
// read-only connections (query_only, one per processor, at most 8) serves reads in
// turn, so reads run beside a write under WAL journaling. Every method takes one
// hold of one connection for all of its statements, blocks the calling thread,
// prepares its statements anew on each call and reports failure only through its
// result. Asynchronous callers move bulk calls to the blocking pool themselves.
//
// Methods are grouped by table; each group lives in its own .cc file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/store/sqlite.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/store/store_records.h"

namespace quorbelle::store {

// The error value of every store operation: an SQLite or file-system failure.
// Failures of opening carry a context text in front ("Failed to open SQLite
// database at <file>: <reason>").
using StoreError = Error;

class LegacyKvStore;
// Opens the older key-value store kept in a database folder (see legacy_import.h).
using LegacyStoreOpener =
    std::function<Result<std::unique_ptr<LegacyKvStore>>(const std::filesystem::path& db_dir)>;

// Read connections for a machine with `processors` logical processors (0 when the
// system does not say): min(processors, 8), and 2 when unknown.
std::size_t read_pool_size(unsigned processors);

// The file name of the database inside the database folder.
inline constexpr std::string_view kDatabaseFileName = "quorbelle.db";

// Media sizes are claims of the sender. The statistics count each message's size
// up to kMaxCountedMediaSize and hold a group's total at most kMaxGroupTotalSize,
// so the running sums stay integers whatever a peer claims.
inline constexpr std::uint64_t kMaxCountedMediaSize = std::uint64_t{1} << 44;  // 16 TiB
inline constexpr std::uint64_t kMaxGroupTotalSize = std::uint64_t{1} << 62;

// Per-group figures kept by insert_message/delete_message (negative stored values read as 0).
struct GroupStats {
  std::uint64_t message_count = 0;
  std::uint64_t total_size = 0;
  bool operator==(const GroupStats&) const = default;
};

// A queued envelope of a sent message that no nerve has acknowledged yet.
struct OutboxEntry {
  std::string msg_id;
  std::string group_id;
  Bytes envelope;  // the encoded GossipEnvelope exactly as published
  std::int64_t attempts = 0;
  bool operator==(const OutboxEntry&) const = default;
};

// A group that holds some media, with the name to show for it.
struct GroupWithMedia {
  std::string group_id;
  std::string display_name;  // directory name, else joined-group name, else the id
  bool operator==(const GroupWithMedia&) const = default;
};

class Store {
 public:
  struct Options {
    // Logical processors to size the read pool for; unset asks the system.
    std::optional<unsigned> processors;
    // Reader of the older key-value store; unset means no reader is available,
    // so a database folder holding such a store fails to open.
    LegacyStoreOpener legacy_opener;
  };

  // Opens (creating as needed) "quorbelle.db" in `db_dir`, whose parent is taken
  // to be the data directory. Runs the schema creation, upgrades, the network
  // generation reset and the import of an older store before it returns.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& db_dir);
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& db_dir, Options options);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // A connection held under its mutex until the hold goes away.
  class Hold {
   public:
    Hold(std::unique_lock<std::mutex> lock, Connection& conn) : lock_(std::move(lock)), conn_(&conn) {}
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Connection* conn_;
  };

  // The write connection. Every method that changes anything (or runs a
  // transaction) takes it once and runs all its statements, reads included, under it.
  Hold lock_writer();
  // The next read connection in turn (counter modulo pool size); waits for that
  // one even when another is free.
  Hold lock_reader();

  // Run `fn(Connection&)` under one hold of the write / a read connection and
  // return what it returns. Methods in other .cc files are built on these.
  template <class Fn>
  auto with_write(Fn&& fn) -> std::invoke_result_t<Fn, Connection&> {
    Hold hold = lock_writer();
    return std::forward<Fn>(fn)(*hold);
  }
  template <class Fn>
  auto with_read(Fn&& fn) -> std::invoke_result_t<Fn, Connection&> {
    Hold hold = lock_reader();
    return std::forward<Fn>(fn)(*hold);
  }

  std::size_t reader_count() const { return readers_.size(); }

  // ---- Settings (config table; keys in core/store/config_keys.h) ----
  // Absent when the key has no row.
  Result<std::optional<std::string>> get_config(std::string_view key);
  Status set_config(std::string_view key, std::string_view value);
  // Copies every key starting with old_prefix to new_prefix (existing new keys
  // win), then deletes the old keys. LIKE semantics: ASCII case is ignored.
  Status rename_config_prefix(std::string_view old_prefix, std::string_view new_prefix);

  // ---- Messages ----
  // Upsert keyed by (group_id, id), plus the group's statistics. A stored
  // message keeps its author; an empty incoming thumbnail keeps the stored one.
  // The row and its statistics change in one transaction: both or neither.
  Status insert_message(const wire::ChatMessage& message);
  // The same upsert for each message, all in one transaction: all land or none
  // (a history page stores in one commit instead of one per message).
  Status insert_messages(std::span<const wire::ChatMessage> messages);
  // Replaces the HLS package of a stored message: the way the sender's own node
  // adds the package of a video it posted (a copy from the network never can).
  // False when no such message is stored.
  Result<bool> set_message_hls(std::string_view group_id, std::string_view message_id, std::string_view manifest,
                               std::string_view init_cid, std::span<const std::string> segment_cids);
  // Deletes the row and lowers the statistics, in one transaction.
  Status delete_message(std::string_view group_id, std::string_view message_id);
  // Pages come back oldest first; a negative limit means no limit.
  Result<std::vector<wire::ChatMessage>> list_recent_messages(std::string_view group_id, std::int64_t limit);
  // Messages strictly before the cursor (timestamp, then id in byte order).
  Result<std::vector<wire::ChatMessage>> list_messages_before(std::string_view group_id, std::int64_t before_ts,
                                                              std::string_view before_id, std::int64_t limit);
  // Messages with a timestamp strictly greater than after_ts, oldest first.
  Result<std::vector<wire::ChatMessage>> list_messages_after(std::string_view group_id, std::int64_t after_ts,
                                                             std::int64_t limit);
  Result<std::vector<wire::ChatMessage>> list_group_media_messages(std::string_view group_id);
  Result<std::optional<wire::ChatMessage>> get_message_by_media(std::string_view media_cid);
  Result<std::optional<std::string>> first_message_with_media(std::string_view group_id, std::string_view media_cid);
  // Fails with kNotFound ("Query returned no rows") when no group has the id.
  Result<std::string> get_message_text(std::string_view message_id);
  Result<std::optional<Bytes>> get_message_sender(std::string_view group_id, std::string_view message_id);
  Result<std::optional<std::string>> latest_sender_name(ByteView sender_peer_id);
  Result<std::int64_t> count_group_messages(std::string_view group_id);
  std::int64_t count_messages();                                     // 0 on any failure
  std::int64_t latest_message_timestamp(std::string_view group_id);  // 0 on any failure
  Result<std::vector<GroupWithMedia>> list_groups_with_media(std::string_view media_cid);

  // ---- Joined groups and the directory ----
  // Upsert; a stored non-empty creator is never replaced by another one.
  Status save_group(const wire::Group& group);
  Result<std::vector<wire::Group>> list_groups();
  Result<std::optional<wire::Group>> get_group(std::string_view group_id);
  Result<std::optional<Bytes>> get_group_creator(std::string_view group_id);
  Status delete_group_row(std::string_view group_id);
  // A stub-named entry ("grupo_"/"group_", under 20 bytes) never replaces a stored one.
  Status save_directory_entry(const wire::Group& group);
  Result<std::vector<wire::Group>> list_directory();
  Result<std::optional<wire::Group>> get_directory_entry(std::string_view group_id);
  Result<std::int64_t> count_directory();
  // Everything the store holds for the group except outbox, media index and shared files.
  Status delete_group_data(std::string_view group_id);
  // Copies real names over stub names between groups and directory; rows changed.
  Result<std::int64_t> repair_placeholder_group_names();

  // ---- Group statistics, sync state, nerve outbox ----
  Result<GroupStats> get_group_stats(std::string_view group_id);
  // Recounts group_stats from messages; returns the rows written.
  Result<std::int64_t> rebuild_group_stats();
  Result<bool> needs_full_history_sync(std::string_view group_id);
  Status mark_full_history_synced(std::string_view group_id);
  // Keeps an entry already queued under msg_id unchanged.
  Status nerve_outbox_enqueue(std::string_view msg_id, std::string_view group_id, ByteView envelope);
  // Oldest first; a negative limit means no limit; one bad row fails the call.
  Result<std::vector<OutboxEntry>> nerve_outbox_pending(std::int64_t limit);
  Status nerve_outbox_mark_attempt(std::string_view msg_id);
  Status nerve_outbox_remove(std::string_view msg_id);

  // Imports an older key-value store found in db_dir once (runs inside open).
  Status migrate_legacy_store(const std::filesystem::path& db_dir, const LegacyStoreOpener& opener);

  // BEGIN media, albums, storage, Vezuz, reputation, blocklist, moderation methods
#include "core/store/store_media_moderation.inc"
  // END media, albums, storage, Vezuz, reputation, blocklist, moderation methods

 private:
  struct Slot {
    std::mutex mutex;
    Connection conn;
  };

  Store() = default;

  Slot writer_;
  std::vector<std::unique_ptr<Slot>> readers_;
  std::atomic<std::size_t> next_reader_{0};
};

}  // namespace quorbelle::store
