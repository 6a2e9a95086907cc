// The group commands: the group list and the current group, creating, joining,
// leaving, looking up and deleting groups, and the member and replication
// figures of one group.
#include "desktop/commands/groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/encoding.h"
#include "core/crypto/keys.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/ui/message_records.h"
#include "core/ui/to_json.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/group_announcements.h"
#include "desktop/commands/history_catchup.h"
#include "desktop/events/local_media.h"
#include "desktop/network/history_catch_up.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using runtime::Task;

std::optional<std::string> current_group(const state::AppState& s) { return s.current_group->get(); }

void set_current_group(const state::AppState& s, std::string group_id) {
  s.current_group->set(std::move(group_id));
}

// Empties the current group when it holds `group_id`.
void clear_current_group(const state::AppState& s, const std::string& group_id) {
  s.current_group->with([&](std::optional<std::string>& current) {
    if (current == group_id) current.reset();
  });
}

ui::GroupListItem list_item(const wire::Group& group, ui::GroupListItem base = {}) {
  base.id = group.id;
  base.name = group.name;
  base.description = group.description;
  return base;
}

store::GroupStats stats_or_zero(store::Store& store, std::string_view group_id) {
  auto stats = store.groups().get_group_stats(group_id);
  return stats ? *stats : store::GroupStats{};
}

// A record for a group known only by its id: the nerve's name or the placeholder.
wire::Group named_record(const std::string& group_id, std::string name) {
  wire::Group g;
  g.id = group_id;
  g.name = std::move(name);
  g.created_at = runtime::unix_seconds();
  g.topic_ids.push_back(wire::group_topic(group_id));
  return g;
}

std::string placeholder_name(std::string_view group_id) {
  return fmt::format("grupo_{}", first_chars(group_id, 8));
}

// The outcome of one DHT lookup of "grp:<id>" within its 5 s.
enum class DhtOutcome { kFound, kNoRecord, kClosed, kTimedOut };

struct DhtAnswer {
  DhtOutcome outcome = DhtOutcome::kNoRecord;
  wire::Group group;
};

// An error only when the loop did not take the lookup. A record that names
// another group than the one asked for is no record of it.
Task<Result<DhtAnswer>> lookup_group_record(const state::NetworkHandle& network,
                                            const std::string& group_id) {
  const std::string key = wire::group_record_key(group_id);
  auto receiver = co_await network.dht_get_record(Bytes(key.begin(), key.end()));
  if (!receiver) co_return receiver.error();
  auto got = co_await runtime::timeout(network.clock(), kDhtLookupLimit, receiver->recv());
  if (!got) {
    co_return DhtAnswer{
        got.error().code() == ErrorCode::kTimeout ? DhtOutcome::kTimedOut : DhtOutcome::kClosed, {}};
  }
  if (!*got || (*got)->id != group_id) co_return DhtAnswer{DhtOutcome::kNoRecord, {}};
  co_return DhtAnswer{DhtOutcome::kFound, std::move(**got)};
}

// ---- list_groups, switch_group

Task<CommandReply> list_groups(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  log::info(kGroupsTarget, "[CMD] list_groups called");
  auto groups = s.store->groups().list_groups();
  if (!groups) co_return error_answer(groups.error());
  const Bytes& local = s.local_peer_id.to_bytes();
  std::vector<ui::GroupListItem> items;
  items.reserve(groups->size());
  s.current_group->with([&](const std::optional<std::string>& current) {
    for (const wire::Group& g : *groups) {
      const store::GroupStats stats = stats_or_zero(*s.store, g.id);
      items.push_back(list_item(g, {.message_count = stats.message_count,
                                    .total_size = stats.total_size,
                                    .is_current = current == g.id,
                                    .is_creator = g.creator_peer_id == local}));
    }
  });
  co_return json_answer(ui::to_json(items));
}

Task<CommandReply> switch_group(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string group_id = args.string(0);
  log::info(kGroupsTarget, "[CMD] switch_group to {}", first_chars(group_id, 12));
  std::optional<std::string> previous;
  s.current_group->with(
      [&](std::optional<std::string>& current) { previous = std::exchange(current, group_id); });
  co_await s.network.subscribe_topic(wire::group_topic(group_id));
  // Opening a group must not stop the messages of the groups the user has
  // joined: only a group that was opened without being joined is let go.
  if (previous && *previous != group_id) {
    auto joined = s.store->groups().get_group(*previous);
    if (joined && !*joined) {
      co_await s.network.unsubscribe_topic(wire::group_topic(*previous));
    }
  }
  const std::int64_t after = s.store->messages().latest_message_timestamp(group_id);
  runtime::spawn(ctx.executor,
                 request_history_from_nerve_peers(s.network, group_id, after));
  co_return null_answer();
}

