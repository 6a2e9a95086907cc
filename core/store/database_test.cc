/*
 * Exercises the reader pool and the write connection, using a store on a database file wherever
 * connections are needed. The concurrency tests run writer and reader threads side by side, first
 * on one handle and then on two, and compare the running group figures with totals worked out in
 * advance. The rest cover the background copy of the log, a write lock held from outside the
 * store, and commit or rollback decided by the callback's result.
 */
#include "core/store/database.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using testing::StoreTest;

TEST(ReadPoolSizeTest, OnePerProcessorCappedAtEightTwoWhenUnknown) {
  // Covers the unknown case, both sides of the cap and the cap itself. One processor gets one
  // reader, fewer than the two given when the count is unknown.
  const std::pair<unsigned, std::size_t> cases[] = {{0, 2}, {1, 1}, {4, 4}, {8, 8}, {12, 8}, {16, 8}};
  for (auto [processors, pool] : cases) {
    EXPECT_EQ(read_pool_size(processors), pool) << processors;
  }
}

// The pool's connections are opened with query_only=ON, so SQLite itself refuses the DELETE;
// read() does not inspect what its callback runs.
TEST_F(StoreTest, ReadConnectionsRefuseChanges) {
  auto result = store_->database().read([](Connection& conn) { return conn.exec("DELETE FROM config;"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::kPermissionDenied) << result.error().message();
}

TEST_F(StoreTest, ReadersAreTakenInTurn) {
  reopen(Store::Options{.processors = 3});
  ASSERT_EQ(store_->database().reader_count(), 3u);
  // Only addresses are compared, because opening the store may already have used some turns.
  // Whatever the counter starts at, four turns in a row wrap once: from 5 with three readers, 5,
  // 6, 7 and 8 give slots 2, 0, 1 and 2.
  std::vector<Connection*> seen;
  for (int i = 0; i < 4; ++i) {
    store_->database().read([&](Connection& conn) { seen.push_back(&conn); });
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_EQ(seen[0], seen[3]);
}

// Two writers share the one write connection while four threads read the same group. Every insert
// must change the message and the group's figures together, or the totals at the end drift apart.
TEST_F(StoreTest, ConcurrentWritersAndReadersRunClean) {
  reopen(Store::Options{.processors = 4});
  constexpr int kWriters = 2;
  constexpr int kPerWriter = 150;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        wire::ChatMessage m;
        m.group_id = "g";
        m.id = fmt::format("{}-{:04}", w, i);
        m.timestamp = i;
        m.media_size = 10;
        // A failed ASSERT in a thread returns from that thread's lambda only, so the joins below
        // are still reached.
        ASSERT_TRUE(store_->messages().insert_message(m));
        // Both writers also insert one shared message: it must count once.
        m.id = fmt::format("shared-{:04}", i);
        ASSERT_TRUE(store_->messages().insert_message(m));
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto page = store_->messages().list_recent_messages("g", 20);
        ASSERT_TRUE(page) << page.error().message();
        ASSERT_TRUE(store_->groups().get_group_stats("g"));
      }
    });
  }
  // The writers were added first, so they hold the first kWriters places. They must be joined
  // before the flag is set: the readers loop until then, and joining one earlier would never
  // return.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  // 2 * 150 messages of the writers' own plus 150 shared ones make 450, and at 10 bytes each the
  // total size is 4500.
  const std::uint64_t expected = kWriters * kPerWriter + kPerWriter;
  EXPECT_EQ(*store_->messages().count_group_messages("g"), static_cast<std::int64_t>(expected));
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{expected, expected * 10}));
}

