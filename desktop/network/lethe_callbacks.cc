/*
 * Fits the node's network handle, shared lists and page events to the function types that the core
 * ingest and sync tasks call. start_lethe_tasks wires them up, and the order inside it matters:
 * the ingest starts first, because the bootstrap scan and the sync loop both need the scan sender
 * found in its handle. A fetch, a shard listing and a source list are coroutines that wait on the
 * network or a lock, while the stored event and the attestation go out within the call and their
 * failures are ignored.
 */
#include "desktop/network/lethe_callbacks.h"

#include <algorithm>
#include <utility>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto/base58.h"
#include "core/lethe/attestation.h"
#include "core/lethe/tasks.h"
#include "core/log/log.h"
#include "desktop/network/loop_context.h"

namespace quorbelle::network {

namespace {

using runtime::Task;

// Copies the registry's records under its lock, releasing it before returning.
Task<std::vector<wire::LethePeer>> registry_records(std::shared_ptr<state::AsyncLocked<state::LetheRegistry>> registry) {
  std::vector<wire::LethePeer> out;
  auto guard = co_await registry->lock();
  // A lock that yields no guard gives an empty list, which a caller cannot tell from an empty
  // registry.
  if (guard) {
    out.reserve((**guard).size());
    for (const auto& [key, entry] : **guard) out.push_back(entry);
  }
  co_return out;
}

}  // namespace

std::optional<PeerId> parse_peer_id_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto bytes = crypto::base58_decode(text);
  if (!bytes) return std::nullopt;
  // from_bytes takes only the identity (at most 42 bytes) and sha2-256 multihashes.
  auto peer = PeerId::from_bytes(*bytes);
  if (!peer) return std::nullopt;
  // The move is explicit because *peer is an lvalue inside the result and would otherwise be
  // copied.
  return std::move(*peer);
}

// The handle, CID and hint are taken by value, so the coroutine frame owns them across its waits;
// `sink` is a reference and must stay alive until the task ends. Each failure overwrites
// last_error and moves on to the next candidate, so after an error the sink may still hold part of
// a piece.
Task<Result<std::string>> fetch_piece_from_peers(state::NetworkHandle network, std::string cid,
                                                 std::optional<PeerId> hint, lethe::PieceSink& sink) {
  std::vector<PeerId> candidates;
  if (hint) candidates.push_back(*hint);
  std::vector<PeerId> user_peers = co_await network.get_user_peers();
  for (PeerId& peer : user_peers) {
    // Keeps the hint in front and drops repeats: hint A with user peers B and A gives A, B.
    if (std::find(candidates.begin(), candidates.end(), peer) == candidates.end()) candidates.push_back(std::move(peer));
  }
  if (candidates.empty()) co_return Error(ErrorCode::kNotFound, "no peers to ask");

  Error last_error(ErrorCode::kNotFound, "no candidates");
  for (const PeerId& peer : candidates) {
    Result<state::MediaMeta> meta = co_await network.request_media_v2_meta(peer, cid);
    if (!meta) {
      last_error = meta.error();
      continue;
    }
    const std::uint64_t total = meta->total_size;
    if (total < 1 || total > state::kMaxFetchSize) {
      last_error = invalid_data(fmt::format("unexpected size {}", total));
      continue;
    }
    // The sink starts its file over for every candidate and refuses a size it has
    // no room for before a single chunk is asked.
    Status began = co_await sink.begin(total, meta->mime);
    if (!began) {
      last_error = began.error();
      continue;
    }
    std::uint64_t offset = 0;
    bool failed = false;
    while (offset < total) {
      // The minimum is taken in 64 bits, since the rest of a large piece does not fit in 32; only
      // the capped value is narrowed. A piece of 5243213 bytes is asked as 2097152, 2097152 and
      // 1048909.
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(state::kFetchChunkSize, total - offset));
      Result<Bytes> chunk = co_await network.request_media_v2_chunk(peer, cid, offset, length);
      if (!chunk) {
        last_error = chunk.error();
        failed = true;
        break;
      }
      // A short chunk is not topped up with a second request. The exact length is what lets offset
      // advance by `length` and makes the bytes written add up to `total`.
      if (chunk->size() != length) {
        last_error = invalid_data(fmt::format("chunk len mismatch {} vs {}", chunk->size(), length));
        failed = true;
        break;
      }
      Status wrote = co_await sink.write(ByteView(*chunk));
      if (!wrote) {
        last_error = wrote.error();
        failed = true;
        break;
      }
      offset += length;
    }
    // The breaks above leave only the chunk loop; this flag carries the failure out to the
    // candidate loop.
    if (failed) continue;
    co_return std::move(meta->mime);
  }
  co_return last_error;
}

lethe::FetchPiece make_fetch_piece(state::NetworkHandle network) {
  return [network = std::move(network)](std::string cid, std::optional<PeerId> hint, lethe::PieceSink& sink) {
    // Each call runs on a handle of its own.
    return fetch_piece_from_peers(network, std::move(cid), std::move(hint), sink);
  };
}

