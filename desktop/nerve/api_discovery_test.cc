// The search for a nerve's HTTP interface against scripted nerves on loopback
// ports of the scanned range. Each case runs in a network namespace of its own, so
// the well-known ports and the range hold only the case's own nerves.
#include "desktop/nerve/api_discovery.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/crypto/peer_id.h"
#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/nerve/testing/fake_nerve.h"

namespace quorbelle::desktop::nerve {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using testing::FakeAnswer;
using testing::FakeNerve;

class Page final : public state::AppHandle {
 public:
  Status emit(std::string_view event, std::string payload) override {
    std::lock_guard guard(lock_);
    events_.emplace_back(std::string(event), std::move(payload));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> events_;
};

FakeAnswer health_naming(const std::string& peer_id, std::chrono::milliseconds delay = 0ms, int status = 200) {
  return FakeAnswer{.status = status, .body = "{\"status\":\"ok\",\"peer_id\":\"" + peer_id + "\"}", .delay = delay};
}

class NerveApiDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)LogCapture::instance().take(); }

  NerveApiDiscovery inputs(const std::string& peer_id) {
    NerveApiDiscovery in;
    in.app = page;
    in.host = "127.0.0.1";
    in.peer_id = peer_id;
    in.data_dir = dir.path();
    in.alive_nerve_urls = alive;
    in.nerves = nerves;
    return in;
  }
  void list_nerve(const std::string& peer_id) {
    runtime.block_on([](auto list, std::string id) -> runtime::Task<void> {
      auto guard = co_await list->lock();
      state::NerveEntry entry;
      entry.peer_id = std::move(id);
      (**guard).push_back(std::move(entry));
    }(nerves, peer_id));
  }
  std::string api_url_of(const std::string& peer_id) {
    return runtime.block_on([](auto list, std::string id) -> runtime::Task<std::string> {
      auto guard = co_await list->lock();
      for (const auto& n : **guard) {
        if (n.peer_id == id) co_return n.http_url;
      }
      co_return std::string("(not listed)");
    }(nerves, peer_id));
  }
  void discover(const std::string& peer_id) { runtime.block_on(discover_nerve_api(inputs(peer_id))); }
  std::string file_text() {
    auto bytes = read_file(dir.path() / discovery::kNerveNodesFile);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(missing)");
  }
  std::size_t discovered_events() {
    std::size_t n = 0;
    for (const auto& [name, payload] : page->events()) {
      if (name == "nerve-discovered") {
        EXPECT_EQ(payload, "1");
        ++n;
      }
    }
    return n;
  }
  int logged(std::string_view text) { return count_containing(lines = LogCapture::instance().take(), text); }

  runtime::Runtime runtime{4, 4};
  quorbelle::testing::TempDir dir;
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::shared_ptr<state::Locked<state::StringSet>> alive = std::make_shared<state::Locked<state::StringSet>>();
  std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> nerves =
      std::make_shared<state::AsyncLocked<std::vector<state::NerveEntry>>>();
  const std::string peer = crypto::PeerId::random().to_base58();
  std::vector<std::string> lines;
};

TEST_F(NerveApiDiscoveryTest, AnAnsweringNerveIsSavedTidilyAnnouncedOnceAndListedWithItsAddress) {
  FakeNerve nerve(31000);
  nerve.on("/health", health_naming(peer));
  ASSERT_TRUE(write_file_atomic(dir.path() / discovery::kNerveNodesFile,
                                as_bytes(std::string_view("  http://10.1.2.3:8080  \n\n\nhttp://10.1.2.4:8080\n"))));
  list_nerve(peer);
  discover(peer);
  const std::string url = "http://127.0.0.1:31000";
  EXPECT_EQ(file_text(), "http://10.1.2.3:8080\nhttp://10.1.2.4:8080\n" + url);
  EXPECT_EQ(discovered_events(), 1u);
  EXPECT_EQ(alive->get(), state::StringSet{url});
  EXPECT_EQ(api_url_of(peer), url);
  EXPECT_EQ(logged("[IDENTIFY] Scanning 127.0.0.1 for nerve " + peer.substr(0, 16) + " HTTP API..."), 1);
  EXPECT_EQ(count_containing(lines, "[IDENTIFY] Found nerve API: " + url), 1);
  EXPECT_EQ(count_containing(lines, "[IDENTIFY] Nerve API alive, adding to nerve_nodes.txt + alive_nerve_urls: " + url),
            1);
  // The scan's probe and the health check.
  EXPECT_EQ(nerve.count("/health"), 2u);

  // Found again: already saved, so only the scan asks and nothing is announced.
  discover(peer);
  EXPECT_EQ(nerve.count("/health"), 3u);
  EXPECT_EQ(discovered_events(), 1u);
  EXPECT_EQ(file_text(), "http://10.1.2.3:8080\nhttp://10.1.2.4:8080\n" + url);
}

