#pragma once
// A small internet inside network namespaces, for tests of reachability. A router
// namespace stands for the internet: servers sit on addresses of its own
// (11.0.0.<n>), hosts hang off it on links of their own (the host at 11.0.<k>.2,
// the router at 11.0.<k>.1), and a host behind a NAT sits on a LAN of its own
// (192.168.<k>.2) behind a router namespace that masquerades it as 11.0.<k>.2
// with nftables and drops whatever arrives from outside unasked, as a home
// router does. The NAT either keeps the host's source port (so one mapping serves
// every destination, which hole punching relies on) or picks a new random port
// per mapping (a symmetric NAT, which defeats it). Nothing is linked to the
// machine's own network, so no packet of a test leaves; the destructor removes
// every namespace.
//
// A Site runs an io_context on a thread of its own inside one namespace: what the
// thread opens (listeners, dials, multicast sockets) belongs to that namespace.
// The test's thread hands it work with call() and run(), each waited for with a
// bound.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/task.h"

namespace p2p::testing {

enum class NatKind {
  kPortPreserving,  // one mapping per host port, whatever the destination
  kSymmetric,       // a new random port for every destination
};

struct WorldHost {
  std::string netns;          // the namespace the host's nodes run in
  std::string address;        // the host's own address ("192.168.2.2", "11.0.1.2")
  std::string public_address; // where the internet sees it (the NAT's, or its own)
};

class NatWorld {
 public:
  // Empty when a world can be made here, else why not (for the skip message).
  static std::string unavailable() {
    if (::geteuid() != 0) return "needs root for network namespaces";
    if (std::system("ip netns list >/dev/null 2>&1") != 0) return "needs the ip tool with network namespaces";
    if (std::system("nft --version >/dev/null 2>&1") != 0) return "needs nftables (nft)";
    return {};
  }

  // Worlds of processes running side by side are kept apart by the process id in
  // their names; those of processes that died before removing theirs are removed.
  NatWorld() : prefix_("qbnat" + std::to_string(::getpid()) + "-") {
    remove_abandoned();
    router_ = add_namespace("net");
    made_namespaces_ = ok_;
    ok_ = ok_ && forwarding(router_);
  }
  ~NatWorld() {
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) sh("ip netns del " + *it);
  }
  NatWorld(const NatWorld&) = delete;
  NatWorld& operator=(const NatWorld&) = delete;

  // False once any step of building the world failed; `failure()` names it.
  bool ok() const { return ok_; }
  // False when not even the first namespace could be made (root in a container
  // without the right to, say): a reason to skip rather than a failure.
  bool made_namespaces() const { return made_namespaces_; }
  const std::string& failure() const { return failure_; }

  // The internet's own namespace, and an address of its own for a server there.
  const std::string& internet() const { return router_; }
  std::string add_server_address(int n) {
    std::string address = "11.0.0." + std::to_string(n);
    run("ip -n " + router_ + " addr add " + address + "/32 dev lo");
    return address;
  }

  // A host with a public address on link `k` (1 to 250).
  WorldHost add_public_host(const std::string& name, int k) {
    auto ns = add_namespace(name);
    link_to_internet(ns, k);
    std::string address = "11.0." + std::to_string(k) + ".2";
    return {ns, address, address};
  }

  // A host on a LAN behind a NAT of `kind` on link `k`.
  WorldHost add_host_behind_nat(const std::string& name, int k, NatKind kind) {
    auto nat = add_namespace(name + "-nat");
    auto ns = add_namespace(name);
    link_to_internet(nat, k);
    const std::string lan = "192.168." + std::to_string(k) + ".";
    run("ip link add lan0 netns " + nat + " type veth peer name eth0 netns " + ns);
    run("ip -n " + nat + " addr add " + lan + "1/24 dev lan0");
    run("ip -n " + nat + " link set lan0 up");
    run("ip -n " + ns + " addr add " + lan + "2/24 dev eth0");
    run("ip -n " + ns + " link set eth0 up");
    run("ip -n " + ns + " route add default via " + lan + "1");
    ok_ = ok_ && forwarding(nat);
    // Masquerading on the way out; from outside only what answers a flow of the
    // LAN passes, to the LAN or to the router itself.
    const std::string rules = std::string("table ip natbox {\n") +
                              "  chain outward {\n"
                              "    type nat hook postrouting priority 100; policy accept;\n"
                              "    oifname \"up0\" masquerade" +
                              (kind == NatKind::kSymmetric ? " fully-random" : "") +
                              "\n"
                              "  }\n"
                              "  chain through {\n"
                              "    type filter hook forward priority 0; policy drop;\n"
                              "    ct state established,related accept\n"
                              "    iifname \"lan0\" accept\n"
                              "  }\n"
                              "  chain own {\n"
                              "    type filter hook input priority 0; policy drop;\n"
                              "    ct state established,related accept\n"
                              "    iifname \"lan0\" accept\n"
                              "    iifname \"lo\" accept\n"
                              "  }\n"
                              "}\n";
    const std::string file = "/tmp/" + nat + ".nft";
    std::ofstream(file) << rules;
    run("ip netns exec " + nat + " nft -f " + file);
    std::remove(file.c_str());
    return {ns, lan + "2", "11.0." + std::to_string(k) + ".2"};
  }

