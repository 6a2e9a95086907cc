// Time from the initial fetch's REQ to the "[NOSTR] Initial fetch" line for
// 2,000 stored announcements on a loopback relay over wss, with a network loop
// that takes every command at once. Prints the figure of this run; nothing here
// is a pass/fail check.
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/identity/nostr_keys.h"
#include "core/nostr/client.h"
#include "core/nostr/testing/fake_relay.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/network_command.h"
#include "desktop/tasks/nostr/discovery_task.h"

using namespace quorbelle;
using namespace std::chrono_literals;

namespace {

// Equal to kFetchMaxEvents in discovery_task.cc, so one initial fetch has room for the whole set;
// a larger number would not be fetched in full.
constexpr int kStored = 2000;

// Empties the command channel until its sending side is gone. Without a reader the bounded channel
// made in main could fill up, and the run would then measure the waiting.
runtime::Task<void> drain(desktop::state::CommandReceiver rx) {
  for (;;) {
    Result<desktop::state::NetworkCommand> next = co_await rx.recv();
    if (!next) co_return;
  }
}

}  // namespace

int main() {
  runtime::Runtime rt(2, 2);
  quorbelle::testing::TempDir dir;
  auto& log = quorbelle::testing::LogCapture::instance();
  const auto certs = nostr::testing::make_test_certificates();
  const auto ca = dir / "ca.pem";
  if (!write_file_atomic(ca, as_bytes(certs.ca_pem))) return 1;
  nostr::testing::FakeRelay relay(rt.executor(), certs);
  if (!relay.start()) return 1;
  const std::int64_t now = runtime::unix_seconds();
  // Each event is signed with a key of its own, hashed from "bench 0", "bench 1" and so on,
  // because kind 10100 is replaceable and a relay may keep just the newest per key. The times run
  // from now - 2000 to now - 1, all different and none in the future.
  for (int i = 0; i < kStored; ++i) {
    const std::string peer = crypto::PeerId::random().to_base58();
    nostr::Tags tags = {{"d", "qrbl3"},
                        {"peer_id", peer},
                        {"protocol", "/quorbelle/1.0.0"},
                        {"role", "desktop"},
                        {"multiaddr", "/ip4/203.0.113.40/tcp/" + std::to_string(1000 + i) + "/p2p/" + peer}};
    relay.store(nostr::sign_event(sha256(as_bytes("bench " + std::to_string(i))), 10100, "", std::move(tags),
                                  now - kStored + i)
                    .value());
  }
  nostr::ClientOptions options;
  options.ca_file = ca.string();
  auto keys = identity::nostr_keys_from_mnemonic(
                  "leader monkey parrot ring guide accident before fence cannon height naive bean")
                  .value();
  auto client = nostr::Client::create(rt.executor(), keys, options).value();
  if (!client->add_relay(relay.url())) return 1;
  // The connection is awaited before the clock starts, so the TLS handshake stays out of the
  // figure.
  client->connect();
  while (client->connected_relays() != 1) std::this_thread::sleep_for(1ms);

  auto [tx, rx] = runtime::channel<desktop::state::NetworkCommand>(1024);
  auto [dtx, drx] = runtime::unbounded_channel<desktop::state::DownloadRequest>();
  auto [stx, srx] = runtime::unbounded_channel<desktop::state::SeekHint>();
  runtime::spawn(rt.executor(), drain(std::move(rx)));
  desktop::tasks::NostrTaskInputs in{
      .network = desktop::state::NetworkHandle::create(std::move(tx), std::move(dtx), std::move(stx)),
      .peer_id = crypto::PeerId::random()};
  in.executor = rt.executor();
  // Both records are needed, since run_discovery writes the peer count to them; the store and the
  // app may stay unset because it tests those for null.
  in.network_status = std::make_shared<desktop::state::Locked<ui::NetworkStatus>>();
  in.nostr_status = std::make_shared<desktop::state::AsyncLocked<ui::NostrStatus>>();
  (void)log.take();

  const auto start = std::chrono::steady_clock::now();
  runtime::spawn(rt.executor(), desktop::tasks::run_discovery(client, in));
  for (;;) {
    // run_discovery writes this line after it has passed the fetched events through the intake, so
    // the figure covers their handling too. A failed fetch writes no such line, and then the 60 s
    // limit ends the run.
    if (quorbelle::testing::count_containing(log.take(), "[NOSTR] Initial fetch") != 0) break;
    if (std::chrono::steady_clock::now() - start > 60s) {
      std::printf("no initial fetch line within 60 s\n");
      return 1;
    }
    // The log is polled about once per millisecond, so the figure can come out high by roughly
    // that step.
    std::this_thread::sleep_for(1ms);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("REQ to \"[NOSTR] Initial fetch\" for %d stored announcements: %.1f ms\n", kStored, ms);
  client->shutdown();
  return 0;
}
