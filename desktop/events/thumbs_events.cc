// Thumbnail batches ("/qrbl3/thumbs/1.0.0"): after a history page this node asks
// the page's peer for all of the page's thumbnails at once. Answers come from the
// stored inline thumbnails, read away from the loop, each peer within its rate;
// what comes back is filled into the stored messages and shown, and every
// thumbnail that did not come goes to the ordinary download path.
// A thumbnail is named by the SHA-256 of its bytes: bytes that do not match their
// name are not stored.
#include <map>
#include <unordered_set>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/log/log.h"
#include "core/media/media_jobs.h"
#include "core/media/media_store.h"
#include "core/ui/json_writer.h"
#include "desktop/events/local_media.h"
#include "desktop/events/sync_events.h"

namespace quorbelle::events {

namespace {

using ThumbsBehaviour = node::ThumbsSyncBehaviour;

// The bytes of a thumbnail named `cid`: the inline copy a stored message keeps,
// when it is the one named (a message of an older version may carry another
// picture than the one it names), else the stored thumbnail file of that name.
std::optional<Bytes> named_thumbnail(store::Store& store, const std::filesystem::path& data_dir, const std::filesystem::path& root,
                                     const std::string& cid, const Bytes* inline_copy) {
  if (!inline_copy) return std::nullopt;
  if (sha256_hex(*inline_copy) == cid) return *inline_copy;
  auto rel = store.media().get_media_path(cid);
  auto file = media::read_media_bytes(data_dir, root, cid, rel ? *rel : std::nullopt, 0, wire::ThumbsCodec::kMaxThumb);
  if (!file || file->empty() || sha256_hex(*file) != cid) return std::nullopt;
  return std::move(*file);
}

// The thumbnails of the asked CIDs that messages stored here carry, in order,
// each the one its name says, while the answer stays within its target:
// blocking work, run on the blocking pool.
wire::ThumbsResponse thumb_answer(store::Store& store, const std::filesystem::path& data_dir, const std::vector<std::string>& cids) {
  wire::ThumbsResponse response;
  auto found = store.media().get_thumb_data(cids);
  if (!found) return response;
  const std::filesystem::path root = current_media_root(store, data_dir);
  std::map<std::string, std::optional<Bytes>> named;
  std::uint64_t size = 4;
  for (const std::string& cid : cids) {
    auto it = found->find(cid);
    auto known = named.find(cid);
    if (known == named.end()) {
      known = named.emplace(cid, named_thumbnail(store, data_dir, root, cid,
                                                 it == found->end() ? nullptr : &it->second)).first;
    }
    if (!known->second) continue;
    const std::uint64_t item = 8 + cid.size() + known->second->size();
    if (!response.items.empty() && size + item > wire::ThumbsCodec::kAnswerTarget) break;
    size += item;
    response.items.push_back(wire::ThumbItem{cid, *known->second});
  }
  return response;
}

// Made away from the loop and handed back to it to send; a failed read answers
// with no thumbnails (the requester falls back to downloading them).
runtime::Task<void> serve_thumb_answer(std::vector<std::string> cids, ThumbsBehaviour::Channel channel,
                                       std::shared_ptr<store::Store> store, std::filesystem::path data_dir,
                                       runtime::UnboundedSender<network::PreparedReply> replies) {
  auto made = co_await media::run_media_job([&] { return thumb_answer(*store, data_dir, cids); });
  wire::ThumbsResponse response;
  if (made) response = std::move(*made);
  // A closed channel means the loop is gone; the answer goes with it.
  (void)replies.send(network::PreparedReply{network::PreparedReply::Thumbs{std::move(response), std::move(channel)}});
}

void serve_thumb_batch(const PeerId& peer, ThumbsBehaviour::InboundRequest& request, HandlerContext& ctx) {
  network::ServeRates& rates = ctx.loop.peers.serve_rates;
  if (!within_serve_rate(rates.thumbs, rates.thumbs_refused, peer, "thumbnail", ctx)) {
    (void)ctx.loop.node.behaviour.thumbs_sync->send_response(request.channel, wire::ThumbsResponse{});
    return;
  }
  spawn_task(ctx, serve_thumb_answer(std::move(request.request.cids), std::move(request.channel), ctx.shared.store,
                                     ctx.data_dir(), ctx.loop.prepared_replies));
}

// The requested CIDs that have no file here go to the download queue.
void queue_missing(const network::PendingThumbs& entry, const std::vector<std::string>& missing, HandlerContext& ctx) {
  store::Store& store = ctx.store();
  const auto root = current_media_root(store, ctx.data_dir());
  std::vector<std::string> queue;
  for (const std::string& cid : missing) {
    if (!media_file_present(store, ctx.data_dir(), root, cid)) queue.push_back(cid);
  }
  state::queue_downloads_from_peer(ctx.network(), entry.peer, queue);
}

void handle_thumb_batch(network::RequestId id, const wire::ThumbsResponse& response, HandlerContext& ctx) {
  auto entry = ctx.loop.pending.thumbs.take(id);
  if (!entry) return;
  store::Store& store = ctx.store();
  const std::unordered_set<std::string> requested(entry->cids.begin(), entry->cids.end());
  std::unordered_set<std::string> received;
  ui::JsonWriter w;
  w.begin_object();
  w.key("thumbs").begin_array();
  std::size_t shown = 0;
  for (const wire::ThumbItem& item : response.items) {
    if (item.data.empty()) continue;
    if (requested.count(item.cid) == 0 || sha256_hex(item.data) != item.cid) {
      log::warn(kTarget, "[THUMB] Refused thumbnail {} from {}: not asked for or not matching its CID",
                short_id(item.cid, 16), entry->peer.to_base58());
      continue;
    }
    auto filled = store.media().fill_thumb_data(item.cid, item.data);
    received.insert(item.cid);
    if (!filled || *filled <= 0) continue;
    w.begin_object();
    w.key("cid").string_value(item.cid);
    w.key("b64").string_value(base64_encode(item.data));
    w.end_object();
    ++shown;
  }
  w.end_array();
  w.end_object();
  if (shown > 0) (void)emit(ctx, "thumbs-batch", w.take());

  std::vector<std::string> missing;
  for (const std::string& cid : entry->cids) {
    if (received.count(cid) == 0) missing.push_back(cid);
  }
  if (!missing.empty()) queue_missing(*entry, missing, ctx);
  log::info(kTarget, "[THUMB] Batch from {}: {}/{} thumbnails inlined, {} fell back to V2", entry->peer.to_base58(),
            received.size(), entry->cids.size(), missing.size());
}

void handle_thumb_batch_failure(const PeerId& peer, network::RequestId id, const std::string& failure,
                                HandlerContext& ctx) {
  auto entry = ctx.loop.pending.thumbs.take(id);
  if (!entry) return;
  log::info(kTarget, "[THUMB] Batch to {} failed ({}); {} thumbnails fall back to V2", peer.to_base58(), failure,
            entry->cids.size());
  state::queue_downloads_from_peer(ctx.network(), entry->peer, entry->cids);
}

}  // namespace

void handle_thumbs_sync_event(ThumbsBehaviour::Event event, HandlerContext& ctx) {
  if (auto* m = std::get_if<ThumbsBehaviour::Message>(&event)) {
    if (auto* in = std::get_if<ThumbsBehaviour::InboundRequest>(&m->message)) {
      serve_thumb_batch(m->peer, *in, ctx);
    } else if (auto* out = std::get_if<ThumbsBehaviour::OutboundResponse>(&m->message)) {
      handle_thumb_batch(out->request_id, out->response, ctx);
    }
    return;
  }
  if (auto* f = std::get_if<ThumbsBehaviour::OutboundFailureEvent>(&event)) {
    handle_thumb_batch_failure(f->peer, f->request_id, f->error.to_string(), ctx);
  }
  // Inbound failures and sent answers: nothing to do.
}

}  // namespace quorbelle::events
