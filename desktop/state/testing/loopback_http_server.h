#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: each path answers with the raw
// bytes given for it (status line, headers and body as written, so a test can cut a
// body short or lie about its length), then the connection is closed. Unknown
// paths get 404. A path can also be made to stall: it reads the request and never
// answers until the server stops.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorbelle::desktop::state::testing {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  // Answers `path` with exactly `raw`.
  void route(const std::string& path, std::string raw);
  // A complete 200 answer with Content-Length.
  void serve_body(const std::string& path, const std::string& body);
  void stall(const std::string& path);
  // The request paths received, in order.
  std::vector<std::string> requests() const;
  // The request bodies (empty for a GET), in the same order.
  std::vector<std::string> bodies() const;

 private:
  void run();
  void serve(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::map<std::string, std::string> routes_;
  std::map<std::string, bool> stalled_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

}  // namespace quorbelle::desktop::state::testing
