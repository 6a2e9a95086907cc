// get_network_status with 1,000 discovered nerves (half healthy, a quarter
// connected, a nerve list file of 200 lines): median time of the status view and
// its JSON over 10,000 calls, beside a bare copy of the shared NetworkStatus record
// in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"
#include "core/ui/to_json.h"
#include "desktop/commands/network_status.h"
#include "desktop/state/app_state.h"

using namespace quorbelle;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the vector by value because nth_element reorders it. It must not be empty; for an even
// count the upper middle value is returned, index 5,000 of 10,000.
double median_us(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Sets up the state once, then times the view and the bare copy alternately, so that both see the
// same machine conditions. The exit code is 0 only when the median view takes less than 1,000 us.
int main() {
  testing::TempDir dir;
  auto [command_tx, command_rx] = desktop::state::command_channel();
  auto [download_tx, download_rx] = runtime::unbounded_channel<desktop::state::DownloadRequest>();
  auto [seek_tx, seek_rx] = runtime::unbounded_channel<desktop::state::SeekHint>();
  desktop::state::AppState::Inputs in{.network = desktop::state::NetworkHandle::create(command_tx, download_tx, seek_tx),
                                      .local_peer_id = crypto::PeerId::random()};
  in.data_dir = dir.path();
  in.content_filter = std::make_shared<desktop::state::RwLocked<desktop::state::ContentFilter>>();
  desktop::state::AppState app(std::move(in));

  std::vector<desktop::state::NerveEntry> discovered;
  desktop::state::StringSet healthy;
  desktop::state::PeerIdSet connected;
  for (int i = 0; i < 1000; ++i) {
    const crypto::PeerId peer = crypto::PeerId::random();
    const std::string url = "http://nerve" + std::to_string(i) + ".example:8080";
    // The trailing slash is there on purpose: the healthy set holds the URL without it, so each
    // lookup depends on the trimming.
    discovered.push_back({.peer_id = peer.to_base58(), .http_url = url + "/"});
    if (i % 2 == 0) healthy.insert(url);
    // Indexes 1, 5, 9 and so on are odd and never in the healthy set, so 500 healthy and 250
    // connected nerves make 750 that are up.
    if (i % 4 == 1) connected.insert(peer);
  }
  app.nerve_urls->with([&](auto& s) { s = healthy; });
  app.connected_peers->with([&](auto& s) { s = connected; });
  {
    std::ofstream file(dir / "nerve_nodes.txt");
    // The lines name nerves 0, 5, 10 up to 995, all of them among the discovered. 150 merge into
    // rows that are already "ok"; the other 50, such as nerve 15, are not up and come in as
    // "pending".
    for (int i = 0; i < 200; ++i) file << (i ? "\n" : "") << "http://nerve" << i * 5 << ".example:8080";
  }
  app.network_status->with([](ui::NetworkStatus& s) {
    // Gives the bare copy some strings to duplicate, as the view's own copy has.
    for (int i = 0; i < 20; ++i) s.bootstrap_entries.push_back({"/ip4/203.0.113.1/tcp/4001", "ok", std::nullopt});
  });

  constexpr int kCalls = 10000;
  std::vector<double> views;
  std::vector<double> copies;
  std::size_t sink = 0;
  // The first call also fills the table of decoded peer ids. One slow call in 10,000 does not move
  // the median.
  for (int i = 0; i < kCalls; ++i) {
    auto t = Clock::now();
    const ui::NetworkStatus view = desktop::commands::network_status_view(app, discovered);
    sink += ui::to_json(view).size();
    // The clock is read before the view is destroyed, so its release is not part of the measured
    // time.
    views.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    t = Clock::now();
    const ui::NetworkStatus copy = app.network_status->with([](const ui::NetworkStatus& s) { return s; });
    sink += copy.bootstrap_entries.size();
    copies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  const double view_us = median_us(views);
  const double copy_us = median_us(copies);
  std::printf("get_network_status body, 1,000 discovered nerves: median %.1f us of %d (goal under 1 ms)\n", view_us,
              kCalls);
  std::printf("bare copy of the NetworkStatus record: median %.2f us\n", copy_us);
  // Printing a digit of the sink makes the results observable, so the timed work cannot be dropped
  // as unused.
  std::printf("ratio: %.1f (%zu)\n", view_us / copy_us, sink % 10);
  return view_us < 1000 ? 0 : 1;
}
