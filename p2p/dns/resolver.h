#pragma once
// Name lookups for the DNS transport: addresses (A, AAAA) and TXT records, asked
// of the nameservers of the system's resolver configuration over UDP.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/base/error.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "p2p/dns/message.h"

namespace p2p::dns {

using quorbelle::Result;
using quorbelle::runtime::Task;

enum class Family { kV4, kV6 };

// Answers are bounded: more records than this in one answer are left out.
inline constexpr std::size_t kMaxAnswers = 32;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // kNotFound for a name that does not exist or has no such records.
  virtual Task<Result<std::vector<boost::asio::ip::address>>> lookup_ip(std::string name, Family family) = 0;
  // Each record's character-strings joined into one text.
  virtual Task<Result<std::vector<std::string>>> lookup_txt(std::string name) = 0;
};

struct ResolverConfig {
  std::vector<boost::asio::ip::udp::endpoint> nameservers;
  // Per attempt and nameserver; each nameserver gets `attempts` tries in turn.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  int attempts = 2;
  quorbelle::runtime::Clock* clock = nullptr;  // the process clock when null
};

// The "nameserver" lines of a resolv.conf file (port 53); with none, the local
// resolver at 127.0.0.1 as the C library assumes. A file that cannot be read is an
// error.
Result<ResolverConfig> system_resolver_config(const std::string& path = "/etc/resolv.conf");
// The same from the file's text.
ResolverConfig parse_resolv_conf(std::string_view text);

class UdpResolver final : public Resolver {
 public:
  UdpResolver(boost::asio::any_io_executor executor, ResolverConfig config);
  Task<Result<std::vector<boost::asio::ip::address>>> lookup_ip(std::string name, Family family) override;
  Task<Result<std::vector<std::string>>> lookup_txt(std::string name) override;

 private:
  // The answer records of `type` (kNotFound when there are none).
  Task<Result<std::vector<Record>>> query(std::string name, std::uint16_t type);
  Task<Result<std::vector<Record>>> ask(boost::asio::ip::udp::endpoint server, const std::string& name,
                                        std::uint16_t type);

  boost::asio::any_io_executor executor_;
  ResolverConfig config_;
};

}  // namespace p2p::dns
