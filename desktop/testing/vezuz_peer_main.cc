// A Vezuz storage peer for whole-node tests: the quorbelle program itself, announcing
// an agent text that is not the desktop client's. Identify files a node like this
// in the storage-peer registry, where a desktop agent is taken for a user and kept
// out of it. Everything else (its settings, its page bridge) is the application's.
#include <string>
#include <vector>

#include "desktop/startup/startup.h"
#include "quorbelle/version.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string agent = "quorbelle-vezuz-test/" + std::string(quorbelle::kCommitId);
  return quorbelle::desktop::run_desktop(args, agent);
}
