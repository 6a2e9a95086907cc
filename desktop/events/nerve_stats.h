#pragma once
// The nerve statistics table lives with the application state; the handler's own
// code names its parts without the namespace.
#include "desktop/state/nerve_snapshots.h"

namespace quorbelle::events {

using desktop::state::kNerveSnapshotLife;
using desktop::state::merge_nerve_snapshots;
using desktop::state::MergedNerveStats;
using desktop::state::NerveSnapshot;
using desktop::state::NerveSnapshots;
using desktop::state::snapshot_is_live;

}  // namespace quorbelle::events
