/*
 * Runs real node processes in two linked network namespaces and talks to them from the test
 * process. A node is forked into its namespace, prints its page address with port and token on
 * stdout, and from then on is driven by HTTP requests and a websocket event stream, both over
 * sockets opened inside that namespace. Its log file supplies what the page does not tell, such as
 * identity and listen address. Port and token come from wait_ready(), so it has to succeed before
 * invoke(), connection() or events() can work.
 */
#include "desktop/testing/two_nodes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorbelle::desktop::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A negative `fd`, or one that cannot be assigned, yields a closed socket instead of an error;
// callers find out through is_open().
tcp::socket adopt(asio::io_context& io, int fd) {
  tcp::socket socket(io);
  boost::system::error_code ec;
  if (fd >= 0) socket.assign(tcp::v4(), fd, ec);
  return socket;
}

}  // namespace

bool NamespacePair::available() {
  if (::geteuid() != 0 || !sh("ip netns list")) return false;
  // Listing namespaces can work where creating one is refused, so one is really made and then
  // removed. The pid in its name keeps test processes running side by side apart.
  const std::string probe = fmt::format("qbprobe{}", ::getpid());
  const bool made = sh("ip netns add " + probe);
  if (made) sh("ip netns del " + probe);
  return made;
}

// The third octet runs from 1 to 250: pid 1234 leaves 234, which gives 198.18.235.
NamespacePair::NamespacePair() : NamespacePair(fmt::format("198.18.{}", 1 + ::getpid() % 250)) {}

NamespacePair::NamespacePair(const std::string& subnet) {
  const int pid = ::getpid();
  for (int side = 0; side < 2; ++side) {
    names_[side] = fmt::format("qbg{}{}", side == 0 ? 'a' : 'b', pid);
    addresses_[side] = fmt::format("{}.{}", subnet, side + 1);
  }
  // Linux allows 15 characters in an interface name; four letters and at most five digits stay
  // well below that.
  devices_[0] = fmt::format("qbva{}", pid % 100000);
  devices_[1] = fmt::format("qbvb{}", pid % 100000);
  // The link is created with its second end already inside the other namespace, so both namespaces
  // must exist first. The first failing command skips the rest, and the loop below then does
  // nothing.
  ok_ = sh("ip netns add " + names_[0]) && sh("ip netns add " + names_[1]) &&
        sh("ip -n " + names_[0] + " link add " + devices_[0] + " type veth peer name " + devices_[1] + " netns " +
           names_[1]);
  for (int side = 0; ok_ && side < 2; ++side) {
    const std::string& n = names_[side];
    const std::string& dev = devices_[side];
    // No multicast on the link: the nodes find each other through their peer
    // lists only, one TCP address, rather than through a local discovery that
    // dials every address at once.
    ok_ = sh("ip -n " + n + " link set lo up") &&
          sh("ip -n " + n + " addr add " + addresses_[side] + "/24 dev " + dev) &&
          sh("ip -n " + n + " link set " + dev + " up multicast off");
  }
}

NamespacePair::~NamespacePair() {
  // Removing a namespace removes its end of the pair, and with it the other.
  for (const std::string& n : names_) {
    if (!n.empty()) sh("ip netns del " + n);
  }
}

