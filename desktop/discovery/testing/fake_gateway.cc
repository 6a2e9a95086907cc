/*
 * Plays a router's UPnP side on two threads: one accepts HTTP connections one at a time and passes
 * each parsed request to handle(), the other answers SSDP searches with the URL of the description
 * that the first one serves. A client reads that description, finds the control URL in it and
 * posts SOAP actions there, which add, delete or read state. That state is shared with the test's
 * thread and guarded by lock_. Both loops poll for at most 100 ms at a time, so they notice stop_
 * and the destructor can join them.
 */
#include "desktop/discovery/testing/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quorbelle::discovery::testing {
namespace {

// Has to equal the serviceType in description_xml(): a client takes the type from there, and the
// responses name it as their namespace.
constexpr std::string_view kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The connection service sits two devices below the root, so a client has to walk the nested lists
// to reach it. Its controlURL must stay the path that handle() accepts. The other paths named here
// are answered with 404. The URLs are relative, so they resolve against the address the
// description came from.
std::string description_xml() {
  return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Test gateway</friendlyName>
<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service>
</serviceList>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service>
</serviceList>
</device>
</deviceList>
</device>
</deviceList>
</device>
</root>
)";
}

std::string envelope(const std::string& body) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
         R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)" +
         body + "</s:Body></s:Envelope>";
}

// Builds just the body of a SOAP fault; the caller sets HTTP status 500 to go with it.
std::string soap_error(int code, std::string_view text) {
  return envelope(fmt::format(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
      "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault>",
      code, text));
}

// Text of the first element written exactly as <name>, without attributes or prefix; empty when it
// is missing or not closed. For "<NewProtocol>TCP</NewProtocol>" the opening tag is 13 characters
// and the closing one starts at 16, which leaves the 3 characters "TCP". Entities are not decoded.
std::string tag(const std::string& xml, std::string_view name) {
  const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  const auto from = xml.find(open);
  if (from == std::string::npos) return {};
  const auto to = xml.find(close, from);
  if (to == std::string::npos) return {};
  return xml.substr(from + open.size(), to - from - open.size());
}

