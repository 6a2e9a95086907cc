// Group records received by gossip: metadata notices (type 7) and directory
// announcements (type 8). Both keep the directory of known groups current; what
// they may change of a joined group is narrower than what they carry:
// - whoever is the creator may delete the group, so a creator comes only from a
//   record whose id proves it (wire::creator_is_proven), which also replaces one
//   that was only claimed; for a group made by an older version, whose id proves
//   nothing, only from the first notice on the group's own topic that its named
//   creator published itself, and it is never replaced by another claim;
// - a notice renames (and redescribes) a joined group only when its publisher is
//   the group's stored creator, and what a proven id holds is never renamed;
// - an announcement fills only a placeholder name ("grupo_…", "group_…") and
//   texts the stored group left empty.
// The directory entry follows the same rule (Groups::save_directory_entry, with
// the verified publisher), and each connected peer may add a bounded number of
// groups to it. A record whose group id is not 64 lower-case hex digits is dropped.
#include "core/base/encoding.h"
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

std::string creator_text(ByteView bytes) {
  auto peer = PeerId::from_bytes(bytes);
  return peer ? peer->to_base58() : std::string("?");
}

// Gossip records carry what peers say; one naming no well-formed group goes no
// further.
bool well_formed(const wire::Group& record, std::string_view kind, const GossipOrigin& origin) {
  if (is_lower_hex_id(record.id)) return true;
  log::warn(kTarget, "[DIR] Dropped {} from {}: its group id is not 64 lower-case hex digits", kind,
            origin.propagation_source.to_base58());
  return false;
}

// A joined group takes the creator the record's id proves, over one only
// claimed; true when it did (the stored group then holds the proven name,
// creator and creation time).
bool take_proven_creator(wire::Group& stored, const wire::Group& record, HandlerContext& ctx) {
  if (!wire::creator_is_proven(record) || wire::creator_is_proven(stored)) return false;
  if (!ctx.store().groups().prove_group_creator(record)) return false;
  if (!stored.creator_peer_id.empty() && !same_bytes(stored.creator_peer_id, record.creator_peer_id)) {
    log::warn(kTarget, "[DIR] Group {}: its id proves {} its creator; the creator claimed before is dropped",
              short_id(record.id), creator_text(record.creator_peer_id));
  }
  stored.creator_peer_id = record.creator_peer_id;
  stored.creator_name = record.creator_name;
  stored.name = record.name;
  stored.created_at = record.created_at;
  return true;
}

// The one unproven way to a creator, for groups whose id proves none: the first
// notice on the group's own topic that names its own publisher.
void take_first_seen_creator(wire::Group& stored, const wire::Group& record, const GossipOrigin& origin) {
  if (!stored.creator_peer_id.empty() || wire::creator_is_proven(stored)) return;
  if (origin.topic != wire::group_topic(record.id) || !published_by_creator(record, origin)) return;
  stored.creator_peer_id = record.creator_peer_id;
}

}  // namespace

bool DirectoryAdmissions::admit(const PeerId& peer, const std::function<std::size_t()>& stored_rows) {
  std::lock_guard guard(lock_);
  if (!rows_) rows_ = stored_rows ? stored_rows() : 0;
  if (*rows_ >= rows_limit_) {
    if (!full_logged_) {
      log::warn(kTarget, "[DIR] The directory holds {} groups, its bound; further new groups are not stored", *rows_);
      full_logged_ = true;
    }
    return false;
  }
  auto it = added_.find(peer);
  if (it != added_.end() && it->second.added >= per_peer_) {
    if (!it->second.refusal_logged) {
      log::warn(kTarget, "[DIR] {} has added {} groups to the directory; further new groups from it are not stored",
                peer.to_base58(), per_peer_);
      it->second.refusal_logged = true;
    }
    return false;
  }
  if (per_peer_ == 0) return false;
  if (it == added_.end()) it = added_.emplace(peer, Count{}).first;
  ++it->second.added;
  ++*rows_;
  return true;
}

bool admit_directory_entry(HandlerShared& shared, const PeerId& peer) {
  if (!shared.directory_admissions) shared.directory_admissions = std::make_shared<DirectoryAdmissions>();
  std::shared_ptr<store::Store> store = shared.store;
  return shared.directory_admissions->admit(peer, [&store]() -> std::size_t {
    auto rows = store ? store->groups().count_directory() : Result<std::int64_t>(std::int64_t{0});
    return rows && *rows > 0 ? static_cast<std::size_t>(*rows) : 0;
  });
}