namespace {

// `network` and `page` both live in this coroutine's frame until the listing has been awaited. The
// page lambda is a coroutine that reads its captured reference through the closure, so neither may
// be replaced by something shorter-lived.
Task<Result<std::vector<std::string>>> list_shard(state::NetworkHandle network, PeerId peer, std::string prefix,
                                                  std::uint8_t bits) {
  const state::NetworkHandle& handle = network;
  lethe::ShardPageQuery page = [&handle](const PeerId& p, std::string pre, std::uint8_t b, std::uint64_t cursor,
                                         std::uint32_t limit) -> Task<Result<lethe::ShardPage>> {
    auto got = co_await handle.lethe_list_by_shard(p, std::move(pre), b, cursor, limit);
    if (!got) co_return got.error();
    co_return lethe::ShardPage{std::move(got->cids), got->more, got->next_since};
  };
  auto listed = co_await lethe::list_shard_from_peer(handle.clock(), page, std::move(peer), std::move(prefix), bits);
  co_return listed;
}

}  // namespace

lethe::ShardQuerier make_shard_listing(state::NetworkHandle network) {
  // This lambda is not a coroutine itself: list_shard copies the handle into its own frame, so a
  // started listing does not depend on the lambda staying alive.
  return [network = std::move(network)](PeerId peer, std::string prefix, std::uint8_t bits) {
    return list_shard(network, std::move(peer), std::move(prefix), bits);
  };
}

std::function<void(const std::string&, std::uint64_t)> make_fragment_stored(std::shared_ptr<state::AppHandle> app) {
  return [app = std::move(app)](const std::string& cid, std::uint64_t size) {
    if (!app) return;
    // The ordered type writes cid before size, and the `replace` handler turns invalid UTF-8 in a
    // CID into a replacement character where dump would otherwise throw.
    nlohmann::ordered_json payload;
    payload["cid"] = cid;
    payload["size"] = size;
    (void)app->emit("lethe-fragment-stored", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
}

std::function<void(const std::string&, const PeerId&)> make_emit_attestation(
    std::shared_ptr<const crypto::Ed25519KeyPair> keypair, state::CommandSender commands) {
  return [keypair = std::move(keypair), commands = std::move(commands)](const std::string& cid, const PeerId& peer) {
    // Written before the key is tested and before the push is offered, so this line shows that the
    // callback ran, not that an attestation went out.
    log::info(kLoopLogTarget, "[ATTEST-EMIT] firing for cid={} to peer={}", lethe::short_cid(cid), peer.to_base58());
    if (!keypair) return;
    wire::Attestation attestation = lethe::sign_attestation(*keypair, cid);
    // Offered once: the ingest worker must never wait on the loop's channel.
    (void)commands.try_send(state::NetworkCommand{state::NetworkCommand::AttestationPush{peer, std::move(attestation)}});
  };
}

lethe::SourceListProvider make_sync_sources(std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> nerves,
                                            std::shared_ptr<state::AsyncLocked<state::LetheRegistry>> registry,
                                            PeerId own) {
  // This lambda is a coroutine, so its captures stay in the closure and not in the frame: the
  // provider must outlive each task it returns.
  return [nerves = std::move(nerves), registry = std::move(registry),
          own = std::move(own)]() -> Task<std::vector<lethe::SyncSource>> {
    std::vector<std::optional<PeerId>> nerve_ids;
    if (nerves) {
      // The guard ends with this block, before the registry is locked, so the two locks are never
      // held together and need no order between them.
      auto guard = co_await nerves->lock();
      if (guard) {
        for (const auto& nerve : **guard) nerve_ids.push_back(parse_peer_id_text(nerve.peer_id));
      }
    }
    std::vector<wire::LethePeer> entries;
    if (registry) entries = co_await registry_records(registry);
    co_return lethe::build_sync_sources(nerve_ids, entries, own);
  };
}

lethe::IngestHandle start_lethe_tasks(LetheTaskInputs in) {
  // The contexts keep this bare pointer after `in` is gone, so the clock must outlive the tasks
  // started here.
  runtime::Clock* clock = &in.network.clock();
  lethe::IngestContext ingest;
  ingest.store = in.store;
  ingest.data_dir = in.data_dir;
  ingest.config = in.config;
  ingest.fetch_piece = make_fetch_piece(in.network);
  ingest.on_fragment_stored = make_fragment_stored(in.app);
  ingest.emit_attestation = make_emit_attestation(in.keypair, in.network.command_tx);
  ingest.ingest_pause_until_ms = in.ingest_pause_until_ms;
  ingest.clock = clock;
  // A strand runs the ingest's handlers one at a time even when the executor has several threads;
  // the other loops get the plain executor.
  ingest.executor = boost::asio::make_strand(in.executor);
  lethe::IngestHandle handle = lethe::start_lethe_ingest(std::move(ingest));

  lethe::spawn_lethe_bootstrap_scan(in.executor, lethe::BootstrapContext{in.store, in.config, handle.scan, clock});
  lethe::EvictionContext eviction;
  eviction.store = in.store;
  eviction.data_dir = in.data_dir;
  eviction.config = in.config;
  eviction.clock = clock;
  lethe::spawn_lethe_eviction_loop(in.executor, std::move(eviction));
  lethe::SyncContext sync;
  sync.store = in.store;
  sync.config = in.config;
  sync.querier = make_shard_listing(in.network);
  sync.sources = in.sync_sources;
  sync.scan = handle.scan;
  sync.clock = clock;
  sync.executor = in.executor;
  lethe::spawn_lethe_sync_loop(in.executor, std::move(sync));
  return handle;
}

}  // namespace quorbelle::network
