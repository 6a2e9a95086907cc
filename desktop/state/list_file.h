#pragma once
// Peer and nerve address lists kept as text files in the data directory, one
// entry per line.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelle::desktop::state {

// The lines of `text` split at line feeds (a carriage return before the line feed
// belongs to the break), each trimmed of surrounding white space, empty ones
// dropped, in order.
std::vector<std::string> list_file_lines(std::string_view text);
// The same for a file; a missing or unreadable file is an empty list.
std::vector<std::string> read_list_file(const std::filesystem::path& path);

}  // namespace quorbelle::desktop::state
