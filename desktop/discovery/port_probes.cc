#include "desktop/discovery/port_probes.h"

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timeout.h"

namespace quorbelle::discovery {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The sample key printed in RFC 6455; the reply's accept header is not checked.
constexpr std::string_view kWsKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The multistream-select protocol's own header, as a length-prefixed message.
constexpr std::string_view kMultistreamHeader = "\x13/multistream/1.0.0\n";

std::string address_text(const std::string& host, std::uint16_t port) {
  // An IPv6 literal needs its brackets in a Host header.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string health_request(const std::string& host_port) {
  return fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host_port);
}

std::string ws_request(const std::string& host_port) {
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n",
      host_port, kWsKey);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Connects to the first address that answers; each try shares the one limit.
runtime::Task<std::optional<tcp::socket>> connect_any(const ResolvedHost& addresses, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  for (const std::string& text : addresses) {
    boost::system::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(text, ec);
    if (ec) continue;
    tcp::socket socket(executor);
    auto [connect_ec] =
        co_await socket.async_connect(tcp::endpoint(ip, port), asio::as_tuple(asio::use_awaitable));
    if (!connect_ec) co_return std::optional<tcp::socket>(std::move(socket));
  }
  co_return std::nullopt;
}

// One read of the reply's first segment; "" when nothing came.
runtime::Task<std::string> read_once(tcp::socket& socket, std::size_t size) {
  std::string buffer(size, '\0');
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  if (ec) n = 0;
  buffer.resize(n);
  co_return buffer;
}

runtime::Task<std::string> read_limited(tcp::socket* socket, std::size_t size) { co_return co_await read_once(*socket, size); }

// The probe pattern: connect, the whole request, one read. Every needle is plain
// ASCII, so looking for it in the raw bytes judges what the text with invalid
// UTF-8 replaced would show.
runtime::Task<std::string> exchange(const ProbeTarget* target, std::uint16_t port, std::string request,
                                    std::size_t buffer, std::optional<std::chrono::milliseconds> read_limit) {
  auto socket = co_await connect_any(target->addresses, port);
  if (!socket) co_return std::string();
  auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::string();
  if (!read_limit) co_return co_await read_once(*socket, buffer);
  auto reply = co_await runtime::timeout(*read_limit, read_limited(&*socket, buffer));
  co_return reply ? std::move(*reply) : std::string();
}