// ---- create_new_group, leave_group

Task<CommandReply> create_new_group(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  std::string display_name;
  {
    // Held only while the name is copied.
    auto profile = co_await s.profile->lock();
    if (profile) display_name = (*profile)->display_name;
  }
  // The id hashes the name, the creator and the second of creation: a second
  // group of the same name made within the same second takes the next free one.
  auto held = [&](const std::string& id) {
    auto joined = s.store->groups().get_group(id);
    auto listed = s.store->groups().get_directory_entry(id);
    return (joined && *joined) || (listed && *listed);
  };
  std::int64_t created_at = runtime::unix_seconds();
  wire::Group group;
  for (int tries = 0; tries < 60; ++tries, ++created_at) {
    group = wire::Group::create(args.string(0), args.string(1), args.strings(2), s.local_peer_id.to_bytes(),
                                display_name, created_at);
    if (!held(group.id)) break;
  }
  const Status subscribed = co_await s.network.subscribe_topic_confirmed(wire::group_topic(group.id));
  if (!subscribed) {
    co_return error_answer(subscribed.error());
  }
  if (Status saved = s.store->groups().save_group(group); !saved) co_return error_answer(saved.error());
  if (Status listed = s.store->groups().save_directory_entry(group); !listed)
    co_return error_answer(listed.error());
  co_await s.network.provide_group_membership(group.id);
  runtime::spawn(ctx.executor, publish_new_group(s.network, group, s.local_peer_id.to_bytes()));
  set_current_group(s, group.id);
  co_return json_answer(ui::to_json(list_item(group, {.is_current = true, .is_creator = true})));
}

Task<CommandReply> leave_group(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& group_id = args.string(0);
  co_await s.network.unsubscribe_topic(wire::group_topic(group_id));
  if (Status deleted = s.store->groups().delete_group_row(group_id); !deleted)
    co_return error_answer(deleted.error());
  // A rejoin opens its own gap, from what it then holds.
  (void)s.store->history().forget_gap(group_id);
  // A former member must not count as a member any more: it no longer
  // announces itself for the group, and its cached count is asked again.
  co_await s.network.stop_providing_group_membership(group_id);
  s.group_member_counts->with([&](auto& counts) { counts.erase(group_id); });
  clear_current_group(s, group_id);
  co_return null_answer();
}

// ---- join_group

// What the group said before this node joined, or while it was away, is asked of
// the connected members, one at a time, from the newest message of the others
// held here (less a margin for senders whose clocks are behind), or from the
// beginning. The gap is recorded first, so that a restart goes on with it.
Task<void> ask_members_for_history(state::AppState& s, const std::string& group_id) {
  const std::int64_t now = runtime::unix_seconds();
  const std::int64_t newest =
      s.store->messages().latest_message_timestamp_until(group_id, now, s.local_peer_id.to_bytes());
  const std::int64_t from = newest > 0 ? std::max<std::int64_t>(0, newest - network::HistoryCatchUp::kLookbackSeconds)
                                       : 0;
  if (Status opened = s.store->history().open_gap(group_id, from); !opened) {
    log::warn(kGroupsTarget, "[SYNC] Gap of group {} not recorded: {}", first_chars(group_id, 8),
              opened.error().message());
  }
  co_await s.network.sync_group_from_peers(group_id, from);
}