struct Refusal {
  std::string name;
  // The scan's answer, then the health check's.
  std::function<std::vector<FakeAnswer>(const std::string& peer)> answers;
  bool port_found;
  std::string line;
};

TEST_F(NerveApiDiscoveryTest, ANerveOfAnotherIdentityOrOneThatFailsItsHealthCheckIsNotSaved) {
  const std::string url = "http://127.0.0.1:31000";
  const std::vector<Refusal> cases = {
      {"another peer id",
       [](const std::string&) {
         const std::string other = crypto::PeerId::random().to_base58();
         return std::vector<FakeAnswer>{health_naming(other), health_naming(other)};
       },
       false, "[IDENTIFY] Port scan failed for nerve at 127.0.0.1"},
      {"503", [](const std::string& p) { return std::vector<FakeAnswer>{health_naming(p), health_naming(p, 0ms, 503)}; },
       true, "[IDENTIFY] Nerve API not reachable: " + url},
      {"6 s", [](const std::string& p) { return std::vector<FakeAnswer>{health_naming(p), health_naming(p, 6s)}; },
       true, "[IDENTIFY] Nerve API not reachable: " + url},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = crypto::PeerId::random().to_base58();
    {
      FakeNerve nerve(31000);
      const std::vector<FakeAnswer> answers = c.answers(id);
      nerve.script("/health", {answers[0]});
      nerve.on("/health", answers[1]);
      list_nerve(id);
      discover(id);
    }
    EXPECT_EQ(logged(c.line), 1);
    EXPECT_EQ(file_text(), "(missing)");
    EXPECT_TRUE(alive->get().empty());
    EXPECT_EQ(discovered_events(), 0u);
    // A found port is the nerve's address even when it did not answer its check.
    EXPECT_EQ(api_url_of(id), c.port_found ? url : std::string());
  }
}

TEST_F(NerveApiDiscoveryTest, TwoDiscoveriesAtOnceKeepBothLines) {
  const std::string other = crypto::PeerId::random().to_base58();
  FakeNerve first(30500);
  FakeNerve second(31500);
  first.on("/health", health_naming(peer));
  second.on("/health", health_naming(other, 200ms));
  ASSERT_TRUE(write_file_atomic(dir.path() / discovery::kNerveNodesFile, as_bytes(std::string_view("http://10.9.9.9:1"))));
  std::promise<void> one_done;
  std::promise<void> two_done;
  auto run = [](NerveApiDiscovery in, std::promise<void>* done) -> runtime::Task<void> {
    co_await discover_nerve_api(std::move(in));
    done->set_value();
  };
  runtime::spawn(runtime.executor(), run(inputs(peer), &one_done));
  runtime::spawn(runtime.executor(), run(inputs(other), &two_done));
  ASSERT_EQ(one_done.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(two_done.get_future().wait_for(60s), std::future_status::ready);
  const std::vector<std::string> saved = discovery::read_list_file(dir.path() / discovery::kNerveNodesFile);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0], "http://10.9.9.9:1");
  EXPECT_EQ(std::set<std::string>(saved.begin() + 1, saved.end()),
            (std::set<std::string>{"http://127.0.0.1:30500", "http://127.0.0.1:31500"}));
  EXPECT_EQ(discovered_events(), 2u);
  EXPECT_EQ(alive->get().size(), 2u);
}

}  // namespace
}  // namespace quorbelle::desktop::nerve
