/*
 * Runs the node's presence on Nostr. nostr_discovery_task first awaits nostr_start_up, which
 * derives the keys, connects a client and makes the first announcement; a null client ends the
 * task there. Otherwise it spawns the loop that repeats the announcement and stays in
 * run_discovery, which feeds fetched and live announcements to one intake. These coroutines run
 * side by side and share the nostr_status and network_status records, each behind its own lock.
 */
#include "desktop/tasks/nostr/discovery_task.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/identity/nostr_keys.h"
#include "core/lethe/auto.h"
#include "core/log/log.h"
#include "core/nostr/client.h"
#include "core/nostr/event.h"
#include "core/nostr/recent_ids.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "desktop/network/connection_strategies.h"
#include "desktop/tasks/nerve/health_checks.h"
#include "desktop/tasks/nostr/intake.h"
#include "desktop/tasks/nostr/side_tasks.h"

namespace quorbelle::desktop::tasks {
namespace {

using namespace std::chrono_literals;
constexpr const char* kLogTarget = "quorbelle_desktop::nostr";
constexpr auto kWatchPeriod = 5s;
// Counted from the end of nostr_start_up. Its waits of 3, 3 and 7 s put the first announcement at
// 13 s or later, the second follows 30 s after that one is done, and the next ones come 300 s
// after the one before has ended.
constexpr auto kFirstReannounce = 30s;
constexpr auto kReannouncePeriod = 300s;
constexpr auto kFetchLimit = 30s;
// The subscription starts this long before the fetch did, so that an
// announcement published while the fetch ran is not missed; repeats are cheap.
constexpr std::int64_t kSinceMargin = 600;
// Also the mark for a full page when run_discovery pages back: a fetch that returns this many
// events or more may have left older ones out.
constexpr std::uint32_t kFetchMaxEvents = 2000;
// Bounds one catch-up to 10 fetches, about 20,000 events at 2,000 a page, so that a flood of
// announcements cannot keep the notification loop from going on.
constexpr int kMaxRefetchPages = 10;
// Event ids handled by the subscription, remembered so that each is handled once.
constexpr std::size_t kHandledIds = 20'000;

// The event payload is JSON, so text needs quotes and escapes; report_peers can send its number as
// it is.
std::string json_text(std::string_view text) {
  std::string out;
  nostr::append_json_string(out, text);
  return out;
}

void emit_status(const NostrTaskInputs& in, std::string_view text) {
  if (in.app) (void)in.app->emit("nostr-status", json_text(text));
}

std::size_t count_ok(const std::vector<ui::EndpointStatus>& list) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const ui::EndpointStatus& e) { return e.status == "ok"; }));
}

// Writes the relay list, the count and the status text to both records.
runtime::Task<void> publish_relay_state(const NostrTaskInputs& in, std::vector<ui::EndpointStatus> list,
                                        std::size_t connected, const std::string& text) {
  {
    // The guard ends with this block, so the lock is free again before network_status is taken. If
    // the lock cannot be had, only this record is skipped; the other one and the page still get
    // the text.
    auto guard = co_await in.nostr_status->lock();
    if (guard) {
      (**guard).relays = std::move(list);
      (**guard).connected_relays = static_cast<std::uint32_t>(connected);
    }
  }
  in.network_status->with([&](ui::NetworkStatus& status) { status.nostr_status = text; });
  emit_status(in, text);
}

std::string choose_role(const NostrTaskInputs& in) {
  // The text is copied out, so the store is read after the status lock has been released.
  const std::string nat = in.network_status->with([](ui::NetworkStatus& s) { return s.nat_status; });
  return in.store && is_bootstrap_volunteer(nat, *in.store) ? "volunteer" : "desktop";
}

runtime::Task<std::optional<LetheAnnounceInfo>> current_lethe_info(const NostrTaskInputs& in) {
  std::optional<LetheAnnounceInfo> info = co_await prepare_lethe_announce(in.peer_id, in.lethe_config,
                                                                          in.lethe_registry, in.store,
                                                                          in.lethe_settings);
  co_return info;
}

