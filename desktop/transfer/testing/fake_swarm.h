#pragma once
// A swarm of fake peers for the download scheduler's tests: each peer holds its
// own file (or none), answers after a latency on the test's manual clock, and can
// be told to fail, stay silent, lie about the size or damage the bytes it sends.
// Every question is recorded, so a test can check what went out.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/runtime/clock.h"
#include "desktop/transfer/download_network.h"

namespace quorbelle::desktop::transfer::testing {

struct FakePeer {
  Bytes file;  // what the peer serves; empty: it has nothing ("not found")
  std::string mime = "video/mp4";
  bool from_lethe = false;
  runtime::Duration latency = std::chrono::milliseconds(20);
  // META
  std::optional<std::string> meta_error;    // answered instead of the size
  bool meta_silent = false;                 // never answers
  std::optional<std::uint64_t> claimed_size;  // answered instead of the real size
  // CHUNK
  std::optional<std::string> chunk_error;
  bool chunk_silent = false;
  // Called on every chunk it sends (offset, bytes), to damage or cut them.
  std::function<void(std::uint64_t, Bytes&)> tamper;
};

class FakeSwarm final : public DownloadNetwork {
 public:
  explicit FakeSwarm(runtime::Clock& clock) : clock_(clock) {}

  // Adds (or replaces) a peer; its id.
  PeerId add_peer(FakePeer peer);
  void set_peer(const PeerId& id, FakePeer peer);
  FakePeer& peer(const PeerId& id);

  // What the local questions answer.
  std::vector<PeerId> user_peers;
  runtime::Duration user_peers_latency = std::chrono::milliseconds(5);
  std::vector<PeerId> connected_peers;
  std::unordered_map<std::string, std::vector<PeerId>> recorded_providers;
  std::unordered_map<std::string, PeerSet> dht_providers;

  struct ChunkAsk {
    PeerId peer;
    std::uint64_t offset;
    std::uint32_t length;
  };
  // Records, in the order they were made.
  std::vector<PeerId> meta_asked() const;
  std::vector<ChunkAsk> chunks_asked() const;
  std::vector<std::string> from_all() const;
  std::vector<std::string> provided() const;
  std::size_t dht_lookups() const;
  std::unordered_set<std::string> requested() const;
  void clear_records();

  // DownloadNetwork
  std::vector<PeerId> media_providers(std::string_view cid) override;
  runtime::Task<std::vector<PeerId>> get_user_peers() override;
  runtime::Task<std::vector<PeerId>> get_connected_peers() override;
  runtime::Task<PeerSet> find_media_providers(std::string cid) override;
  runtime::Task<Result<MetaAnswer>> request_meta(PeerId peer, std::string cid) override;
  runtime::Task<Result<Bytes>> request_chunk(PeerId peer, std::string cid, std::uint64_t offset,
                                             std::uint32_t length) override;
  void request_media_from_all(std::string cid) override;
  runtime::Task<void> provide_media(std::string cid) override;
  void mark_requested(std::string_view cid) override;
  void unmark_requested(std::string_view cid) override;

 private:
  runtime::Task<void> wait(runtime::Duration latency, bool silent);

  runtime::Clock& clock_;
  mutable std::mutex lock_;
  std::map<PeerId, FakePeer> peers_;
  std::vector<PeerId> meta_asked_;
  std::vector<ChunkAsk> chunks_asked_;
  std::vector<std::string> from_all_;
  std::vector<std::string> provided_;
  std::size_t dht_lookups_ = 0;
  std::unordered_set<std::string> requested_;
};

// Bytes that are not all alike, so that a chunk in the wrong place shows.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace quorbelle::desktop::transfer::testing
