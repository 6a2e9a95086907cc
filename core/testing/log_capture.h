#pragma once
// The process logger of a test binary, keeping its lines in memory so that tests
// can check what was logged. Installed on first use with the filter
// "quorbelle=debug,libp2p=info"; a binary that installs its own logger cannot use
// it.
#include <string>
#include <string_view>
#include <vector>

namespace quorbelle::testing {

class LogCapture {
 public:
  // The binary's capture, installing it the first time.
  static LogCapture& instance();

  // Every line logged since the last take(), once the writer has caught up.
  virtual std::vector<std::string> take() = 0;

  virtual ~LogCapture() = default;

 protected:
  LogCapture() = default;
};

// How many of `lines` contain `text`.
int count_containing(const std::vector<std::string>& lines, std::string_view text);

}  // namespace quorbelle::testing
