#include "core/store/database.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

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

// Log pages after which a commit asks for the copy: SQLite's own threshold.
constexpr int kCheckpointPages = 1000;

}  // namespace

// The copy of the log into the database file, off the write path. Its thread
// starts with the first copy asked for and sleeps between copies.
struct Database::Checkpointer {
  Connection conn;
  std::mutex mutex;
  std::condition_variable wake;
  bool due = false;
  bool stop = false;
  std::thread thread;

  // From the write connection's commit, which holds the store's write mutex.
  void ask() {
    {
      std::lock_guard lock(mutex);
      if (stop) return;
      due = true;
      if (!thread.joinable()) thread = std::thread([this] { run(); });
    }
    wake.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return due || stop; });
      if (stop) return;
      due = false;
      lock.unlock();
      // Passive: copies what no reader still needs and waits for nobody. A copy
      // that cannot finish (a reader on an old snapshot) is taken up again by the
      // next commit's request; the log is reused from its start once one has.
      (void)sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  void shut_down() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
    conn.close();
  }
};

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
  // The copies' connection, its log opened by a first read. Without one, SQLite
  // copies inside the commits, as it does by default.
  auto copier = Connection::open(file);
  if (copier && copier->exec("PRAGMA busy_timeout=5000; SELECT count(*) FROM sqlite_schema;")) {
    db->checkpointer_ = std::make_unique<Checkpointer>();
    db->checkpointer_->conn = std::move(*copier);
    // Replaces SQLite's own copy at the end of the commit.
    sqlite3_wal_hook(
        db->writer_->conn.handle(),
        [](void* checkpointer, sqlite3*, const char*, int log_pages) {
          if (log_pages >= kCheckpointPages) static_cast<Checkpointer*>(checkpointer)->ask();
          return SQLITE_OK;
        },
        db->checkpointer_.get());
  }
  return db;
}

Database::Database() = default;

Database::~Database() {
  if (checkpointer_) {
    {
      std::lock_guard lock(writer_->mutex);
      sqlite3_wal_hook(writer_->conn.handle(), nullptr, nullptr);
    }
    checkpointer_->shut_down();
  }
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
