#pragma once
// Content ids whose copy found its disk full, each with the folder it was to go
// to and the bytes it needed: a fetch asks the network for one again only once
// that folder's disk has room for it. Without this, every look of the page at
// the item would fetch it whole again, to fail again at the same write.
//
// One table per process, at most kRoomWaitEntries ids (the oldest go first).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quorbelle::desktop::state {

inline constexpr std::size_t kRoomWaitEntries = 4096;

void wait_for_room(std::string_view cid, const std::filesystem::path& folder, std::uint64_t bytes);
// The folder `cid` waits for while that folder's disk still has less free than
// the copy needed; nothing otherwise (an entry whose disk has room now is
// dropped, so the next fetch goes ahead).
std::optional<std::filesystem::path> waiting_for_room(std::string_view cid);

// How the free space of a folder is read; tests put their own in.
using FreeSpaceFn = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void set_room_free_space(FreeSpaceFn fn);

}  // namespace quorbelle::desktop::state
