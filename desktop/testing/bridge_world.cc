/*
 * Builds a small test network out of ip commands run through the shell. The constructor makes a
 * hub namespace with a bridge, then hangs one namespace per node on it, and stops at the first
 * command that fails, which ok_ records. Names carry the process id, so test processes running
 * side by side do not collide. add_public_link may later join chosen namespaces by a second bridge
 * in the same hub.
 */
#include "desktop/testing/bridge_world.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorbelle::desktop::testing {

bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

BridgeWorld::BridgeWorld(int count, BridgeOptions options) {
  const int pid = ::getpid();
  // Process 12345 gets 10.195.123: 150 + 45, then 123 % 250. The second number stays within 150 to
  // 249 and the third within 0 to 249.
  const std::string subnet = fmt::format("10.{}.{}", 150 + pid % 100, pid / 100 % 250);
  hub_ = fmt::format("qbbrhub{}", pid);
  ok_ = run_quietly("ip netns add " + hub_) && run_quietly("ip -n " + hub_ + " link add br0 type bridge") &&
        run_quietly("ip -n " + hub_ + " link set br0 up");
  for (int i = 0; ok_ && i < count; ++i) {
    const std::string ns = fmt::format("qbbr{}{}", i, pid);
    // Recorded before the namespace exists, so the destructor also removes one whose setup broke
    // off halfway.
    names_.push_back(ns);
    addresses_.push_back(fmt::format("{}.{}", subnet, i + 1));
    // Linux allows 15 characters for an interface name; the remainder keeps the process id to five
    // digits.
    const std::string outside = fmt::format("qbz{}{}", i, pid % 100000);
    ok_ = run_quietly("ip netns add " + ns) &&
          run_quietly("ip -n " + hub_ + " link add " + outside + " type veth peer name eth0 netns " + ns) &&
          run_quietly("ip -n " + hub_ + " link set " + outside + " master br0 up") &&
          run_quietly("ip -n " + ns + " link set lo up") &&
          run_quietly("ip -n " + ns + " addr add " + addresses_.back() + "/24 dev eth0") &&
          run_quietly("ip -n " + ns + " link set eth0 up multicast " + (options.multicast ? "on" : "off")) &&
          (!options.default_route || run_quietly("ip -n " + ns + " route add default dev eth0"));
  }
}

bool BridgeWorld::add_public_link(int i, int host) {
  const int pid = ::getpid();
  // The second bridge is made on the first call and shared by later ones.
  if (!public_bridge_) {
    public_bridge_ = run_quietly("ip -n " + hub_ + " link add br1 type bridge") &&
                     run_quietly("ip -n " + hub_ + " link set br1 up");
    if (!public_bridge_) return false;
  }
  const std::string outside = fmt::format("qbp{}{}", i, pid % 100000);
  const std::string address = fmt::format("203.0.113.{}", host);
  const bool made = run_quietly("ip -n " + hub_ + " link add " + outside +
                                " type veth peer name eth1 netns " + names_[i]) &&
                    run_quietly("ip -n " + hub_ + " link set " + outside + " master br1 up") &&
                    run_quietly("ip -n " + names_[i] + " addr add " + address + "/24 dev eth1") &&
                    run_quietly("ip -n " + names_[i] + " link set eth1 up multicast off");
  if (made) public_addresses_[i] = address;
  return made;
}

std::string BridgeWorld::public_address(int i) const {
  auto it = public_addresses_.find(i);
  return it == public_addresses_.end() ? "" : it->second;
}

// Deleting a namespace destroys its end of each veth pair, and the other end goes with it.
BridgeWorld::~BridgeWorld() {
  for (const auto& n : names_) run_quietly("ip netns del " + n);
  run_quietly("ip netns del " + hub_);
}

}  // namespace quorbelle::desktop::testing
