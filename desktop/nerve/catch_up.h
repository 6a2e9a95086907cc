#pragma once
// Catching up a node's joined groups from the nerves: for each configured nerve
// and each group, one request for the messages newer than the newest stored one,
// and what comes back stored. The page's command and the Nostr task run the same
// routine; they differ in the page limit, in what they report and in the event
// they send.
//
// A nerve's answer is not authenticated: its rows go through the screening
// every history source gets (events/history_intake.h) and are stored as the
// nerve's hearsay, never over a stored row. "after" is the start of the group's
// open gap, or else the newest stored time not later than a little past now, so
// one message dated far ahead cannot make every later catch-up ask for nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/bytes.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop::nerve {

// A message dated up to this far ahead of our clock still moves "after".
inline constexpr std::chrono::seconds kCatchUpFutureAllowance{300};
inline constexpr int kCommandCatchUpLimit = 500;
inline constexpr int kNostrCatchUpLimit = 1000;

enum class CatchUpUse {
  kCommand,    // sync_from_nerve: errors reported, its own log lines
  kNostrTask,  // the Nostr task's run after new nerves: "[NOSTR-SYNC] " lines
};

struct CatchUpReport {
  // Messages stored (a copy of a stored message or one refused does not count).
  std::uint32_t synced = 0;
  // "{line}: {error}" per failed request, in order (the command's report).
  std::vector<std::string> errors;
  // Stored messages whose media file is not on this node.
  std::size_t missing_media = 0;
  // Messages refused: of another group, without id, dated ahead, in this node's
  // name, deleted by their senders, or stored under another sender.
  std::size_t refused = 0;
};

// The limit of one request: kCommandCatchUpLimit or kNostrCatchUpLimit.
int catch_up_limit(CatchUpUse use);

// Runs the catch-up over `nerve_lines` (lines of "nerve_nodes.txt" or announced
// URLs, in order) for `group_ids` (in order; an id that is not 64 lower-case hex
// is skipped, it has no place in a URL). Blocks: run it on the blocking pool.
// `now_unix` bounds "after"; `own` is this node's peer id in byte form.
CatchUpReport catch_up_from_nerves(store::Store& store, const std::filesystem::path& data_dir,
                                   const std::vector<std::string>& nerve_lines,
                                   const std::vector<std::string>& group_ids, CatchUpUse use,
                                   std::int64_t now_unix, ByteView own = {});

}  // namespace quorbelle::desktop::nerve
