#pragma once
// A home router's UPnP side for tests, small enough to read in one go: an HTTP
// server with the Internet Gateway Device description and the SOAP control of
// its WANIPConnection service (AddPortMapping, DeletePortMapping,
// GetExternalIPAddress, GetStatusInfo), and an SSDP responder that answers
// searches on 239.255.255.250:1900 with the description's URL. What the client
// asked is kept for the test to check; what it answers is set by the test.
// Run it only inside a network namespace the test owns.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorbelle::discovery::testing {

struct FakeMapping {
  std::string protocol;  // "TCP" or "UDP"
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;
  std::string internal_client;
  std::string description;
  std::uint32_t lease = 0;
};

class FakeGateway {
 public:
  // Listens on `address`:0 (HTTP); with `ssdp`, also answers searches on
  // 0.0.0.0:1900, joined to the group on `address`.
  explicit FakeGateway(std::string address = "127.0.0.1", bool ssdp = false);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  bool ok() const { return http_fd_ >= 0 && (!ssdp_ || ssdp_fd_ >= 0); }
  std::uint16_t port() const { return port_; }
  std::string description_url() const;

  // Answers: AddPortMapping refuses (718) every port of a protocol, or these
  // (protocol, port) pairs; GetExternalIPAddress answers `ip`, or error 501 when
  // unset.
  void refuse_protocol(const std::string& protocol);
  void refuse_port(const std::string& protocol, std::uint16_t port);
  void set_external_ip(std::optional<std::string> ip);

  std::vector<FakeMapping> mappings() const;
  int external_ip_queries() const;
  int searches_answered() const { return searches_.load(); }

 private:
  void serve_http();
  void serve_ssdp();
  std::string handle(const std::string& path, const std::string& action, const std::string& body, int& status);

  std::string address_;
  bool ssdp_ = false;
  int http_fd_ = -1;
  int ssdp_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  mutable std::mutex lock_;
  std::set<std::string> refused_protocols_;
  std::set<std::pair<std::string, std::uint16_t>> refused_ports_;
  std::optional<std::string> external_ip_;
  std::vector<FakeMapping> mappings_;
  int external_queries_ = 0;
  std::thread http_thread_;
  std::thread ssdp_thread_;
};

}  // namespace quorbelle::discovery::testing