Task<CommandReply> join_group(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string group_id = args.string(0);
  if (!is_lower_hex_id(group_id)) co_return CommandReply::error("invalid group id");
  const std::string_view shown = first_chars(group_id, 8);
  const Status subscribed = co_await s.network.subscribe_topic_confirmed(wire::group_topic(group_id));
  if (!subscribed) {
    co_return error_answer(subscribed.error());
  }

  std::optional<wire::Group> record;
  if (auto entry = s.store->groups().get_directory_entry(group_id); entry && *entry) {
    log::info(kGroupsTarget, "[JOIN] Found group '{}' in local directory cache", (*entry)->name);
    record = std::move(**entry);
    // The directory may name a creator it was only told of: whoever names the
    // creator may delete the group, so only one the id proves comes along.
    if (!wire::creator_is_proven(*record)) record->creator_peer_id.clear();
  }
  if (!record) {
    auto dht = co_await lookup_group_record(s.network, group_id);
    if (!dht) co_return CommandReply::error(fmt::format("DHT lookup failed: {}", dht.error().message()));
    switch (dht->outcome) {
      case DhtOutcome::kFound: {
        log::info(kGroupsTarget, "[JOIN] DHT resolved group '{}' ({})", dht->group.name, shown);
        record = std::move(dht->group);
        // A DHT record is signed by nobody: it may describe a group, but says
        // who created it only where the id proves it. Otherwise a group this
        // node holds keeps its creator; any other waits for the creator's own
        // record, as whoever names the creator may delete the group.
        if (wire::creator_is_proven(*record)) break;
        if (auto known = s.store->groups().get_group(group_id); known && *known) {
          record->creator_peer_id = (*known)->creator_peer_id;
          record->creator_name = (*known)->creator_name;
        } else {
          record->creator_peer_id.clear();
        }
        break;
      }
      case DhtOutcome::kNoRecord:
        log::info(kGroupsTarget, "[JOIN] DHT lookup found no record for group {}", shown);
        break;
      case DhtOutcome::kClosed:
        log::warn(kGroupsTarget, "[JOIN] DHT lookup channel closed for group {}", shown);
        break;
      case DhtOutcome::kTimedOut:
        log::info(kGroupsTarget, "[JOIN] DHT lookup timed out for group {}", shown);
        break;
    }
  }
  if (!record) {
    std::optional<std::string> name = co_await nerve::nerve_group_name(nerve::nerve_endpoints(s.data_dir), group_id);
    if (name) {
      log::info(kGroupsTarget, "[JOIN] Nerve resolved group name: '{}'", *name);
      record = named_record(group_id, std::move(*name));
    }
  }
  if (!record) record = named_record(group_id, placeholder_name(group_id));
  if (record->topic_ids.empty()) record->topic_ids.push_back(wire::group_topic(group_id));

  if (Status saved = s.store->groups().save_group(*record); !saved) co_return error_answer(saved.error());
  // A proof outranks the creator a rejoined group was only told of.
  if (wire::creator_is_proven(*record)) (void)s.store->groups().prove_group_creator(*record);
  if (!wire::is_placeholder_name(record->name)) (void)s.store->groups().save_directory_entry(*record);
  co_await s.network.provide_group_membership(group_id);
  if (!wire::is_placeholder_name(record->name)) {
    runtime::spawn(ctx.executor, announce_joined_group(s.network, *record, s.local_peer_id.to_bytes()));
  }
  set_current_group(s, group_id);
  co_await ask_members_for_history(s, group_id);
  runtime::spawn(ctx.executor, sync_group_history_from_nerves(ctx.handle, s.data_dir, s.store, group_id,
                                                              s.local_peer_id.to_bytes(), s.network.clock()));
  co_return json_answer(ui::to_json(list_item(*record, {.is_current = true, .is_creator = false})));
}

// ---- lookup_group

Task<CommandReply> lookup_group(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& group_id = args.string(0);
  // No group has such an id: nothing to look for.
  if (!is_lower_hex_id(group_id)) co_return null_answer();
  const Bytes& local = s.local_peer_id.to_bytes();
  auto stored_answer = [&](const wire::Group& g) {
    const store::GroupStats stats = stats_or_zero(*s.store, g.id);
    return list_item(g, {.message_count = stats.message_count,
                         .total_size = stats.total_size,
                         .is_current = current_group(s) == group_id,
                         .is_creator = g.creator_peer_id == local});
  };
  if (auto entry = s.store->groups().get_directory_entry(group_id); entry && *entry) {
    co_return json_answer(ui::to_json(stored_answer(**entry)));
  }
  if (auto joined = s.store->groups().get_group(group_id); joined && *joined) {
    co_return json_answer(ui::to_json(stored_answer(**joined)));
  }
  auto dht = co_await lookup_group_record(s.network, group_id);
  if (!dht) co_return CommandReply::error(fmt::format("DHT lookup failed: {}", dht.error().message()));
  if (dht->outcome == DhtOutcome::kFound) {
    // Signed by nobody, the record names no creator its id does not prove (see join_group).
    if (!wire::creator_is_proven(dht->group)) dht->group.creator_peer_id.clear();
    (void)s.store->groups().save_directory_entry(dht->group);
    co_return json_answer(
        ui::to_json(list_item(dht->group, {.is_creator = dht->group.creator_peer_id == local})));
  }
  std::optional<std::string> name = co_await nerve::nerve_group_name(nerve::nerve_endpoints(s.data_dir), group_id);
  if (name) {
    co_return json_answer(ui::to_json(list_item(named_record(group_id, std::move(*name)))));
  }
  co_return null_answer();
}

// ---- delete_group

