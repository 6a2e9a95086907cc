#include "desktop/testing/bridge_world.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

namespace quorbelle::desktop::testing {
namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

BridgeWorld::BridgeWorld(int count, BridgeOptions options) {
  const int pid = ::getpid();
  const std::string subnet = fmt::format("10.{}.{}", 150 + pid % 100, pid / 100 % 250);
  hub_ = fmt::format("qbbrhub{}", pid);
  ok_ = sh("ip netns add " + hub_) && sh("ip -n " + hub_ + " link add br0 type bridge") &&
        sh("ip -n " + hub_ + " link set br0 up");
  for (int i = 0; ok_ && i < count; ++i) {
    const std::string ns = fmt::format("qbbr{}{}", i, pid);
    names_.push_back(ns);
    addresses_.push_back(fmt::format("{}.{}", subnet, i + 1));
    const std::string outside = fmt::format("qbz{}{}", i, pid % 100000);
    ok_ = sh("ip netns add " + ns) &&
          sh("ip -n " + hub_ + " link add " + outside + " type veth peer name eth0 netns " + ns) &&
          sh("ip -n " + hub_ + " link set " + outside + " master br0 up") && sh("ip -n " + ns + " link set lo up") &&
          sh("ip -n " + ns + " addr add " + addresses_.back() + "/24 dev eth0") &&
          sh("ip -n " + ns + " link set eth0 up multicast " + (options.multicast ? "on" : "off")) &&
          (!options.default_route || sh("ip -n " + ns + " route add default dev eth0"));
  }
}

bool BridgeWorld::add_public_link(int i, int host) {
  const int pid = ::getpid();
  if (!public_bridge_) {
    public_bridge_ = sh("ip -n " + hub_ + " link add br1 type bridge") && sh("ip -n " + hub_ + " link set br1 up");
    if (!public_bridge_) return false;
  }
  const std::string outside = fmt::format("qbp{}{}", i, pid % 100000);
  const std::string address = fmt::format("203.0.113.{}", host);
  const bool made = sh("ip -n " + hub_ + " link add " + outside + " type veth peer name eth1 netns " + names_[i]) &&
                    sh("ip -n " + hub_ + " link set " + outside + " master br1 up") &&
                    sh("ip -n " + names_[i] + " addr add " + address + "/24 dev eth1") &&
                    sh("ip -n " + names_[i] + " link set eth1 up multicast off");
  if (made) public_addresses_[i] = address;
  return made;
}

std::string BridgeWorld::public_address(int i) const {
  auto it = public_addresses_.find(i);
  return it == public_addresses_.end() ? "" : it->second;
}

BridgeWorld::~BridgeWorld() {
  for (const auto& n : names_) sh("ip netns del " + n);
  sh("ip netns del " + hub_);
}

}  // namespace quorbelle::desktop::testing