std::optional<std::uint64_t> DirectoryPages::next(const PeerId& peer, std::int64_t last) {
  std::lock_guard guard(lock_);
  auto it = asked_.find(peer);
  const std::int64_t floor = it == asked_.end() ? -1 : static_cast<std::int64_t>(it->second.after);
  const std::size_t pages = it == asked_.end() ? 0 : it->second.pages;
  if (pages >= kMaxPages) {
    asked_.erase(it);
    log::warn(kTarget, "[DIR-SYNC] {} has given {} full directory pages; not asking on", peer.to_base58(), pages);
    return std::nullopt;
  }
  std::optional<std::uint64_t> next;
  for (std::int64_t candidate : {last - 1, last}) {
    if (candidate >= 0 && candidate > floor) {
      next = static_cast<std::uint64_t>(candidate);
      break;
    }
  }
  if (!next) {
    if (it != asked_.end()) asked_.erase(it);
    log::warn(kTarget, "[DIR-SYNC] Full answer from {} does not move past the last page; not asking on",
              peer.to_base58());
    return std::nullopt;
  }
  if (it == asked_.end()) {
    if (asked_.size() >= kPeersLimit) asked_.clear();
    it = asked_.emplace(peer, Asked{}).first;
  }
  it->second.after = *next;
  ++it->second.pages;
  return next;
}

void DirectoryPages::end(const PeerId& peer) {
  std::lock_guard guard(lock_);
  asked_.erase(peer);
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
  if (!well_formed(meta, "GroupMeta", origin)) return;
  log::info(kTarget, "Received GroupMeta for '{}' ({})", meta.name, short_id(meta.id));
  store::Store& store = ctx.store();
  if (auto joined = store.groups().get_group(meta.id); joined && *joined) {
    wire::Group group = std::move(**joined);
    const bool proven = take_proven_creator(group, meta, ctx);
    take_first_seen_creator(group, meta, origin);
    if (!group.creator_peer_id.empty() && same_bytes(group.creator_peer_id, origin.source.to_bytes())) {
      // What the id proves is not the creator's to change either.
      if (!wire::creator_is_proven(group)) {
        group.name = meta.name;
        if (meta.created_at >= 1 && (group.created_at == 0 || meta.created_at < group.created_at)) {
          group.created_at = meta.created_at;
        }
      }
      if (!meta.description.empty()) group.description = meta.description;
      if (!meta.creator_name.empty()) group.creator_name = meta.creator_name;
      (void)store.groups().save_group(group);
      (void)emit_text(ctx, "groups-changed", "name-updated");
    } else if (proven) {
      (void)emit_text(ctx, "groups-changed", "name-updated");
    } else {
      // Every member announces the groups it joins: routine, not a warning.
      log::debug(kTarget, "[DIR] GroupMeta for {} from {} is not the creator's: joined group left as stored",
                 short_id(meta.id), origin.source.to_base58());
    }
  }
  // A failed read counts as a group already known.
  auto known = store.groups().get_directory_entry(meta.id);
  if (known && !*known && !admit_directory_entry(ctx.shared, origin.propagation_source)) return;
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
  if (!well_formed(announced, "GroupAnnounce", origin)) return;
  store::Store& store = ctx.store();
  auto known = store.groups().get_directory_entry(announced.id);
  const bool is_new = known && !*known;
  if (is_new && !admit_directory_entry(ctx.shared, origin.propagation_source)) return;
  (void)store.groups().save_directory_entry(announced, origin.source.to_bytes());
  if (is_new && ctx.shared.new_directory_groups) ctx.shared.new_directory_groups(announced.id);
  (void)emit_text(ctx, "directory-updated", "new-group");
  log::info(kTarget, "[DIR] Cached group '{}' ({}) from gossipsub announce", announced.name, short_id(announced.id));

  std::optional<wire::Group> joined;
  if (auto read = store.groups().get_group(announced.id); read && *read) joined = std::move(**read);

  if (joined && take_proven_creator(*joined, announced, ctx)) {
    (void)emit_text(ctx, "groups-changed", "name-resolved");
  } else if (joined && !announced.name.empty() && !wire::is_placeholder_name(announced.name) &&
             wire::is_placeholder_name(joined->name)) {
    joined->name = announced.name;
    if (joined->description.empty()) joined->description = announced.description;
    if (joined->creator_name.empty()) joined->creator_name = announced.creator_name;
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
  // creator only when the id proves it.
  if (!joined) {
    wire::Group group = announced;
    if (!wire::creator_is_proven(announced)) group.creator_peer_id.clear();
    (void)store.groups().save_group(group);
  }
  log::info(kTarget, "Nerve: auto-subscribed to new group '{}'", announced.name);
}

}  // namespace quorbelle::events
