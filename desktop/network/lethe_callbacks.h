#pragma once
// How the Vezuz tasks of the core library reach the node: list a storage peer's
// shard, read a peer id, fetch a piece into the ingest's sink, tell the page of a
// stored fragment, and push an attestation to the peer that offered a piece. Each
// callback holds clones of what it needs and goes through the loop's command
// channel only; all may be called from any thread, also at the same time.
//
// start_lethe_tasks is the network loop's Vezuz start-up: the ingest worker with
// these callbacks, then the bootstrap scan, the eviction loop and the sync loop,
// whether Vezuz is on or not (each reads the settings at every turn).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/lethe/ingest.h"
#include "core/lethe/sync.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::network {

namespace state = quorbelle::desktop::state;
using PeerId = crypto::PeerId;

// A peer id in its standard text form: base58btc of a sha2-256 multihash or of an
// identity multihash of at most 42 bytes. Anything else is none, silently.
std::optional<PeerId> parse_peer_id_text(std::string_view text);

// Fetches the CID's piece over media v2 into `sink`, asking `hint` first and then
// the connected user peers, each once. Per candidate: its META (a size of 0 or
// above 50 GiB is "unexpected size {}"; a size the sink has no room for is the
// sink's refusal), then 2 MiB chunks in order, each written to the sink as it
// arrives; a chunk of another length than asked is "chunk len mismatch {} vs {}"
// (one for another offset the loop refuses already). The first candidate that
// delivers the whole piece ends the search with its MIME type; else the last
// candidate's failure ("no peers to ask" without any, "Network task dropped" once
// the loop is gone). Holds one chunk at a time; the hash is the ingest's to check.
runtime::Task<Result<std::string>> fetch_piece_from_peers(state::NetworkHandle network, std::string cid,
                                                         std::optional<PeerId> hint, lethe::PieceSink& sink);
lethe::FetchPiece make_fetch_piece(state::NetworkHandle network);

// Every CID the peer holds under a shard prefix, page by page through the loop.
lethe::ShardQuerier make_shard_listing(state::NetworkHandle network);

// Emits "lethe-fragment-stored" {"cid", "size"}; a failed emit is dropped.
std::function<void(const std::string& cid, std::uint64_t size)> make_fragment_stored(
    std::shared_ptr<state::AppHandle> app);

// Logs "[ATTEST-EMIT] firing for cid={} to peer={}", signs an attestation of the
// CID with the node's key and offers AttestationPush once: a full or closed
// channel loses that push without a word. Returns at once.
std::function<void(const std::string& cid, const PeerId& peer)> make_emit_attestation(
    std::shared_ptr<const crypto::Ed25519KeyPair> keypair, state::CommandSender commands);

// The peers a sync pass asks: the known nerves in list order (each id read with
// parse_peer_id_text; an unreadable one is skipped), then the registry's storage
// peers; never `own`.
lethe::SourceListProvider make_sync_sources(std::shared_ptr<state::AsyncLocked<std::vector<state::NerveEntry>>> nerves,
                                            std::shared_ptr<state::AsyncLocked<state::LetheRegistry>> registry,
                                            PeerId own);

struct LetheTaskInputs {
  state::NetworkHandle network;
  std::shared_ptr<store::Store> store;
  std::filesystem::path data_dir;
  lethe::LetheConfigSource config;
  std::shared_ptr<state::AppHandle> app;
  // The node's identity; without it no attestation is sent.
  std::shared_ptr<const crypto::Ed25519KeyPair> keypair;
  std::shared_ptr<std::atomic<std::uint64_t>> ingest_pause_until_ms;
  lethe::SourceListProvider sync_sources;
  // Where the tasks run (the runtime, not the loop's strand).
  runtime::Executor executor;
};

// Starts the ingest worker with the callbacks above and then the three Vezuz
// loops, once each; the live sender is the handler's, the scan sender feeds the
// loops (and whoever else the caller hands it to).
lethe::IngestHandle start_lethe_tasks(LetheTaskInputs in);

}  // namespace quorbelle::network
