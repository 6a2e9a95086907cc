#include "desktop/discovery/peer_lists.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::discovery {
namespace {

using Strings = std::vector<std::string>;

void write_raw(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
std::string read_raw(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Of one length, as real peer ids are: no id is part of another.
std::string peer(int i) {
  std::string n = std::to_string(i);
  return "12D3KooWPeer" + std::string(3 - n.size(), '0') + n;
}
std::string pub(int i) { return "/ip4/8.8.8." + std::to_string(i) + "/tcp/4001/p2p/" + peer(i); }

class PeerListsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path file = dir / "list.txt";
};

TEST_F(PeerListsTest, ReadingTrimsAndSkips) {
  write_raw(file, "  /ip4/8.8.8.8/tcp/1 \r\n\r\n\t\n/ip4/10.0.0.1/tcp/1\n/ip4/8.8.8.8/tcp/1");
  EXPECT_EQ(read_list_file(file), (Strings{"/ip4/8.8.8.8/tcp/1", "/ip4/10.0.0.1/tcp/1", "/ip4/8.8.8.8/tcp/1"}));
  EXPECT_EQ(read_public_addresses(file), (Strings{"/ip4/8.8.8.8/tcp/1", "/ip4/8.8.8.8/tcp/1"}));
  EXPECT_EQ(read_list_file(dir / "missing.txt"), Strings{});
  write_raw(file, "/ip4/8.8.8.8/tcp/1\n\xff\xfe\n");
  EXPECT_EQ(read_list_file(file), Strings{});  // not UTF-8
}

TEST_F(PeerListsTest, BootstrapAddresses) {
  for (int i = 0; i < 10; ++i) remember_bootstrap_address(file, pub(i));
  remember_bootstrap_address(file, pub(10));
  auto entries = read_list_file(file);
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries.front(), pub(1));  // the oldest went
  // The same peer at a new address replaces its entry and moves to the end.
  remember_bootstrap_address(file, "/ip4/9.9.9.9/tcp/4001/p2p/" + peer(3));
  entries = read_list_file(file);
  EXPECT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries.back(), "/ip4/9.9.9.9/tcp/4001/p2p/" + peer(3));
  EXPECT_EQ(std::count(entries.begin(), entries.end(), pub(3)), 0);
  // No trailing line feed.
  EXPECT_NE(read_raw(file).back(), '\n');

  // A private address leaves the file byte for byte, private entries and all.
  write_raw(file, "/ip4/192.168.1.1/tcp/1\n" + pub(1) + "\n");
  remember_bootstrap_address(file, "/ip4/10.0.0.5/tcp/4001/p2p/" + peer(5));
  EXPECT_EQ(read_raw(file), "/ip4/192.168.1.1/tcp/1\n" + pub(1) + "\n");
  // A public one drops them; without "/p2p/" nothing counts as the same peer.
  remember_bootstrap_address(file, "8.8.4.4:4001");
  remember_bootstrap_address(file, "8.8.4.4:4001");
  EXPECT_EQ(read_list_file(file), (Strings{pub(1), "8.8.4.4:4001", "8.8.4.4:4001"}));
}

TEST_F(PeerListsTest, KnownPeersAreStampedCappedAndReplaced) {
  for (int i = 0; i < 51; ++i) persist_known_peer(file, pub(i), 1000 + i);
  auto entries = read_list_file(file);
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front(), "1001|" + pub(1));
  EXPECT_EQ(entries.back(), "1050|" + pub(50));
  persist_known_peer(file, "/ip4/7.7.7.7/tcp/1/p2p/" + peer(7), 2000);
  entries = read_list_file(file);
  EXPECT_EQ(entries.back(), "2000|/ip4/7.7.7.7/tcp/1/p2p/" + peer(7));
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.find(peer(7)) != std::string::npos; }),
            1);
  const std::string before = read_raw(file);
  persist_known_peer(file, "/ip4/127.0.0.1/tcp/1/p2p/" + peer(90), 3000);
  EXPECT_EQ(read_raw(file), before);
}

