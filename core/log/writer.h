#pragma once
// Where log lines go. `AsyncLineWriter` takes lines from any thread and hands them
// to a `LineSink` on one writer thread of its own, so a caller never waits for the
// disk: when the bounded queue is full the new line is dropped, not the caller held.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/error.h"

namespace quorbelle::log {

// Receives finished lines (without the newline). Only the writer thread calls it.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(std::string_view line) = 0;
  virtual void flush() = 0;
};

// Appends to `file` (created when missing). Before a line would take the file past
// `max_size` bytes the file is rotated: "name.log" becomes "name.1.log", "name.1.log"
// becomes "name.2.log" and so on; at most `max_files` older files are kept, nothing
// is compressed. A single line longer than `max_size` still goes into one file.
Result<std::unique_ptr<LineSink>> open_rotating_file(const std::filesystem::path& file,
                                                     std::size_t max_size, std::size_t max_files);

class AsyncLineWriter {
 public:
  // Starts the writer thread. `capacity` is the most lines waiting at one time.
  AsyncLineWriter(std::unique_ptr<LineSink> sink, std::size_t capacity);
  // Writes what is queued, then stops (as close()).
  ~AsyncLineWriter();
  AsyncLineWriter(const AsyncLineWriter&) = delete;
  AsyncLineWriter& operator=(const AsyncLineWriter&) = delete;

  // Queues `line`. Returns false, dropping the line, when the queue is full or the
  // writer is closed. Never waits for the writer thread.
  bool try_push(std::string line);

  // Blocks until every line queued before the call is written and the sink flushed.
  // Returns at once after close(). Must not be called from the sink.
  void flush();

  // Writes what is queued, flushes and ends the writer thread. Idempotent; lines
  // pushed afterwards are dropped.
  void close();

  // Lines dropped so far because the queue was full or closed.
  std::uint64_t dropped() const;

 private:
  void run();

  std::unique_ptr<LineSink> sink_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // the writer thread waits here for lines or close
  std::condition_variable written_;  // flush() waits here for the writer to catch up
  std::deque<std::string> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;  // lines written and flushed
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  bool stopped_ = false;  // the writer thread has ended
  // The writer thread sleeps until a line comes: only then does a line wake it.
  bool writer_waiting_ = false;
  std::size_t flush_waiters_ = 0;
  std::thread thread_;
};

}  // namespace quorbelle::log