runtime::Task<std::string> bounded_exchange(const ProbeTarget& target, std::uint16_t port, std::string request,
                                            std::size_t buffer, std::optional<std::chrono::milliseconds> read_limit,
                                            std::chrono::milliseconds outer) {
  if (target.addresses.empty()) co_return std::string();
  auto reply = co_await runtime::timeout(outer, exchange(&target, port, std::move(request), buffer, read_limit));
  co_return reply ? std::move(*reply) : std::string();
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string bracketed(const std::vector<std::uint16_t>& ports) { return fmt::format("[{}]", fmt::join(ports, ", ")); }

// Every resolved address of a host that strangers named must pass the filter:
// one that points inside (loopback, a private network) makes the scan refuse it.
bool host_allowed(const ResolvedHost& addresses, const std::function<bool(std::string_view)>& allowed) {
  if (!allowed) return true;
  return std::all_of(addresses.begin(), addresses.end(), [&](const std::string& a) { return allowed(a); });
}

// A sweep of connect tests on a context of its own, run by one thread of the
// blocking pool: the completions need no strand, and since every connect gets
// the same limit, the connects expire in the order they started, so one timer
// aimed at the oldest connect still running serves them all. Thousands of ports
// then cost little more than the connects themselves.
class Sweep {
 public:
  Sweep(std::vector<std::uint16_t> ports, std::vector<asio::ip::address> addresses, std::size_t cap,
        std::chrono::milliseconds limit)
      : ports_(std::move(ports)),
        addresses_(std::move(addresses)),
        open_(ports_.size(), 0),
        cap_(cap),
        limit_(limit),
        deadline_timer_(io_) {}

  // Blocks until every port is judged.
  void run() {
    launch();
    io_.run();
  }
  std::vector<std::uint16_t> found() const {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      if (open_[i]) out.push_back(ports_[i]);
    }
    return out;
  }

 private:
  struct Op {
    explicit Op(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    Clock::time_point deadline;
    std::size_t port_index = 0;
    std::size_t address = 0;
    bool expired = false;
    bool done = false;
  };

  void launch() {
    while (in_flight_ < cap_ && next_ < ports_.size()) begin(next_++);
  }
  void begin(std::size_t i) {
    ++in_flight_;
    auto op = std::make_shared<Op>(io_);
    op->port_index = i;
    op->deadline = Clock::now() + limit_;
    running_.push_back(op);
    if (running_.size() == 1) arm();
    attempt(op);
  }
  // Aims the timer at the oldest connect still running.
  void arm() {
    while (!running_.empty() && running_.front()->done) running_.pop_front();
    if (running_.empty() || timer_armed_) return;
    timer_armed_ = true;
    deadline_timer_.expires_at(running_.front()->deadline);
    deadline_timer_.async_wait([this](boost::system::error_code) {
      timer_armed_ = false;
      const auto now = Clock::now();
      while (!running_.empty() && (running_.front()->done || running_.front()->deadline <= now)) {
        auto& op = running_.front();
        if (!op->done) {
          op->expired = true;
          boost::system::error_code ignored;
          op->socket.close(ignored);
        }
        running_.pop_front();
      }
      arm();
    });
  }
  void attempt(const std::shared_ptr<Op>& op) {
    if (op->expired || op->address >= addresses_.size()) return finish(*op, false);
    const tcp::endpoint endpoint(addresses_[op->address], ports_[op->port_index]);
    op->socket.async_connect(endpoint, [this, op](boost::system::error_code ec) {
      if (!ec && !op->expired) return finish(*op, true);
      ++op->address;
      boost::system::error_code ignored;
      op->socket.close(ignored);
      op->socket = tcp::socket(io_);
      attempt(op);
    });
  }
  void finish(Op& op, bool open) {
    open_[op.port_index] = open ? 1 : 0;
    op.done = true;
    boost::system::error_code ignored;
    op.socket.close(ignored);
    --in_flight_;
    launch();
    // Nothing left to wait for: the timer must not hold the context open.
    if (in_flight_ == 0 && next_ >= ports_.size()) deadline_timer_.cancel();
  }

  asio::io_context io_{1};
  std::vector<std::uint16_t> ports_;
  std::vector<asio::ip::address> addresses_;
  std::vector<char> open_;
  std::size_t cap_;
  std::chrono::milliseconds limit_;
  asio::steady_timer deadline_timer_;
  std::deque<std::shared_ptr<Op>> running_;
  bool timer_armed_ = false;
  std::size_t next_ = 0;
  std::size_t in_flight_ = 0;
};

}  // namespace

runtime::Task<ResolvedHost> resolve_host(std::string host) {
  // The lambda refers to the frame's own copy: g++ 12 destroys a moved-in capture
  // of a coroutine argument twice.
  ResolvedHost resolved = co_await runtime::spawn_blocking([&host] {
    ResolvedHost v4;
    ResolvedHost v6;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return ResolvedHost{};
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      char text[NI_MAXHOST];
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      ResolvedHost& into = a->ai_family == AF_INET ? v4 : v6;
      if (std::find(into.begin(), into.end(), text) == into.end()) into.emplace_back(text);
    }
    ::freeaddrinfo(list);
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
  });
  co_return resolved;
}

runtime::Task<bool> probe_port_open(const ProbeTarget& target, std::uint16_t port, ProbeLimits limits) {
  if (target.addresses.empty()) co_return false;
  // A sweep runs thousands of these at once: one timer that closes the socket is
  // much cheaper than a raced pair of coroutines per connect.
  struct Pending {
    tcp::socket* socket = nullptr;
    bool expired = false;
  };
  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>();
  asio::steady_timer timer(executor, limits.connect);
  timer.async_wait([pending](boost::system::error_code ec) {
    if (ec) return;
    pending->expired = true;
    if (pending->socket) pending->socket->close();
  });
  bool connected = false;
  for (const std::string& text : target.addresses) {
    boost::system::error_code parse_ec;
    const asio::ip::address ip = asio::ip::make_address(text, parse_ec);
    if (parse_ec) continue;
    tcp::socket socket(executor);
    pending->socket = &socket;
    auto [ec] = co_await socket.async_connect(tcp::endpoint(ip, port), asio::as_tuple(asio::use_awaitable));
    pending->socket = nullptr;
    if (!ec && !pending->expired) {
      connected = true;
      break;
    }
    if (pending->expired) break;
  }
  timer.cancel();
  co_return connected;
}

