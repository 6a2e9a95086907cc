#pragma once
// The end of a multiplexed stream whose last message we wrote. Dropping such a
// stream while the remote's side is still open resets it, and a reset loses
// whatever the remote has not read yet; finish() lets the remote read first.
#include "core/io/async_stream.h"
#include "core/runtime/clock.h"

namespace quorbelle::io {

// Ends our side and waits, at most `limit` of `clock`'s time, for the remote to end
// its own (or reset), discarding what it still sends.
Task<void> finish(AsyncStream& stream, runtime::Clock& clock, runtime::Duration limit);

}  // namespace quorbelle::io
