/*
 * Adapts a state::NetworkHandle to the DownloadNetwork interface, so that transfer code depends on
 * the interface alone. Most calls pass straight to the handle. The metadata answer is converted to
 * the transfer's own type, the question to all peers goes onto the command channel, and unmarking
 * edits the handle's set of requested CIDs directly.
 */
#include "desktop/transfer/download_network.h"

#include <utility>

namespace quorbelle::desktop::transfer {
namespace {

class HandleSource final : public DownloadNetwork {
 public:
  explicit HandleSource(state::NetworkHandle handle) : handle_(std::move(handle)) {}

  std::vector<PeerId> media_providers(std::string_view cid) override { return handle_.media_providers(cid); }
  runtime::Task<std::vector<PeerId>> get_user_peers() override { return handle_.get_user_peers(); }
  runtime::Task<std::vector<PeerId>> get_connected_peers() override { return handle_.get_connected_peers(); }
  runtime::Task<PeerSet> find_media_providers(std::string cid) override {
    return handle_.find_media_providers(std::move(cid));
  }

  runtime::Task<Result<MetaAnswer>> request_meta(PeerId peer, std::string cid) override {
    // Awaited here rather than passed on, because the answer's type differs; an error is handed on
    // as it is.
    Result<state::MediaMeta> meta = co_await handle_.request_media_v2_meta(std::move(peer), std::move(cid));
    if (!meta) co_return meta.error();
    co_return MetaAnswer{meta->total_size, std::move(meta->mime), meta->from_lethe};
  }

  runtime::Task<Result<Bytes>> request_chunk(PeerId peer, std::string cid, std::uint64_t offset,
                                             std::uint32_t length) override {
    return handle_.request_media_v2_chunk(std::move(peer), std::move(cid), offset, length);
  }

  void request_media_from_all(std::string cid) override {
    // Offered once: a full or closed channel loses the question, and the
    // scheduler's own retry still comes.
    (void)handle_.command_tx.try_send(state::NetworkCommand{state::NetworkCommand::RequestMediaFromAll{std::move(cid)}});
  }

  runtime::Task<void> provide_media(std::string cid) override { return handle_.provide_media(std::move(cid)); }

  void mark_requested(std::string_view cid) override { handle_.mark_media_requested(cid); }
  void unmark_requested(std::string_view cid) override {
    // Erasing a CID the set does not hold does nothing, so a second unmark has no effect.
    handle_.media_requested->with([&](state::StringSet& set) { set.erase(std::string(cid)); });
  }

 private:
  state::NetworkHandle handle_;
};

}  // namespace

// The handle moves into the new object and lives until the last shared pointer to it goes.
std::shared_ptr<DownloadNetwork> network_download_source(state::NetworkHandle handle) {
  return std::make_shared<HandleSource>(std::move(handle));
}

}  // namespace quorbelle::desktop::transfer
