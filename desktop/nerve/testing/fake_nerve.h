#pragma once
// A nerve for tests, on 127.0.0.1 at a port of its own: each path (the request
// target without its query) answers as the test scripts it, with a status, a body,
// a delay before answering and optionally the body cut into two writes; scripted
// answers are used once each, in order, then the path's standing answer. Every
// connection is served on a thread of its own, so a slow answer does not hold up
// the next request. Every request is recorded. Unknown paths answer 404.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorbelle::desktop::nerve::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string body;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  // The body in two writes with a pause between them.
  bool split = false;
  // Accept the request and never answer (until the nerve stops).
  bool stall = false;
  // Further header lines, each ending in "\r\n".
  std::string headers;
};

class FakeNerve {
 public:
  FakeNerve();
  // On the given loopback port (0: one the system picks) of `ip`, an address of
  // 127.0.0.0/8; throws when it is taken.
  explicit FakeNerve(std::uint16_t port, std::string ip = "127.0.0.1");
  ~FakeNerve();
  FakeNerve(const FakeNerve&) = delete;
  FakeNerve& operator=(const FakeNerve&) = delete;

  // "http://<ip>:<port>".
  std::string base_url() const;
  // "<ip>:<port>".
  std::string host_port() const;
  std::uint16_t port() const { return port_; }

  // The standing answer of `path`.
  void on(const std::string& path, FakeAnswer answer);
  // Answers used once each before the standing one.
  void script(const std::string& path, std::vector<FakeAnswer> answers);
  // An answer made from the request itself (takes precedence over the others).
  void handle(const std::string& path, std::function<FakeAnswer(const FakeRequest&)> fn);

  std::vector<FakeRequest> requests() const;
  // The targets of the requests to `path`, in order.
  std::vector<std::string> targets(const std::string& path) const;
  std::size_t count(const std::string& path) const;

 private:
  void accept_loop();
  void serve(int fd);
  FakeAnswer answer_for(const FakeRequest& request);
  // False when the nerve is stopping.
  bool pause(std::chrono::milliseconds how_long);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string ip_;
  mutable std::mutex lock_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, FakeAnswer> standing_;
  std::map<std::string, std::deque<FakeAnswer>> scripted_;
  std::map<std::string, std::function<FakeAnswer(const FakeRequest&)>> handlers_;
  std::vector<FakeRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace quorbelle::desktop::nerve::testing
