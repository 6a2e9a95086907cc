#pragma once
// The small text files in which the node keeps what it learnt of other nodes, so a
// restart can dial known bootstrap nodes, peers and nerves at once: one entry per
// line, oldest first, rewritten whole. Every reader uses read_list_file's rule.
//
// Several tasks update the same files. Every update of a file takes that file's
// lock, reads the file again and applies only its own change, so no line another
// writer added in the meantime is lost; the new text goes through a temporary file
// and a rename, so a crash leaves the old list or the new one, never half of one.
// A file that is there but cannot be read as a list (unreadable, not UTF-8) reads
// as empty and is never rewritten from that empty view.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quorbelle::discovery {

inline constexpr std::string_view kBootstrapNodesFile = "bootstrap_nodes.txt";
inline constexpr std::string_view kBootstrapKnownAliveFile = "bootstrap_known_alive.txt";
inline constexpr std::string_view kKnownPeersFile = "known_peers.txt";
inline constexpr std::string_view kNerveNodesFile = "nerve_nodes.txt";

inline constexpr std::size_t kMaxBootstrapEntries = 10;
inline constexpr std::size_t kMaxKnownPeers = 50;
inline constexpr std::int64_t kKnownPeerTtlSeconds = 604800;  // 7 days

// The file's lines, trimmed, without empty ones; empty for a file that is missing,
// unreadable or not UTF-8.
std::vector<std::string> read_list_file(const std::filesystem::path& path);

// The entries that is_private_addr does not call private.
std::vector<std::string> read_public_addresses(const std::filesystem::path& path);

// Rewrites a list with `entries` joined by line feeds (no final one), under the
// file's lock; the operating system's error when it failed.
Status write_list_file(const std::filesystem::path& path, const std::vector<std::string>& entries);

// Reads the list, hands its lines to `edit` and writes what `edit` gives back, all
// under the file's lock; the lines written. A missing file counts as empty. A file
// that is there but cannot be read as a list fails (kInvalidData) and is left as
// it is; a failed write answers the system's error.
Result<std::vector<std::string>> edit_list_file(
    const std::filesystem::path& path,
    const std::function<std::vector<std::string>(std::vector<std::string>)>& edit);

// Appends `entry` unless a line equals it; true when it was appended (the file is
// written only then).
Result<bool> add_list_entry(const std::filesystem::path& path, std::string_view entry);

// Removes the lines for which `drop` holds; the number removed. The file is
// written only when something was removed.
Result<std::size_t> remove_list_entries(const std::filesystem::path& path,
                                        const std::function<bool(const std::string&)>& drop);

// Records a live public bootstrap address: the entries naming the same peer and
// the private ones go, the newest 10 stay.
void remember_bootstrap_address(const std::filesystem::path& path, std::string_view address);

// Records a public peer address stamped "<unix seconds>|<address>", replacing the
// peer's older entry; the newest 50 stay.
void persist_known_peer(const std::filesystem::path& path, std::string_view address, std::int64_t now_unix);
void persist_known_peer(const std::filesystem::path& path, std::string_view address);

// The known peers that are fresh (at most 7 days old; unstamped ones never expire),
// public and well-formed; the file is rewritten when anything was dropped or
// normalised. `now_unix` is nothing when the clock cannot be read.
std::vector<std::string> load_known_peers(const std::filesystem::path& path, std::optional<std::int64_t> now_unix);
std::vector<std::string> load_known_peers(const std::filesystem::path& path);

// Removes every entry that names `peer_id` (a "ghost": an address that answered as
// another identity).
void purge_ghost_identity(const std::filesystem::path& path, std::string_view peer_id);

}  // namespace quorbelle::discovery
