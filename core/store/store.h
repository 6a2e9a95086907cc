#pragma once
// Store: the application's only way to its SQLite database "db/quorbelle.db".
//
// The store is one Database (a write connection that serialises every change,
// and a pool of read connections taken in turn) and one object per table area,
// each holding the queries of its tables: settings, messages, groups, media,
// albums, Vezuz, reputation, moderation and the blocklist. Every query method
// takes one connection for all its statements, runs every write in one
// transaction, blocks the calling thread and reports failure only through its
// result. Asynchronous callers move bulk calls to the blocking pool themselves.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/store/albums.h"
#include "core/store/blocklist.h"
#include "core/store/database.h"
#include "core/store/groups.h"
#include "core/store/history.h"
#include "core/store/legacy_import.h"
#include "core/store/lethe.h"
#include "core/store/media.h"
#include "core/store/messages.h"
#include "core/store/moderation.h"
#include "core/store/reputation.h"
#include "core/store/settings.h"

namespace quorbelle::store {

// The error value of every store operation: an SQLite or file-system failure.
// Failures of opening carry a context text in front ("Failed to open SQLite
// database at <file>: <reason>").
using StoreError = Error;

// The file name of the database inside the database folder.
inline constexpr std::string_view kDatabaseFileName = "quorbelle.db";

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

  Settings& settings() { return settings_; }
  Messages& messages() { return messages_; }
  Groups& groups() { return groups_; }
  History& history() { return history_; }
  Media& media() { return media_; }
  Albums& albums() { return albums_; }
  Lethe& lethe() { return lethe_; }
  Reputation& reputation() { return reputation_; }
  Moderation& moderation() { return moderation_; }
  Blocklist& blocklist() { return blocklist_; }

  // The connections themselves, for work no table area covers (tests plant rows
  // through it).
  Database& database() { return *db_; }

 private:
  explicit Store(std::unique_ptr<Database> db);

  std::unique_ptr<Database> db_;
  Settings settings_;
  Messages messages_;
  Groups groups_;
  History history_;
  Media media_;
  Albums albums_;
  Lethe lethe_;
  Reputation reputation_;
  Moderation moderation_;
  Blocklist blocklist_;
};

}  // namespace quorbelle::store
