#pragma once
// Namespaces on one bridge, for whole-node tests with more than two nodes: a hub
// namespace holds the bridge, and each of `count` namespaces is joined to it by
// a veth pair, its end "eth0" at 10.x.y.(i+1)/24 (x and y from the process id).
// Nothing leads out of the hub, so no packet reaches another network; the
// destructor removes every namespace and what is in them.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorbelle::desktop::testing {

// Runs a shell command with its output dropped; true when it exited with 0.
bool run_quietly(const std::string& command);
// The whole of a file (a node's log), empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

struct BridgeOptions {
  // Whether the links carry multicast (mDNS); without it only the LAN
  // broadcast introduces the nodes.
  bool multicast = false;
  // A default route over eth0, which the limited broadcast needs unless the
  // node sends it out of the interface itself; without it the routing table
  // holds the subnet's route alone, as on a cable between two machines.
  bool default_route = true;
};

class BridgeWorld {
 public:
  explicit BridgeWorld(int count, BridgeOptions options = {});
  ~BridgeWorld();
  BridgeWorld(const BridgeWorld&) = delete;
  BridgeWorld& operator=(const BridgeWorld&) = delete;

  // A second link of namespace i, on a bridge of its own, with 203.0.113.(host):
  // an address of public form, which ranks behind the LAN one. The namespaces
  // given one reach each other by both ways.
  bool add_public_link(int i, int host);
  std::string public_address(int i) const;

  bool ok() const { return ok_; }
  int size() const { return static_cast<int>(names_.size()); }
  const std::string& name(int i) const { return names_[i]; }
  const std::string& address(int i) const { return addresses_[i]; }

 private:
  std::string hub_;
  std::vector<std::string> names_, addresses_;
  std::map<int, std::string> public_addresses_;
  bool ok_ = false;
  bool public_bridge_ = false;
};

}  // namespace quorbelle::desktop::testing
