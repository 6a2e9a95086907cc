#pragma once
// Serving media to peers, away from the network loop. For every admitted media
// request the event handler starts one task here; the task does the store, file
// and cache work (file work on the blocking pool), builds the reply and hands it
// back on the prepared-replies channel, which the loop drains and sends. Nothing
// here touches the node.
//
// What a peer names is checked before it is used: a requested text is a file name
// only in the CID form (64 lower-case hex digits); anything else is "not
// available" without a store query or a file probe, and is logged escaped and cut.
// Every answer is bounded: a CHUNK carries at most what the requester's reader
// takes, a whole-file answer only an item under the whole-file bound.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/media/hls_cache.h"
#include "core/media/media_codecs.h"
#include "core/runtime/channel.h"
#include "core/runtime/task.h"
#include "desktop/network/loop_context.h"
#include "desktop/state/content_filter.h"
#include "desktop/state/lethe_hits.h"
#include "desktop/state/locked.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::network {

// The error texts of a media v2 answer; the cause itself stays in our log.
inline constexpr std::string_view kServeNotFound = "not found";
inline constexpr std::string_view kServeReadError = "read error: not available";
// An HLS segment of a video we hold, being cut again: asked for again, it comes.
inline constexpr std::string_view kServeBeingPrepared = media::kMediaV2BeingPrepared;
// The most data one CHUNK answer carries: the 4 MiB chunk and its slack, which is
// all the requester's reader accepts.
inline constexpr std::uint32_t kMaxServedChunk = media::MediaV2Codec::kMaxChunk;
// The largest item answered whole over media v1: the size up to which our own
// downloads ask for a whole file (above it they go in media v2 chunks). A whole
// answer sits in memory until the peer has read it, so a larger one is refused
// with the empty answer, whoever asks.
inline constexpr std::uint64_t kMaxWholeFileAnswer = std::uint64_t{10} << 20;
// The most CIDs of one HasCids question that are looked up (the codec's bound).
inline constexpr std::size_t kHasCidsServedLimit = 1000;

// The shared handles every serving task gets a copy of.
struct ServingHandles {
  std::filesystem::path data_dir;
  std::shared_ptr<state::RwLocked<state::ContentFilter>> content_filter;
  std::shared_ptr<store::Store> store;
  media::HlsCacheHandle hls_cache;
  runtime::UnboundedSender<PreparedReply> replies;
  // Where the background regenerations run.
  runtime::Executor executor;
  // Counts every chunk answered with data from the Vezuz store; none: not counted.
  std::shared_ptr<state::LetheHitCounter> lethe_hits;
  // The loop's clock: a whole-item answer waits on it for a segment being cut
  // again. None: it does not wait.
  runtime::Clock* clock = nullptr;
};

// A requested text as our log lines show it: a CID by its first 16 characters;
// anything else cut to 16 bytes with every byte outside printable ASCII (and "\")
// written as \xNN, so a peer's text can neither forge a line nor fill the log.
std::string loggable_cid(std::string_view text);

// The content filter's answer for a requested CID; an unreadable filter blocks
// nothing.
bool is_blocked_cid(const state::RwLocked<state::ContentFilter>& filter, std::string_view cid);

// True when `path` lies under `root`, compared component by component.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The media root of the node now: the custom folder the settings name, else the
// data directory's "media" (a store error counts as no setting).
std::filesystem::path serving_media_root(store::Store& store, const std::filesystem::path& data_dir);

// META: size, MIME type and where the item lies, as a Meta reply, or "not found".
// Hands over one MediaV2 reply with mark_served false.
runtime::Task<void> serve_media_v2_meta(std::string cid, PeerId peer, p2p::node::MediaV2Behaviour::Channel channel,
                                        ServingHandles handles);
// CHUNK: the bytes from `offset`, at most min(length, kMaxServedChunk), clipped to
// the item; the reply's offset is the requested one. Hands over one MediaV2 reply,
// mark_served true only when it carries data.
runtime::Task<void> serve_media_v2_chunk(std::string cid, std::uint64_t offset, std::uint32_t length, PeerId peer,
                                         p2p::node::MediaV2Behaviour::Channel channel, ServingHandles handles);
// The whole item over media v1, or the empty answer (blocked, not held, empty or
// above kMaxWholeFileAnswer). Hands over one MediaV1 reply.
runtime::Task<void> serve_media_v1(std::string cid, PeerId peer, p2p::node::MediaV1Behaviour::Channel channel,
                                   ServingHandles handles);

// What the HLS cache gives for a CID: its bytes, or none and whether they are
// being cut again (then they come within seconds; else we do not have them).
struct HlsSegmentSource {
  std::optional<Bytes> bytes;
  bool being_prepared = false;
};

// The bytes of a cached HLS init or media segment. On a miss for a segment of a
// video this node holds, starts one background regeneration of its package (at
// most one per CID at a time, none for 120 s after one failed) and answers
// being_prepared while it runs; a CID that names no held video gets a request
// mark instead, so it costs one lookup per 120 s.
runtime::Task<HlsSegmentSource> hls_segment_source(std::shared_ptr<store::Store> store,
                                                   std::filesystem::path data_dir, std::filesystem::path media_root,
                                                   std::string cid, media::HlsCacheHandle cache,
                                                   runtime::Executor executor);

// Rebuilds the package holding `cid` from the stored video and caches the window
// around it. One at a time in the process (hls_regeneration_permit); always ends by
// removing the CID's regeneration mark.
runtime::Task<void> regenerate_hls_in_background(std::string cid, media::HlsCacheHandle cache,
                                                 std::shared_ptr<store::Store> store, std::filesystem::path data_dir,
                                                 std::filesystem::path media_root);

// Per CID, whether this node holds it: a Vezuz fragment row, else a stored file.
// A text not of the CID form is false without a query. Blocking: store and file
// work.
std::vector<bool> resolve_local_media(const std::vector<std::string>& cids, store::Store& store,
                                      const std::filesystem::path& data_dir, const std::filesystem::path& media_root);

}  // namespace quorbelle::network