// A socket belongs for good to the network namespace it was created in, so the descriptor stays
// usable on the caller's own thread. The caller owns it; -1 means there is no connection.
int connect_in_namespace(const std::string& ns, std::uint16_t port) {
  return run_in_namespace(ns, [port]() -> int {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

int udp_socket_in_namespace(const std::string& ns, std::uint16_t port) {
  return run_in_namespace(ns, [port]() -> int {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // The address is left at zero, so the socket is bound on every interface of the namespace.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

// The condition is tried before the clock is read, so it runs at least once even with a zero
// limit, and once more after the last pause. The wait can therefore overrun `limit` by a pause and
// the time `done` itself takes.
bool wait_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

bool listed_in_directory(const Node& node, const std::string& group) {
  const nlohmann::json cards = node.invoke("discover_groups").json();
  if (!cards.is_array()) return false;
  for (const auto& card : cards) {
    if (card.value("id", "") == group) return true;
  }
  return false;
}

// Returns the new group's id only when B is a member as well. A group that B could not join stays
// behind on A, so a caller that tries again gets a second one.
std::optional<std::string> join_new_group(const Node& a, const Node& b, const std::string& name) {
  const Answer created =
      a.invoke("create_new_group", {{"name", name}, {"description", ""}, {"tags", nlohmann::json::array()}});
  if (!created.ok) {
    std::fprintf(stderr, "create_new_group: %s\n", created.text.c_str());
    return std::nullopt;
  }
  const std::string group = created.json().at("id");
  if (!wait_until([&] { return listed_in_directory(b, group); }, 30s) ||
      !b.invoke("join_group", {{"groupId", group}}).ok) {
    std::fprintf(stderr, "B could not join A's group\n");
    return std::nullopt;
  }
  return group;
}

// ---- events

struct EventStream::Impl {
  // The websocket is built on `io` and has to be destroyed before it, which this order of members
  // ensures.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

// Every early return leaves the stream without a reader thread. That thread starts only after all
// subscriptions are confirmed, so the constructor and read_loop() never read from the socket at
// the same time.
EventStream::EventStream(const std::string& ns, std::uint16_t port, std::string token,
                         const std::vector<std::string>& names)
    : impl_(std::make_unique<Impl>()) {
  const int fd = connect_in_namespace(ns, port);
  if (fd < 0) return;
  impl_->ws.next_layer() = adopt(impl_->io, fd);
  boost::system::error_code ec;
  impl_->ws.handshake(fmt::format("127.0.0.1:{}", port), "/events?token=" + token, ec);
  if (ec) return;
  int seq = 0;
  for (const std::string& name : names) {
    impl_->ws.write(asio::buffer(nlohmann::json{{"listen", name}, {"seq", ++seq}}.dump()), ec);
    if (ec) return;
  }
  // The bridge confirms each subscription before any of its events.
  for (std::size_t confirmed = 0; confirmed < names.size();) {
    beast::flat_buffer buffer;
    impl_->ws.read(buffer, ec);
    if (ec) return;
    auto msg = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (msg.contains("listening")) ++confirmed;
  }
  ok_ = true;
  reader_ = std::thread([this] { read_loop(); });
}

EventStream::~EventStream() {
  boost::system::error_code ec;
  if (impl_->ws.next_layer().is_open()) {
    // The reader sits in a blocking read with no time limit; shutting the socket down makes that
    // read fail and the loop return. Joining first would wait for as long as the connection stayed
    // open.
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
  if (reader_.joinable()) reader_.join();
}

void EventStream::read_loop() {
  for (;;) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    impl_->ws.read(buffer, ec);
    if (ec) return;
    auto msg = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!msg.is_object() || !msg.contains("event")) continue;
    // Locked only once a whole event is in hand, so take() and take_many() can search the queue
    // while the reader waits for the network.
    std::lock_guard guard(lock_);
    events_.push_back(std::move(msg));
    arrived_.notify_all();
  }
}

// Removes and returns the oldest event of that name that `match` accepts; the others stay queued
// for later calls. `match` runs with the lock held, so it must not call back into this stream, and
// it is given null when an event has no payload.
std::optional<nlohmann::json> EventStream::take(const std::string& name,
                                                const std::function<bool(const nlohmann::json&)>& match,
                                                Clock::duration limit) {
  std::unique_lock guard(lock_);
  const auto give_up = Clock::now() + limit;
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->value("event", "") == name && match((*it)["payload"])) {
        nlohmann::json payload = (*it)["payload"];
        events_.erase(it);
        return payload;
      }
    }
    // Waiting releases the lock so that the reader can add events. After each wake-up the queue is
    // searched from the start, against the one deadline set above.
    if (arrived_.wait_until(guard, give_up) == std::cv_status::timeout) return std::nullopt;
  }
}

// Drops events instead of returning them and answers with how many went, which is less than `most`
// if the limit came first. With `most` at zero it returns 0 without waiting.
int EventStream::take_many(const std::string& name, int most, Clock::duration limit) {
  std::unique_lock guard(lock_);
  const auto give_up = Clock::now() + limit;
  int taken = 0;
  for (;;) {
    for (auto it = events_.begin(); it != events_.end() && taken < most;) {
      if (it->value("event", "") == name) {
        it = events_.erase(it);
        ++taken;
      } else {
        ++it;
      }
    }
    if (taken >= most || arrived_.wait_until(guard, give_up) == std::cv_status::timeout) return taken;
  }
}

// ---- the node

Node::Node(std::string ns, std::filesystem::path home, std::filesystem::path data_dir)
    : ns_(std::move(ns)), home_(std::move(home)), data_dir_(std::move(data_dir)) {}

// Blocks until the process has exited, so that no node outlives its object.
Node::~Node() { stop(); }

bool Node::start() { return launch() && wait_ready(60s); }

bool Node::wait_ready(Clock::duration limit) {
  if (stdout_fd_ < 0) return false;
  const std::string prefix = "http://127.0.0.1:";
  std::string buffer;
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    // Only complete lines are examined; a line cut off by the end of a chunk stays in the buffer
    // until the rest arrives.
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
      const std::string line = buffer.substr(0, nl);
      const auto token_at = line.find("/?token=");
      if (!line.starts_with(prefix) || token_at == std::string::npos) continue;
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), token_at - prefix.size())));
      // The 8 is the length of "/?token=".
      token_ = line.substr(token_at + 8);
      return true;
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    // Waking at least every half second lets the loop notice its deadline while the node prints
    // nothing.
    if (::poll(&p, 1, 500) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    // Zero bytes means the write end is closed, as when the node has died. That shows only because
    // launch() closes the parent's copy of that end.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return false;
}

