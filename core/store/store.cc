#include "core/store/store.h"

#include <algorithm>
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

constexpr std::string_view kWriterSettings =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA busy_timeout=5000;"
    "PRAGMA foreign_keys=OFF;";

constexpr std::string_view kReaderSettings =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA busy_timeout=5000;"
    "PRAGMA foreign_keys=OFF;"
    "PRAGMA query_only=ON;";

std::string path_text(const fs::path& path) { return path.string(); }

Result<Connection> open_read_connection(const fs::path& file) {
  auto conn = Connection::open(file);
  if (!conn) {
    return conn.error().with_context(fmt::format("Failed to open SQLite read connection at {}", path_text(file)));
  }
  if (auto s = conn->exec(kReaderSettings); !s) {
    return s.error();  // the connection closes as it goes out of scope
  }
  return std::move(*conn);
}

}  // namespace

std::size_t read_pool_size(unsigned processors) {
  if (processors == 0) {
    return 2;
  }
  return std::min<std::size_t>(processors, 8);
}

Result<std::unique_ptr<Store>> Store::open(const fs::path& db_dir) { return open(db_dir, Options{}); }

Result<std::unique_ptr<Store>> Store::open(const fs::path& db_dir, Options options) {
  std::error_code ec;
  fs::create_directories(db_dir, ec);
  if (ec || !fs::is_directory(db_dir)) {
    std::string reason = ec ? ec.message() : "not a directory";
    return io_error(reason).with_context(fmt::format("Failed to create storage dir {}", path_text(db_dir)));
  }
  const fs::path file = db_dir / kDatabaseFileName;

  std::unique_ptr<Store> store(new Store());
  auto writer = Connection::open(file);
  if (!writer) {
    return writer.error().with_context(fmt::format("Failed to open SQLite database at {}", path_text(file)));
  }
  store->writer_.conn = std::move(*writer);
  if (auto s = store->writer_.conn.exec(kWriterSettings); !s) {
    return s.error();
  }
  if (auto s = create_and_upgrade_schema(store->writer_.conn, db_dir); !s) {
    return s.error();
  }

  unsigned processors = options.processors ? *options.processors : std::thread::hardware_concurrency();
  std::size_t pool = read_pool_size(processors);
  store->readers_.reserve(pool);
  for (std::size_t i = 0; i < pool; ++i) {
    auto conn = open_read_connection(file);
    if (!conn) {
      return conn.error();  // the store and the connections opened so far close here
    }
    auto slot = std::make_unique<Slot>();
    slot->conn = std::move(*conn);
    store->readers_.push_back(std::move(slot));
  }

  if (auto s = store->migrate_legacy_store(db_dir, options.legacy_opener); !s) {
    return s.error();
  }
  return store;
}

Store::~Store() {
  // What the connection learned about its queries goes into the planner's
  // figures (SQLite's advice for a closing connection).
  if (writer_.conn.is_open()) {
    std::lock_guard lock(writer_.mutex);
    (void)writer_.conn.exec("PRAGMA analysis_limit=1000; PRAGMA optimize;");
  }
}

Store::Hold Store::lock_writer() { return Hold(std::unique_lock(writer_.mutex), writer_.conn); }

Store::Hold Store::lock_reader() {
  std::size_t turn = next_reader_.fetch_add(1, std::memory_order_relaxed);
  Slot& slot = *readers_[turn % readers_.size()];
  return Hold(std::unique_lock(slot.mutex), slot.conn);
}

// ---- Settings ----

Result<std::optional<std::string>> Store::get_config(std::string_view key) {
  return with_read([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = Statement::prepare(conn, "SELECT value FROM config WHERE key = ?1");
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind(1, key); !b) return b.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return std::optional<std::string>();
    auto value = stmt->text(0);
    if (!value) return value.error();
    return std::optional<std::string>(std::move(*value));
  });
}

Status Store::set_config(std::string_view key, std::string_view value) {
  return with_write([&](Connection& conn) -> Status {
    auto stmt = Statement::prepare(conn, "INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)");
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind_all(key, value); !b) return b;
    return stmt->run();
  });
}

Status Store::rename_config_prefix(std::string_view old_prefix, std::string_view new_prefix) {
  const std::string pattern = std::string(old_prefix) + "%";
  return with_write([&](Connection& conn) -> Status {
    auto copy = Statement::prepare(conn,
                                   "INSERT OR IGNORE INTO config (key, value) "
                                   "SELECT ?2 || substr(key, ?3), value FROM config WHERE key LIKE ?1");
    if (!copy) return copy.error();
    if (auto b = copy->bind_all(pattern, new_prefix, static_cast<std::int64_t>(old_prefix.size()) + 1); !b) {
      return b;
    }
    if (auto s = copy->run(); !s) return s;
    auto drop = Statement::prepare(conn, "DELETE FROM config WHERE key LIKE ?1");
    if (!drop) return drop.error();
    if (auto b = drop->bind(1, pattern); !b) return b;
    return drop->run();
  });
}

namespace detail {

void write_log_line(bool warning, std::string_view message) {
  const auto level = warning ? quorbelle::log::Level::kWarn : quorbelle::log::Level::kInfo;
  if (quorbelle::log::enabled(level, kLogTarget)) {
    quorbelle::log::write(level, kLogTarget, message);
  }
}

}  // namespace detail

}  // namespace quorbelle::store
