#pragma once
// What connects the history catch-up (history_catch_up.h) to the loop: the
// requests it hands out are sent on the history-sync member, each recorded in
// the pending table, and a wake-up is kept set on the loop clock for its next
// due time (a task that sleeps, then puts CatchUpWake on the command channel).
// Everything here runs on the loop's task.
#include "core/store/store.h"
#include "desktop/network/loop_context.h"

namespace quorbelle::network {

// Sends what is due and sets the wake-up for what comes next.
void drive_catch_up(LoopContext& loop);

// The loop's commands of the catch-up.
void handle_history_page_taken(state::NetworkCommand::HistoryPageTaken& page, LoopContext& loop);
void handle_catch_up_wake(LoopContext& loop);
// A joined group's history may lack what was said after the command's start.
void handle_sync_group_from_peers(state::NetworkCommand::SyncGroupFromPeers& command, LoopContext& loop);

// Start-up, on the blocking pool: every joined group opens a gap (kept when one
// is open already) at the last time it was known whole, less the look-back; a
// group never known whole, at the newest message of the others, less the
// look-back, or at its beginning when it has none. Returns the gaps to load.
std::vector<store::GapState> open_start_up_gaps(store::Store& store, ByteView own, std::int64_t now);

// Records, off the loop, that the groups without a gap were whole now.
void record_whole_groups(LoopContext& loop, std::shared_ptr<store::Store> store);

}  // namespace quorbelle::network
