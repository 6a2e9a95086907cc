#pragma once
// The media server on 127.0.0.1 for tests and the benchmark: a real store in a
// temporary data folder, a runtime, a manual clock for the routes' waits, and a
// raw-socket client that reads the whole answer.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/media/server/media_server.h"
#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media::server::testing {

inline constexpr std::string_view kPageOrigin = "http://127.0.0.1:5173";

// Connects, sends `request` whole, and reads until the server closes (at most
// `limit`); the bytes read, also when the server closed early.
std::string raw_request(std::uint16_t port, std::string_view request,
                        std::chrono::seconds limit = std::chrono::seconds(60));
// "GET <target> HTTP/1.1" with our Host and `extra` fields (each ending in CRLF).
std::string get_request(std::uint16_t port, std::string_view target, std::string_view extra = "");
// A blocking socket connected to the port (-1 on failure); the caller closes it.
int connect_loopback(std::uint16_t port);

class ServerFixture {
 public:
  struct Options {
    bool manual_clock = true;
    bool debug_fetch = false;
    MediaServerLimits limits;
    std::size_t threads = 4;  // the runtime's; its blocking pool has twice as many
  };
  explicit ServerFixture(Options options);
  ServerFixture() : ServerFixture(Options{}) {}
  ~ServerFixture();

  std::uint16_t port() const { return server_->port(); }
  MediaServer& server() { return *server_; }
  store::Store& store() { return *store_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  std::filesystem::path media_root() const { return dir_.path() / "media"; }
  runtime::ManualClock& clock() { return clock_; }
  runtime::Receiver<SeekRequest>& seeks() { return seek_rx_; }
  runtime::Receiver<std::string>& hls_fetches() { return hls_rx_; }
  runtime::Receiver<std::string>& debug_fetches() { return debug_rx_; }
  const HlsCacheHandle& hls_cache() const { return cache_; }

  // Waits for `work` (a request on another thread) and moves the manual clock
  // forward by `step` whenever a task of the server sleeps on it.
  template <class T>
  T drive(std::future<T>& work, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    while (work.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock_.sleepers() > 0) clock_.advance(step);
    }
    return work.get();
  }
  // raw_request on another thread while the clock is driven.
  std::string request_driven(std::string_view request);

 private:
  quorbelle::testing::TempDir dir_;
  runtime::ManualClock clock_;
  std::shared_ptr<store::Store> store_;
  HlsCacheHandle cache_;
  runtime::Receiver<SeekRequest> seek_rx_;
  runtime::Receiver<std::string> hls_rx_;
  runtime::Receiver<std::string> debug_rx_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<MediaServer> server_;
};

}  // namespace quorbelle::media::server::testing