// Text that is empty or does not start with a digit gives 0, and parsing stops at the first
// character that is no digit, so "80x" gives 80.
std::uint16_t number(const std::string& text) {
  std::uint32_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return static_cast<std::uint16_t>(v);
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of header `name` (lower case) in `head`, trimmed.
std::string header(const std::string& head, const std::string& name) {
  const std::string l = lower(head);
  // The search runs on the lower-case copy and the value is cut from the original, which works
  // because lowering keeps every offset. The leading line break ties the name to the start of a
  // line, so it cannot match inside another header or in the first line.
  const auto at = l.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  const auto from = at + 3 + name.size();
  // The last header has no line break after it when the caller cut the head at the blank line;
  // `to` is then npos and substr stops at the end.
  const auto to = head.find("\r\n", from);
  std::string v = head.substr(from, to - from);
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t") + 1);
  return v;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a client that has hung up
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FakeGateway::FakeGateway(std::string address, bool ssdp) : address_(std::move(address)), ssdp_(ssdp) {
  http_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  // The port in `a` is still 0, so the kernel picks a free one and getsockname writes it back. If
  // any step fails, http_fd_ is -1 again, ok() is false and no thread is started.
  if (http_fd_ < 0 || ::bind(http_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(http_fd_, 16) != 0 ||
      ::getsockname(http_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (http_fd_ >= 0) ::close(http_fd_);
    http_fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  // port_ must be set before the threads start, because description_url() reads it without the
  // lock.
  http_thread_ = std::thread([this] { serve_http(); });
  if (!ssdp_) return;
  ssdp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(ssdp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The address stays zero, any interface, so that datagrams sent to the multicast group arrive;
  // the membership below chooses the interface through `address`.
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(1900);
  ip_mreq group{};
  ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
  ::inet_pton(AF_INET, address_.c_str(), &group.imr_interface);
  if (ssdp_fd_ < 0 || ::bind(ssdp_fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 ||
      ::setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    // Failing here leaves the HTTP side running, but ok() is false because SSDP was asked for.
    if (ssdp_fd_ >= 0) ::close(ssdp_fd_);
    ssdp_fd_ = -1;
    return;
  }
  ssdp_thread_ = std::thread([this] { serve_ssdp(); });
}

FakeGateway::~FakeGateway() {
  // The descriptors are closed after the joins: closed earlier, their numbers could be reused
  // while a loop still polls them. A loop that is waiting in poll ends within about 100 ms.
  stop_ = true;
  if (http_thread_.joinable()) http_thread_.join();
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  if (http_fd_ >= 0) ::close(http_fd_);
  if (ssdp_fd_ >= 0) ::close(ssdp_fd_);
}

std::string FakeGateway::description_url() const {
  return fmt::format("http://{}:{}/rootDesc.xml", address_, port_);
}

void FakeGateway::refuse_protocol(const std::string& protocol) {
  std::lock_guard g(lock_);
  refused_protocols_.insert(protocol);
}

void FakeGateway::refuse_port(const std::string& protocol, std::uint16_t port) {
  std::lock_guard g(lock_);
  refused_ports_.emplace(protocol, port);
}

void FakeGateway::set_external_ip(std::optional<std::string> ip) {
  std::lock_guard g(lock_);
  external_ip_ = std::move(ip);
}

std::vector<FakeMapping> FakeGateway::mappings() const {
  std::lock_guard g(lock_);
  return mappings_;
}

int FakeGateway::external_ip_queries() const {
  std::lock_guard g(lock_);
  return external_queries_;
}

// Answers one request and records it. The description is constant and needs no lock; everything
// after it runs under lock_ as a whole, so the test never sees a half-done action. `status` leaves
// as 200, 404 for an unknown path, or 500 together with a SOAP fault.
std::string FakeGateway::handle(const std::string& path, const std::string& action, const std::string& body,
                                int& status) {
  status = 200;
  if (path == "/rootDesc.xml") return description_xml();
  std::lock_guard g(lock_);
  if (path != "/ctl/IPConn") {
    status = 404;
    return "not here";
  }
  // The response element takes its name from the action asked for, as SOAP control expects:
  // AddPortMapping is answered by AddPortMappingResponse.
  const std::string response_open = fmt::format("<u:{}Response xmlns:u=\"{}\">", action, kService);
  const std::string response_close = fmt::format("</u:{}Response>", action);
  if (action == "GetStatusInfo") {
    return envelope(response_open +
                    "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                    "</NewLastConnectionError><NewUptime>1000</NewUptime>" +
                    response_close);
  }
  if (action == "AddPortMapping") {
    FakeMapping m{.protocol = tag(body, "NewProtocol"),
                  .external_port = number(tag(body, "NewExternalPort")),
                  .internal_port = number(tag(body, "NewInternalPort")),
                  .internal_client = tag(body, "NewInternalClient"),
                  .description = tag(body, "NewPortMappingDescription"),
                  .lease = number(tag(body, "NewLeaseDuration"))};
    // Refusals are decided before anything is stored, so mappings() lists accepted requests only.
    // 718 is the UPnP code for a conflict with another mapping.
    if (refused_protocols_.count(m.protocol) || refused_ports_.count({m.protocol, m.external_port})) {
      status = 500;
      return soap_error(718, "ConflictInMappingEntry");
    }
    // Nothing is replaced: a client that renews the same port leaves a second entry, which lets a
    // test count renewals.
    mappings_.push_back(std::move(m));
    return envelope(response_open + response_close);
  }
  if (action == "DeletePortMapping") {
    const std::string protocol = tag(body, "NewProtocol");
    const std::uint16_t port = number(tag(body, "NewExternalPort"));
    // Deleting a mapping that does not exist also succeeds.
    std::erase_if(mappings_, [&](const FakeMapping& m) { return m.protocol == protocol && m.external_port == port; });
    return envelope(response_open + response_close);
  }
  if (action == "GetExternalIPAddress") {
    // Counted before the check, so a query answered with an error counts too. Until the test sets
    // an address, that error is the answer.
    ++external_queries_;
    if (!external_ip_) {
      status = 500;
      return soap_error(501, "ActionFailed");
    }
    return envelope(response_open + "<NewExternalIPAddress>" + *external_ip_ + "</NewExternalIPAddress>" +
                    response_close);
  }
  // Any other action ends here, AddAnyPortMapping included, as on a gateway that only knows
  // version 1 of the service.
  status = 500;
  return soap_error(401, "Invalid Action");
}

void FakeGateway::serve_http() {
  while (!stop_) {
    pollfd p{http_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Limits each recv to two seconds, so a client that goes quiet cannot hold up the loop, and
    // with it the destructor, for good.
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string in;
    char chunk[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const std::string length = header(in.substr(0, head_end), "content-length");
          // The whole request is the head, the 4 bytes of the blank line and the body: a head of
          // 200 bytes with a Content-Length of 300 makes 504. The body often arrives in a later
          // segment, so the loop reads until that many bytes are in. Without the header the body
          // counts as empty.
          want = head_end + 4 + (length.empty() ? 0 : number(length));
        }
      }
      if (head_end != std::string::npos && in.size() >= want) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos) {
      ::close(fd);
      continue;
    }
    const std::string head = in.substr(0, head_end);
    const std::string body = in.substr(head_end + 4);
    // In "POST /ctl/IPConn HTTP/1.1" the spaces are at 4 and 16, so the path is the 11 characters
    // from 5.
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string action = header(head, "soapaction");
    // The header holds the quoted service type, a '#' and the action name. Cutting after the '#'
    // and erasing the quotes leaves the bare name that handle() compares. A GET has no such header
    // and gives an empty action.
    if (auto hash = action.find('#'); hash != std::string::npos) action = action.substr(hash + 1);
    std::erase(action, '"');
    int status = 200;
    const std::string reply = handle(path, action, body, status);
    send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
                             "Content-Length: {}\r\n\r\n",
                             status, status == 200 ? "OK" : "Error", reply.size()) +
                     reply);
    ::close(fd);
  }
}

void FakeGateway::serve_ssdp() {
  while (!stop_) {
    pollfd p{ssdp_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(ssdp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const std::string request(buffer, static_cast<std::size_t>(n));
    if (!request.starts_with("M-SEARCH")) continue;
    const std::string st = header(request, "st");
    // Accepts a search for any version of the gateway device or for everything; other targets get
    // no answer, as SSDP asks of a device that does not match.
    if (st.find("InternetGatewayDevice") == std::string::npos && st != "ssdp:all") continue;
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {}\r\n"
        "USN: uuid:00000000-0000-0000-0000-000000000001::{}\r\nEXT:\r\nSERVER: Linux UPnP/1.0 test/1\r\n"
        "LOCATION: {}\r\n\r\n",
        st, st, description_url());
    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (out < 0) continue;
    // The answer goes straight to the address and port the search came from, not to the group.
    // Only an answer that was sent is counted.
    if (::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len) > 0) ++searches_;
    ::close(out);
  }
}

}  // namespace quorbelle::discovery::testing
