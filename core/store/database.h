#pragma once
// The store's connections to its database file: one write connection behind a
// mutex, through which every change goes, and a fixed pool of read-only
// connections (query_only) taken in turn, so reads run beside a write under WAL
// journaling. Every store method takes one of them once, for all its statements;
// it blocks the calling thread while it waits and while SQLite works.
//
// The write-ahead log is copied back into the database file by a thread of its
// own, on a connection of its own, once a commit leaves it at 1,000 pages or
// more: done inside that commit, as SQLite would, the two syncs of the copy
// held the write (and the command or message behind it) for tens of
// milliseconds on a busy disk. Writes go on meanwhile; the copy never waits
// for them or for a reader.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite.h"

namespace quorbelle::store {

// Read connections for a machine with `processors` logical processors (0 when the
// system does not say): min(processors, 8), and 2 when unknown.
std::size_t read_pool_size(unsigned processors);

class Database {
 public:
  // Opens the write connection on `file` with its settings, runs `prepare` on it
  // (the schema and its upgrades) before any reader exists, then opens `readers`
  // read connections. Failures carry the open context texts of the store.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file, std::size_t readers,
                                                const std::function<Status(Connection& writer)>& prepare);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs fn(Connection&), which returns a Result or a Status, in one transaction
  // on the write connection: "BEGIN IMMEDIATE" takes the database's write lock
  // before the first statement, so every read fn makes sees what it then writes
  // over (another handle of the same file waits its turn under the busy timeout
  // instead of failing). The transaction commits when fn succeeds and rolls back
  // when it fails; a failed commit is returned. fn must not call back into the
  // store: the write connection is held for it.
  template <class Fn>
  auto write(Fn&& fn) -> std::invoke_result_t<Fn, Connection&> {
    std::lock_guard lock(writer_->mutex);
    auto transaction = WriteTransaction::begin(writer_->conn);
    if (!transaction) return transaction.error();
    auto result = std::forward<Fn>(fn)(writer_->conn);
    if (!result) return result;  // the transaction's scope end rolls back
    if (auto committed = transaction->commit(); !committed) return committed.error();
    return result;
  }

  // Runs fn(Connection&) on the next read connection in turn (counter modulo the
  // pool size), waiting for that one even when another is free.
  template <class Fn>
  auto read(Fn&& fn) -> std::invoke_result_t<Fn, Connection&> {
    Slot& slot = next_reader();
    std::lock_guard lock(slot.mutex);
    return std::forward<Fn>(fn)(slot.conn);
  }

  std::size_t reader_count() const { return readers_.size(); }

 private:
  struct Slot {
    std::mutex mutex;
    Connection conn;
  };

  struct Checkpointer;

  Database();
  Slot& next_reader();

  std::unique_ptr<Slot> writer_;
  std::vector<std::unique_ptr<Slot>> readers_;
  std::atomic<std::size_t> next_reader_{0};
  std::unique_ptr<Checkpointer> checkpointer_;
};

}  // namespace quorbelle::store
