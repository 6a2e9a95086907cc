// Group records received by gossip: metadata notices (type 7) and directory
// announcements (type 8). Both keep the directory of known groups current; what
// they may change of a joined group is narrower than what they carry:
// - the creator of a joined group is set once, and only from a record that its
//   named creator published itself;
// - a notice renames (and redescribes) a joined group only when its publisher is
//   the group's stored creator;
// - an announcement fills only a placeholder name ("grupo_…", "group_…") and
//   texts the stored group left empty.
// The directory entry follows the same rule (Groups::save_directory_entry, with
// the verified publisher), and each peer may add a bounded number of groups to it.
#include "core/log/log.h"
#include "core/wire/group.h"
#include "desktop/events/gossip.h"
#include "desktop/events/groups.h"

namespace quorbelle::events {

namespace {

bool same_bytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The record names its own publisher as the creator.
bool published_by_creator(const wire::Group& record, const GossipOrigin& origin) {
  return !record.creator_peer_id.empty() && same_bytes(record.creator_peer_id, origin.source.to_bytes());
}

// The creator rule: an empty stored creator is filled from the creator's own record.
void fill_creator(wire::Group& stored, const wire::Group& record, const GossipOrigin& origin) {
  if (stored.creator_peer_id.empty() && published_by_creator(record, origin)) {
    stored.creator_peer_id = record.creator_peer_id;
  }
}

}  // namespace

bool DirectoryAdmissions::admit(const PeerId& peer) {
  auto it = added_.find(peer);
  if (it == added_.end()) {
    if (added_.size() >= kPeersLimit) added_.clear();
    it = added_.emplace(peer, Count{}).first;
  }
  Count& count = it->second;
  if (count.added < per_peer_) {
    ++count.added;
    return true;
  }
  if (!count.refusal_logged) {
    log::warn(kTarget, "[DIR] {} has added {} groups to the directory; further new groups from it are not stored",
              peer.to_base58(), per_peer_);
    count.refusal_logged = true;
  }
  return false;
}

bool admit_directory_entry(HandlerShared& shared, const PeerId& peer) {
  if (!shared.directory_admissions) shared.directory_admissions = std::make_shared<DirectoryAdmissions>();
  return shared.directory_admissions->admit(peer);
}

bool NerveSubscriptions::admit(const std::string& group_id) {
  if (subscribed_.count(group_id) != 0) return true;
  if (subscribed_.size() >= limit_) {
    if (!bound_logged_) {
      log::warn(kTarget, "Nerve: auto-subscription bound of {} groups reached; further announced groups are not followed",
                limit_);
      bound_logged_ = true;
    }
    return false;
  }
  subscribed_.insert(group_id);
  return true;
}

void handle_group_meta(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx) {
  auto decoded = wire::Group::decode(payload);
  if (!decoded) {
    log::error(kTarget, "Failed to decode GroupMeta: {}", decoded.error().message());
    return;
  }
  const wire::Group& meta = *decoded;
  log::info(kTarget, "Received GroupMeta for '{}' ({})", meta.name, short_id(meta.id));
  store::Store& store = ctx.store();
  if (auto joined = store.groups().get_group(meta.id); joined && *joined) {
    wire::Group group = std::move(**joined);
    fill_creator(group, meta, origin);
    if (!group.creator_peer_id.empty() && same_bytes(group.creator_peer_id, origin.source.to_bytes())) {
      group.name = meta.name;
      if (!meta.description.empty()) group.description = meta.description;
      if (meta.created_at >= 1 && (group.created_at == 0 || meta.created_at < group.created_at)) {
        group.created_at = meta.created_at;
      }
      if (!meta.creator_name.empty()) group.creator_name = meta.creator_name;
      (void)store.groups().save_group(group);
      (void)emit_text(ctx, "groups-changed", "name-updated");
    } else {
      log::warn(kTarget, "[DIR] GroupMeta for {} from {} is not the creator's: joined group left as stored",
                short_id(meta.id), origin.source.to_base58());
    }
  }
  // A failed read counts as a group already known.
  auto known = store.groups().get_directory_entry(meta.id);
  if (known && !*known && !admit_directory_entry(ctx.shared, origin.source)) return;
  (void)store.groups().save_directory_entry(meta, origin.source.to_bytes());
  (void)emit_text(ctx, "directory-updated", "meta-updated");
}

void handle_group_announce(ByteView payload, const GossipOrigin& origin, HandlerContext& ctx) {
  auto decoded = wire::Group::decode(payload);
  if (!decoded) {
    log::error(kTarget, "Failed to decode GroupAnnounce: {}", decoded.error().message());
    return;
  }
  const wire::Group& announced = *decoded;
  store::Store& store = ctx.store();
  auto known = store.groups().get_directory_entry(announced.id);
  const bool is_new = known && !*known;
  if (is_new && !admit_directory_entry(ctx.shared, origin.source)) return;
  (void)store.groups().save_directory_entry(announced, origin.source.to_bytes());
  if (is_new && ctx.shared.new_directory_groups) ctx.shared.new_directory_groups(announced.id);
  (void)emit_text(ctx, "directory-updated", "new-group");
  log::info(kTarget, "[DIR] Cached group '{}' ({}) from gossipsub announce", announced.name, short_id(announced.id));

  std::optional<wire::Group> joined;
  if (auto read = store.groups().get_group(announced.id); read && *read) joined = std::move(**read);

  if (joined && !announced.name.empty() && !wire::is_placeholder_name(announced.name) &&
      wire::is_placeholder_name(joined->name)) {
    joined->name = announced.name;
    if (joined->description.empty()) joined->description = announced.description;
    if (joined->creator_name.empty()) joined->creator_name = announced.creator_name;
    fill_creator(*joined, announced, origin);
    (void)store.groups().save_group(*joined);
    (void)emit_text(ctx, "groups-changed", "name-resolved");
    log::info(kTarget, "[DIR] Resolved stub \u2192 '{}' for group {}", announced.name, short_id(announced.id));
  }

  const bool nerve_on = ctx.shared.nerve_enabled->get();
  if (!nerve_on || ctx.shared.nerve_scope->get() != "all") return;
  if (!ctx.shared.nerve_subscriptions) ctx.shared.nerve_subscriptions = std::make_shared<NerveSubscriptions>();
  if (!ctx.shared.nerve_subscriptions->admit(announced.id)) return;
  (void)ctx.node().behaviour.gossipsub->subscribe(wire::group_topic(announced.id));
  // A joined group keeps what it stores; a new one takes the announcement, its
  // creator only when the creator announced it.
  if (!joined) {
    wire::Group group = announced;
    if (!published_by_creator(announced, origin)) group.creator_peer_id.clear();
    (void)store.groups().save_group(group);
  } else if (joined->creator_peer_id.empty() && published_by_creator(announced, origin)) {
    joined->creator_peer_id = announced.creator_peer_id;
    (void)store.groups().save_group(*joined);
  }
  log::info(kTarget, "Nerve: auto-subscribed to new group '{}'", announced.name);
}

}  // namespace quorbelle::events
