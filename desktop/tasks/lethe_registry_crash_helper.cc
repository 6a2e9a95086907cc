// Runs the registry autosave without pause over a registry that changes between
// two contents before every save, until it is killed: the process the autosave
// test kills mid-write. Usage:
//   lethe_registry_crash DIR
// writes the two contents to DIR/a.json and DIR/b.json first, then autosaves to
// DIR/lethe_registry.json.
#include <cstdio>
#include <string>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/runtime/clock.h"
#include "core/runtime/local_loop.h"
#include "core/runtime/runtime.h"
#include "desktop/tasks/lethe_registry.h"

namespace {

using namespace quorbelle;

desktop::state::LetheRegistry make_registry(std::size_t n, int port) {
  desktop::state::LetheRegistry out;
  for (std::size_t i = 0; i < n; ++i) {
    wire::LethePeer peer{crypto::PeerId::random()};
    peer.last_seen = 1'700'000'000 + i;
    peer.capacity_gb = 100;
    for (int a = 0; a < 12; ++a) peer.multiaddrs.push_back("/ip4/203.0.113." + std::to_string(a) + "/tcp/" +
                                                           std::to_string(port + a) + "/p2p/" + peer.peer_id.to_base58());
    crypto::PeerId id = peer.peer_id;
    out.emplace(std::move(id), std::move(peer));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const auto a = make_registry(3000, 4000), b = make_registry(2000, 5000);
  if (!desktop::tasks::save_registry_snapshot(dir / "a.json", a) ||
      !desktop::tasks::save_registry_snapshot(dir / "b.json", b)) {
    return 1;
  }
  auto registry = std::make_shared<desktop::tasks::Registry>(a);
  runtime::LocalLoop loop;
  runtime::ManualClock clock;
  loop.spawn(desktop::tasks::run_lethe_registry_autosave({dir / "lethe_registry.json", registry, &clock}));
  loop.run([](desktop::tasks::Registry& reg, runtime::ManualClock& c, const desktop::state::LetheRegistry& first,
              const desktop::state::LetheRegistry& second) -> runtime::Task<void> {
    for (bool flip = false;; flip = !flip) {
      {
        auto guard = co_await reg.lock();
        if (guard) **guard = flip ? second : first;
      }
      c.advance(desktop::tasks::kRegistryAutosavePeriod);
      (void)co_await runtime::sleep(std::chrono::milliseconds(1));
    }
  }(*registry, clock, a, b));
  return 0;
}
