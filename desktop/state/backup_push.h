#pragma once
// The two per-peer operations that the Vezuz replication loop runs in batches: a
// backup push (a Notify naming one piece to one storage peer) and a holdings query
// (which of some pieces a peer already has). At most kBackupBatchParallelism of
// either run at once in a batch; results come back in order of completion.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/state/app_handle.h"
#include "desktop/state/network_handle.h"

namespace quorbelle::desktop::state {

inline constexpr std::size_t kBackupBatchParallelism = 10;
inline constexpr std::string_view kBackupPushStartedEvent = "backup-push-started";

struct BackupPushItem {
  std::string cid;
  std::string mime;
  PeerId peer;
  std::uint64_t size = 0;
  bool announce = false;  // emit "backup-push-started" when the peer accepts this push
};

enum class PushOutcome {
  kRefused,   // not accepted: refused, failed, lost or timed out
  kAccepted,  // the peer accepted the Notify
  kDeferred,  // nothing sent: the push deadline lies in the future
};

struct PushResult {
  std::string cid;
  PeerId peer;
  PushOutcome outcome = PushOutcome::kRefused;
};

struct HoldingsResult {
  PeerId peer;
  std::vector<std::string> cids;
  // One presence flag per CID in the order asked; none when the peer did not
  // answer within the limit, answered with another count, or the loop is gone.
  std::optional<Bytes> flags;
};

// One push. `not_before_ms` is the replication loop's deadline in Unix
// milliseconds (0: none); before it nothing is recorded, sent or emitted. `app`
// may be null (no event).
runtime::Task<PushResult> push_to_lethe_peer(BackupPushItem item, NetworkHandle handle,
                                             std::shared_ptr<AppHandle> app,
                                             std::shared_ptr<const std::atomic<std::uint64_t>> not_before_ms);

runtime::Task<HoldingsResult> ask_lethe_peer_holdings(PeerId peer, std::vector<std::string> cids,
                                                      NetworkHandle handle);

// A batch of pushes, at most 10 in flight, results in order of completion.
runtime::Task<std::vector<PushResult>> run_push_batch(std::vector<BackupPushItem> items, NetworkHandle handle,
                                                      std::shared_ptr<AppHandle> app,
                                                      std::shared_ptr<const std::atomic<std::uint64_t>> not_before_ms);

struct HoldingsQuery {
  PeerId peer;
  std::vector<std::string> cids;
};
// A batch of holdings queries, at most 10 in flight, results in order of completion.
runtime::Task<std::vector<HoldingsResult>> run_holdings_batch(std::vector<HoldingsQuery> queries,
                                                              NetworkHandle handle);

}  // namespace quorbelle::desktop::state