// Makes the log form of a list: the items 01 and 10 give ["01", "10"], no items give [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// One announcement with the current role and Vezuz summary; the outcome goes
// to `last_announce` and the strategy entry.
runtime::Task<Status> announce_once(const std::shared_ptr<nostr::Client>& client, const NostrTaskInputs& in) {
  const std::string role = choose_role(in);
  std::optional<LetheAnnounceInfo> lethe = co_await current_lethe_info(in);
  Result<std::int64_t> announced = co_await announce_node(client, in.network, role, in.peer_id, std::move(lethe));
  // A failed attempt leaves last_announce alone, so it keeps the time of the last success.
  if (announced) {
    auto guard = co_await in.nostr_status->lock();
    if (guard) (**guard).last_announce = *announced;
  }
  // Counts the relays connected after the attempt; it does not say how many of them accepted the
  // event.
  const std::size_t connected = client->connected_relays();
  bool told_already = false;
  in.network_status->with([&](ui::NetworkStatus& status) {
    if (announced) {
      network::set_strategy_status(status, kNostrStrategy, "ok",
                                   fmt::format("Publicado en {} relays (role={})", connected, role));
    } else {
      // The old entry has to be read before set_strategy_status replaces it. A "fail" with the
      // same text means this failure was logged before and drops to debug level; a success in
      // between, or another error text, makes the next failure loud again.
      for (const ui::StrategyStatus& s : status.strategies) {
        told_already = told_already || (s.name == kNostrStrategy && s.status == "fail" &&
                                        s.detail == announced.error().message());
      }
      network::set_strategy_status(status, kNostrStrategy, "fail", announced.error().message());
    }
  });
  // A node reached only on its LAN never has an address to announce, one with
  // no relay never publishes: each failure is told once, not at every try.
  if (!announced && announced.error().message() == "No listeners") {
    // This branch is chosen by the exact text announce_node returns for an empty selection; the
    // two must change together, or a node without addresses logs an error instead of a warning.
    log::log(told_already ? log::Level::kDebug : log::Level::kWarn, kLogTarget,
             "[NOSTR] No listeners yet, skipping announce");
  } else if (!announced) {
    log::log(told_already ? log::Level::kDebug : log::Level::kError, kLogTarget, "[NOSTR] Failed to announce: {}",
             announced.error().message());
  }
  if (!announced) co_return announced.error();
  co_return Status{};
}

}  // namespace

// With 2 of 3 connected the text is "Conectado (2/3 relays)". An empty relay list has 0 connected
// and so also reads as the error.
std::string nostr_status_text(std::size_t connected, std::size_t total) {
  if (connected == 0) return "Error: sin relays";
  return fmt::format("Conectado ({}/{} relays)", connected, total);
}

std::vector<ui::EndpointStatus> relay_status_list(const nostr::Client& client, const std::vector<std::string>& relays) {
  std::vector<ui::EndpointStatus> list;
  list.reserve(relays.size());
  for (const std::string& url : relays) {
    auto status = client.relay_status(url);
    // The status is a text that is searched for the connected mark; a relay for which the client
    // has no status counts as "fail".
    const bool ok = status && status->find(nostr::kConnectedStatus) != std::string::npos;
    list.push_back(ui::EndpointStatus{url, ok ? "ok" : "fail", std::nullopt});
  }
  return list;
}

std::optional<LetheAnnounceInfo> lethe_announce_info(const ui::LetheConfig& config, store::Store& store) {
  if (!config.enabled) return std::nullopt;
  LetheAnnounceInfo info;
  info.shard_prefixes = config.shard_prefixes;
  info.capacity_gb = config.capacity_gb;
  info.shard_bits = config.shard_bits;
  auto stats = store.lethe().lethe_fragment_stats();
  // The shift by 30 turns bytes into whole GiB and rounds down, so 1.5 GiB is announced as 1. The
  // cap keeps a huge total from wrapping in 32 bits, and a failed read leaves 0.
  if (stats) info.used_gb = static_cast<std::uint32_t>(std::min<std::uint64_t>(stats->total_bytes >> 30, UINT32_MAX));
  return info;
}

