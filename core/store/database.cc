#include "core/store/database.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorbelle::store {
namespace {

namespace fs = std::filesystem;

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

Result<Connection> open_read_connection(const fs::path& file) {
  auto conn = Connection::open(file);
  if (!conn) {
    return conn.error().with_context(fmt::format("Failed to open SQLite read connection at {}", file.string()));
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

Result<std::unique_ptr<Database>> Database::open(const fs::path& file, std::size_t readers,
                                                 const std::function<Status(Connection& writer)>& prepare) {
  std::unique_ptr<Database> db(new Database());
  db->writer_ = std::make_unique<Slot>();
  auto writer = Connection::open(file);
  if (!writer) {
    return writer.error().with_context(fmt::format("Failed to open SQLite database at {}", file.string()));
  }
  db->writer_->conn = std::move(*writer);
  if (auto s = db->writer_->conn.exec(kWriterSettings); !s) {
    return s.error();
  }
  if (prepare) {
    if (auto s = prepare(db->writer_->conn); !s) {
      return s.error();
    }
  }
  db->readers_.reserve(readers);
  for (std::size_t i = 0; i < readers; ++i) {
    auto conn = open_read_connection(file);
    if (!conn) {
      return conn.error();  // the database and the connections opened so far close here
    }
    auto slot = std::make_unique<Slot>();
    slot->conn = std::move(*conn);
    db->readers_.push_back(std::move(slot));
  }
  return db;
}

Database::~Database() {
  // What the connection learned about its queries goes into the planner's
  // figures: SQLite's advice for a closing connection.
  if (writer_ && writer_->conn.is_open()) {
    std::lock_guard lock(writer_->mutex);
    // A failure only costs the figures, which the next open refreshes anyway.
    (void)writer_->conn.exec("PRAGMA analysis_limit=1000; PRAGMA optimize;");
  }
}

Database::Slot& Database::next_reader() {
  std::size_t turn = next_reader_.fetch_add(1, std::memory_order_relaxed);
  return *readers_[turn % readers_.size()];
}

}  // namespace quorbelle::store
