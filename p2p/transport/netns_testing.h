#pragma once
// Network namespaces for tests that multicast or need a LAN of their own: each
// gets a loopback and a veth pair (both ends inside), one end with a private address and the multicast
// route (unless told otherwise), and is removed again by the destructor. Needs root and the ip tool;
// available() says whether both are there.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace p2p::testing {

class NetNamespace {
 public:
  static bool available() { return ::geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1") == 0; }

  // `address` is given to the interface d0 ("10.77.0.1/24"). Without
  // `multicast_route` the routing table holds the subnet's route alone, as on a
  // link with no route beyond it.
  NetNamespace(std::string name, const std::string& address, bool multicast_route = true) : name_(std::move(name)) {
    ok_ = sh("ip netns add " + name_) && sh("ip -n " + name_ + " link set lo up") &&
          sh("ip -n " + name_ + " link add d0 type veth peer name d1") &&
          sh("ip -n " + name_ + " addr add " + address + " dev d0") && sh("ip -n " + name_ + " link set d1 up") &&
          sh("ip -n " + name_ + " link set d0 up multicast on") &&
          (!multicast_route || sh("ip -n " + name_ + " route add 224.0.0.0/4 dev d0"));
  }
  ~NetNamespace() { sh("ip netns del " + name_); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }

  // Runs `body` on a thread of its own inside the namespace (sockets it opens
  // belong to it); the caller joins the thread.
  std::thread start(std::function<void()> body) const {
    return std::thread([name = name_, body = std::move(body)] {
      int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      body();
    });
  }

 private:
  static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string name_;
  bool ok_ = false;
};

}  // namespace p2p::testing