runtime::Task<std::optional<LetheAnnounceInfo>> prepare_lethe_announce(
    crypto::PeerId own, std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> config,
    std::shared_ptr<state::AsyncLocked<std::unordered_map<crypto::PeerId, wire::LethePeer>>> registry,
    std::shared_ptr<store::Store> store, std::shared_ptr<state::LetheSettingsSnapshot> settings) {
  // Config and store are required, the registry is not: without it the shard is chosen with an
  // empty peer list.
  if (!config || !store) co_return std::nullopt;
  ui::LetheConfig copy;
  {
    // The rest works on a copy, so the config lock is not held while the registry is awaited or
    // the store is written. A disabled config leaves here, before any shard is chosen or saved.
    auto guard = co_await config->lock();
    if (!guard || !(**guard).enabled) co_return std::nullopt;
    copy = **guard;
  }
  std::vector<wire::LethePeer> peers;
  if (registry) {
    auto guard = co_await registry->lock();
    if (guard) {
      peers.reserve((**guard).size());
      for (const auto& [id, peer] : **guard) peers.push_back(peer);
    }
  }
  const lethe::ShardAssignment chosen = lethe::choose_auto_shard(own, copy.capacity_gb, copy.shard_prefixes, peers);
  // Settings, config and log are touched only when the choice differs from what the copy held, so
  // a stable network causes no write at each announcement.
  if (chosen.shard_bits != copy.shard_bits || chosen.prefixes != copy.shard_prefixes) {
    // A failed write leaves the settings behind the announcement until the next
    // change; the announcement itself says what the node holds now.
    (void)store->settings().set_config(store::config_keys::kLetheShardBits, lethe::shard_bits_setting(chosen.shard_bits));
    (void)store->settings().set_config(store::config_keys::kLetheShardPrefixes,
                                       lethe::shard_prefixes_setting(chosen.prefixes));
    // The config is locked a second time and only the two shard fields are set, so other fields
    // changed in the meantime survive; writing the whole copy back would undo them.
    auto guard = co_await config->lock();
    if (guard) {
      (**guard).shard_bits = chosen.shard_bits;
      (**guard).shard_prefixes = chosen.prefixes;
      // Refreshed while the guard is still held, so the snapshot is taken from the config just
      // updated.
      state::refresh_lethe_settings(settings.get(), **guard);
      log::info("quorbelle_desktop::nostr", "[LETHE] auto-shard cambió: bits {} → {}, prefixes {} → {}",
                copy.shard_bits, chosen.shard_bits, quoted_list(copy.shard_prefixes), quoted_list(chosen.prefixes));
    }
  }
  // Done outside the branch above, so the announcement carries the chosen shard even when the
  // config could not be locked again.
  copy.shard_bits = chosen.shard_bits;
  copy.shard_prefixes = chosen.prefixes;
  co_return lethe_announce_info(copy, *store);
}