TEST_F(PeerListsTest, LoadingKnownPeers) {
  const std::int64_t now = 10'000'000;
  const std::string relayed_twice = "/ip4/8.8.8.1/tcp/1/p2p/" + peer(1) + "/p2p/" + peer(2) + "/p2p-circuit/p2p/" + peer(3);
  write_raw(file, std::to_string(now - 604800) + "|" + pub(1) + "\n" +   // exactly 7 days: stays
                      std::to_string(now - 604801) + "|" + pub(2) + "\n" +  // one second more: goes
                      "+" + std::to_string(now) + "|" + pub(3) + "\n" +     // a '+' is a stamp
                      std::to_string(now) + "|" + relayed_twice + "\n" +    // malformed: goes
                      std::to_string(now) + "|/ip4/8.8.8.4/tcp/1/p2p/" + peer(4) + "/p2p/" + peer(4) + "\n" +
                      std::to_string(now) + "|/ip4/10.0.0.1/tcp/1\n" +      // private: goes
                      pub(5) + "\n" +                                        // older format
                      "someday|" + pub(6) + "\n");                           // older format, whole
  auto& lines = testing::LogCapture::instance();
  lines.take();
  auto got = load_known_peers(file, now);
  EXPECT_EQ(got, (Strings{pub(1), pub(3), "/ip4/8.8.8.4/tcp/1/p2p/" + peer(4), pub(5), pub(6)}));
  EXPECT_EQ(read_list_file(file),
            (Strings{std::to_string(now - 604800) + "|" + pub(1), "+" + std::to_string(now) + "|" + pub(3),
                     std::to_string(now) + "|/ip4/8.8.8.4/tcp/1/p2p/" + peer(4), pub(5), "someday|" + pub(6)}));
  EXPECT_EQ(testing::count_containing(lines.take(),
                                      "[PEER-TTL] Purged 3 stale/malformed peers, 5 remaining after normalisation"),
            1);
  // Nothing to change: no write, no line.
  const auto written = std::filesystem::last_write_time(file);
  const std::string before = read_raw(file);
  EXPECT_EQ(load_known_peers(file, now).size(), 5u);
  EXPECT_EQ(read_raw(file), before);
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  EXPECT_EQ(testing::count_containing(lines.take(), "[PEER-TTL]"), 0);
  // A clock that cannot be read expires nothing.
  write_raw(file, "1|" + pub(1));
  EXPECT_EQ(load_known_peers(file, std::nullopt), Strings{pub(1)});
}

TEST_F(PeerListsTest, GhostIdentities) {
  write_raw(file, pub(1) + "\n" + pub(2) + "\n" + "9|" + pub(1) + "\n");
  auto& lines = testing::LogCapture::instance();
  lines.take();
  purge_ghost_identity(file, peer(9));
  EXPECT_EQ(read_raw(file), pub(1) + "\n" + pub(2) + "\n" + "9|" + pub(1) + "\n");  // untouched
  purge_ghost_identity(file, "");                                                 // would match all
  EXPECT_EQ(read_list_file(file).size(), 3u);
  purge_ghost_identity(file, peer(1));
  EXPECT_EQ(read_raw(file), pub(2) + "\n");  // this writer ends with a line feed
  EXPECT_EQ(testing::count_containing(lines.take(), "[GHOST] Purgadas 2 entrada(s) de " + file.string() +
                                                        " para identidad fantasma 12D3KooW"),
            1);
  purge_ghost_identity(file, peer(2));
  EXPECT_EQ(read_raw(file), "");
}

TEST_F(PeerListsTest, AnEditRewritesAListButNeverOneItCannotRead) {
  auto keep_first = [](std::vector<std::string> lines) {
    if (lines.size() > 1) lines.resize(1);
    return lines;
  };
  // A missing list is an empty one.
  auto kept = edit_list_file(file, keep_first);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(read_raw(file), "");
  write_raw(file, pub(1) + "\n\n  " + pub(2) + "\n");
  kept = edit_list_file(file, keep_first);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<std::string>{pub(1)});
  EXPECT_EQ(read_raw(file), pub(1));
  // A file that is not a list (not UTF-8) stays as it is.
  write_raw(file, std::string("\xff\xfe") + pub(1));
  EXPECT_FALSE(edit_list_file(file, keep_first));
  EXPECT_EQ(read_raw(file), std::string("\xff\xfe") + pub(1));
}

