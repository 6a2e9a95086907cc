#include "core/store/store.h"

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/store/legacy_import.h"
#include "core/store/schema.h"
#include "core/store/store_log.h"

namespace quorbelle::store {

namespace fs = std::filesystem;

namespace {

// The database holds every message: the user's alone. SQLite gives its journal
// files the database file's own mode, so a database an older version left
// readable to others is made owner-only before it is opened, its journal files
// with it.
void keep_database_private(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = file.string() + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
    (void)::chmod(path.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const fs::path& db_dir) { return open(db_dir, Options{}); }

Result<std::unique_ptr<Store>> Store::open(const fs::path& db_dir, Options options) {
  std::error_code ec;
  fs::create_directories(db_dir, ec);
  if (ec || !fs::is_directory(db_dir)) {
    std::string reason = ec ? ec.message() : "not a directory";
    return io_error(reason).with_context(fmt::format("Failed to create storage dir {}", db_dir.string()));
  }
  unsigned processors = options.processors ? *options.processors : std::thread::hardware_concurrency();
  keep_database_private(db_dir / kDatabaseFileName);
  auto db = Database::open(db_dir / kDatabaseFileName, read_pool_size(processors),
                           [&](Connection& writer) { return create_and_upgrade_schema(writer, db_dir); });
  if (!db) return db.error();
  if (auto imported = migrate_legacy_store(**db, db_dir, options.legacy_opener); !imported) {
    return imported.error();  // the whole store closes here
  }
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

Store::Store(std::unique_ptr<Database> db)
    : db_(std::move(db)),
      settings_(*db_),
      messages_(*db_),
      groups_(*db_),
      history_(*db_),
      media_(*db_),
      albums_(*db_),
      lethe_(*db_),
      reputation_(*db_),
      moderation_(*db_),
      blocklist_(*db_) {}

namespace detail {

void write_log_line(bool warning, std::string_view message) {
  const auto level = warning ? quorbelle::log::Level::kWarn : quorbelle::log::Level::kInfo;
  if (quorbelle::log::enabled(level, kLogTarget)) {
    quorbelle::log::write(level, kLogTarget, message);
  }
}

}  // namespace detail

}  // namespace quorbelle::store
