#pragma once
// The settings and folders that start-up reads before the application state
// exists, with the repairs of what older versions left behind. None of these ends
// start-up: an unreadable setting takes its default, a failed write is logged (or,
// where the setting says so, ignored), and a repair that cannot finish leaves
// every entry it did not move where it was. Writes that belong together are made
// in one transaction, so a failure never leaves half of a migration behind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/peer_id.h"
#include "core/ui/lethe_records.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop {

struct NerveSettings {
  bool enabled = false;
  std::string scope = "all";  // always "all" once start-up is through
};

// Reads "nerve:enabled" and "nerve:scope" and moves a scope left by older
// versions to "all"; the legacy "my_groups" scope of an enabled nerve turns the
// nerve role off (the user opts in again).
NerveSettings migrate_nerve_scope(store::Store& store);

// Moves every "stash:" key to "lethe:", keeping a "lethe:" key that exists.
void rename_stash_settings(store::Store& store);

// A setting's value; a failed read counts as an absent key.
std::optional<std::string> read_setting(store::Store& store, std::string_view key);

// An unsigned decimal number: an optional "+", then digits only, at most `max`.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

// The Vezuz settings record, each field from its setting or its default; without
// stored prefixes the node's own prefix at the stored width.
ui::LetheConfig read_lethe_config(store::Store& store, const crypto::PeerId& local_peer);

// ["3f", "a0"]: the list with each text quoted, as the log line shows it.
std::string quoted_list(const std::vector<std::string>& items);

// Removes the temporary files of writes cut short in the media folder, corrects a
// Vezuz folder setting that names a data folder, gathers shard folders and legacy
// "_stash"/"stash" folders into the Vezuz root, registers that root for the
// process's lookups and returns it.
std::filesystem::path repair_media_and_lethe_folders(store::Store& store, const std::filesystem::path& data_dir);

}  // namespace quorbelle::desktop
