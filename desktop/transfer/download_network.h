#pragma once
// What the download scheduler asks of the peer-to-peer side, as one small
// interface: the application passes the network handle through it
// (network_download_source), the scheduler's tests pass a swarm of fake peers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/peer_id.h"
#include "core/runtime/task.h"
#include "desktop/state/network_command.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::desktop::transfer {

using crypto::PeerId;
using state::PeerSet;

// A media v2 META answer: the file's size, its MIME type, and whether the peer
// serves it from its Vezuz storage.
struct MetaAnswer {
  std::uint64_t size = 0;
  std::string mime;
  bool from_lethe = false;
};

class DownloadNetwork {
 public:
  virtual ~DownloadNetwork() = default;

  // Peers recorded as providers of the CID within the last 300 s.
  virtual std::vector<PeerId> media_providers(std::string_view cid) = 0;
  // Connected peers other than bootstrap nodes and nerves.
  virtual runtime::Task<std::vector<PeerId>> get_user_peers() = 0;
  virtual runtime::Task<std::vector<PeerId>> get_connected_peers() = 0;
  // DHT providers of "media:<cid>".
  virtual runtime::Task<PeerSet> find_media_providers(std::string cid) = 0;
  // The peer's answer or the error text of its refusal or of the failed request.
  virtual runtime::Task<Result<MetaAnswer>> request_meta(PeerId peer, std::string cid) = 0;
  // The bytes the peer sent for [offset, offset + length), already held to the
  // offset asked for, or an error text.
  virtual runtime::Task<Result<Bytes>> request_chunk(PeerId peer, std::string cid, std::uint64_t offset,
                                                     std::uint32_t length) = 0;
  // The whole-file media v1 question to every connected desktop peer; offered
  // once, dropped when the command channel is full.
  virtual void request_media_from_all(std::string cid) = 0;
  // Announces the node as a provider of "media:<cid>".
  virtual runtime::Task<void> provide_media(std::string cid) = 0;
  // The shared set of CIDs being fetched from peers.
  virtual void mark_requested(std::string_view cid) = 0;
  virtual void unmark_requested(std::string_view cid) = 0;
};

// The application's source: every call goes through the network handle to the
// network loop.
std::shared_ptr<DownloadNetwork> network_download_source(state::NetworkHandle handle);

}  // namespace quorbelle::desktop::transfer
