#include "core/log/writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace quorbelle::log {
namespace {

// The log stays out of the programs this process starts (the file manager, the
// media tools, a restarted instance of itself): each opening of the file, at start
// and after every rotation, is marked close-on-exec.
spdlog::file_event_handlers close_on_exec() {
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    if (file == nullptr) return;
    const int fd = fileno(file);
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    // The log names peers, groups and messages: the user's alone, a file an older
    // version left readable to others included.
    (void)fchmod(fd, S_IRUSR | S_IWUSR);
  };
  return handlers;
}

// spdlog's rotating sink does the size accounting and the renames; our lines are
// already formatted, so its pattern is just the text.
class RotatingFileSink final : public LineSink {
 public:
  RotatingFileSink(const std::filesystem::path& file, std::size_t max_size, std::size_t max_files)
      : sink_(file.string(), max_size, max_files, false, close_on_exec()) {
    sink_.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  }

  void write(std::string_view line) override {
    spdlog::details::log_msg msg(spdlog::string_view_t{}, spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    sink_.log(msg);
  }
  void flush() override { sink_.flush(); }

 private:
  spdlog::sinks::rotating_file_sink_st sink_;
};

}  // namespace

Result<std::unique_ptr<LineSink>> open_rotating_file(const std::filesystem::path& file,
                                                     std::size_t max_size, std::size_t max_files) {
  if (max_size == 0) return invalid_argument("log file size bound must be positive");
  try {
    return std::unique_ptr<LineSink>(new RotatingFileSink(file, max_size, max_files));
  } catch (const std::exception& e) {
    return io_error(e.what());
  }
}

// How long the writer waits for more lines after the first of a burst, and how
// many make a batch that is written at once.
constexpr std::chrono::milliseconds kGatherTime{2};
constexpr std::size_t kGatherLines = 512;

AsyncLineWriter::AsyncLineWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), thread_([this] {
        (void)pthread_setname_np(pthread_self(), "log-writer");
        run();
      }) {}

AsyncLineWriter::~AsyncLineWriter() { close(); }

bool AsyncLineWriter::try_push(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
    ++pushed_;
    // A sleeping writer is woken by the first line; one gathering a batch by the
    // line that fills it. Any other line it finds by itself: a wake per line would
    // cost every busy caller a system call.
    wake = (writer_waiting_ && queue_.size() == 1) || queue_.size() == kGatherLines;
  }
  if (wake) wake_.notify_one();
  return true;
}

void AsyncLineWriter::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = pushed_;
  ++flush_waiters_;
  wake_.notify_one();
  written_.wait(lock, [&] { return stopped_ || done_ >= target; });
  --flush_waiters_;
}

void AsyncLineWriter::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // Another caller is closing, or has closed; the join below is theirs.
      return;
    }
    closed_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t AsyncLineWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void AsyncLineWriter::run() {
  std::deque<std::string> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    writer_waiting_ = true;
    wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    writer_waiting_ = false;
    if (queue_.empty()) break;  // closed and drained
    // Lines come in bursts: what follows within a moment goes with this batch.
    wake_.wait_for(lock, kGatherTime,
                   [&] { return closed_ || flush_waiters_ > 0 || queue_.size() >= kGatherLines; });
    batch.swap(queue_);
    lock.unlock();
    // A failing disk must not take the process down with it: the line is lost,
    // the next one is tried again.
    for (const std::string& line : batch) {
      try {
        sink_->write(line);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "log write failed: %s\n", e.what());
      }
    }
    try {
      sink_->flush();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log flush failed: %s\n", e.what());
    }
    const std::uint64_t n = batch.size();
    batch.clear();
    lock.lock();
    done_ += n;
    written_.notify_all();
  }
  stopped_ = true;
  written_.notify_all();
}

}  // namespace quorbelle::log