// Answers null when the first wait fails, when no keys can be derived or when no client can be
// made. Once a client exists it is returned whatever follows: a wait that fails later only skips
// the steps after it, which may include the watcher and the first announcement.
runtime::Task<std::shared_ptr<nostr::Client>> nostr_start_up(const NostrTaskInputs& in) {
  runtime::Clock& clock = *in.clock;
  // 1 and 2. A moment for the network loop to listen, then the phrase.
  Status phrase_wait = co_await clock.sleep(3s);
  if (!phrase_wait) co_return nullptr;
  std::string phrase;
  {
    auto guard = co_await in.seed_phrase->lock();
    if (guard) phrase = **guard;
  }
  // 3. The keys; without them the subsystem stays off.
  auto keys = identity::nostr_keys_from_mnemonic(phrase);
  if (!keys) {
    log::error(kLogTarget, "[NOSTR] Failed to derive keys from mnemonic: {}", keys.error().message());
    // The record gets the full error text, the page a short fixed one.
    in.network_status->with([&](ui::NetworkStatus& s) { s.nostr_status = "Error: " + keys.error().message(); });
    emit_status(in, "Error: clave invalida");
    co_return nullptr;
  }
  // 4. Only the public key is ever shown.
  log::info(kLogTarget, "[NOSTR] Derived Nostr pubkey: {}", keys->public_key_hex());
  emit_status(in, "Conectando...");

  // 5. The client and its relays.
  nostr::ClientOptions options;
  options.ca_file = in.ca_file;
  auto created = nostr::Client::create(in.executor, *keys, options);
  if (!created) {
    // A CA file that cannot be read must not keep the node off the public relays.
    log::warn(kLogTarget, "[NOSTR] {}; using the system certificates only", created.error().message());
    options.ca_file.clear();
    created = nostr::Client::create(in.executor, *keys, options);
  }
  if (!created) {
    log::error(kLogTarget, "[NOSTR] Failed to create the Nostr client: {}", created.error().message());
    co_return nullptr;
  }
  std::shared_ptr<nostr::Client> client = std::move(*created);
  for (const std::string& url : in.relays) {
    // A relay that cannot be added is passed over, yet it stays in `in.relays` and so still counts
    // in the total: one bad address among three leaves at most 2/3.
    if (auto added = client->add_relay(url); !added) {
      log::warn(kLogTarget, "[NOSTR] Failed to add relay {}: {}", url, added.error().message());
    }
  }
  // 6. Connections in the background, a moment for them.
  client->connect();
  Status connect_wait = co_await clock.sleep(3s);
  if (!connect_wait) co_return client;

  // 7 to 9. Which relays answered.
  std::vector<ui::EndpointStatus> list = relay_status_list(*client, in.relays);
  // Counted here because the list is moved into publish_relay_state below and is empty for further
  // use after that.
  const std::size_t connected = count_ok(list);
  for (const auto& entry : list) log::info(kLogTarget, "[NOSTR] Relay {} → {}", entry.url, entry.status);
  const std::string text = nostr_status_text(connected, in.relays.size());
  co_await publish_relay_state(in, std::move(list), connected, text);
  log::info(kLogTarget, "[NOSTR] Connected to {}/{} relays", connected, in.relays.size());

  // 10. The watcher keeps the count current from here on.
  runtime::spawn(in.executor, watch_relay_count(client, in, connected));

  // 11 to 15. The first announcement.
  Status announce_wait = co_await clock.sleep(7s);
  if (!announce_wait) co_return client;
  (void)co_await announce_once(client, in);
  co_return client;
}

// Takes the client and the inputs by value because it is spawned and outlives the caller's frame;
// references would dangle as soon as nostr_start_up and its caller are done.
runtime::Task<void> watch_relay_count(std::shared_ptr<nostr::Client> client, NostrTaskInputs in,
                                      std::size_t connected) {
  // Starts from the count nostr_start_up has just published, so the first pass tells the page
  // nothing unless a relay came or went since then.
  std::size_t last = connected;
  for (;;) {
    Status slept = co_await in.clock->sleep(kWatchPeriod);
    if (!slept) co_return;
    std::vector<ui::EndpointStatus> list = relay_status_list(*client, in.relays);
    const std::size_t now = count_ok(list);
    const std::string text = nostr_status_text(now, in.relays.size());
    // Both records every pass (a relay's own entry may change at the same count),
    // the page and the log only on a change of the count.
    if (now == last) {
      {
        auto guard = co_await in.nostr_status->lock();
        if (guard) {
          (**guard).relays = std::move(list);
          (**guard).connected_relays = static_cast<std::uint32_t>(now);
        }
      }
      in.network_status->with([&](ui::NetworkStatus& status) { status.nostr_status = text; });
      continue;
    }
    log::info(kLogTarget, "[NOSTR] Relay count changed: {} → {} ({}/{})", last, now, now, in.relays.size());
    last = now;
    co_await publish_relay_state(in, std::move(list), now, text);
  }
}

// The outcome of each try is dropped here, as announce_once has recorded and logged it; a failed
// try waits the full period like a successful one. The arguments are copies because the loop runs
// detached from its caller.
runtime::Task<void> reannounce_loop(std::shared_ptr<nostr::Client> client, NostrTaskInputs in) {
  Status first_wait = co_await in.clock->sleep(kFirstReannounce);
  if (!first_wait) co_return;
  for (;;) {
    (void)co_await announce_once(client, in);
    Status slept = co_await in.clock->sleep(kReannouncePeriod);
    if (!slept) co_return;
  }
}

// Uses the same kind and "d" constants as the writing side in announce.cc, so what nodes publish
// and what they look for change together. Each caller gets a fresh filter and adds its own limit
// or time bounds.
nostr::Filter announcement_filter() {
  nostr::Filter filter;
  filter.kinds = {kAnnouncementKind};
  filter.d_tags = {std::string(kAnnouncementTag)};
  return filter;
}