// Removes one content id's files from every place this node writes media,
// thumbnails and HLS packages to; what cannot be removed stays.
void remove_content_files(const fs::path& data_dir, const fs::path& media_root, store::Store& store,
                          const std::string& cid) {
  if (!media::is_cid(cid)) return;
  std::optional<std::string> recorded;
  if (auto path = store.media().get_media_path(cid); path) recorded = std::move(*path);
  const fs::path flat = media::flat_media_dir(data_dir);
  std::vector<fs::path> files = {media_root / cid,
                                 media_root / media::kFragmentsDirName / cid,
                                 flat / cid,
                                 flat / media::kSharedDirName / cid,
                                 data_dir / "thumbs" / cid,
                                 data_dir / "thumbs_hq" / cid};
  if (recorded && media::is_safe_relative_path(*recorded)) files.push_back(media_root / *recorded);
  std::error_code ec;
  for (const fs::path& file : files) {
    fs::remove(file, ec);
    fs::remove(file.parent_path() / (cid + ".mime"), ec);
  }
  fs::remove(media_root / media::kFragmentsDirName / (cid + ".mime"), ec);
  fs::remove_all(data_dir / "hls" / cid, ec);
  (void)store.media().delete_media_path(cid);
}

// Every content id the group's messages name (media, thumbnail, HLS parts),
// less those a message of another group still names.
std::vector<std::string> group_only_content(store::Store& store, const std::string& group_id) {
  auto messages = store.messages().list_group_media_messages(group_id);
  if (!messages) return {};
  std::set<std::string> cids;
  for (const wire::ChatMessage& m : *messages) {
    for (const std::string* cid : {&m.media_cid, &m.thumb_cid, &m.hls_init_cid}) {
      if (!cid->empty()) cids.insert(*cid);
    }
    for (const std::string& segment : m.hls_segment_cids) {
      if (!segment.empty()) cids.insert(segment);
    }
  }
  auto elsewhere = store.media().list_cids_referenced_outside_group(group_id);
  if (!elsewhere) return {};  // unknown: keep every file rather than remove one still in use
  std::vector<std::string> out;
  for (const std::string& cid : cids) {
    if (!elsewhere->contains(cid)) out.push_back(cid);
  }
  return out;
}

Task<CommandReply> delete_group(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& group_id = args.string(0);
  auto creator = s.store->groups().get_group_creator(group_id);
  if (!creator) co_return error_answer(creator.error());
  if (!*creator || **creator != s.local_peer_id.to_bytes()) {
    co_return CommandReply::error("Solo el creador puede eliminar el grupo");
  }
  const state::PeerSet members = co_await s.network.find_group_members(group_id);
  if (members.size() > kMaxMembersToDelete) {
    co_return CommandReply::error(fmt::format("No se puede eliminar: el grupo tiene {} miembros (maximo {})",
                                              members.size(), kMaxMembersToDelete));
  }
  const std::string local_text = s.local_peer_id.to_base58();
  const std::int64_t now = runtime::unix_seconds();
  const std::string statement = fmt::format("delete_group:{}:{}:{}", group_id, local_text, now);
  auto keypair = crypto::decode_private_key(*s.keypair_bytes);
  if (!keypair) co_return CommandReply::error(fmt::format("Keypair error: {}", keypair.error().message()));
  const crypto::Ed25519Signature signature = keypair->sign(as_bytes(statement));

  wire::DeleteGroupSignal signal;
  signal.group_id = group_id;
  signal.creator_peer_id = s.local_peer_id.to_bytes();
  signal.timestamp = now;
  signal.signature.assign(signature.begin(), signature.end());
  wire::GossipEnvelope envelope;
  envelope.envelope_type = static_cast<std::int32_t>(wire::EnvelopeType::kDeleteGroup);
  envelope.payload = signal.encode();
  envelope.sender_peer_id = s.local_peer_id.to_bytes();
  envelope.timestamp = now;
  const Bytes bytes = envelope.encode();
  s.network.publish_to_topic(wire::group_topic(group_id), bytes);
  s.network.publish_to_topic(wire::directory_topic(), bytes);

  const fs::path media_root = events::current_media_root(*s.store, s.data_dir);
  const std::vector<std::string> cids = group_only_content(*s.store, group_id);
  co_await counted_blocking([&] {
    for (const std::string& cid : cids) remove_content_files(s.data_dir, media_root, *s.store, cid);
  });
  if (Status deleted = s.store->groups().delete_group_data(group_id); !deleted)
    co_return error_answer(deleted.error());
  co_await s.network.unsubscribe_topic(wire::group_topic(group_id));
  co_await s.network.stop_providing_group_membership(group_id);
  clear_current_group(s, group_id);
  if (ctx.handle != nullptr) (void)ctx.handle->emit("groups-changed", "null");
  log::info(kGroupsTarget, "[CMD] delete_group: deleted group {}", first_chars(group_id, 8));
  co_return null_answer();
}