// The application opens the store twice (its own handle and the media server's).
// Writes of both handles meet only in SQLite's file lock, where a transaction that
// read before it wrote would fail at once instead of waiting its turn.
TEST_F(StoreTest, TwoHandlesWriteAndReadAtOnce) {
  // This handle has its own write mutex and its own connections on the same file, so no lock
  // inside the process orders its writes against those of store_.
  auto second = Store::open(db_dir(), Store::Options{.processors = 2});
  ASSERT_TRUE(second) << second.error().message();
  Store* handles[] = {store_.get(), second->get()};
  constexpr int kThreadsPerHandle = 2;
  constexpr int kPerThread = 60;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::string first_failure;
  std::mutex failure_mutex;
  // Threads report here instead of asserting, so they run to the end and the final check shows how
  // many calls failed along with the first message. The mutex guards the string.
  auto fail = [&](const Error& error) {
    std::lock_guard lock(failure_mutex);
    if (failures++ == 0) first_failure = error.message();
  };
  std::vector<std::thread> writers;
  for (int h = 0; h < 2; ++h) {
    for (int t = 0; t < kThreadsPerHandle; ++t) {
      writers.emplace_back([&, h, t] {
        for (int i = 0; i < kPerThread; ++i) {
          wire::ChatMessage m;
          m.group_id = "g";
          m.id = fmt::format("{}-{}-{:03}", h, t, i);
          m.timestamp = i;
          m.media_size = 1;
          if (auto s = handles[h]->messages().insert_message(m); !s) fail(s.error());
          if (auto s = handles[h]->settings().set_config(m.id, "v"); !s) fail(s.error());
          // Each odd step deletes the message this same thread wrote one step earlier, such as
          // 0-1-000 at i = 1, so the row is there whatever the other threads do.
          if (i % 2 == 1) {
            if (auto s = handles[h]->messages().delete_message("g", fmt::format("{}-{}-{:03}", h, t, i - 1)); !s) {
              fail(s.error());
            }
          }
        }
      });
    }
  }
  std::vector<std::thread> readers;
  for (int h = 0; h < 2; ++h) {
    readers.emplace_back([&, h] {
      while (!done.load()) {
        if (auto page = handles[h]->messages().list_recent_messages("g", 20); !page) fail(page.error());
        if (auto stats = handles[h]->groups().get_group_stats("g"); !stats) fail(stats.error());
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // Every even-numbered message was deleted by its successor: half of them stay.
  const std::int64_t kept = 2 * kThreadsPerHandle * kPerThread / 2;
  EXPECT_EQ(*store_->messages().count_group_messages("g"), kept);
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{static_cast<std::uint64_t>(kept), static_cast<std::uint64_t>(kept)}));
}

// The write-ahead log is copied back into the database file by a thread of the
// store's own: the rows reach the file, and a store closed while a copy may be
// under way closes clean, with every row there when it opens again.
TEST_F(StoreTest, LogIsCopiedIntoTheDatabaseFileBesideTheWrites) {
  constexpr int kRows = 1500;  // about 6 MB: several copies' worth of log pages
  const std::string value(4000, 'x');
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(store_->settings().set_config(fmt::format("row-{:05}", i), value));
  }
  const auto file = db_dir() / "quorbelle.db";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Commits go to the log, so the file grows only when pages are copied into it. The target is
  // about half of what was written, since the last pages may stay in the log while it is below the
  // threshold. The deadline turns a missing copy into a failed check instead of an endless loop.
  while (std::filesystem::file_size(file) < 3u * 1024 * 1024 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(std::filesystem::file_size(file), 3u * 1024 * 1024) << "the log was never copied into the file";
  // More writes directly before the close, so that a copy can still be running when the store
  // shuts down.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store_->settings().set_config(fmt::format("more-{:05}", i), value));
  }
  // Closing detaches the log hook under the write mutex and then joins the copy thread, so nothing
  // uses the copy connection once it is closed.
  reopen();
  EXPECT_EQ(scalar("SELECT count(*) FROM config WHERE key LIKE 'row-%' OR key LIKE 'more-%'"), kRows + 200);
}

TEST_F(StoreTest, LockedDatabaseGivesBusyErrorNotAHang) {
  // Shorten the writer's wait so the test does not sit out the 5 s default.
  ASSERT_TRUE(store_->database().write([](Connection& conn) { return conn.exec("PRAGMA busy_timeout=50;"); }));
  // A connection outside the store takes none of its mutexes; the two meet only at SQLite's file
  // lock.
  Connection other = raw();
  ASSERT_TRUE(other.exec("PRAGMA busy_timeout=0; BEGIN IMMEDIATE;"));
  auto s = store_->settings().set_config("k", "v");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::kUnavailable) << s.error().message();
  EXPECT_TRUE(s.error().retryable());
  ASSERT_TRUE(other.exec("ROLLBACK;"));
  // Works only if the refused write left no transaction open on the write connection, since SQLite
  // rejects a BEGIN inside another one.
  EXPECT_TRUE(store_->settings().set_config("k", "v"));
}

TEST_F(StoreTest, WriteCommitsWhatSucceedsAndRollsBackWhatFails) {
  // The INSERT itself succeeds; it is the error returned after it that makes write() leave without
  // a commit, and the row goes with the transaction.
  Status failed = store().database().write([](Connection& conn) -> Status {
    if (auto s = conn.exec("INSERT INTO config (key, value) VALUES ('a', '1');"); !s) return s;
    return Error(ErrorCode::kInternal, "second step failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "second step failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM config WHERE key = 'a'"), 0);
  // The same insert with a Result that carries a value: the 7 must come back unchanged once the
  // commit has gone through.
  auto written = store().database().write([](Connection& conn) -> Result<int> {
    if (auto s = conn.exec("INSERT INTO config (key, value) VALUES ('a', '1');"); !s) return s.error();
    return 7;
  });
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM config WHERE key = 'a'"), 1);
}

}  // namespace
}  // namespace quorbelle::store
