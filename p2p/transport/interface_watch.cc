/*
 * Turns the kernel's address messages into up and down events, handed out one per call. open()
 * subscribes and then queues the addresses already present; try_next() empties that queue before
 * it reads the socket, and decodes a whole datagram into it. wait_readable() looks at the socket
 * alone, so events still queued do not wake it: drain try_next() to nullopt before waiting.
 */
#include "p2p/transport/interface_watch.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log/log.h"

namespace p2p {

namespace asio = boost::asio;
namespace log = quorbelle::log;
using quorbelle::Error;
using quorbelle::ErrorCode;

// Every address of the other family comes by (an IPv6 address to an IPv4
// listener): routine, not a warning.
void log_dropped_family(std::string_view log_target, const InterfaceEvent& event, std::uint64_t listener_id) {
  if (event.kind == InterfaceEvent::Kind::kUp) {
    log::info(log_target, "[IF-WATCH-SPIN] evento Up descartado (familia no casa): {} (listener ListenerId({}))",
              event.address.to_string(), listener_id);
  } else {
    log::info(log_target, "[IF-WATCH-SPIN] evento Down descartado (familia no casa): {} (listener ListenerId({}))",
              event.address.to_string(), listener_id);
  }
}

void InterfaceWatcher::queue(InterfaceEvent::Kind kind, const asio::ip::address& address) {
  // Both the initial list and the kernel messages pass here, so fe80::1 is dropped from either.
  // IPv4 link-local addresses stay.
  if (address.is_v6() && address.to_v6().is_link_local()) return;
  queued_.push_back({kind, address});
}

Result<std::unique_ptr<InterfaceWatcher>> InterfaceWatcher::open(const asio::any_io_executor& executor) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error(ErrorCode::kIo, fmt::format("interface watcher: {}", std::strerror(errno)));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  // Subscribing before the list is read leaves no gap: an address added in between still arrives
  // as a message, though it may then be reported up twice.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error(ErrorCode::kIo, fmt::format("interface watcher: {}", std::strerror(e)));
  }
  // From here the descriptor owns fd and closes it on destruction.
  auto watcher = std::unique_ptr<InterfaceWatcher>(new InterfaceWatcher(asio::posix::stream_descriptor(executor, fd)));
  // What is there already comes first, as addresses coming up.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // getifaddrs may list an interface without an address.
      if (it->ifa_addr == nullptr) continue;
      if (it->ifa_addr->sa_family == AF_INET) {
        auto raw = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        watcher->queue(InterfaceEvent::Kind::kUp, asio::ip::address_v4(raw));
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, bytes.size());
        watcher->queue(InterfaceEvent::Kind::kUp, asio::ip::address_v6(bytes));
      }
    }
    ::freeifaddrs(list);
  }
  return watcher;
}

std::optional<Result<InterfaceEvent>> InterfaceWatcher::try_next() {
  // A datagram may yield no event, for instance when it holds only link-local addresses, so
  // reading goes on until something is queued or the socket has nothing.
  while (queued_.empty()) {
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
      return Result<InterfaceEvent>(Error(ErrorCode::kIo, fmt::format("interface watcher: {}", std::strerror(errno))));
    }
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) continue;
      // The header must leave room for an ifaddrmsg before one is read from it.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
      auto kind = h->nlmsg_type == RTM_NEWADDR ? InterfaceEvent::Kind::kUp : InterfaceEvent::Kind::kDown;
      // An IPv4 interface's own address is IFA_LOCAL (IFA_ADDRESS is the peer's on
      // point-to-point links); IPv6 has only IFA_ADDRESS.
      const rtattr* address = nullptr;
      const rtattr* local = nullptr;
      auto len = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* a = IFA_RTA(message); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_ADDRESS) address = a;
        if (a->rta_type == IFA_LOCAL) local = a;
      }
      const rtattr* own = local ? local : address;
      if (!own) continue;
      // The payload size must match the family, which keeps the fixed-size copies inside the
      // attribute.
      if (message->ifa_family == AF_INET && RTA_PAYLOAD(own) == 4) {
        std::uint32_t raw;
        std::memcpy(&raw, RTA_DATA(own), 4);
        queue(kind, asio::ip::address_v4(ntohl(raw)));
      } else if (message->ifa_family == AF_INET6 && RTA_PAYLOAD(own) == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), RTA_DATA(own), bytes.size());
        queue(kind, asio::ip::address_v6(bytes));
      }
    }
  }
  // The loop ends only with an event queued, so front() is valid.
  auto event = queued_.front();
  queued_.pop_front();
  return Result<InterfaceEvent>(event);
}

void InterfaceWatcher::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  queued_.clear();
}

quorbelle::io::Task<void> InterfaceWatcher::wait_readable() {
  boost::system::error_code ec;
  // The outcome lands in ec and is not passed on: a wait ended by close() returns normally instead
  // of throwing.
  co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace p2p
