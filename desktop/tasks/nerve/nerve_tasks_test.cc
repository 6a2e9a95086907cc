/*
 * Runs the nerve tasks against fake nerves on the loopback interface, with a real store and real
 * list files in a temporary directory. A common fixture holds the store, the loop and the recorded
 * page events; two derived fixtures add the inputs of the sync at start and the health checker. A
 * test writes lines or queues rows, runs a pass or a start, then checks the requests received, the
 * files, the events and the captured log. Rules about repeated failure need several runs, so the
 * files or the checker are kept between them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/runtime/local_loop.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "core/wire/group.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/nerve/testing/fake_nerve.h"
#include "desktop/state/app_state.h"
#include "desktop/state/testing/state_fixture.h"
#include "desktop/tasks/nerve/auto_sync.h"
#include "desktop/tasks/nerve/catch_up_task.h"
#include "desktop/tasks/nerve/health_checks.h"
#include "desktop/tasks/nerve/outbox_retry.h"

namespace quorbelle::desktop::tasks::nerve {
namespace {

using desktop::nerve::testing::FakeAnswer;
using desktop::nerve::testing::FakeNerve;
using desktop::nerve::testing::FakeRequest;
using Strings = std::vector<std::string>;
namespace qt = quorbelle::testing;

// The exact text, so that a test can show a file was left as it was, not merely that it parses to
// the same lines.
std::string read_raw(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces the file and adds no final newline; the temporary stream closes it at the end of the
// statement.
void write_raw(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one, which getsockname then reads back. listen
  // is never called, so a connection to it is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The socket address holds the port in network byte order.
  return ntohs(a.sin_port);
}

// Each test gets its own directory, store, loop, event recorder and nerve set, so nothing carries
// over from one test to the next.
class NerveTasksTest : public ::testing::Test {
 protected:
  NerveTasksTest() {
    auto opened = store::Store::open(dir / "db", {.processors = 2});
    EXPECT_TRUE(opened) << opened.error().message();
    store = std::shared_ptr<store::Store>(std::move(*opened));
  }
  // The pending rows; a failed read gives an empty list. The -1 must not cut the list short, since
  // one test counts 26 rows through it.
  std::vector<store::OutboxEntry> outbox() {
    auto rows = store->messages().nerve_outbox_pending(-1);
    return rows ? *rows : std::vector<store::OutboxEntry>{};
  }
  // Gives -1 for a row that is no longer pending, which sets an acknowledged row apart from one
  // with 0 attempts.
  std::int64_t attempts_of(const std::string& id) {
    for (const auto& r : outbox()) {
      if (r.msg_id == id) return r.attempts;
    }
    return -1;
  }
  // Enqueues the row, then marks it `attempts` times, so a test can start at any point of the
  // schedule without posting. A failed ASSERT here leaves only this helper, not the test.
  void queue(const std::string& id, int attempts, Bytes envelope = {1}) {
    ASSERT_TRUE(store->messages().nerve_outbox_enqueue(id, "g", envelope));
    for (int i = 0; i < attempts; ++i) ASSERT_TRUE(store->messages().nerve_outbox_mark_attempt(id));
  }
  // The payloads of the events with this name, in the order they were recorded; they are JSON
  // text, so a string payload carries its quotes.
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : handle->events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  // Declared before the store, so it is destroyed after it: the database files are in this
  // directory.
  qt::TempDir dir;
  std::shared_ptr<store::Store> store;
  runtime::LocalLoop loop;
  std::shared_ptr<state::testing::RecordingAppHandle> handle = std::make_shared<state::testing::RecordingAppHandle>();
  // The shared set of nerve URLs: the health checks and the sync at start fill it, the outbox
  // retry reads it.
  desktop::nerve::NerveUrls urls = std::make_shared<state::Locked<state::StringSet>>();
};

// The rows at 20, 30 and 50 show that the divisor changes on the ten itself: 20 would be due under
// 2, 30 under 3 and 50 under 5, but they are already judged by 3, 4 and 6. 198 and 204 are 33 and
// 34 times 6, so the divisor stays at 6 from 50 on.
TEST(OutboxRuleTest, DueTable) {
  struct Case {
    std::int64_t attempts;
    bool due;
  };
  for (const Case& c : std::vector<Case>{{0, true}, {9, true}, {10, true}, {11, false}, {12, true}, {13, false},
                                         {20, false}, {21, true}, {24, true}, {30, false}, {32, true}, {40, true},
                                         {44, false}, {45, true}, {50, false}, {54, true}, {198, true}, {204, true},
                                         {205, false}}) {
    EXPECT_EQ(outbox_row_due(c.attempts), c.due) << c.attempts;
  }
}

TEST_F(NerveTasksTest, OutboxPassPostsDueRowsAndCountsTheOthers) {
  FakeNerve nerve;
  nerve.on("/push-message", {.status = 500});
  // At 12 attempts the divisor is 12 / 10 + 1 = 2, so 12 is due and 13 is not. The envelopes
  // differ so that the body tells which row was posted.
  queue("twelve", 12, {12});
  queue("thirteen", 13, {13});
  std::optional<store::OutboxCursor> cursor;
  run_outbox_pass(*store, {nerve.base_url()}, cursor);
  ASSERT_EQ(nerve.count("/push-message"), 1u);
  EXPECT_EQ(nerve.requests()[0].body, std::string(1, '\x0c'));
  // Both counts rise by one: this one through the refused post, the other because a row that is
  // not due is marked without a post.
  EXPECT_EQ(attempts_of("twelve"), 13);
  EXPECT_EQ(attempts_of("thirteen"), 14);

  // With no nerve a due row is not counted, one that is not due is.
  queue("idle", 0);
  // This row now stands at 13 and would be counted in the next pass; removing it leaves the idle
  // row and the one at 14, both due.
  ASSERT_TRUE(store->messages().nerve_outbox_remove("twelve"));
  // Without the reset the next pass would go on after the last row seen instead of at the head of
  // the queue.
  cursor.reset();
  run_outbox_pass(*store, {}, cursor);
  EXPECT_EQ(attempts_of("idle"), 0);
  EXPECT_EQ(attempts_of("thirteen"), 14);  // 14 is due: not counted without a nerve
}

// Both rows are due, as 198 and 204 are multiples of 6, so both are posted and refused. Only the
// second is past the limit of 200.
TEST_F(NerveTasksTest, OutboxWarnsOnlyPastTwoHundredAttempts) {
  FakeNerve nerve;
  nerve.on("/push-message", {.status = 503});
  queue("m198", 198);
  queue("m204", 204);
  auto& lines = qt::LogCapture::instance();
  // Drops what was logged earlier, so that the counts below cover this pass alone.
  lines.take();
  std::optional<store::OutboxCursor> cursor;
  run_outbox_pass(*store, {nerve.base_url()}, cursor);
  auto logged = lines.take();
  // The number logged is the count read before the post, not the one after it.
  EXPECT_EQ(qt::count_containing(logged, "[NERVE-OUTBOX] Mensaje m204 lleva 204 intentos sin acuse"), 1);
  // One line with the tag in total means that the row at 198 gave none.
  EXPECT_EQ(qt::count_containing(logged, "[NERVE-OUTBOX]"), 1);
  EXPECT_EQ(nerve.count("/push-message"), 2u);
}

// 25 old rows that the nerve always refuses do not keep a newer one from its turn.
TEST_F(NerveTasksTest, RefusedOldRowsDoNotStarveANewerOne) {
  FakeNerve nerve;
  nerve.handle("/push-message", [](const FakeRequest& r) {
    return FakeAnswer{.status = r.body == "new" ? 200 : 500};
  });
  // As many rows as one pass takes, so the newer row falls outside the first page. The padded ids
  // sort in the order they are queued, with the newer row's id after them, since the cursor holds
  // the id next to the creation time.
  for (int i = 0; i < 25; ++i) queue(fmt::format("a{:02}", i), 0, {'o', 'l', 'd'});
  queue("z-newer", 0, {'n', 'e', 'w'});
  std::optional<store::OutboxCursor> cursor;
  run_outbox_pass(*store, {nerve.base_url()}, cursor);
  // The whole first pass went to refused rows; none was removed and the newer one has not been
  // posted yet.
  EXPECT_EQ(outbox().size(), 26u);
  // The same cursor is passed on, so this pass starts after the 25th row and reaches the newer
  // one.
  run_outbox_pass(*store, {nerve.base_url()}, cursor);
  EXPECT_EQ(attempts_of("z-newer"), -1);  // acknowledged and gone
  EXPECT_EQ(outbox().size(), 25u);
}

TEST_F(NerveTasksTest, OutboxRetryWaitsFortyFiveSecondsThenEveryMinute) {
  FakeNerve nerve;
  nerve.on("/push-message", {.status = 500});
  urls->with([&](auto& s) { s.insert(nerve.base_url()); });
  queue("m", 0);
  // Time moves only by advance(), so the waits of 45 s and 60 s cost no real time.
  runtime::ManualClock clock;
  loop.spawn(run_nerve_outbox_retry(store, urls, clock));
  // Moves the clock, then drives the loop until the task is asleep again, which means that a pass
  // set off by the move has ended. The check of the request count would otherwise race with the
  // pool thread.
  auto turn = [&](std::chrono::seconds by) {
    clock.advance(by);
    // The pass goes to the blocking pool and comes back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The real-time limit of 10 s keeps a task that never sleeps again from hanging the test.
    while (std::chrono::steady_clock::now() < until && clock.sleepers() == 0) {
      if (loop.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // Runs the task up to its first sleep; that wait must be registered before the clock moves, or
  // it would be measured from a later time.
  loop.poll();
  turn(std::chrono::seconds(44));
  EXPECT_EQ(nerve.count("/push-message"), 0u);
  turn(std::chrono::seconds(1));
  EXPECT_EQ(nerve.count("/push-message"), 1u);
  // 59 s after the first pass nothing is posted yet; the next second completes the 60 s period.
  turn(std::chrono::seconds(59));
  EXPECT_EQ(nerve.count("/push-message"), 1u);
  turn(std::chrono::seconds(1));
  EXPECT_EQ(nerve.count("/push-message"), 2u);
}

// Rows stay in the outbox across a reopen of the store and are retried from there.
TEST_F(NerveTasksTest, OutboxRowsSurviveAReopen) {
  queue("kept", 3, {7, 7});
  // Lets go of the first store before the same path is opened again.
  store.reset();
  auto reopened = store::Store::open(dir / "db", {.processors = 2});
  ASSERT_TRUE(reopened);
  store = std::shared_ptr<store::Store>(std::move(*reopened));
  FakeNerve nerve;
  nerve.on("/push-message", {.status = 200});
  std::optional<store::OutboxCursor> cursor;
  // A fresh cursor, as after a restart, starts at the head of the queue; with 3 attempts the row
  // is due.
  run_outbox_pass(*store, {nerve.base_url()}, cursor);
  ASSERT_EQ(nerve.count("/push-message"), 1u);
  EXPECT_EQ(nerve.requests()[0].body, std::string("\x07\x07"));
  EXPECT_TRUE(outbox().empty());
}

// Drives the sync at start. One run() stands for one start of the program; the files in the
// directory are what carries over between runs.
class AutoSyncTest : public NerveTasksTest {
 protected:
  AutoSyncInputs inputs() {
    AutoSyncInputs in;
    in.handle = handle;
    in.data_dir = dir.path();
    in.nerve_urls = urls;
    in.store = store;
    in.new_directory_groups = sender;
    // No wait before the sync, so a test runs straight through on the real clock.
    in.first_wait = std::chrono::milliseconds(0);
    in.health_limit = std::chrono::milliseconds(2000);
    in.connect_limit = std::chrono::milliseconds(2000);
    return in;
  }
  void run() { loop.run(run_nerve_auto_sync(inputs())); }
  std::filesystem::path nerves_file() { return dir / "nerve_nodes.txt"; }
  std::filesystem::path bootstrap_file() { return dir / "bootstrap_nodes.txt"; }

  // The sender must come before the receiver, whose initializer subscribes to it.
  runtime::BroadcastSender<std::string> sender = runtime::broadcast_channel<std::string>(1024);
  runtime::BroadcastReceiver<std::string> receiver = sender.subscribe();
};

// The lines a:1, http://b:2/ and c:3, of which only c answers: a and b leave the
// file only when they fail again at the next start.
TEST_F(AutoSyncTest, DeadNervesLeaveOnlyAtTheirSecondFailedStart) {
  FakeNerve c;
  c.on("/health", {.body = "ok"});
  c.on("/directory", {.body = "{\"groups\":[]}"});
  // The lines take three forms: without a scheme, with a scheme and a final slash, and, for the
  // live nerve, host and port alone.
  const std::string a = fmt::format("127.0.0.1:{}", closed_port());
  const std::string b = fmt::format("http://127.0.0.1:{}/", closed_port());
  write_raw(nerves_file(), a + "\n" + b + "\n" + c.host_port());
  auto& lines = qt::LogCapture::instance();
  lines.take();
  run();
  // The payload is the number of live nerves: one of three.
  EXPECT_EQ(events("nerve-discovered"), Strings{"1"});
  // After one failure the lines stay, spelled as they were written.
  EXPECT_EQ(discovery::read_list_file(nerves_file()), (Strings{a, b, c.host_port()}));
  // The set holds a full URL although the file line has no scheme.
  EXPECT_EQ(urls->get(), state::StringSet{"http://" + c.host_port()});
  EXPECT_EQ(c.targets("/directory"), Strings{"/directory"});
  EXPECT_EQ(qt::count_containing(lines.take(), "[DIR-FETCH] Nerve " + c.host_port() + " has 0 groups in directory"), 1);

  // A line added by the user between the two starts is not judged by the notes.
  const std::string later = fmt::format("127.0.0.1:{}", closed_port());
  ASSERT_TRUE(discovery::add_list_entry(nerves_file(), later));
  run();
  // The first two lines have now failed at two starts and are gone, while the added one has failed
  // only once.
  EXPECT_EQ(discovery::read_list_file(nerves_file()), (Strings{c.host_port(), later}));
  EXPECT_EQ(qt::count_containing(lines.take(), "[CLEANUP] Removed 2 dead nerve(s), 1 alive"), 1);
}

TEST_F(AutoSyncTest, NoNetworkRemovesNothing) {
  const std::string a = fmt::format("127.0.0.1:{}", closed_port());
  const std::string b = fmt::format("127.0.0.1:{}", closed_port());
  write_raw(nerves_file(), a + "\n" + b);
  // A TCP line on a closed port, which would be judged dead if other nodes could be reached.
  write_raw(bootstrap_file(), fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/12D3KooWX", closed_port()));
  const std::string nerves_before = read_raw(nerves_file());
  const std::string boot_before = read_raw(bootstrap_file());
  // Three starts, one more than are enough to remove a dead line when another nerve answers.
  for (int start = 0; start < 3; ++start) run();
  EXPECT_EQ(read_raw(nerves_file()), nerves_before);
  EXPECT_EQ(read_raw(bootstrap_file()), boot_before);
  // Each start still reports its count of live nerves, here 0.
  EXPECT_EQ(events("nerve-discovered"), (Strings{"0", "0", "0"}));
}

TEST_F(AutoSyncTest, NoNerveLinesSkipsEverything) {
  // A bootstrap line alone does not make the sync run: it takes a nerve line.
  write_raw(bootstrap_file(), "/ip4/1.2.3.4/udp/1/quic-v1");
  auto& lines = qt::LogCapture::instance();
  lines.take();
  run();
  EXPECT_EQ(qt::count_containing(lines.take(), "No nerve nodes configured, skipping auto-sync"), 1);
  // Not even a count of 0 is sent to the page.
  EXPECT_TRUE(handle->events().empty());
}

TEST_F(AutoSyncTest, BootstrapLinesAgainstAListenerAndAClosedPort) {
  FakeNerve nerve;  // a nerve to make the pass run, and a TCP listener for the bootstrap
  nerve.on("/health", {.body = "ok"});
  write_raw(nerves_file(), nerve.base_url());
  const std::string alive = fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/12D3KooWA", nerve.port());
  const std::string dead = fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/12D3KooWB", closed_port());
  // Neither this line nor the next yields a host and TCP port to try, so they are never judged and
  // stay through each start.
  const std::string quic = "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWC";
  const std::string dns = "/dns4/example.org/tcp/4001/p2p/12D3KooWD";
  write_raw(bootstrap_file(), alive + "\n" + dead + "\n" + quic + "\n" + dns);
  run();
  // The dead line has failed once and stays; the second start removes it.
  EXPECT_EQ(discovery::read_list_file(bootstrap_file()), (Strings{alive, dead, quic, dns}));
  run();
  EXPECT_EQ(discovery::read_list_file(bootstrap_file()), (Strings{alive, quic, dns}));
  // All alive now: the file is not rewritten.
  const auto written = std::filesystem::last_write_time(bootstrap_file());
  run();
  EXPECT_EQ(std::filesystem::last_write_time(bootstrap_file()), written);
}

TEST_F(AutoSyncTest, DirectoryImport) {
  // Ids of 64 lowercase hex digits are accepted; the list below also holds ids that are not.
  const std::string good(64, 'a');
  const std::string second(64, 'c');
  // The doubled braces are literal ones to fmt. The first two entries have odd values but usable
  // ids and names; the other five are dropped: an empty name, a numeric id, an id that is a path,
  // an uppercase id and an item that is no object.
  const std::string body = fmt::format(
      R"({{"groups":[{{"id":"{0}","name":"Uno","description":"d","creator_name":"ana","created_at":1.5,)"
      R"("member_count":4294967297,"tags":["x",3,"y"]}},)"
      R"({{"id":"{1}","name":"Dos","created_at":-5,"member_count":-1}},)"
      R"({{"id":"{2}","name":""}},{{"id":42,"name":"numeric"}},{{"id":"../../etc","name":"path"}},)"
      R"({{"id":"{3}","name":"upper"}},"not an object"],"other":1}})",
      good, second, std::string(64, 'd'), std::string(64, 'A'));
  EXPECT_EQ(import_directory(*store, body, &sender), 2u);
  auto one = store->groups().get_directory_entry(good);
  // The first test is for the read itself, the second for an entry being there.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->name, "Uno");
  EXPECT_EQ((*one)->description, "d");
  EXPECT_EQ((*one)->creator_name, "ana");
  // A fractional time such as 1.5 is not taken and becomes 0, while the negative whole number in
  // the second entry is kept.
  EXPECT_EQ((*one)->created_at, 0);
  // 4294967297 is 2^32 + 1, of which the low 32 bits leave 1; the -1 in the second entry becomes 0
  // instead.
  EXPECT_EQ((*one)->member_count, 1u);
  // The number among the tags is skipped without losing the strings around it.
  EXPECT_EQ((*one)->tags, (Strings{"x", "y"}));
  auto two = store->groups().get_directory_entry(second);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->created_at, -5);
  EXPECT_EQ((*two)->member_count, 0u);
  EXPECT_EQ(*store->groups().count_directory(), 2);
  // The new ids were announced once; importing them again announces nothing.
  EXPECT_EQ(import_directory(*store, body, &sender), 2u);
  std::vector<std::string> announced;
  auto take = [&]() -> runtime::Task<void> {
    for (int i = 0; i < 2; ++i) {
      auto id = co_await receiver.recv();
      if (id) announced.push_back(*id);
    }
  };
  loop.run(take());
  EXPECT_EQ(announced, (Strings{good, second}));
  sender = runtime::broadcast_channel<std::string>(1);  // the old channel closes
  // On a closed channel recv() gives what is still queued first and fails only when nothing is
  // left, so a failure here proves that no third id was sent.
  auto rest = [&]() -> runtime::Task<bool> { co_return !(co_await receiver.recv()); };
  EXPECT_TRUE(loop.run(rest()));  // nothing more had been sent
  // A "groups" that is no array and a text that is no JSON both import nothing.
  EXPECT_EQ(import_directory(*store, "{\"groups\":{}}", nullptr), 0u);
  EXPECT_EQ(import_directory(*store, "not json", nullptr), 0u);
}

// One nerve's list adds a bounded number of new groups; what it says of groups
// already known is still merged.
TEST_F(AutoSyncTest, ADirectoryAnswerAddsABoundedNumberOfNewGroups) {
  const std::string known(64, 'b');
  wire::Group stub;
  stub.id = known;
  // The name that the nerve's list is to replace.
  stub.name = "grupo_bbbbbbbb";
  ASSERT_TRUE(store->groups().save_directory_entry(stub));
  std::string list = fmt::format(R"({{"id":"{}","name":"Conocido"}})", known);
  // Seven new groups follow the known one, against a limit of 3.
  for (char c : std::string("0123456")) {
    list += fmt::format(R"(,{{"id":"{}","name":"Nuevo {}"}})", std::string(64, c), c);
  }
  const std::string body = R"({"groups":[)" + list + "]}";
  // Three new groups and the known one, which does not use up the limit: 3 + 1 = 4.
  EXPECT_EQ(import_directory(*store, body, nullptr, 3), 4u);
  EXPECT_EQ(*store->groups().count_directory(), 4);
  EXPECT_EQ((**store->groups().get_directory_entry(known)).name, "Conocido");
  for (char c : std::string("0123456")) {
    // The first three new groups in list order get in: those of the digits 0, 1 and 2.
    EXPECT_EQ(store->groups().get_directory_entry(std::string(64, c))->has_value(), c < '3') << c;
  }
}

// An empty `found` means that no address is given. A leading plus sign is accepted, 65536 is one
// more than a port can hold, and lines with udp, ip6, dns4 or no port are left out.
TEST(BootstrapLineTest, HostAndPort) {
  struct Case {
    std::string line;
    std::string found;
  };
  for (const Case& c : std::vector<Case>{{"/ip4/1.2.3.4/tcp/4001/p2p/X", "1.2.3.4:4001"},
                                         {"/ip4/1.2.3.4/tcp/+80", "1.2.3.4:80"},
                                         {"/ip4/1.2.3.4/tcp/65536", ""},
                                         {"/ip4/1.2.3.4/udp/1/quic-v1", ""},
                                         {"/ip6/::1/tcp/1", ""},
                                         {"/ip4/1.2.3.4/tcp", ""},
                                         {"/dns4/x/tcp/1", ""}}) {
    auto got = bootstrap_host_port(c.line);
    EXPECT_EQ(got ? fmt::format("{}:{}", got->host, got->port) : "", c.found) << c.line;
  }
}

// Holds one checker for the whole test, so that failures add up from one pass() to the next.
class HealthTest : public NerveTasksTest {
 protected:
  // The fields below have their initial values before this body runs, so `discovered` is already
  // there; the checker is optional because it can only be built once the inputs are filled.
  HealthTest() {
    HealthCheckInputs in;
    in.data_dir = dir.path();
    in.discovered = discovered;
    in.healthy = urls;
    in.handle = handle;
    checker.emplace(std::move(in));
  }
  void pass() { loop.run(checker->pass()); }
  std::filesystem::path file() { return dir / "nerve_nodes.txt"; }

  std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> discovered =
      std::make_shared<state::AsyncLocked<std::vector<state::NerveEntry>>>();
  std::optional<NerveHealthChecker> checker;
};

TEST_F(HealthTest, TwoFailuresInARowPruneAFileLine) {
  FakeNerve sick;
  FakeNerve well;
  sick.on("/health", {.status = 503});
  well.on("/health", {.body = "ok"});
  // The final slash is part of the line: the log and the failure count use it as written, and only
  // the probed URL drops it.
  write_raw(file(), sick.base_url() + "/\n" + well.base_url());
  auto& lines = qt::LogCapture::instance();
  lines.take();
  pass();
  EXPECT_EQ(discovery::read_list_file(file()).size(), 2u);
  // The failing nerve leaves the healthy set at its first failure, one pass before its line leaves
  // the file.
  EXPECT_EQ(urls->get(), state::StringSet{well.base_url()});
  EXPECT_EQ(qt::count_containing(lines.take(), "[NERVE-HC] Nerve " + sick.base_url() + "/ failed health check (1/2)"), 1);
  EXPECT_EQ(sick.targets("/health"), Strings{"/health"});  // the slash is not doubled
  pass();
  EXPECT_EQ(discovery::read_list_file(file()), Strings{well.base_url()});
  auto logged = lines.take();
  EXPECT_EQ(qt::count_containing(logged, "Pruning dead nerve (2 consecutive failures): " + sick.base_url() + "/"), 1);
  EXPECT_EQ(qt::count_containing(logged, "[NERVE-HC] Pruned 1 dead nerve(s), 1 alive in file"), 1);
  // Two passes but one event: it is sent only when lines are pruned.
  EXPECT_EQ(events("nerve-discovered"), Strings{"0"});
}

TEST_F(HealthTest, ASlowAnswerFails) {
  FakeNerve slow;
  // Needed so that the pass reaches some nerve; with the slow one alone no failure would be
  // counted.
  FakeNerve well;
  // Just over the limit of 5 s, which the fixture leaves at its default.
  slow.on("/health", {.body = "ok", .delay = std::chrono::milliseconds(5100)});
  well.on("/health", {.body = "ok"});
  write_raw(file(), slow.base_url() + "\n" + well.base_url());
  const auto started = std::chrono::steady_clock::now();
  pass();
  // The check is cut off at about 5 s and the two run side by side; the rest is a margin.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
  EXPECT_EQ(urls->get(), state::StringSet{well.base_url()});
  EXPECT_EQ(checker->failure_counts().at(slow.base_url()), 1u);
}

// A line written twice is one candidate: a well nerve's file is never rewritten,
// and a dead one leaves with both its lines.
TEST_F(HealthTest, ALineWrittenTwiceIsOneCandidate) {
  FakeNerve well;
  FakeNerve sick;
  well.on("/health", {.body = "ok"});
  sick.on("/health", {.status = 500});
  write_raw(file(), well.base_url() + "\n" + well.base_url());
  const auto written = std::filesystem::last_write_time(file());
  pass();
  pass();
  EXPECT_EQ(std::filesystem::last_write_time(file()), written);
  // One request in each of the two passes; the repeated line would otherwise make it four.
  EXPECT_EQ(well.count("/health"), 2u);
  write_raw(file(), sick.base_url() + "\n" + sick.base_url() + "\n" + well.base_url());
  auto& lines = qt::LogCapture::instance();
  lines.take();
  pass();
  pass();
  EXPECT_EQ(discovery::read_list_file(file()), Strings{well.base_url()});
  // Counts distinct lines: three were written, two differ, one is pruned and one is left.
  EXPECT_EQ(qt::count_containing(lines.take(), "[NERVE-HC] Pruned 1 dead nerve(s), 1 alive in file"), 1);
}

// A line another writer adds while the checks run is still there after the prune.
TEST_F(HealthTest, ALineAddedDuringAPassIsKept) {
  FakeNerve sick;
  sick.on("/health", {.status = 503});
  write_raw(file(), sick.base_url());
  // The first failure; the 503 counts as an answer, so it is counted though this is the sole
  // nerve.
  pass();
  const std::string added = "http://192.0.2.1:3000";
  // Adds the line from inside the probe, when the pass has already read the file but not yet
  // pruned it.
  sick.handle("/health", [&](const FakeRequest&) {
    EXPECT_TRUE(discovery::add_list_entry(file(), added));
    return FakeAnswer{.status = 503};
  });
  pass();
  EXPECT_EQ(discovery::read_list_file(file()), Strings{added});
}

TEST_F(HealthTest, DiscoveredNervesAreCheckedButNeverWritten) {
  FakeNerve found;
  found.on("/health", {.body = "ok"});
  {
    // The guard must be gone before pass(), which takes the same lock; hence the inner block. The
    // first URL loses its slashes, and the second is nothing but slashes, so it becomes empty and
    // is skipped.
    auto guard = loop.run(discovered->lock());
    ASSERT_TRUE(guard);
    (*guard)->push_back({.peer_id = "p", .multiaddr = "", .http_url = found.base_url() + "//"});
    (*guard)->push_back({.peer_id = "q", .multiaddr = "", .http_url = "///"});
  }
  pass();
  EXPECT_EQ(urls->get(), state::StringSet{found.base_url()});
  // The nerve is healthy, yet no list file came into being.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(HealthTest, NoNetworkCountsNothing) {
  write_raw(file(), fmt::format("http://127.0.0.1:{}\nhttp://127.0.0.1:{}", closed_port(), closed_port()));
  const std::string before = read_raw(file());
  // Two counted failures would be enough to prune, so three passes show that none is counted.
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(read_raw(file()), before);
  EXPECT_TRUE(checker->failure_counts().empty());
  // The healthy set is still replaced, by an empty one.
  EXPECT_TRUE(urls->get().empty());
}

TEST_F(NerveTasksTest, CatchUpTaskTellsThePageOnlyWhenSomethingCame) {
  const std::string group(64, 'e');
  wire::Group g;
  g.id = group;
  g.name = "g";
  ASSERT_TRUE(store->groups().save_group(g));
  FakeNerve nerve;
  // The scripted answer serves the first request; later ones get the empty list set below. Its
  // message names a media file that the store does not hold, hence the pending count in the log.
  nerve.script("/messages", {FakeAnswer{.body = fmt::format(
                                 R"({{"messages":[{{"id":"m1","group_id":"{}","timestamp":5,"text":"t",)"
                                 R"("media_cid":"{}"}}]}})",
                                 group, std::string(64, 'f'))}});
  nerve.on("/messages", {.body = "{\"messages\":[]}"});
  auto& lines = qt::LogCapture::instance();
  lines.take();
  loop.run(nerve_message_catchup_task(handle, dir.path(), store, {nerve.host_port()}));
  EXPECT_EQ(events("new-message"), Strings{"\"nostr-nerve-sync\""});
  auto logged = lines.take();
  EXPECT_EQ(qt::count_containing(logged, "[NOSTR-SYNC] Auto-syncing 1 groups from 1 nerve(s)..."), 1);
  EXPECT_EQ(qt::count_containing(logged, "[NOSTR-SYNC] Synced 1 messages from nerves"), 1);
  EXPECT_EQ(qt::count_containing(logged, "[MEDIA] 1 media files pending from Nostr sync"), 1);
  // The second run stores nothing, so the number of events stays at one.
  loop.run(nerve_message_catchup_task(handle, dir.path(), store, {nerve.host_port()}));
  EXPECT_EQ(events("new-message").size(), 1u);
  // The second request asks from the timestamp of the stored message, 5, and not from the
  // beginning.
  EXPECT_TRUE(nerve.targets("/messages").back().find("&after=5&limit=1000") != std::string::npos);
}

}  // namespace
}  // namespace quorbelle::desktop::tasks::nerve
