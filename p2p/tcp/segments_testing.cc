/*
 * Asks the kernel, through TCP_INFO, how many data segments a socket has sent.
 */
#include "p2p/tcp/segments_testing.h"

#include <linux/in.h>  // IPPROTO_TCP without the C library headers that clash
#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstddef>

#include <gtest/gtest.h>

namespace p2p::tcp::testing {

std::uint32_t data_segments_sent(int socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  // A kernel with a shorter struct writes back a smaller length, which shows the counter is
  // absent.
  EXPECT_GE(len, offsetof(tcp_info, tcpi_data_segs_out) + sizeof info.tcpi_data_segs_out);
  return info.tcpi_data_segs_out;
}

}  // namespace p2p::tcp::testing
