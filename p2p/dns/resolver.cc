/*
 * Turns a name lookup into UDP exchanges with the configured nameservers. Both lookups go through
 * query, which completes the name and walks the servers, calling ask for each try; ask sends one
 * packet from a socket of its own and waits in receive_answer under a timeout. A kNotFound ends
 * the walk, while other errors lead on to the next server. The lookups then convert the raw record
 * data, passing over records they cannot read.
 */
#include "p2p/dns/resolver.h"

#include <fstream>
#include <sstream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium/randombytes.h>

#include "core/runtime/timeout.h"

namespace p2p::dns {

namespace asio = boost::asio;
using asio::ip::udp;
using quorbelle::Error;
using quorbelle::ErrorCode;

namespace {

// "example.com" becomes "example.com." and an empty name becomes ".". Parsed names carry the dot,
// so without it the comparison of questions in receive_answer would never match.
std::string fully_qualified(std::string name) {
  if (name.empty() || name.back() != '.') name.push_back('.');
  return name;
}

// Waits for the answer to `id` from `server`; anything else arriving on the
// socket (a late answer to an earlier try, a stray packet) is dropped.
Task<Result<Message>> receive_answer(udp::socket& socket, const udp::endpoint& server, std::uint16_t id,
                                     const Question& question) {
  Bytes buffer(kMaxPacket);
  // The loop has no deadline of its own; ask bounds it with a timeout.
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ErrorCode::kIo, "dns receive: " + ec.message());
    if (from != server) continue;
    auto message = parse_message(quorbelle::ByteView(buffer.data(), n));
    if (!message || message->id != id || !message->is_response()) continue;
    // The answer must repeat our one question exactly: name, type and class are compared, the name
    // byte for byte.
    if (message->questions.size() != 1 || message->questions[0] != question) continue;
    co_return std::move(*message);
  }
}

}  // namespace

ResolverConfig parse_resolv_conf(std::string_view text) {
  ResolverConfig config;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    // A line without a second word leaves `value` empty, which fails to parse as an address and is
    // skipped like any other bad one. Words after the address are ignored.
    std::string key, value;
    words >> key >> value;
    if (key != "nameserver") continue;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(value, ec);
    if (ec) continue;
    config.nameservers.emplace_back(address, 53);
  }
  // This also applies when there are nameserver lines but none holds a valid address, so the list
  // returned is never empty.
  if (config.nameservers.empty()) config.nameservers.emplace_back(asio::ip::address_v4::loopback(), 53);
  return config;
}

Result<ResolverConfig> system_resolver_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error(ErrorCode::kIo, "cannot read resolver configuration " + path);
  std::stringstream text;
  text << in.rdbuf();
  return parse_resolv_conf(text.str());
}

UdpResolver::UdpResolver(asio::any_io_executor executor, ResolverConfig config)
    : executor_(std::move(executor)), config_(std::move(config)) {}

Task<Result<std::vector<Record>>> UdpResolver::ask(udp::endpoint server, const std::string& name,
                                                    std::uint16_t type) {
  Message query;
  // Drawn evenly from 0 to 65535, the full range of the 16-bit id.
  query.id = static_cast<std::uint16_t>(randombytes_uniform(0x10000));
  query.flags = kFlagRecursionDesired;
  query.questions.push_back(Question{name, type, kClassIn});
  auto packet = encode_message(query);
  if (!packet) co_return packet.error();
  udp::socket socket(executor_);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (ec) co_return Error(ErrorCode::kIo, "dns socket: " + ec.message());
  auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(*packet), server, asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return Error(ErrorCode::kIo, "dns send: " + send_ec.message());
  auto& clock = config_.clock ? *config_.clock : quorbelle::runtime::system_clock();
  // receive_answer takes the socket, server and question by reference; they live in this
  // coroutine's frame, which stays until the wait is over.
  auto answer = co_await quorbelle::runtime::timeout(clock, config_.timeout,
                                                     receive_answer(socket, server, query.id, query.questions[0]));
  if (!answer) co_return answer.error();
  // Name errors (3) are an answer: the name does not exist.
  if (answer->rcode() == 3) co_return Error(ErrorCode::kNotFound, "dns name not found: " + name);
  if (answer->rcode() != 0) co_return Error(ErrorCode::kIo, fmt::format("dns server error {}", answer->rcode()));
  std::vector<Record> out;
  // The record's own name is not compared, so an address reached through a CNAME in the same
  // answer is kept while the CNAME itself is skipped. Masking the top bit makes class 0x8001 count
  // as 1.
  for (auto& record : answer->answers) {
    if (record.type != type || (record.klass & ~kClassTopBit) != kClassIn) continue;
    if (out.size() == kMaxAnswers) break;
    out.push_back(std::move(record));
  }
  co_return out;
}

Task<Result<std::vector<Record>>> UdpResolver::query(std::string name, std::uint16_t type) {
  name = fully_qualified(std::move(name));
  // A name that cannot be written fails here once, before any server is tried.
  if (auto encoded = encode_name(name); !encoded) co_return encoded.error();
  // Returned as it stands only when the list of nameservers is empty.
  Error last(ErrorCode::kUnavailable, "no nameserver answered");
  // Zero or negative attempts still give one round. Servers A and B with 2 attempts are asked A,
  // B, A, B; if all stay silent for the default 5 seconds, the query takes about 20.
  for (int attempt = 0; attempt < std::max(1, config_.attempts); ++attempt) {
    for (const auto& server : config_.nameservers) {
      auto records = co_await ask(server, name, type);
      if (records) {
        // An answer without matching records is final: the remaining servers are not asked.
        if (records->empty()) co_return Error(ErrorCode::kNotFound, "dns name has no such records: " + name);
        co_return records;
      }
      if (records.error().code() == ErrorCode::kNotFound) co_return records.error();
      last = records.error();
    }
  }
  co_return last;
}

Task<Result<std::vector<asio::ip::address>>> UdpResolver::lookup_ip(std::string name, Family family) {
  auto records = co_await query(std::move(name), family == Family::kV4 ? kTypeA : kTypeAaaa);
  if (!records) co_return records.error();
  std::vector<asio::ip::address> out;
  for (const auto& record : *records) {
    // The data must be exactly 4 bytes for an A record, or 16 for AAAA below; a record of another
    // size is passed over, so the copy always fills the array exactly.
    if (family == Family::kV4 && record.data.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy(record.data.begin(), record.data.end(), b.begin());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (family == Family::kV6 && record.data.size() == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy(record.data.begin(), record.data.end(), b.begin());
      out.emplace_back(asio::ip::address_v6(b));
    }
  }
  if (out.empty()) co_return Error(ErrorCode::kNotFound, "dns answer holds no usable address");
  co_return out;
}

Task<Result<std::vector<std::string>>> UdpResolver::lookup_txt(std::string name) {
  auto records = co_await query(std::move(name), kTypeTxt);
  if (!records) co_return records.error();
  std::vector<std::string> out;
  for (const auto& record : *records) {
    auto strings = parse_txt(record.data);
    // An unreadable record is skipped without failing the lookup, so the list can be shorter than
    // the answer, even empty.
    if (!strings) continue;
    std::string joined;
    // Joined without a separator: a 300-byte text sent as strings of 255 and 45 bytes comes back
    // whole.
    for (const auto& s : *strings) joined += s;
    out.push_back(std::move(joined));
  }
  co_return out;
}

}  // namespace p2p::dns
