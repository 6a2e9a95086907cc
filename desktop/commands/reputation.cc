// The reputation commands: the local user's standing and posting tier in a
// group, the breakdown of any peer's reputation, a peer's global score and a
// short card of a peer. They read the store's reputation model; only the first
// writes, creating the user's own row in the group.
#include "core/store/reputation.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/crypto/peer_id.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/ui/moderation_records.h"
#include "core/ui/to_json.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/reputation.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

using runtime::Task;

// Builds the reputation answers from stored rows and counters, treating most failed reads as
// missing data. The score helper gives its fallback both when the read fails and when there is no
// row: get_peer_reputation passes the group score it has just computed, the other callers pass
// kUnknownGlobalScore. Peers go by two forms, the text for reputation rows and settings and the
// hex of the id's bytes for moderation queries. Tenure runs from first_seen_key through
// parse_unix_seconds to days_between.
double global_score_or(store::Store& store, const std::string& peer_text, double fallback) {
  auto row = store.reputation().get_global_reputation(peer_text);
  return row && *row ? (*row)->global_score : fallback;
}

// The row is ensured before the score is computed. Its result is ignored, so a failed write still
// leaves the user with a score.
Task<CommandReply> get_group_reputation(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& group_id = args.string(0);
  const std::string local = s.local_peer_id.to_base58();
  (void)s.store->reputation().ensure_reputation_row(group_id, local);
  const double score =
      store::compute_peer_reputation(*s.store, group_id, local, to_hex(s.local_peer_id.to_bytes()));
  co_return json_answer(ui::to_json(ui::GroupReputation::from_score(score)));
}

Task<CommandReply> get_peer_reputation(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& peer_text = args.string(0);
  const std::string& group_id = args.string(1);
  // Parsing rejects a malformed id before any query and yields the bytes for the hex form.
  auto peer = crypto::PeerId::from_text(peer_text);
  if (!peer) co_return CommandReply::error(fmt::format("Invalid PeerId: {}", peer.error().message()));
  const std::string hex = to_hex(peer->to_bytes());
  store::Store& store = *s.store;

  auto likes = store.moderation().non_reciprocal_like_score(group_id, hex, peer_text);
  auto reports = store.moderation().sum_reports_against_sender(group_id, hex);
  auto counters = store.reputation().get_reputation_counters(group_id, peer_text);
  const std::int64_t now = runtime::unix_seconds();
  // A missing setting becomes empty text, which parse_unix_seconds refuses, so it falls back to
  // now just as unreadable text does. The peer then has 0 days.
  const std::int64_t first_seen =
      parse_unix_seconds(setting_or_none(store, first_seen_key(group_id, peer_text)).value_or(""))
          .value_or(now);

  ui::PeerReputation out;
  out.likes_received = likes ? *likes : 0.0;
  out.reports_received = reports ? *reports : 0.0;
  out.media_sent = counters && *counters ? (*counters)->media_sent : 0;
  out.days_active = days_between(first_seen, now);
  out.is_new_user = ui::PeerReputation::is_new_for(out.days_active);
  // Computed from the figures gathered above, unlike get_group_reputation, which calls
  // compute_peer_reputation. It must precede the next line, which uses it as the fallback.
  out.group_score = store::reputation_score(out.days_active, out.media_sent, 0, out.likes_received,
                                            out.reports_received, 0, 0, 0);
  out.global_score = global_score_or(store, peer_text, out.group_score);
  // These are plain counts, separate from the like and report scores above; if the query fails,
  // the record keeps its initial values.
  if (auto counts = store.moderation().received_counts(group_id, hex)) {
    out.likes_count = counts->likes;
    out.reports_count = counts->reports;
    out.media_count = counts->media;
  }
  co_return json_answer(ui::to_json(out));
}

// The text is not parsed as a peer id here, so a malformed one gets the unknown score like any
// peer without a row, not an error.
Task<CommandReply> get_global_score(const DispatchContext& ctx, Args args) {
  co_return json_answer(
      ui::to_json(global_score_or(*app_state(ctx).store, args.string(0), ui::kUnknownGlobalScore)));
}

Task<CommandReply> lookup_peer(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& peer_text = args.string(0);
  auto peer = crypto::PeerId::from_text(peer_text);
  if (!peer) co_return CommandReply::error(fmt::format("PeerID invalido: {}", peer.error().message()));
  ui::PeerLookup out;
  out.peer_id = peer_text;
  auto name = s.store->messages().latest_sender_name(peer->to_bytes());
  // The outer test covers a failed query, the inner one a peer with no known name; both show
  // kUnknownPeerName.
  out.display_name = name && *name ? **name : std::string(ui::kUnknownPeerName);
  out.global_score = global_score_or(*s.store, peer_text, ui::kUnknownGlobalScore);
  const std::vector<crypto::PeerId> connected = co_await s.network.get_connected_peers();
  out.is_connected = std::find(connected.begin(), connected.end(), *peer) != connected.end();
  co_return json_answer(ui::to_json(out));
}

}  // namespace

// For group "g1" and peer "p1" the key is "rep:first_seen:g1:p1". Changing the format would orphan
// stored times, and get_peer_reputation would then count those peers from now.
std::string first_seen_key(std::string_view group_id, std::string_view peer_id) {
  return fmt::format("rep:first_seen:{}:{}", group_id, peer_id);
}

std::optional<std::int64_t> parse_unix_seconds(std::string_view text) {
  // from_chars accepts a leading "-" but no "+", so the plus is removed by hand. Without the
  // second test "+-5" would pass as -5; "++5" fails in from_chars.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The error code catches values beyond 64 bits, the pointer test catches trailing text such as
  // "12x".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

double days_between(std::int64_t first_seen, std::int64_t now) {
  // A first-seen time in the future is no tenure at all.
  if (first_seen >= now) return 0.0;
  // Both times become doubles before the subtraction, since a very negative first_seen could
  // overflow in 64-bit integers. From 1,000 to 130,600 is 129,600 seconds, or 1.5 days.
  return (static_cast<double>(now) - static_cast<double>(first_seen)) / 86400.0;
}

void register_reputation_commands(Dispatcher& d) {
  d.set_body("get_group_reputation", get_group_reputation);
  d.set_body("get_peer_reputation", get_peer_reputation);
  d.set_body("get_global_score", get_global_score);
  d.set_body("lookup_peer", lookup_peer);
}

}  // namespace quorbelle::desktop::commands
