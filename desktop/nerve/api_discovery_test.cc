// The search for a nerve's HTTP interface against scripted nerves on loopback
// ports of the scanned range. Each case runs in a network namespace of its own, so
// the well-known ports and the range hold only the case's own nerves.
#include "desktop/nerve/api_discovery.h"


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

FakeAnswer health_naming(const std::string& peer_id, std::chrono::milliseconds delay = 0ms, int status = 200) {
  return FakeAnswer{.status = status, .body = "{\"status\":\"ok\",\"peer_id\":\"" + peer_id + "\"}", .delay = delay};
}

class NerveApiDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)LogCapture::instance().take(); }

  NerveApiDiscovery inputs(const std::string& peer_id) {
    NerveApiDiscovery in;
    in.host = "127.0.0.1";
    in.peer_id = peer_id;
    in.data_dir = dir.path();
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
  int logged(std::string_view text) { return count_containing(lines = LogCapture::instance().take(), text); }

  runtime::Runtime runtime{4, 4};
  quorbelle::testing::TempDir dir;
  std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> nerves =
      std::make_shared<state::AsyncLocked<std::vector<state::NerveEntry>>>();
  const std::string peer = crypto::PeerId::random().to_base58();
  std::vector<std::string> lines;
};

// A peer that names its own address as a nerve's host and answers "/health" there
// with its own peer id proves nothing: no line of "nerve_nodes.txt" names that
// host, so it is not even scanned, and nothing is saved, announced or addressed.
TEST_F(NerveApiDiscoveryTest, AHostNoListedNerveLivesOnIsNotSearchedAndNothingIsAdmitted) {
  FakeNerve self_made(8080);
  self_made.on("/health", health_naming(peer));
  ASSERT_TRUE(write_file_atomic(dir.path() / discovery::kNerveNodesFile,
                                as_bytes(std::string_view("http://10.1.2.3:8080\n127.0.0.10:8080\nhttp://127.0.0.1.example:1\n"))));
  list_nerve(peer);
  discover(peer);
  EXPECT_EQ(self_made.count("/health"), 0u);
  EXPECT_EQ(file_text(), "http://10.1.2.3:8080\n127.0.0.10:8080\nhttp://127.0.0.1.example:1\n");
  EXPECT_EQ(api_url_of(peer), "");
  EXPECT_EQ(logged("[IDENTIFY] Nerve " + peer.substr(0, 16) +
                   " at 127.0.0.1 is none of this node's nerves; its HTTP API is not looked for"),
            1);
  EXPECT_EQ(count_containing(lines, "Scanning"), 0);
}

// On a listed host, the found port is the nerve's address only when a line names
// it exactly; the file is never written here.
TEST_F(NerveApiDiscoveryTest, OnAListedHostOnlyAListedPortBecomesTheNervesAddress) {
  struct Case {
    std::string name;
    std::string file;
    std::string want_url;
    std::string line;
  };
  const std::string url = "http://127.0.0.1:31000";
  const std::vector<Case> cases = {
      {"listed with a trailing slash", "http://10.1.2.3:8080\nhttp://127.0.0.1:31000/\n", url,
       "[IDENTIFY] Found nerve API: " + url},
      {"another port of the host", "http://127.0.0.1:31001\n", "",
       "[IDENTIFY] Nerve API " + url + " of " + peer.substr(0, 16) + " is not in nerve_nodes.txt; not taken as a nerve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNerve nerve(31000);
    nerve.on("/health", health_naming(peer));
    ASSERT_TRUE(write_file_atomic(dir.path() / discovery::kNerveNodesFile, as_bytes(std::string_view(c.file))));
    list_nerve(peer);
    discover(peer);
    EXPECT_EQ(logged(c.line), 1);
    EXPECT_EQ(count_containing(lines, "[IDENTIFY] Scanning 127.0.0.1 for nerve " + peer.substr(0, 16)), 1);
    EXPECT_EQ(api_url_of(peer), c.want_url);
    EXPECT_EQ(file_text(), c.file);
    // The scan's probe alone: no health check of its own.
    EXPECT_EQ(nerve.count("/health"), 1u);
    runtime.block_on([](auto list) -> runtime::Task<void> {
      auto guard = co_await list->lock();
      (**guard).clear();
    }(nerves));
  }
}

TEST_F(NerveApiDiscoveryTest, ANerveOfAnotherIdentityIsNotFound) {
  FakeNerve nerve(31000);
  nerve.on("/health", health_naming(crypto::PeerId::random().to_base58()));
  ASSERT_TRUE(write_file_atomic(dir.path() / discovery::kNerveNodesFile, as_bytes(std::string_view("http://127.0.0.1:31000"))));
  list_nerve(peer);
  discover(peer);
  EXPECT_EQ(logged("[IDENTIFY] Port scan failed for nerve at 127.0.0.1"), 1);
  EXPECT_EQ(api_url_of(peer), "");
}

}  // namespace
}  // namespace quorbelle::desktop::nerve