 private:
  static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  void run(const std::string& command) {
    if (!ok_) return;
    if (!sh(command)) {
      ok_ = false;
      failure_ = command;
    }
  }
  static void remove_abandoned() {
    std::unique_ptr<FILE, int (*)(FILE*)> list(::popen("ip netns list 2>/dev/null", "r"), ::pclose);
    if (!list) return;
    char line[256];
    while (std::fgets(line, sizeof line, list.get())) {
      std::string name(line, std::strcspn(line, " \n"));
      if (name.rfind("qbnat", 0) != 0) continue;
      auto dash = name.find('-');
      if (dash == std::string::npos) continue;
      int pid = std::atoi(name.substr(5, dash - 5).c_str());
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) sh("ip netns del " + name);
    }
  }
  std::string add_namespace(const std::string& name) {
    std::string ns = prefix_ + name;
    if (!ok_) return ns;
    run("ip netns add " + ns);
    if (ok_) namespaces_.push_back(ns);
    run("ip -n " + ns + " link set lo up");
    return ns;
  }
  bool forwarding(const std::string& ns) {
    run("ip netns exec " + ns + " sysctl -qw net.ipv4.ip_forward=1");
    return ok_;
  }
  void link_to_internet(const std::string& ns, int k) {
    const std::string net = "11.0." + std::to_string(k) + ".";
    const std::string port = "p" + std::to_string(k);
    run("ip link add " + port + " netns " + router_ + " type veth peer name up0 netns " + ns);
    run("ip -n " + router_ + " addr add " + net + "1/24 dev " + port);
    run("ip -n " + router_ + " link set " + port + " up");
    run("ip -n " + ns + " addr add " + net + "2/24 dev up0");
    run("ip -n " + ns + " link set up0 up");
    run("ip -n " + ns + " route add default via " + net + "1");
  }

  std::string prefix_;
  std::string router_;
  std::vector<std::string> namespaces_;
  bool ok_ = true;
  bool made_namespaces_ = false;
  std::string failure_;
};

class Site {
 public:
  explicit Site(const std::string& netns) {
    std::promise<bool> entered;
    auto inside = entered.get_future();
    thread_ = std::thread([this, path = "/var/run/netns/" + netns, &entered] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      entered.set_value(ok);
      if (ok) io_.run();
    });
    ok_ = inside.get();
  }
  ~Site() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  bool ok() const { return ok_; }
  boost::asio::io_context& io() { return io_; }

  // Runs `f` on the site's thread and returns its value; throws when it has not
  // finished within `limit`.
  template <class F>
  auto call(F f, std::chrono::milliseconds limit = std::chrono::seconds(30)) -> std::invoke_result_t<F&> {
    // Shared with the handler, which may still run after a call given up on.
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(f));
    auto done = task->get_future();
    boost::asio::post(io_, [task] { (*task)(); });
    if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("site call did not finish");
    return done.get();
  }

  // Runs the coroutine `make()` returns on the site and waits for its value.
  template <class F>
  auto run(F make, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto done = boost::asio::co_spawn(io_, make(), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("site task did not finish");
    return done.get();
  }

  // Polls `condition` on the site's thread every 10 ms until it holds or
  // `limit` has passed; returns its last value.
  bool eventually(std::function<bool()> condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (call(condition)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace p2p::testing