// ---- get_group_members_count, get_group_replication

Task<CommandReply> get_group_members_count(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& group_id = args.string(0);
  // The refresh keeps the counts of joined groups current; nothing does so for
  // another group, whose count is looked up whenever it is asked for.
  auto joined = s.store->groups().get_group(group_id);
  std::optional<std::uint64_t> cached;
  if (joined && *joined) {
    s.group_member_counts->with([&](const auto& counts) {
      if (auto it = counts.find(group_id); it != counts.end()) cached = it->second;
    });
  }
  if (cached) co_return json_answer(ui::to_json(*cached));
  const state::PeerSet found = co_await s.network.find_group_members(group_id);
  const std::uint64_t count = found.size();
  s.group_member_counts->with([&](auto& counts) { counts.insert_or_assign(group_id, count); });
  co_return json_answer(ui::to_json(count));
}

Task<CommandReply> get_group_replication(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& group_id = args.string(0);
  const std::string_view shown = first_chars(group_id, 8);
  log::info(kGroupsTarget, "[CMD] get_group_replication for {}", shown);
  auto joined = s.store->groups().get_group(group_id);
  if (!joined) co_return error_answer(joined.error());
  ui::GroupReplication out;
  out.group_id = group_id;
  if (*joined) {
    out.group_name = (*joined)->name;
    out.description = (*joined)->description;
  }
  auto count = s.store->messages().count_group_messages(group_id);
  out.message_count = count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;

  const std::vector<crypto::PeerId> connected = co_await s.network.get_connected_peers();
  const state::PeerSet connected_set(connected.begin(), connected.end());
  std::vector<crypto::PeerId> queryable;
  s.network.nerve_peer_ids->with([&](const state::StringSet& nerves) {
    for (const std::string& text : nerves) {
      auto peer = crypto::PeerId::from_text(text);
      if (peer && connected_set.contains(*peer)) queryable.push_back(std::move(*peer));
    }
  });
  out.total_known_nerves =
      s.network.nerve_peer_ids->with([](const state::StringSet& nerves) { return nerves.size(); });
  out.queryable_nerves = queryable.size();
  out.has_nerves = out.total_known_nerves != 0;
  if (queryable.empty()) co_return json_answer(ui::to_json(out));

  const std::vector<crypto::PeerId> asked = queryable;
  std::vector<state::ReplAnswerReceiver> answers =
      co_await s.network.query_replication(std::move(queryable), group_id);
  const runtime::TimePoint deadline = s.network.clock().now() + kReplicationWindow;
  std::size_t responded = 0;
  std::uint64_t most_replicas = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Answers are taken in the order asked; once the window has closed, those
    // already in are still counted (a slow nerve early in the list must not
    // void the answers that came in time after it), nothing more is awaited.
    const runtime::TimePoint now = s.network.clock().now();
    Result<wire::ReplQueryResponse> answer = Error(ErrorCode::kTimeout, "window closed");
    if (now >= deadline) {
      answer = answers[i].try_recv();
    } else {
      answer = co_await runtime::timeout(s.network.clock(), deadline - now, answers[i].recv());
    }
    if (!answer) continue;
    ++responded;
    if (!answer->has_group) continue;
    if (i < asked.size()) {
      std::string text = asked[i].to_base58();
      if (std::find(out.nerves_with_group.begin(), out.nerves_with_group.end(), text) ==
          out.nerves_with_group.end()) {
        out.nerves_with_group.push_back(std::move(text));
      }
    }
    most_replicas = std::max(most_replicas, answer->replicas);
    if (answer->syncing) out.syncing = true;
  }
  out.replication = std::max<std::uint64_t>(out.nerves_with_group.size(), most_replicas);
  out.has_nerves = true;
  log::info(kGroupsTarget, "[CMD] repl result for {}: {}/{} nerves responded, R={}, confirmed_by={}", shown,
            responded, asked.size(), out.replication, out.nerves_with_group.size());
  co_return json_answer(ui::to_json(out));
}

}  // namespace

void register_group_commands(Dispatcher& d) {
  d.set_body("list_groups", list_groups);
  d.set_body("switch_group", switch_group);
  d.set_body("create_new_group", create_new_group);
  d.set_body("leave_group", leave_group);
  d.set_body("join_group", join_group);
  d.set_body("lookup_group", lookup_group);
  d.set_body("delete_group", delete_group);
  d.set_body("get_group_members_count", get_group_members_count);
  d.set_body("get_group_replication", get_group_replication);
}

}  // namespace quorbelle::desktop::commands
