/*
 * Sorts each event of the query protocol by direction and kind and turns it into a reply or a
 * task. Requests that need no lookup are answered on the loop. The others move their data and
 * reply channel into a coroutine, which runs its store, disk or signing work as blocking jobs and
 * hands the reply back through the handles. A channel moved into a task belongs to it, so the
 * handler may not use it afterwards. The signature allowance and the ingest hand-over outlive
 * single queries; tasks that need them hold the state by shared pointer.
 */
#include "desktop/events/lethe_queries.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/lethe/attestation.h"
#include "core/lethe/shard.h"
#include "core/log/log.h"
#include "core/media/media_jobs.h"
#include "core/media/media_paths.h"
#include "core/runtime/runtime.h"
#include "core/store/store.h"
#include "desktop/events/media_events.h"
#include "desktop/network/attestation_acceptance.h"

namespace quorbelle::events {

namespace {

using L = p2p::node::LetheQueryBehaviour;
using Q = wire::LetheQueryRequest;
using A = wire::LetheQueryResponse;

void hand_over(const network::ServingHandles& h, A response, L::Channel channel) {
  // A closed channel means the loop is gone; the reply goes with it.
  (void)h.replies.send(network::PreparedReply{network::PreparedReply::LetheQuery{std::move(response), std::move(channel)}});
}

// Answered on the loop itself, for what needs no lookup.
void answer_now(HandlerContext& ctx, const L::Channel& channel, A response) {
  (void)ctx.node().behaviour.lethe_query->send_response(channel, std::move(response));
}

// The held test of one batch on the blocking pool: a Vezuz fragment row, else a
// stored file; the media root is read once for the batch. A failed job holds
// nothing.
runtime::Task<std::vector<bool>> held_flags(const std::vector<std::string>& cids, const network::ServingHandles& h) {
  // The job captures cids and h by reference, so a caller has to await this in place, with
  // arguments that live in its own frame until the job ends.
  auto job = co_await media::run_media_job([&] {
    return network::resolve_local_media(cids, *h.store, h.data_dir, network::serving_media_root(*h.store, h.data_dir));
  });
  // One flag per CID even on failure, because callers match flags to CIDs by position: three CIDs
  // give {false, false, false}.
  if (!job) co_return std::vector<bool>(cids.size(), false);
  co_return std::move(*job);
}

// ---- Notify

struct NotifyWork {
  // The task runs on after the handler has returned, so each field is owned, copied or shared;
  // nothing here points back into the event.
  std::string cid;
  // The size the peer claims; it goes into the log line and is not passed on to the ingest item.
  std::uint64_t size = 0;
  std::optional<std::string> mime;
  PeerId peer;
  L::Channel channel;
  network::ServingHandles handles;
  runtime::Sender<lethe::IngestItem> ingest;
  // Keeps the state alive for this task even if the shared pointer in the handler's context is
  // replaced meanwhile.
  std::shared_ptr<LetheQueryState> state;
};

// The part of a notice that reads the store: a piece already stored is refused,
// any other goes to the ingest queue.
runtime::Task<void> finish_notify(NotifyWork w) {
  const network::ServingHandles& h = w.handles;
  auto stored = co_await media::run_media_job([&] {
    // A store error gives false here, the same as a missing row.
    auto has = h.store->lethe().has_lethe_fragment(w.cid);
    return has && *has;
  });
  bool accepted = false;
  // A failed job also counts as not stored, so the notice is still offered; only a definite yes
  // refuses it.
  if (!stored || !*stored) {
    lethe::IngestItem item{w.peer, std::nullopt, w.cid, w.mime};
    // The offer may be turned down when too many sends already wait for the queue, and the peer
    // then gets a negative ack. The item took a copy of the CID, since the log line below still
    // needs it.
    accepted = w.state->ingest.offer(h.executor, w.ingest, std::move(item), "notify");
  }
  if (accepted) {
    log::info(kTarget, "[LETHE-NOTIFY] accepted {} ({} bytes) from {}", short_id(w.cid, 16), w.size,
              w.peer.to_base58());
  }
  hand_over(h, A{A::NotifyAck{accepted}}, std::move(w.channel));
}

// Refused at once: the role is off, the piece lies outside our shards, the text is
// no CID, or there is no ingest to take it.
bool notify_refused_at_once(const Q::Notify& n, const HandlerContext& ctx) {
  // Has to stay a refusal: notify dereferences lethe_feed once this function has returned false.
  if (!ctx.shared.lethe_feed) return true;
  // One copy for all the tests below, so the switch, the width and the prefixes come from the same
  // reading.
  const state::LetheSettings settings = ctx.shared.lethe_settings->get();
  if (!settings.enabled) return true;
  if (!media::is_cid(n.cid)) return true;
  // Width 0 means every CID is ours. It must be tested before the prefixes, as none_of over an
  // empty list is true and would refuse everything.
  if (settings.shard_bits == 0) return false;
  // With width 4 and prefixes "a" and "3", a CID starting with "b" matches neither and is refused,
  // while one starting with "3" goes on.
  return std::none_of(settings.shard_prefixes.begin(), settings.shard_prefixes.end(), [&](const std::string& p) {
    return lethe::shard_prefix_matches(n.cid, p, settings.shard_bits);
  });
}

void notify(const PeerId& peer, Q::Notify& n, L::InboundRequest& in, HandlerContext& ctx) {
  if (notify_refused_at_once(n, ctx)) return answer_now(ctx, in.channel, A{A::NotifyAck{false}});
  // Moves the text and the channel out of the request, so the refusal above, which reads the CID
  // and answers on the channel, has to come first.
  NotifyWork work{std::move(n.cid),
                  n.size,
                  n.mime.empty() ? std::nullopt : std::optional<std::string>(std::move(n.mime)),
                  peer,
                  std::move(in.channel),
                  serving_handles(ctx),
                  *ctx.shared.lethe_feed,
                  ctx.shared.lethe_queries};
  spawn_task(ctx, finish_notify(std::move(work)));
}

// ---- attestations

void attestation_push(const PeerId& peer, const Q::AttestationPush& push, L::InboundRequest& in,
                      HandlerContext& ctx) {
  log::info(kTarget, "[ATTEST-PUSH-IN] from peer={} content_id_bytes={}", peer.to_base58(),
            push.attestation.content_id.size());
  const bool accepted = network::accept_attestation_push(push.attestation, peer, *ctx.shared.attestation_book);
  answer_now(ctx, in.channel, A{A::AttestationPushAck{accepted}});
}

// The attestations a peer returned for our query: checked off the loop (one
// signature each), and taken only as the peer's own.
runtime::Task<void> accept_returned(std::vector<wire::Attestation> attestations, PeerId peer,
                                    std::shared_ptr<network::AttestationBook> book) {
  // One job checks the whole list against a single time. Each result is dropped, so a refused
  // attestation does not keep the next from being tried.
  co_await runtime::spawn_blocking([&] {
    const std::uint64_t now = lethe::unix_time_nanos();
    for (const auto& a : attestations) (void)book->accept(a, peer, now);
  });
}

void our_query_answered(const PeerId& peer, L::OutboundResponse& out, HandlerContext& ctx) {
  // Runs for every outbound response, whatever its kind; an answer to another sort of request has
  // no entry under its id in this table and ends at the test below.
  auto asked = ctx.loop.pending.attestation_queries.take(out.request_id);
  auto* returned = std::get_if<A::AttestationResponse>(&out.response.kind);
  // Only an answer to an attestation query of ours, from the peer we asked.
  if (!asked || !returned || *asked != peer || returned->attestations.empty()) return;
  spawn_task(ctx, accept_returned(std::move(returned->attestations), peer, ctx.shared.attestation_book));
}

// ---- dispatch

void inbound(const PeerId& peer, L::InboundRequest& in, HandlerContext& ctx) {
  Q& request = in.request;
  if (auto* q = std::get_if<Q::HasCid>(&request.kind)) {
    if (!media::is_cid(q->cid)) return answer_now(ctx, in.channel, A{A::HasCid{}});
    return spawn_task(ctx, serve_has_cid(std::move(q->cid), peer, std::move(in.channel), serving_handles(ctx)));
  }
  if (auto* q = std::get_if<Q::HasCids>(&request.kind)) {
    // Texts that are no CID are not filtered out here: removing one would shift the flags after
    // it.
    return spawn_task(ctx, serve_has_cids(std::move(q->cids), peer, std::move(in.channel), serving_handles(ctx)));
  }
  if (auto* q = std::get_if<Q::ListByShard>(&request.kind)) {
    return spawn_task(ctx, serve_list_by_shard(std::move(*q), peer, std::move(in.channel), serving_handles(ctx)));
  }
  if (auto* q = std::get_if<Q::Notify>(&request.kind)) return notify(peer, *q, in, ctx);
  if (auto* q = std::get_if<Q::AttestationPush>(&request.kind)) return attestation_push(peer, *q, in, ctx);
  if (auto* q = std::get_if<Q::AttestationQuery>(&request.kind)) {
    // The time is read on the loop as the query arrives, so a slow lookup does not move the query
    // into a later allowance window.
    return spawn_task(ctx, serve_attestation_query(std::move(q->cids), peer, ctx.loop.clock.now(),
                                                   std::move(in.channel), serving_handles(ctx),
                                                   ctx.shared.node_keypair, ctx.shared.lethe_queries));
  }
}

}  // namespace

// Each peer has a fixed window that starts with its first query. With 2000 per minute, a peer that
// has used 999 and wants 1000 gets 1000, then 1 for the next 1000, then 0 until the window is
// over.
std::size_t SignatureAllowance::take(const PeerId& peer, std::size_t wanted, runtime::TimePoint now) {
  // Serving tasks call this off the loop, so finding, resetting and charging a window must be one
  // step.
  std::lock_guard guard(lock_);
  auto it = windows_.find(peer);
  if (it == windows_.end()) {
    // The limit starts a sweep and is not a cap: peers whose window still runs stay, since
    // forgetting one would give it a fresh allowance.
    if (windows_.size() >= kPeersKept) {
      std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
    }
    it = windows_.emplace(peer, Window{now, 0}).first;
  } else if (now - it->second.start >= kWindow) {
    // A window exactly one minute old is over. A query older than the window's start, whose lookup
    // finished late, gives a negative difference and is charged to the running window.
    it->second = Window{now, 0};
  }
  // The inner min keeps the unsigned subtraction from wrapping below zero.
  const std::size_t granted = std::min(wanted, per_minute_ - std::min(per_minute_, it->second.used));
  it->second.used += granted;
  return granted;
}

// The event is owned here, so the handlers may move channels and lists out of it; pointers into it
// end with this call.
void handle_lethe_query_event(L::Event event, HandlerContext& ctx) {
  if (auto* m = std::get_if<L::Message>(&event)) {
    if (auto* in = std::get_if<L::InboundRequest>(&m->message)) return inbound(m->peer, *in, ctx);
    if (auto* out = std::get_if<L::OutboundResponse>(&m->message)) return our_query_answered(m->peer, *out, ctx);
    return;
  }
  // A failed attestation query of ours leaves the loop's table there; failed
  // inbound exchanges and sent answers need nothing.
}

runtime::Task<void> serve_has_cid(std::string cid, PeerId peer, L::Channel channel, network::ServingHandles h) {
  // A batch of one, so that a single question and a batch share the same lookup.
  std::vector<std::string> asked{std::move(cid)};
  const std::vector<bool> flags = co_await held_flags(asked, h);
  const bool held = !flags.empty() && flags.front();
  if (held) log::debug(kTarget, "[LETHE-QUERY] {} asked HasCid {} -> yes", peer.to_base58(), short_id(asked[0], 16));
  hand_over(h, A{A::HasCid{held}}, std::move(channel));
}

runtime::Task<void> serve_has_cids(std::vector<std::string> cids, PeerId peer, L::Channel channel,
                                   network::ServingHandles h) {
  // Kept before the cut, because the answer owes a flag for each CID asked: five past the limit
  // are not looked up and come back as five false flags at the end.
  const std::size_t asked = cids.size();
  if (cids.size() > network::kHasCidsServedLimit) cids.resize(network::kHasCidsServedLimit);
  std::vector<bool> flags = co_await held_flags(cids, h);
  flags.resize(asked, false);
  const auto held = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
  log::debug(kTarget, "[LETHE-QUERY] {} batch HasCids {} -> {}/{} have", peer.to_base58(), asked, held, flags.size());
  hand_over(h, A{A::HasCidsResp{std::move(flags)}}, std::move(channel));
}

runtime::Task<void> serve_list_by_shard(Q::ListByShard query, PeerId peer, L::Channel channel,
                                        network::ServingHandles h) {
  // A limit of 5000 becomes 1000; a limit of 0 stays 0 and lists nothing.
  const std::uint32_t effective = std::min(query.limit, kShardListingLimit);
  // The store counts seconds in a signed column: a later start lists nothing anyway.
  const auto since = static_cast<std::int64_t>(
      std::min<std::uint64_t>(query.since, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  Result<store::ShardFragmentPage> listed = co_await runtime::spawn_blocking([&] {
    return h.store->lethe().list_shard_fragments_since(query.shard_prefix, query.shard_bits, since, effective);
  });
  A::ListByShardResp answer;
  if (listed) {
    store::ShardFragmentPage& page = *listed;
    answer.cids = std::move(page.cids);
    answer.more = page.has_more;
    // A negative second would turn into a huge unsigned start and make the peer skip the whole
    // shard, so it is raised to 0.
    answer.next_since = static_cast<std::uint64_t>(std::max<std::int64_t>(page.next_since, 0));
  } else {
    // A store that cannot answer lists nothing, from the start.
    answer.more = effective == 0;
  }
  // Logs the start as the peer sent it, before the clamp to the signed range.
  log::debug(kTarget, "[LETHE-QUERY] {} listed shard {}/{}b since {} \u2192 {} cids (more={})", peer.to_base58(),
             query.shard_prefix, query.shard_bits, query.since, answer.cids.size(), answer.more);
  hand_over(h, A{std::move(answer)}, std::move(channel));
}

// Filters first, charges the allowance second and signs last, so CIDs that are not held cost the
// peer nothing.
runtime::Task<void> serve_attestation_query(std::vector<std::string> cids, PeerId peer, runtime::TimePoint asked_at,
                                            L::Channel channel, network::ServingHandles h,
                                            std::shared_ptr<const crypto::Ed25519KeyPair> keypair,
                                            std::shared_ptr<LetheQueryState> state) {
  A::AttestationResponse answer;
  // Without a key or state the peer still gets a reply, an empty one, so its exchange does not
  // stay open.
  if (!keypair || !state) {
    hand_over(h, A{std::move(answer)}, std::move(channel));
    co_return;
  }
  const std::vector<bool> flags = co_await held_flags(cids, h);
  std::vector<std::string> held;
  for (std::size_t i = 0; i < cids.size() && i < flags.size(); ++i) {
    // Empties the entry in cids, which must not be read after this loop.
    if (flags[i]) held.push_back(std::move(cids[i]));
  }
  const std::size_t granted = state->signatures.take(peer, held.size(), asked_at);
  if (granted < held.size()) {
    log::debug(kTarget, "[LETHE-QUERY] {} asked attestations of {} held CIDs, {} signed within its allowance",
               peer.to_base58(), held.size(), granted);
    // Cuts from the end: with 1000 held and 1 granted, the first held CID in the asked order is
    // signed.
    held.resize(granted);
  }
  if (!held.empty()) {
    // The whole batch is signed in one blocking job; the references stay valid because this frame
    // owns the list and a share of the key while it waits.
    answer.attestations = co_await runtime::spawn_blocking([&] {
      std::vector<wire::Attestation> signed_ones;
      signed_ones.reserve(held.size());
      for (const std::string& cid : held) signed_ones.push_back(lethe::sign_attestation(*keypair, cid));
      return signed_ones;
    });
  }
  hand_over(h, A{std::move(answer)}, std::move(channel));
}

}  // namespace quorbelle::events