runtime::Task<bool> probe_nerve_api(const ProbeTarget& target, std::string_view peer_id, std::uint16_t port,
                                    ProbeLimits limits) {
  if (peer_id.empty()) co_return false;
  const std::string reply = co_await bounded_exchange(target, port, health_request(address_text(target.host, port)),
                                                      2048, std::nullopt, limits.probe);
  co_return contains(reply, "200 OK") && contains(reply, peer_id);
}

runtime::Task<bool> probe_ws_upgrade(const ProbeTarget& target, std::uint16_t port, ProbeLimits limits) {
  const std::string reply = co_await bounded_exchange(target, port, ws_request(address_text(target.host, port)), 512,
                                                      std::nullopt, limits.probe);
  co_return contains(reply, "101");
}

runtime::Task<bool> probe_health_endpoint(const ProbeTarget& target, std::string_view peer_id, std::uint16_t port,
                                          ProbeLimits limits) {
  if (peer_id.empty()) co_return false;
  const std::string reply = co_await bounded_exchange(target, port, health_request(address_text(target.host, port)),
                                                      1024, limits.read, limits.probe);
  co_return contains(reply, "HTTP/") && contains(reply, peer_id);
}

runtime::Task<bool> probe_http(const ProbeTarget& target, std::uint16_t port, ProbeLimits limits) {
  const std::string reply = co_await bounded_exchange(target, port, health_request(address_text(target.host, port)),
                                                      512, limits.read, limits.probe);
  co_return contains(reply, "HTTP/");
}

runtime::Task<bool> probe_multistream(const ProbeTarget& target, std::uint16_t port, ProbeLimits limits) {
  const std::string reply =
      co_await bounded_exchange(target, port, std::string(kMultistreamHeader), 64, limits.read, limits.probe);
  co_return contains(reply, "multistream");
}

std::size_t free_descriptors() {
  static std::once_flag raised;
  std::call_once(raised, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  std::error_code ec;
  std::size_t used = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++used;
  }
  const std::size_t cap = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
  return cap > used ? cap - used : 0;
}

runtime::Task<std::vector<std::uint16_t>> open_ports(const ProbeTarget& target, std::vector<std::uint16_t> ports,
                                                     std::size_t max_in_flight, ProbeLimits limits) {
  std::vector<asio::ip::address> addresses;
  for (const std::string& text : target.addresses) {
    boost::system::error_code ec;
    asio::ip::address ip = asio::ip::make_address(text, ec);
    if (!ec) addresses.push_back(ip);
  }
  if (ports.empty() || addresses.empty()) co_return std::vector<std::uint16_t>{};
  // Room is kept for everything else the process opens meanwhile (the store, the
  // swarm's connections, log files).
  constexpr std::size_t kReserve = 128;
  const std::size_t free = free_descriptors();
  const std::size_t room = free > kReserve ? free - kReserve : 1;
  const std::size_t cap = std::max<std::size_t>(1, std::min({max_in_flight, room, ports.size()}));

  Sweep sweep(std::move(ports), std::move(addresses), cap, limits.connect);
  co_await runtime::spawn_blocking([&sweep] { sweep.run(); });
  std::vector<std::uint16_t> found = sweep.found();
  std::sort(found.begin(), found.end());
  co_return found;
}

runtime::Task<std::optional<std::uint16_t>> find_ws_port(const ProbeTarget& target, std::vector<std::uint16_t> ports,
                                                         std::uint16_t excluded, ProbeLimits limits) {
  for (std::uint16_t port : ports) {
    if (port == excluded) continue;
    const bool ok = co_await probe_ws_upgrade(target, port, limits);
    if (ok) co_return port;
  }
  co_return std::nullopt;
}

