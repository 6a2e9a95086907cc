/*
 * Keeps a test binary's log lines in memory. One object is both the sink the process logger writes
 * to and the capture tests read, so lines pass from the logger into a locked vector and leave it
 * through take().
 */
#include "core/testing/log_capture.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/log/log.h"

namespace quorbelle::testing {
namespace {

class CapturedLines final : public log::LineSink, public LogCapture {
 public:
  void write(std::string_view line) override {
    std::lock_guard guard(lock_);
    lines_.emplace_back(line);
  }
  void flush() override {}
  std::vector<std::string> take() override {
    // The flush must come before the lock: write() takes the same mutex, and lines still on their
    // way have to land first.
    log::flush();
    std::lock_guard guard(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

CapturedLines& captured() {
  static CapturedLines* sink = [] {
    auto owned = std::make_unique<CapturedLines>();
    // The address is read before the move hands the sink to the logger.
    CapturedLines* raw = owned.get();
    (void)log::install(std::make_unique<log::Logger>(log::Filter::parse_lenient("quorbelle=debug,libp2p=info"),
                                                     std::move(owned), 1'000'000));
    return raw;
  }();
  return *sink;
}

}  // namespace

LogCapture& LogCapture::instance() { return captured(); }

int count_containing(const std::vector<std::string>& lines, std::string_view text) {
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace quorbelle::testing
