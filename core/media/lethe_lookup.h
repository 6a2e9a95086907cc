#pragma once
// The part of the Vezuz fragment store that the media lookups need: which shard
// folder a fragment lies in and which Vezuz root holds it. Kept apart from the
// media store because the Vezuz layer owns these rules; when its fragment store is
// built, these move there and the media store calls them unchanged.
//
// Fragments lie at <root>/<xy>/<cid>, <xy> being the CID's first two characters.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace quorbelle::media {

// The shard folder of a CID: its first two bytes with ASCII letters lowered, or
// "_" for a CID shorter than two bytes.
std::string fragment_subdir(std::string_view cid);

// The Vezuz root a CID's fragment goes to: with k override roots, entry
// SipHash-1-3(key 0, CID bytes + 0xFF) mod k (stable across runs), else the
// default root <data dir>/media/lethe. Never fails.
std::filesystem::path lethe_root_for_cid(const std::filesystem::path& data_dir, std::string_view cid);

// The Vezuz root under which <xy>/<cid> exists: the chosen root when it holds
// it, else the first other root of all_lethe_roots() that does, else the chosen
// root. Never fails; the caller learns from the file itself whether it is there.
std::filesystem::path find_lethe_fragment(const std::filesystem::path& data_dir, std::string_view cid);

// SipHash with `c` compression and `d` finalisation rounds under the 128-bit key
// (k0, k1); SipHash-1-3 is siphash(1, 3, ...).
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, ByteView data);

}  // namespace quorbelle::media