// Success here means only that the fork worked. A namespace that cannot be entered or a program
// that cannot be run shows later, as end of file in wait_ready() and as an exit code.
bool Node::launch() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  const std::string ns_path = "/var/run/netns/" + ns_;
  const std::string exe = exe_.empty() ? std::string(QB_QUORBELLE_EXE) : exe_;
  const std::string data = data_dir_.string();
  const std::string err = (home_ / "stderr.txt").string();
  std::vector<std::string> args = {exe, "--no-window", "--data-dir", data};
  // This list is the node's whole environment; nothing is inherited from the test process.
  std::vector<std::string> env = {"HOME=" + home_.string()};
  if (!backup_) env.push_back("QUORBELLE_DISABLE_BACKUP=1");
  // No echo service is reachable from a namespace; where a namespace has a default
  // route (a bridge world) the node would wait out each one's time limit before it
  // listens. A test that gives its own list keeps it.
  constexpr std::string_view kEchoUrls = "QUORBELLE_IP_ECHO_URLS=";
  if (std::none_of(extra_env_.begin(), extra_env_.end(), [&](const std::string& e) { return e.starts_with(kEchoUrls); })) {
    env.emplace_back(kEchoUrls);
  }
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  // These arrays point into the strings of `args` and `env`, which must not change from here on.
  // They are built before the fork because allocating memory in the child could deadlock if
  // another thread held the allocator's lock.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only calls that are safe after fork, up to the exec.
    const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    // Exit code 126 tells a namespace that could not be entered from the 127 of a failed exec.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
    // Appending keeps the output of earlier starts when a node is restarted. If the file cannot be
    // opened, the node writes to the test's own stderr.
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(out[1], 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;
  stdout_fd_ = out[0];
  return true;
}

namespace {

// A normal exit gives 0 to 255 and a death by signal the negated signal number, so kill() usually
// leaves -9.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

}  // namespace

void Node::stop() { end_with(SIGTERM); }

void Node::kill() { end_with(SIGKILL); }

