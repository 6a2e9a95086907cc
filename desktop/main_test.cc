// Starts the built quorbelle executable in a temporary folder and stops it with a
// signal, as a user or a service manager would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "quorbelle/version.h"

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Child {
 public:
  // Starts the executable with `args` and only HOME (the temporary folder), an
  // empty list of IP-echo services and `env` ("NAME=value") in its environment;
  // stderr goes to `stderr_file`.
  Child(const std::vector<std::string>& args, const std::filesystem::path& home,
        const std::filesystem::path& stderr_file, const std::filesystem::path& stdout_file = "/dev/null",
        std::vector<std::string> env = {}) {
    std::vector<std::string> argv_s = {QB_QUORBELLE_EXE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("HOME=" + home.string());
    // The node asks no IP-echo service of the internet.
    env.push_back("QUORBELLE_IP_ECHO_URLS=");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Its own process group, so a restarted instance can be stopped with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    spawned_ = posix_spawn(&pid_, QB_QUORBELLE_EXE, &actions, &attr, argv.data(), envp.data()) == 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (spawned_) kill(-pid_, SIGKILL);
    if (spawned_ && !reaped_) wait();
  }
  // Stops every process of the child's group (a restarted instance among them).
  void stop_group() { kill(-pid_, SIGTERM); }
  bool spawned() const { return spawned_; }
  void signal(int sig) { kill(pid_, sig); }
  // The exit code when the child ends within `limit`; nothing (and the child
  // still running) otherwise.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < give_up) {
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (got < 0 && errno != EINTR) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // The exit code, or -1 when the child died by a signal.
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool reaped_ = false;
};

// The log is written by a thread of the child; give it a generous while to appear.
// Whether `file` comes to hold `text` at least `times` times within a minute.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::size_t times = 1) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string now = read_file(file);
    std::size_t found = 0;
    for (auto p = now.find(text); p != std::string::npos && found < times; p = now.find(text, p + 1)) ++found;
    if (found >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(QuorbelleExecutable, StartsWritesTheLogAndStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    quorbelle::testing::TempDir dir;
    const auto data = dir / "nested" / "data";
    Child child({"ignored", "--data-dir", data.string()}, dir.path(), dir / "stderr.txt");
    ASSERT_TRUE(child.spawned());
    const auto log_file = data / "quorbelle.log";
    ASSERT_TRUE(wait_for_text(log_file, " INFO quorbelle_desktop: Quorbelle ")) << read_file(dir / "stderr.txt");
    child.signal(sig);
    EXPECT_EQ(child.wait(), 0) << "signal " << sig;
    const std::string text = read_file(log_file);
    EXPECT_NE(text.find("starting, data dir " + data.string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(sig == SIGINT ? "Received SIGINT" : "Received SIGTERM"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(read_file(dir / "stderr.txt"), "");
  }
}

// The page's address that the process prints: "http://127.0.0.1:<port>/?token=<token>".
struct PageAddress {
  int port = 0;
  std::string token;
};

std::vector<PageAddress> page_addresses(const std::filesystem::path& stdout_file) {
  std::vector<PageAddress> out;
  std::istringstream in(read_file(stdout_file));
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "http://127.0.0.1:";
    const auto token_at = line.find("/?token=");
    if (!line.starts_with(prefix) || token_at == std::string::npos) continue;
    out.push_back({std::stoi(line.substr(prefix.size(), token_at - prefix.size())), line.substr(token_at + 8)});
  }
  return out;
}

std::vector<PageAddress> wait_for_addresses(const std::filesystem::path& stdout_file, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    auto found = page_addresses(stdout_file);
    if (found.size() >= count) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return page_addresses(stdout_file);
}

// One POST to the page bridge as the page makes it; the whole response.
std::string invoke(const PageAddress& page, const std::string& command, const std::string& body = "{}") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(page.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  const std::string host = "127.0.0.1:" + std::to_string(page.port);
  const std::string request = "POST /invoke/" + command + " HTTP/1.1\r\nHost: " + host +
                              "\r\nX-Quorbelle-Token: " + page.token + "\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)!write(fd, request.data(), request.size());
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return response;
}

std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// The lines of `text` that contain each of `marks`, in the order they were logged.
std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& marks) {
  std::vector<std::size_t> out;
  for (const auto& m : marks) out.push_back(text.find(m));
  return out;
}

TEST(QuorbelleExecutable, StartsEveryStepInOrderAndAnswersThePage) {
  quorbelle::testing::TempDir dir;
  const auto data = dir / "data";
  const auto out = dir / "stdout.txt";
  const auto log_file = data / "quorbelle.log";
  {
    Child child({"--no-window", "--data-dir", data.string()}, dir.path(), dir / "stderr.txt", out);
    ASSERT_TRUE(child.spawned());
    auto pages = wait_for_addresses(out, 1);
    ASSERT_EQ(pages.size(), 1u) << read_file(dir / "stderr.txt");
    EXPECT_EQ(body_of(invoke(pages[0], "get_app_version")), "{\"ok\":\"" + std::string(quorbelle::kCommitId) + "\"}");
    EXPECT_EQ(body_of(invoke(pages[0], "get_peers")), "{\"ok\":[]}");
    EXPECT_EQ(body_of(invoke(pages[0], "get_network_status")).rfind("{\"ok\":{\"nat_status\":\"Desconocido\",", 0), 0u);
    EXPECT_EQ(body_of(invoke(pages[0], "get_media_group_counts")), "{\"ok\":[]}");
    EXPECT_EQ(body_of(invoke(pages[0], "send_message", R"({"groupId":"g"})")),
              "{\"err\":\"command send_message missing required key text\"}");
    EXPECT_NE(invoke(pages[0], "get_app_versions").find("command get_app_versions not found"), std::string::npos);
    ASSERT_TRUE(wait_for_text(log_file, "[SETUP] run_network_loop started"));
    ASSERT_TRUE(wait_for_text(log_file, "[LOOP] alive: "));
    ASSERT_TRUE(wait_for_text(log_file, "Media HTTP server running on 127.0.0.1:"));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
  }
  const std::string text = read_file(log_file);
  const std::vector<std::string> order = {
      "Quorbelle " + std::string(quorbelle::kCommitId) + " starting, data dir " + data.string(),
      "[STARTUP] identity ",
      "[STARTUP] store opened",
      "[STARTUP] node built, agent quorbelle-desktop/" + std::string(quorbelle::kCommitId),
      "[STARTUP] run_lan_broadcast started",
      "Media server bound to port ",
      "Vezuz config loaded: enabled=false capacity=50GB bits=8 prefixes=[\"",
      "[LETHE-PATH] resolved root: " + (data / "lethe").string(),
      "[STARTUP] run_nerve_outbox_retry started",
      "Page served at http://127.0.0.1:",
      "[GROUP-STATS] Rebuilt rolling stats for 0 groups",
      "[MEDIA-SERVER] disk concurrency cap = ",
      "[SETUP] run_debug_fetch_worker started",
      "[SETUP] media-server-runtime started",
      "[SETUP] run_upload_progress_pump started",
      "[SETUP] run_hls_fetch_worker started",
      "[SETUP] run_download_scheduler started",
      "[SETUP] run_blocklist_updates started",
      "[SETUP] run_lethe_registry_saver started",
      "[SETUP] run_lethe_registry_pruner started",
      "[SETUP] run_lethe_warm_up started",
      "[SETUP] run_backup_replication_loop started",
      "[SETUP] run_presence_cycle started",
      "[SETUP] run_rendezvous_loop started",
      "[SETUP] run_lethe_connection_supervisor started",
      "[SETUP] run_network_loop started",
      "Subscribed to directory topic for group discovery",
      "[PEER-FILTER-V2] Purged legacy bootstrap_nodes.txt",
      "[BOOTSTRAP] Seeded 0 bootstrap address(es)",
      "[LOOP] started start_lethe_ingest",
      "[NAT] Could not discover public IP",
      "[LOOP] alive: 0 eventos, 0 lentos, max 0ms (), backlog_cmd~?",
      "Received SIGTERM",
  };
  const auto at = positions(text, order);
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << order[i] << "\n" << text;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << order[i - 1] << " before " << order[i];
    }
  }
  // The loop runs on its own task: its first line may come before or after the hook's.
  EXPECT_NE(text.find("[RENDEZVOUS] Peer rendezvous loop started (tick=30s)"), std::string::npos);
  EXPECT_NE(text.find("[FIREWALL] this system keeps no inbound rule per program"), std::string::npos);
  // The token stays out of the log.
  EXPECT_EQ(text.find(page_addresses(out)[0].token), std::string::npos);
  EXPECT_EQ(text.find("[RESPALDO]"), std::string::npos);

  // A second start: the same identity, nothing left to migrate or rebuild, and the
  // backup switch read from the environment (set, though empty: the loop stays off).
  std::string first_identity = text.substr(at[1], text.find('\n', at[1]) - at[1]);
  {
    Child child({"--no-window", "--data-dir", data.string()}, dir.path(), dir / "stderr.txt", out,
                {"QUORBELLE_DISABLE_BACKUP="});
    ASSERT_TRUE(wait_for_addresses(out, 2).size() == 2u);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string mark = "[SETUP] run_network_loop";
    while (read_file(log_file).find(mark) == read_file(log_file).rfind(mark) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
  }
  const std::string both = read_file(log_file);
  EXPECT_NE(both.find(first_identity.replace(first_identity.find("(generated now)"), 15, "(loaded)")), std::string::npos);
  std::size_t rebuilt = 0;
  for (auto p = both.find("[GROUP-STATS]"); p != std::string::npos; p = both.find("[GROUP-STATS]", p + 1)) ++rebuilt;
  EXPECT_EQ(rebuilt, 1u);
  const std::string second = both.substr(text.size());
  EXPECT_NE(second.find("[RESPALDO] DESACTIVADO por QUORBELLE_DISABLE_BACKUP"), std::string::npos) << second;
  EXPECT_EQ(second.find("run_backup_replication_loop"), std::string::npos) << second;
}

TEST(QuorbelleExecutable, RestartAppStartsAgainWithTheSameArguments) {
  quorbelle::testing::TempDir dir;
  const auto data = dir / "data";
  const auto out = dir / "stdout.txt";
  Child child({"--no-window", "--data-dir", data.string()}, dir.path(), dir / "stderr.txt", out);
  ASSERT_TRUE(child.spawned());
  auto pages = wait_for_addresses(out, 1);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_TRUE(wait_for_text(data / "quorbelle.log", "[SETUP] run_network_loop"));
  (void)invoke(pages[0], "restart_app");
  EXPECT_EQ(child.wait(), 0);
  // The new instance prints its own address and uses the same data folder.
  pages = wait_for_addresses(out, 2);
  ASSERT_EQ(pages.size(), 2u) << read_file(data / "quorbelle.log");
  EXPECT_NE(pages[1].token, pages[0].token);
  EXPECT_EQ(body_of(invoke(pages[1], "get_app_version")), "{\"ok\":\"" + std::string(quorbelle::kCommitId) + "\"}");
  // The new instance's page can answer before its log writer has written its
  // first lines.
  const std::string start = "starting, data dir " + data.string() + "\n";
  EXPECT_TRUE(wait_for_text(data / "quorbelle.log", start, 2)) << read_file(data / "quorbelle.log");
  EXPECT_NE(read_file(data / "quorbelle.log").find("restart_app: new instance started as process "), std::string::npos);
  child.stop_group();
}

TEST(QuorbelleExecutable, DefaultDataDirIsUnderHome) {
  quorbelle::testing::TempDir dir;
  Child child({"--data-dir"}, dir.path(), dir / "stderr.txt");
  ASSERT_TRUE(child.spawned());
  ASSERT_TRUE(wait_for_text(dir / ".local" / "share" / "quorbelle" / "quorbelle.log", "starting"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST(QuorbelleExecutable, DamagedIdentityIsLoggedAsPanicAndExits101) {
  quorbelle::testing::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "identity.mnemonic") << "not a seed phrase at all";
  Child child({"--no-window", "--data-dir", data.string()}, dir.path(), dir / "stderr.txt", dir / "stdout.txt");
  ASSERT_TRUE(child.spawned());
  EXPECT_EQ(child.wait(), 101);
  const std::string text = read_file(data / "quorbelle.log");
  const auto panic = text.find(" ERROR quorbelle_desktop: [PANIC] Failed to load identity: ");
  ASSERT_NE(panic, std::string::npos) << text;
  EXPECT_NE(text.find("nothing was changed", panic), std::string::npos) << text;
  // The reason is on standard error too, where the person sees it.
  EXPECT_TRUE(read_file(dir / "stderr.txt").starts_with("quorbelle: Failed to load identity: "))
      << read_file(dir / "stderr.txt");
  // Once: the log's "[PANIC]" line is not said there again.
  EXPECT_EQ(read_file(dir / "stderr.txt").find("[PANIC]"), std::string::npos) << read_file(dir / "stderr.txt");
  // Nothing after the identity ran: no store, no page, and the phrase file as it was.
  EXPECT_FALSE(std::filesystem::exists(data / "db"));
  EXPECT_EQ(read_file(dir / "stdout.txt"), "");
  EXPECT_EQ(read_file(data / "identity.mnemonic"), "not a seed phrase at all");
  EXPECT_FALSE(std::filesystem::exists(data / "identity.key"));
}

TEST(QuorbelleExecutable, UncreatableDataDirFailsWith101AndNoLog) {
  quorbelle::testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  const auto data = dir / "file" / "data";
  Child child({"--data-dir", data.string()}, dir.path(), dir / "stderr.txt");
  ASSERT_TRUE(child.spawned());
  EXPECT_EQ(child.wait(), 101);
  EXPECT_TRUE(read_file(dir / "stderr.txt").starts_with("quorbelle: Failed to create data dir: "))
      << read_file(dir / "stderr.txt");
  EXPECT_FALSE(std::filesystem::exists(dir / ".local"));
}


// --version and --help answer and exit, and an option the program does not know
// is refused with the usage line; none of them makes a folder, writes a log or
// starts a node (which would print its page's address and run on).
TEST(QuorbelleExecutable, VersionHelpAndUnknownOptionsAnswerWithoutStartingAnything) {
  const std::string usage = "usage: quorbelle [--data-dir PATH] [--no-window] [--version] [--help]\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // the whole standard output, or its start for --help
    std::string err;  // the whole standard error
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, std::string(quorbelle::kCommitId) + "\n", ""},
      {{"--no-window", "--data-dir", "DATA", "--version"}, 0, std::string(quorbelle::kCommitId) + "\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"--verison"}, 2, "", "quorbelle: unknown option '--verison'\n" + usage},
      {{"--data-dir=DATA"}, 2, "", "quorbelle: unknown option '--data-dir=DATA'\n" + usage},
      {{"--no-window", "--version", "-x"}, 2, "", "quorbelle: unknown option '-x'\n" + usage},
  };
  for (const Case& c : cases) {
    quorbelle::testing::TempDir dir;
    const auto data = dir / "data";
    // "DATA" stands for the case's own folder, which must stay absent.
    auto with_data = [&](std::string text) {
      if (auto at = text.find("DATA"); at != std::string::npos) text.replace(at, 4, data.string());
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(with_data(a));
    const std::string what = ::testing::PrintToString(args);
    Child child(args, dir.path(), dir / "stderr.txt", dir / "stdout.txt");
    ASSERT_TRUE(child.spawned());
    const std::optional<int> code = child.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(code) << what << " is still running\n" << read_file(dir / "stdout.txt");
    EXPECT_EQ(*code, c.code) << what;
    const std::string out = read_file(dir / "stdout.txt");
    if (c.args == std::vector<std::string>{"--help"}) {
      EXPECT_TRUE(out.starts_with(c.out)) << out;
      for (const char* option : {"--data-dir PATH", "--no-window", "--version", "--help"}) {
        EXPECT_NE(out.find("\n  " + std::string(option) + " "), std::string::npos) << option << "\n" << out;
      }
    } else {
      EXPECT_EQ(out, c.out) << what;
    }
    EXPECT_EQ(read_file(dir / "stderr.txt"), with_data(c.err)) << what;
    EXPECT_FALSE(std::filesystem::exists(data)) << what;
    EXPECT_FALSE(std::filesystem::exists(dir / ".local")) << what;
  }
}

}  // namespace