namespace {

// Raises the discovered-peer count in both records and tells the page.
runtime::Task<void> report_peers(const NostrTaskInputs& in, std::size_t peers) {
  const auto n = static_cast<std::uint32_t>(peers);
  // This guard lasts to the end of the function, so network_status is taken while nostr_status is
  // held. Code that needs both at once must keep this order, or two tasks could wait for each
  // other.
  auto guard = co_await in.nostr_status->lock();
  if (guard) (**guard).peers_discovered = n;
  in.network_status->with([&](ui::NetworkStatus& status) { status.nostr_peers_discovered = n; });
  if (in.app) (void)in.app->emit("nostr-peers-discovered", std::to_string(n));
}

// Takes every fetched announcement, newest first; answers how many were taken.
runtime::Task<std::size_t> take_all(AnnouncementIntake& intake, std::vector<nostr::Event> events) {
  // Sorts its own copy, and the stable sort leaves events of the same second in the order they
  // were fetched.
  std::stable_sort(events.begin(), events.end(),
                   [](const nostr::Event& a, const nostr::Event& b) { return a.created_at > b.created_at; });
  std::size_t taken = 0;
  for (const auto& event : events) {
    bool took = co_await intake.take(event, runtime::unix_seconds());
    taken += took ? 1 : 0;
  }
  co_return taken;
}


}  // namespace

namespace {

// Gathers what the intake's side tasks need. The setting for private hosts and the loopback switch
// are read once, when run_discovery starts, so a later change has no effect on a discovery that is
// already running.
std::shared_ptr<SideTasks> make_side_tasks(const NostrTaskInputs& in) {
  SideTaskInputs side{.executor = in.executor, .clock = in.clock, .network = in.network};
  side.data_dir = in.data_dir;
  side.app = in.app;
  side.discovered_nerves = in.discovered_nerves;
  side.healthy_nerve_urls = in.healthy_nerve_urls;
  side.store = in.store;
  side.own_peer_id = in.peer_id.to_bytes();
  side.allow_loopback = loopback_allowed_by_environment();
  if (in.store) {
    auto setting = in.store->settings().get_config(store::config_keys::kNerveAllowPrivateHosts);
    side.allow_private = setting && *setting && **setting == "true";
  }
  side.scan = in.nerve_scan;
  side.probe = in.provider_probe;
  return SideTasks::create(std::move(side));
}

}  // namespace

