/*
 * Background coroutines that tell the network which media and groups this node has, and keep the
 * member counts the page reads up to date. Each one waits out a first delay, reads its list from
 * the store, then works through it one item at a time with sleeps in between. The three announcers
 * make a single pass and finish, while the member count task keeps cycling. A failed sleep ends
 * any of them on the spot, skipping the closing log line. Counts leave through the shared
 * MemberCounts map and an app event; changes seen on group topics come in through MemberChanges.
 */
#include "desktop/tasks/maintenance/announcements.h"

#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/store/config_keys.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"

namespace quorbelle::desktop::tasks {
namespace {

// A failed read counts as no groups.
std::vector<wire::Group> joined_groups(store::Store& store) {
  auto groups = store.groups().list_groups();
  return groups ? std::move(*groups) : std::vector<wire::Group>{};
}

// A failed read and a key that was never set both come back as nullopt.
std::optional<std::string> setting(store::Store& store, std::string_view key) {
  auto value = store.settings().get_config(key);
  return value ? *value : std::nullopt;
}

// One DHT lookup of a group's members, stored in the cache the page reads.
runtime::Task<void> count_group_members(const state::NetworkHandle& network, MemberCounts& counts,
                                        const std::string& id) {
  // The parameters are references, so the caller has to await this task while they are alive. The
  // lookup finishes before the map is touched, so nothing is awaited inside with().
  const state::PeerSet members = co_await network.find_group_members(id);
  counts.with([&](auto& map) { map.insert_or_assign(id, static_cast<std::uint64_t>(members.size())); });
}

Bytes envelope(wire::EnvelopeType type, const Bytes& payload, const Bytes& sender, std::int64_t now) {
  wire::GossipEnvelope e;
  e.envelope_type = static_cast<std::int32_t>(type);
  e.payload = payload;
  e.sender_peer_id = sender;
  e.timestamp = now;
  return e.encode();
}

}  // namespace

runtime::Task<void> run_media_provider_announce(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                                std::filesystem::path data_dir, TaskTime time) {
  Status waited1 = co_await time.steady().sleep(kMediaProvideFirstDelay);
  if (!waited1) co_return;
  auto listed = store->media().list_all_media_cids();
  if (!listed || listed->empty()) co_return;
  // Resolved once, so a custom path changed during the pass is not picked up.
  const std::filesystem::path root =
      media::media_root_dir(data_dir, setting(*store, store::config_keys::kMediaCustomPath));
  std::uint32_t announced = 0;
  std::uint32_t skipped = 0;
  for (const std::string& cid : *listed) {
    auto rel = store->media().get_media_path(cid);
    // A failed read is treated like a missing path: resolve_media_file still gets the content id
    // to work with.
    const std::optional<std::string> rel_path = rel ? *rel : std::nullopt;
    auto file = media::resolve_media_file(data_dir, root, cid, rel_path);
    std::error_code ec;
    const std::uintmax_t size = file ? std::filesystem::file_size(*file, ec) : 0;
    // ec has to be tested as well as the size, because file_size returns the largest uintmax_t on
    // error, not 0. Skipped pieces take no pause; only an announcement is followed by one.
    if (!file || ec || size == 0) {
      ++skipped;
      continue;
    }
    co_await network.provide_media(cid);
    ++announced;
    Status waited2 = co_await time.steady().sleep(kProvidePause);
    if (!waited2) co_return;
  }
  log::info(kMaintenanceTarget, "[DHT] Bulk announce complete ({} announced, {} skipped empty/missing)", announced,
            skipped);
}

runtime::Task<void> run_membership_announce(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                            TaskTime time) {
  Status waited3 = co_await time.steady().sleep(kMembershipFirstDelay);
  if (!waited3) co_return;
  // Read after the delay, so groups joined during it are included.
  const std::vector<wire::Group> groups = joined_groups(*store);
  if (groups.empty()) co_return;
  log::info(kMaintenanceTarget, "[DHT] Announcing membership for {} groups", groups.size());
  for (const wire::Group& group : groups) {
    co_await network.provide_group_membership(group.id);
    Status waited4 = co_await time.steady().sleep(kProvidePause);
    if (!waited4) co_return;
  }
  log::info(kMaintenanceTarget, "[DHT] Group membership announce complete");
}

runtime::Task<void> run_directory_reannounce(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                             Bytes local_peer, TaskTime time) {
  Status waited5 = co_await time.steady().sleep(kReannounceFirstDelay);
  if (!waited5) co_return;
  const std::vector<wire::Group> groups = joined_groups(*store);
  if (groups.empty()) co_return;
  log::info(kMaintenanceTarget, "[ANNOUNCE] Re-announcing {} groups to directory", groups.size());
  for (const wire::Group& group : groups) {
    const Bytes record = group.encode();
    network.publish_to_topic(wire::directory_topic(),
                             envelope(wire::EnvelopeType::kGroupAnnounce, record, local_peer, time.now_unix()));
    // A group that still has a placeholder name goes to the directory only; its own topic gets the
    // record once the name is a real one.
    if (!wire::is_placeholder_name(group.name)) {
      network.publish_to_topic(wire::group_topic(group.id),
                               envelope(wire::EnvelopeType::kGroupMeta, record, local_peer, time.now_unix()));
    }
    Status waited6 = co_await time.steady().sleep(kReannouncePause);
    if (!waited6) co_return;
  }
  log::info(kMaintenanceTarget, "[ANNOUNCE] Re-announced {} groups to directory + group topics", groups.size());
}

runtime::Task<void> run_member_count_refresh(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                             std::shared_ptr<state::AppHandle> app,
                                             std::shared_ptr<MemberCounts> counts, TaskTime time,
                                             std::shared_ptr<MemberChanges> changes) {
  // The joined groups at the last look, and the groups to count again at the
  // next step: one step after they were joined, or after a peer took up or
  // dropped their topic, so that the newcomer's own membership record has
  // reached the DHT.
  std::unordered_set<std::string> listed;
  std::unordered_set<std::string> settling;
  // One step: counts the groups that settled since the step before. Before the
  // first pass only what peers did is looked at (a node just started hears
  // every member take up the topic within seconds), afterwards joins too.
  auto step = [&](bool after_first_pass) -> runtime::Task<bool> {
    Status waited = co_await time.steady().sleep(kMemberCountStep);
    if (!waited) co_return false;
    const std::vector<wire::Group> now_joined = joined_groups(*store);
    // Emptied before this step adds its own finds, so those wait for the next step: a group first
    // seen at step 5 is counted at step 6.
    const std::unordered_set<std::string> due = std::exchange(settling, {});
    if (after_first_pass) {
      for (const wire::Group& group : now_joined) {
        if (!listed.contains(group.id)) settling.insert(group.id);
      }
      // Rebuilt rather than added to, so a group that was left and later joined again counts as
      // new.
      listed.clear();
      for (const wire::Group& group : now_joined) listed.insert(group.id);
    }
    if (changes) {
      // Copied and cleared within one with() call, so no change can be recorded between the two
      // and lost.
      changes->with([&](state::StringSet& changed) {
        settling.insert(changed.begin(), changed.end());
        changed.clear();
      });
    }
    std::size_t counted = 0;
    // Walking the joined groups drops due ids whose group has since been left.
    for (const wire::Group& group : now_joined) {
      if (!due.contains(group.id)) continue;
      co_await count_group_members(network, *counts, group.id);
      ++counted;
      Status paused = co_await time.steady().sleep(kMemberLookupPause);
      if (!paused) co_return false;
    }
    // With nothing counted the page gets no event.
    if (counted == 0) co_return true;
    log::info(kMaintenanceTarget, "[DHT] Updated member counts for {} groups", counted);
    (void)app->emit(kGroupMembersUpdatedEvent, "null");
    co_return true;
  };
  runtime::Duration waited{};
  // Only whole steps that fit in the first delay run here. With a step of 20 s and a delay of 50
  // s, for example, two would run and the sleep below would take the remaining 10 s. Time spent on
  // lookups is not deducted.
  for (; waited + kMemberCountStep <= kMemberCountFirstDelay; waited += kMemberCountStep) {
    // step captures by reference and lives in this coroutine's frame, so it must be awaited here
    // and not outlive it.
    const bool going = co_await step(false);
    if (!going) co_return;
  }
  Status waited7 = co_await time.steady().sleep(kMemberCountFirstDelay - waited);
  if (!waited7) co_return;
  for (;;) {
    const std::vector<wire::Group> groups = joined_groups(*store);
    for (const wire::Group& group : groups) {
      co_await count_group_members(network, *counts, group.id);
      Status waited8 = co_await time.steady().sleep(kMemberLookupPause);
      if (!waited8) co_return;
    }
    log::info(kMaintenanceTarget, "[DHT] Updated member counts for {} groups", groups.size());
    (void)app->emit(kGroupMembersUpdatedEvent, "null");
    listed.clear();
    // Filled from the list read at the start of the pass, so a group joined while the pass ran
    // still looks new to the next step.
    for (const wire::Group& group : groups) listed.insert(group.id);
    // Repeated every cycle, which also covers groups joined after run_membership_announce made its
    // single pass.
    for (const wire::Group& group : groups) {
      co_await network.provide_group_membership(group.id);
      Status waited9 = co_await time.steady().sleep(kProvidePause);
      if (!waited9) co_return;
    }
    // Rounds up, unlike the loop before the first pass: a rest of 50 s with steps of 20 s would
    // give three steps.
    for (runtime::Duration rested{}; rested < kMemberCountRest; rested += kMemberCountStep) {
      const bool going = co_await step(true);
      if (!going) co_return;
    }
  }
}

}  // namespace quorbelle::desktop::tasks