// Waits without a time limit, so a node that ignores SIGTERM holds the caller here. Calling it
// again does nothing and keeps the exit code, as both the pid and the descriptor are reset.
void Node::end_with(int signal) {
  if (pid_ > 0) {
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = exit_code_of(status);
    // Once reaped, the pid may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

// Sends no signal, but waits for the node to end by itself. Nothing is returned if it still runs
// at the limit, and its stdout then stays open; with no process left, the stored exit code comes
// back at once.
std::optional<int> Node::wait_exit(Clock::duration limit) {
  const auto give_up = Clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      exit_code_ = exit_code_of(status);
      pid_ = -1;
      break;
    }
    if (got < 0 && errno != EINTR) break;
    if (Clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  return exit_code_;
}

std::optional<std::string> Node::wait_log(const std::string& text, Clock::duration limit) const {
  std::optional<std::string> found;
  wait_until(
      [&] {
        // The log is reopened and read from its beginning on each try, so the first matching line
        // wins, even one left by an earlier start. A log that does not exist yet just counts as no
        // match.
        std::ifstream in(data_dir_ / "quorbelle.log");
        for (std::string line; std::getline(in, line);) {
          if (line.find(text) != std::string::npos) {
            found = line;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<std::string> Node::peer_id() const {
  auto line = wait_log("[STARTUP] identity ");
  if (!line) return std::nullopt;
  // 19 is the length of the text searched for; the identity runs from there to the next space.
  std::string rest = line->substr(line->find("[STARTUP] identity ") + 19);
  return rest.substr(0, rest.find(' '));
}

std::optional<std::string> Node::tcp_listen_address(const std::string& ip) const {
  auto line = wait_log("Listening on: /ip4/" + ip + "/tcp/");
  if (!line) return std::nullopt;
  std::string rest = line->substr(line->find("/ip4/"));
  return rest.substr(0, rest.find_first_of(" \r\n"));
}

namespace {

// One request and its answer on an open stream.
Answer exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::uint16_t port,
                const std::string& token, const std::string& command, const nlohmann::json& args) {
  http::request<http::string_body> req{http::verb::post, "/invoke/" + command, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set(http::field::content_type, "application/json");
  req.set("X-Quorbelle-Token", token);
  req.keep_alive(true);
  req.body() = args.dump();
  // Sets the Content-Length from the body, so it has to follow the line that fills the body.
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return {false, "write failed: " + ec.message()};
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return {false, "read failed: " + ec.message()};
  auto body = nlohmann::json::parse(res.body(), nullptr, false);
  // The value is passed on as JSON text, so a string keeps its quotes and json() can parse it
  // again. An error is passed on as the bare string.
  if (body.is_object() && body.contains("ok")) return {true, body["ok"].dump()};
  if (body.is_object() && body.contains("err")) return {false, body["err"].get<std::string>()};
  // An answer that is neither form, or not JSON at all, counts as a failure with the raw body as
  // its text.
  return {false, res.body()};
}

}  // namespace

// Opens a new connection for each call, unlike BridgeConnection, which keeps one open for all of
// its calls.
Answer Node::invoke(const std::string& command, const nlohmann::json& args) const {
  asio::io_context io;
  beast::tcp_stream stream(adopt(io, connect_in_namespace(ns_, port_)));
  if (!stream.socket().is_open()) return {false, "no connection to the bridge"};
  beast::flat_buffer buffer;
  return exchange(stream, buffer, port_, token_, command, args);
}

struct BridgeConnection::Impl {
  asio::io_context io;
  // Declared after `io`, which it uses and must not outlive.
  std::optional<beast::tcp_stream> stream;
  // Lives as long as the stream, because a read may take in bytes beyond the current response and
  // the next read needs them.
  beast::flat_buffer buffer;
  std::uint16_t port = 0;
  std::string token;
};

BridgeConnection::BridgeConnection(const std::string& ns, std::uint16_t port, std::string token)
    : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->token = std::move(token);
  // A failed connect leaves a closed socket in the stream; it is reported by invoke(), not here.
  impl_->stream.emplace(adopt(impl_->io, connect_in_namespace(ns, port)));
}

BridgeConnection::~BridgeConnection() = default;

Answer BridgeConnection::invoke(const std::string& command, const nlohmann::json& args) {
  if (!impl_->stream->socket().is_open()) return {false, "no connection to the bridge"};
  return exchange(*impl_->stream, impl_->buffer, impl_->port, impl_->token, command, args);
}

std::unique_ptr<BridgeConnection> Node::connection() const {
  return std::make_unique<BridgeConnection>(ns_, port_, token_);
}

std::pair<std::uint64_t, std::uint64_t> Node::memory() const {
  std::ifstream in(fmt::format("/proc/{}/status", pid_));
  std::uint64_t rss = 0, peak = 0;
  for (std::string line; std::getline(in, line);) {
    // A line such as "VmRSS: 1234 kB" gives 1234 * 1024 = 1263616 bytes. Lines whose second field
    // is no number are read as zero and match neither key. Without a running process the file does
    // not open and both results are zero.
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    fields >> key >> kib;
    if (key == "VmRSS:") rss = kib * 1024;
    if (key == "VmHWM:") peak = kib * 1024;
  }
  return {rss, peak};
}

std::unique_ptr<EventStream> Node::events(const std::vector<std::string>& names) const {
  return std::make_unique<EventStream>(ns_, port_, token_, names);
}

namespace {

// Without it, start-up takes the lists for a legacy version's and removes them.
constexpr const char* kPeerFilterMarker = "peer_filter_v2.done";

}  // namespace

// An empty `bootstrap` leaves a list already in the folder untouched. The result speaks for the
// marker file only, not for the list.
bool prepare_data_dir(const std::filesystem::path& dir, const std::vector<std::string>& bootstrap) {
  std::filesystem::create_directories(dir);
  std::string lines;
  for (const auto& b : bootstrap) lines += b + "\n";
  std::ofstream(dir / kPeerFilterMarker) << "v2";
  if (!bootstrap.empty()) std::ofstream(dir / "bootstrap_nodes.txt") << lines;
  // Owner-only, as the node keeps its own files, so that a test can tell a file
  // the node left open to others.
  std::error_code ec;
  for (const char* name : {kPeerFilterMarker, "bootstrap_nodes.txt"}) {
    // Errors are ignored here because the list need not exist.
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ec);
  }
  return std::filesystem::exists(dir / kPeerFilterMarker);
}

std::int64_t connected_peers(const Node& node) {
  const Answer stats = node.invoke("get_directory_stats");
  const nlohmann::json figures = stats.json();
  // The second of the two figures is the count; -1 stands for a failed or unexpected answer, so a
  // test for at least 1 treats it as not connected.
  return figures.is_array() && figures.size() == 2 ? figures[1].get<std::int64_t>() : -1;
}

// B runs once alone and is stopped before A starts. A's port is known only from its log, so B's
// list can be written only once A is up, and B has to be started after that to read it. Returns at
// the first step that fails, leaving whichever nodes run by then to their owner.
std::string start_connected_pair(const NamespacePair& net, Node& a, Node& b) {
  if (!prepare_data_dir(b.data_dir(), {})) return "B's data folder could not be made";
  if (!b.start()) return "B printed no page address";
  if (!b.wait_log("[SETUP] run_network_loop started")) return "B's network loop did not start";
  b.stop();
  if (!prepare_data_dir(a.data_dir(), {})) return "A's data folder could not be made";
  if (!a.start()) return "A printed no page address";
  const auto a_peer = a.peer_id();
  const auto a_listen = a.tcp_listen_address(net.address(0));
  if (!a_peer || !a_listen) return "A logged no identity or no listen address";
  const std::string a_address = fmt::format("{}/p2p/{}", *a_listen, *a_peer);
  if (!prepare_data_dir(b.data_dir(), {a_address})) return "B's bootstrap list could not be written";
  if (!b.start()) return "B printed no page address the second time";
  if (!b.wait_log("[BOOTSTRAP] Seeded 1 bootstrap address(es)")) return "B did not take its bootstrap entry";
  // The line has to name A's id and this very address, so a connection made some other way does
  // not pass.
  if (!b.wait_log("CONNECTION OK [outbound] [DIRECT] [conn=1]: peer " + *a_peer + " via " + a_address)) {
    return "B did not reach A at its bootstrap address " + a_address;
  }
  // The log line speaks for B's side only; here both nodes have to count a peer.
  if (!wait_until([&] { return connected_peers(b) >= 1 && connected_peers(a) >= 1; }, 60s)) {
    return "A and B do not count each other as connected";
  }
  return {};
}

int benchmark_main(int argc, char** argv, std::chrono::seconds fallback, const char* what,
                   const std::function<int(std::chrono::seconds)>& run) {
  std::chrono::seconds seconds = fallback;
  if (argc > 1) {
    // Text without a leading number converts to 0 and so ends in the usage message, together with
    // zero and negative values.
    const long given = std::strtol(argv[1], nullptr, 10);
    if (given <= 0) {
      std::fprintf(stderr, "usage: %s [%s, default %lld]\n", argv[0], what,
                   static_cast<long long>(fallback.count()));
      return 2;
    }
    seconds = std::chrono::seconds(given);
  }
  // Checked after the argument, so a wrong call gets its usage message and exit code 2 even where
  // nodes cannot run, which gives 1.
  if (!NamespacePair::available()) {
    std::fprintf(stderr, "needs root and the ip tool: whole nodes run only inside network namespaces\n");
    return 1;
  }
  return run(seconds);
}

}  // namespace quorbelle::desktop::testing
