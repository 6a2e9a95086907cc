#pragma once
// The part of the Vezuz settings that the network loop consults while it answers
// a peer (whether the role is on, and the node's shards), kept as a copy beside
// the settings themselves. The settings are behind an asynchronous lock that
// commands hold across waits; the loop must never wait for it, so every writer of
// those values refreshes the copy while it still holds the settings' lock, and the
// loop reads the copy under its own short lock.
#include <cstdint>
#include <string>
#include <vector>

#include "core/ui/lethe_records.h"
#include "desktop/state/locked.h"

namespace quorbelle::desktop::state {

struct LetheSettings {
  bool enabled = false;
  std::uint8_t shard_bits = 0;
  std::vector<std::string> shard_prefixes;

  bool operator==(const LetheSettings&) const = default;
};

using LetheSettingsSnapshot = Locked<LetheSettings>;

inline LetheSettings lethe_settings_of(const ui::LetheConfig& config) {
  return LetheSettings{config.enabled, config.shard_bits, config.shard_prefixes};
}

// Copies what `config` says now into `snapshot` (nothing when there is none).
inline void refresh_lethe_settings(LetheSettingsSnapshot* snapshot, const ui::LetheConfig& config) {
  if (snapshot) snapshot->set(lethe_settings_of(config));
}

}  // namespace quorbelle::desktop::state