runtime::Task<void> run_discovery(std::shared_ptr<nostr::Client> client, NostrTaskInputs in) {
  // One intake serves the initial fetch, the subscription and the catch-up fetches, so its peer
  // count and newest time span all three; the comparisons of intake.peers() below depend on that.
  AnnouncementIntake intake(in.network, in.peer_id, in.lethe_registry,
                            IntakeShared{in.network_status, make_side_tasks(in)});
  // The initial fetch, bounded in count.
  const std::int64_t fetch_started = runtime::unix_seconds();
  nostr::Filter fetch_filter = announcement_filter();
  fetch_filter.limit = kFetchMaxEvents;
  auto stored = co_await client->fetch_events(fetch_filter, kFetchLimit);
  if (stored) {
    (void)co_await take_all(intake, std::move(*stored));
    const IntakeCounts& counts = intake.counts();
    log::info(kLogTarget, "[NOSTR] Initial fetch: {} bootstrap, {} volunteer, {} nerve peers", counts.bootstrap,
              counts.other, counts.nerve);
    if (intake.peers() != 0) co_await report_peers(in, intake.peers());
  }

  // The subscription: what is new since shortly before the fetch.
  nostr::Filter live = announcement_filter();
  if (stored) {
    // A fetch started at 10,000 gives a subscription since 9,400. Events from that overlap arrive
    // twice and go through the intake again.
    live.since = fetch_started - kSinceMargin;
  } else {
    // No relay answered the fetch: the subscription's first answers from each
    // relay that connects later stand in for it, bounded the same way.
    live.limit = kFetchMaxEvents;
  }
  // The receiver is taken before subscribing, so that the relays' first answers find it in place.
  runtime::Receiver<nostr::Notification> notifications = client->notifications();
  // A failed subscription is logged and the loop below is entered all the same; it then waits for
  // whatever the client still reports, such as its shutdown.
  if (auto subscribed = client->subscribe(live); !subscribed) {
    log::error(kLogTarget, "[NOSTR] Failed to subscribe: {}", subscribed.error().message());
  }
  // Holds ids from the subscription only. Fetched events are not entered, so one of them can still
  // pass once more when the subscription delivers it.
  nostr::RecentIds handled(kHandledIds);
  for (;;) {
    Result<nostr::Notification> next = co_await notifications.recv();
    if (!next) co_return;  // the client is gone
    switch (next->type) {
      case nostr::Notification::Type::kShutdown:
        co_return;
      // The later of the newest time and the fetch start is the base: 50,000 and 48,000 give a
      // `since` of 49,400. The fetch start serves as the floor when the intake has seen nothing
      // newer.
      case nostr::Notification::Type::kLost: {
        // Fell behind: fetch again what may have been missed and go on.
        const std::int64_t since = std::max<std::int64_t>(intake.newest_time(), fetch_started) - kSinceMargin;
        log::warn(kLogTarget, "[NOSTR] Lost {} notifications; fetching announcements since {}", next->lost, since);
        const std::size_t before = intake.peers();
        nostr::Filter again = fetch_filter;
        again.since = since;
        // Page back from the newest while pages come full, a bounded number of times.
        for (int page = 0; page < kMaxRefetchPages; ++page) {
          auto missed = co_await client->fetch_events(again, kFetchLimit);
          if (!missed || missed->empty()) break;
          const bool full = missed->size() >= kFetchMaxEvents;
          // Relies on fetch_events answering newest first, and has to be read before the events
          // are moved into take_all.
          const std::int64_t oldest = missed->back().created_at;
          (void)co_await take_all(intake, std::move(*missed));
          // A page that is not full was the last one; so was a page that already reaches back to
          // `since`.
          if (!full || oldest <= since) break;
          // `until` includes its own second, so the next page repeats the events of that second
          // instead of losing those cut off at the page's end. For some 4,500 missed events that
          // means two full pages and a shorter third one that ends the loop.
          again.until = oldest;
        }
        // Reported once after the last page, so a long catch-up sends the page one new count and
        // not one per fetch.
        if (intake.peers() != before) co_await report_peers(in, intake.peers());
        break;
      }
      case nostr::Notification::Type::kEvent: {
        // insert answers false for an id it already holds; the break then leaves the switch, and
        // the loop waits for the next notification.
        if (!handled.insert(next->event.id)) break;
        const std::size_t before = intake.peers();
        bool took = co_await intake.take(next->event, runtime::unix_seconds());
        if (took) {
          // Parsed here only for the log line; the intake has already done its work with the
          // event.
          const ParsedAnnouncement parsed = parse_announcement(next->event.tags);
          log::info(kLogTarget, "[NOSTR] Discovered peer {} (role={}) with {} multiaddrs",
                    short_peer_id(parsed.peer_id), parsed.role, parsed.multiaddrs.size());
          // A newer announcement of a peer already counted leaves the number as it is, and then
          // nothing is reported.
          if (intake.peers() != before) co_await report_peers(in, intake.peers());
        }
        break;
      }
    }
  }
}

runtime::Task<void> nostr_discovery_task(NostrTaskInputs in) {
  std::shared_ptr<nostr::Client> client = co_await nostr_start_up(in);
  if (!client) co_return;
  runtime::spawn(in.executor, reannounce_loop(client, in));
  // The health checks read one of these lists and write the other, so they start only when both
  // are there; discovery goes on without them.
  if (in.discovered_nerves && in.healthy_nerve_urls) {
    nerve::HealthCheckInputs checks;
    checks.data_dir = in.data_dir;
    checks.discovered = in.discovered_nerves;
    checks.healthy = in.healthy_nerve_urls;
    checks.handle = in.app;
    checks.clock = in.clock;
    runtime::spawn(in.executor, nerve::nerve_health_check_task(std::move(checks)));
  }
  // Awaited, not spawned, so this task lasts as long as the notifications do. It comes last
  // because it moves the client and the inputs away, while the spawns above still need them.
  co_await run_discovery(std::move(client), std::move(in));
}

}  // namespace quorbelle::desktop::tasks