bool ScanThrottle::admit(const std::string& host) {
  const runtime::TimePoint now = clock_->now();
  auto it = last_.find(host);
  if (it != last_.end() && now - it->second < period_) return false;
  // Old marks go, so strangers naming many hosts cannot grow the table for ever.
  if (last_.size() >= 4096) std::erase_if(last_, [&](const auto& e) { return now - e.second >= period_; });
  last_[host] = now;
  return true;
}

runtime::Task<std::optional<NerveApiPorts>> scan_nerve_api_port(std::string host, std::string peer_id,
                                                                NerveScanOptions options) {
  if (peer_id.empty()) {
    log::warn(kNetDiscoveryTarget, "[SCAN] refused to scan {}: no peer id to expect", host);
    co_return std::nullopt;
  }
  if (options.throttle && !options.throttle->admit(host)) {
    log::debug(kNetDiscoveryTarget, "[SCAN] {} was scanned within the hour; not again", host);
    co_return std::nullopt;
  }
  log::info(kNetDiscoveryTarget, "[SCAN] Scanning ports {}-{} on {}...", options.range_first, options.range_last, host);
  const Clock::time_point start = Clock::now();
  // One resolution per scan, off the runtime's threads: a name resolved at every
  // connect would queue behind the resolver past the connect limit.
  ResolvedHost resolved = co_await resolve_host(host);
  ProbeTarget target{host, std::move(resolved)};
  if (target.addresses.empty()) co_return std::nullopt;
  if (!host_allowed(target.addresses, options.address_allowed)) {
    log::info(kNetDiscoveryTarget, "[SCAN] {} resolves to an address that is not scanned", host);
    co_return std::nullopt;
  }

  std::optional<std::uint16_t> api;
  std::vector<std::uint16_t> ws_list;
  for (std::uint16_t port : options.direct) {
    const bool ok = co_await probe_nerve_api(target, peer_id, port, options.limits);
    if (ok) {
      log::info(kNetDiscoveryTarget, "[SCAN] API port direct match: {} ({:.1f}s)", port, seconds_since(start));
      api = port;
      ws_list = options.ws_candidates;
      break;
    }
  }
  if (!api) {
    std::vector<std::uint16_t> range;
    for (std::uint32_t p = options.range_first; p <= options.range_last; ++p) range.push_back(static_cast<std::uint16_t>(p));
    std::vector<std::uint16_t> open = co_await open_ports(target, std::move(range), options.max_in_flight, options.limits);
    log::info(kNetDiscoveryTarget, "[SCAN] Found {} open ports in {:.1f}s: {}", open.size(), seconds_since(start),
              bracketed(open));
    if (open.size() > options.max_open_ports) {
      // Something that accepts every connect is no nerve; judging each port would
      // take seconds per port.
      log::info(kNetDiscoveryTarget, "[SCAN] {} accepts {} ports of the range; given up", host, open.size());
      co_return std::nullopt;
    }
    for (std::uint16_t port : open) {
      const bool ok = co_await probe_nerve_api(target, peer_id, port, options.limits);
      if (ok) {
        log::info(kNetDiscoveryTarget, "[SCAN] API port found: {}", port);
        api = port;
        break;
      }
    }
    if (!api) co_return std::nullopt;
    ws_list = std::move(open);
  }
  std::optional<std::uint16_t> ws = co_await find_ws_port(target, std::move(ws_list), *api, options.limits);
  co_return NerveApiPorts{*api, ws};
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(std::string_view text) {
  auto parse = [](std::string_view part) -> std::optional<std::uint16_t> {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
  };
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  auto first = parse(text.substr(0, dash));
  auto last = parse(text.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  return std::pair{*first, *last};
}

runtime::Task<std::vector<p2p::Multiaddr>> probe_libp2p_port(std::string host, std::string range, std::string peer_id,
                                                             PortProbeOptions options) {
  std::vector<p2p::Multiaddr> none;
  const auto parsed = parse_port_range(range);
  if (!parsed) co_return none;
  const auto [first, last] = *parsed;
  if (first <= last && static_cast<std::size_t>(last - first) + 1 > options.max_range) {
    log::info(kNetDiscoveryTarget, "[NOSTR] Probe: range {} on {} is wider than {} ports; not scanned", range, host,
              options.max_range);
    co_return none;
  }
  ResolvedHost resolved = co_await resolve_host(host);
  auto v4 = std::find_if(resolved.begin(), resolved.end(), [](const std::string& a) { return a.find(':') == std::string::npos; });
  if (v4 == resolved.end()) co_return none;
  const std::string ip = *v4;
  if (options.address_allowed && !options.address_allowed(ip)) co_return none;
  const ProbeTarget target{ip, {ip}};
  log::info(kNetDiscoveryTarget, "[NOSTR] Probe: {} resolved to {}, scanning ports {}-{}", host, ip, first, last);
  const Clock::time_point start = Clock::now();

  std::vector<std::uint16_t> open;
  for (std::uint32_t chunk = first; first <= last && chunk <= last; chunk += options.chunk) {
    const std::uint32_t chunk_end = std::min<std::uint32_t>(chunk + options.chunk - 1, last);
    std::vector<std::uint16_t> ports;
    for (std::uint32_t p = chunk; p <= chunk_end; ++p) ports.push_back(static_cast<std::uint16_t>(p));
    std::vector<std::uint16_t> got = co_await open_ports(target, std::move(ports), options.chunk, options.limits);
    open.insert(open.end(), got.begin(), got.end());
  }
  log::info(kNetDiscoveryTarget, "[NOSTR] Probe: found {} open ports in {:.1f}s on {}: {}", open.size(),
            seconds_since(start), host, bracketed(open));

  std::optional<std::uint16_t> health;
  for (std::uint16_t port : open) {
    const bool ours = co_await probe_health_endpoint(target, peer_id, port, options.limits);
    if (ours) {
      log::info(kNetDiscoveryTarget, "[NOSTR] Probe: port {} is OUR health endpoint (peer_id matches)", port);
      health = port;
      break;
    }
  }
  std::vector<std::uint16_t> candidates;
  for (std::uint16_t port : open) {
    if (port != health) candidates.push_back(port);
  }
  if (health && candidates.size() >= 2) {
    std::stable_sort(candidates.begin(), candidates.end(), [h = int{*health}](std::uint16_t a, std::uint16_t b) {
      return std::abs(int{a} - h) < std::abs(int{b} - h);
    });
  }
  auto addresses = [&](const std::vector<std::uint16_t>& ports) {
    std::vector<p2p::Multiaddr> out;
    for (std::uint16_t port : ports) {
      auto addr = p2p::Multiaddr::from_string(fmt::format("/ip4/{}/tcp/{}/p2p/{}", ip, port, peer_id));
      if (addr) out.push_back(std::move(*addr));
    }
    return out;
  };

  std::vector<std::uint16_t> multistream;
  for (std::uint16_t port : candidates) {
    const bool speaks = co_await probe_multistream(target, port, options.limits);
    if (speaks) {
      log::info(kNetDiscoveryTarget, "[NOSTR] Probe: port {} speaks multistream (libp2p candidate)", port);
      multistream.push_back(port);
    }
  }
  if (!multistream.empty()) {
    log::info(kNetDiscoveryTarget, "[NOSTR] Probe: {} multistream candidate(s) on {}: {}", multistream.size(), host,
              bracketed(multistream));
    auto out = addresses(multistream);
    if (!out.empty()) co_return out;
  }
  if (health) {
    std::vector<std::uint16_t> non_http;
    for (std::uint16_t port : candidates) {
      const bool http = co_await probe_http(target, port, options.limits);
      if (!http) non_http.push_back(port);
    }
    if (!non_http.empty()) {
      log::info(kNetDiscoveryTarget, "[NOSTR] Probe: fallback non-HTTP candidates: {}", bracketed(non_http));
      auto out = addresses(non_http);
      if (!out.empty()) co_return out;
    }
  }
  log::warn(kNetDiscoveryTarget, "[NOSTR] Probe: could not identify libp2p port on {} (health={}, multistream={})", host,
            health ? fmt::format("Some({})", *health) : std::string("None"), bracketed(multistream));
  co_return none;
}

}  // namespace quorbelle::discovery
