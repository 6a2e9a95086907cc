#pragma once
// Test helper: the kernel's count of data segments a TCP socket has sent. Kept
// out of line because the kernel's tcp_info (which has the counter) clashes with
// the C library's older one that Asio pulls in.
#include <cstdint>

namespace p2p::tcp::testing {

// Fails the calling test (returns 0) when the kernel does not report it.
std::uint32_t data_segments_sent(int socket);

}  // namespace p2p::tcp::testing