// Updates from several threads at once lose none of each other's entries.
TEST_F(PeerListsTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) persist_known_peer(file, pub(t * 10 + i), 1000);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(read_list_file(file).size(), 40u);
}

// A file that is there but is not a list is never rewritten from the empty view
// that reading it gives, by any writer.
TEST_F(PeerListsTest, NoWriterRewritesAFileItCannotRead) {
  const std::string raw = std::string("\xff\xfe") + pub(1) + "\n" + "5|" + pub(2) + "\n";
  write_raw(file, raw);
  remember_bootstrap_address(file, pub(3));
  persist_known_peer(file, pub(4), 1000);
  EXPECT_TRUE(load_known_peers(file, 2000).empty());
  purge_ghost_identity(file, peer(1));
  EXPECT_FALSE(add_list_entry(file, pub(5)));
  auto removed = remove_list_entries(file, [](const std::string&) { return true; });
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code(), ErrorCode::kInvalidData);
  EXPECT_EQ(read_raw(file), raw);
}

TEST_F(PeerListsTest, AddAndRemoveWriteOnlyWhatChanged) {
  auto added = add_list_entry(file, "a:1");
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  added = add_list_entry(file, "a:1");
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);
  ASSERT_TRUE(add_list_entry(file, "b:2/"));
  EXPECT_EQ(read_raw(file), "a:1\nb:2/");
  write_raw(file, "a:1\r\n\n b:2/ \n");
  const auto before = std::filesystem::last_write_time(file);
  auto removed = remove_list_entries(file, [](const std::string& line) { return line == "c:3"; });
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(std::filesystem::last_write_time(file), before);  // nothing removed: not written
  removed = remove_list_entries(file, [](const std::string& line) { return line == "a:1"; });
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(read_raw(file), "b:2/");
}

// A write that fails answers the system's error and leaves the old list.
TEST_F(PeerListsTest, AFailedWriteIsReported) {
  write_raw(dir / "not_a_folder", "x");
  const auto inside = dir / "not_a_folder" / "list.txt";
  auto added = add_list_entry(inside, "a:1");
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().message().empty());
  EXPECT_FALSE(write_list_file(inside, {"a:1"}));
  EXPECT_FALSE(edit_list_file(inside, [](std::vector<std::string> lines) { return lines; }));
}

// Eight writers adding and removing their own lines at once: each change lands,
// none undoes another's.
TEST_F(PeerListsTest, EightWritersAtOnceLoseNoLine) {
  write_raw(file, "keep-me");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 16; ++i) {
        const std::string line = "w" + std::to_string(t) + ":" + std::to_string(i);
        EXPECT_TRUE(add_list_entry(file, line));
        if (i % 4 == 3) {
          EXPECT_TRUE(remove_list_entries(file, [&](const std::string& l) { return l == line; }));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = read_list_file(file);
  EXPECT_EQ(lines.size(), 1u + 8u * 12u);
  EXPECT_EQ(lines.front(), "keep-me");
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 16; ++i) {
      const std::string line = "w" + std::to_string(t) + ":" + std::to_string(i);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), i % 4 == 3 ? 0 : 1) << line;
    }
  }
}

// A writer killed in the middle of its writes leaves the old list or the new one,
// never a mixture or a cut.
TEST_F(PeerListsTest, AWriterKilledMidWriteLeavesAWholeList) {
  auto list_of = [](char c) {
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) lines.push_back(std::string(40, c) + std::to_string(i));
    return lines;
  };
  const auto a = list_of('a');
  const auto b = list_of('b');
  ASSERT_TRUE(write_list_file(file, a));
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)write_list_file(file, i % 2 == 0 ? b : a);
    }
    ::usleep(static_cast<useconds_t>(3000 + round * 7000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto lines = read_list_file(file);
    EXPECT_TRUE(lines == a || lines == b) << "round " << round << ": " << lines.size() << " lines";
  }
  // The next writer goes on from the whole list.
  ASSERT_TRUE(add_list_entry(file, "after"));
  EXPECT_EQ(read_list_file(file).back(), "after");
}

}  // namespace
}  // namespace quorbelle::discovery
