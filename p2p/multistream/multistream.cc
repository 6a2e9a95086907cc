/*
 * Negotiates a protocol over a byte stream by exchanging length-prefixed, newline-terminated
 * messages. Both sides send the header before reading the other's, so neither waits for the other
 * to begin. The dialer then proposes names in order, and the listener echoes the one it accepts or
 * answers kNotAvailable. With a single lazy proposal the dialer returns at once with a LazyStream,
 * which reads the pending answer before its first payload read.
 */
#include "p2p/multistream/multistream.h"

#include <algorithm>

#include "core/base/varint.h"

namespace p2p::multistream {

using quorbelle::Bytes;
using quorbelle::Error;
using quorbelle::ErrorCode;
using quorbelle::invalid_data;

namespace {

// A distinct code, so callers can tell a clean refusal from a remote that breaks the protocol,
// which gives invalid data.
Error no_protocol() { return Error(ErrorCode::kUnsupported, std::string(kNoProtocolMessage)); }

void append_message(Bytes& out, std::string_view message) {
  // The length counts the newline: "/noise" is six characters, so its prefix is 7.
  quorbelle::append_varint(out, message.size() + 1);
  out.insert(out.end(), message.begin(), message.end());
  out.push_back('\n');
}

Task<Status> expect_header(AsyncStream& stream) {
  auto header = co_await read_message(stream);
  if (!header) co_return header.error();
  if (*header != kHeader) co_return invalid_data("remote does not speak multistream-select 1.0");
  co_return Status{};
}

}  // namespace

Bytes encode_message(std::string_view message) {
  Bytes out;
  append_message(out, message);
  return out;
}

// Returns the text without its newline. The length is checked against max_length before the buffer
// is allocated, so a remote cannot make us reserve more than that.
Task<Result<std::string>> read_message(AsyncStream& stream, std::size_t max_length) {
  // The length prefix is read a byte at a time so that nothing past this message is
  // consumed; two bytes already cover every length we accept.
  std::uint64_t length = 0;
  for (int i = 0;; ++i) {
    std::uint8_t byte = 0;
    auto st = co_await quorbelle::io::read_exact(stream, std::span<std::uint8_t>(&byte, 1));
    if (!st) co_return st.error();
    // A zero byte after the first adds no bits: 87 00 would be a second spelling of 7.
    if (i > 0 && byte == 0) co_return invalid_data("multistream: length not minimally encoded");
    length |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (length > max_length) co_return invalid_data("multistream: message too long");
    if ((byte & 0x80) == 0) break;
    // Bounds the prefix even when its bytes add nothing to the length, as in 80 80 80, which the
    // max_length check alone would let through.
    if (i >= 2) co_return invalid_data("multistream: message too long");
  }
  // Even an empty text carries its newline, so zero is never valid; text.back() below also needs
  // at least one character.
  if (length == 0) co_return invalid_data("multistream: empty message");
  std::string text(static_cast<std::size_t>(length), '\0');
  auto st = co_await quorbelle::io::read_exact(
      stream, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!st) co_return st.error();
  if (text.back() != '\n') co_return invalid_data("multistream: message does not end with a newline");
  text.pop_back();
  co_return text;
}

// Returns the first proposal the listener echoes. The list is taken by value because the coroutine
// still reads it after suspending.
Task<Result<std::string>> dialer_select(AsyncStream& stream, std::vector<std::string> protocols) {
  if (protocols.empty()) co_return quorbelle::invalid_argument("no protocol to propose");
  // Header and first proposal go out together; the listener's header is read after.
  Bytes first;
  append_message(first, kHeader);
  append_message(first, protocols[0]);
  if (auto st = co_await stream.write_all(first); !st) co_return st.error();
  if (auto st = co_await expect_header(stream); !st) co_return st.error();
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal already went out with the header, so the first round only reads an
    // answer.
    if (i > 0) {
      if (auto st = co_await stream.write_all(encode_message(protocols[i])); !st) co_return st.error();
    }
    auto answer = co_await read_message(stream);
    if (!answer) co_return answer.error();
    if (*answer == protocols[i]) co_return protocols[i];
    if (*answer != kNotAvailable) co_return invalid_data("multistream: unexpected answer to a proposal");
  }
  co_return no_protocol();
}

// Not coroutines: the copy is made here, while the caller's span is still alive.
Task<Result<std::string>> dialer_select(AsyncStream& stream, std::span<const std::string> protocols) {
  return dialer_select(stream, std::vector<std::string>(protocols.begin(), protocols.end()));
}

LazyStream::LazyStream(std::unique_ptr<AsyncStream> inner, std::string protocol)
    : inner_(std::move(inner)), protocol_(std::move(protocol)) {}

// Reads the answer at most once with success and remembers a failure. After a failed read the
// position in the stream is unknown, so later calls repeat the stored error instead of reading on.
Task<Status> LazyStream::confirm() {
  if (failure_) co_return *failure_;
  if (confirmed_) co_return Status{};
  auto result = co_await read_answer();
  if (!result) {
    failure_ = result.error();
    co_return result.error();
  }
  confirmed_ = true;
  co_return Status{};
}

Task<Status> LazyStream::read_answer() {
  if (auto st = co_await expect_header(*inner_); !st) co_return st.error();
  auto answer = co_await read_message(*inner_);
  if (!answer) co_return answer.error();
  if (*answer == protocol_) co_return Status{};
  if (*answer == kNotAvailable) co_return no_protocol();
  co_return invalid_data("multistream: unexpected answer to a proposal");
}

// Until the answer has been consumed, the next bytes on the inner stream are negotiation messages
// and must not reach the caller as payload.
Task<Result<std::size_t>> LazyStream::read_some(std::span<std::uint8_t> buffer) {
  if (!confirmed_) {
    if (auto st = co_await confirm(); !st) co_return st.error();
  }
  co_return co_await inner_->read_some(buffer);
}

// Writes do not wait for confirmation, so payload can follow the proposal without a round trip. A
// refusal only surfaces in confirm() or a read.
Task<Status> LazyStream::write_all(ByteView data) { return inner_->write_all(data); }
Task<Status> LazyStream::write_vectored(std::span<const ByteView> pieces) { return inner_->write_vectored(pieces); }
Task<Status> LazyStream::write_consumable(std::span<std::uint8_t> data) { return inner_->write_consumable(data); }
Task<Status> LazyStream::close_write() { return inner_->close_write(); }
Task<Status> LazyStream::wait_readable() { return inner_->wait_readable(); }
bool LazyStream::maybe_readable() { return inner_->maybe_readable(); }
// Cannot suspend to read the answer, so it reports nothing ready until confirm() has succeeded;
// the caller then falls back on read_some.
std::size_t LazyStream::read_ready(std::span<std::uint8_t> buffer) {
  return confirmed_ && !failure_ ? inner_->read_ready(buffer) : 0;
}

Task<Result<Negotiated>> dialer_select(std::unique_ptr<AsyncStream> stream, std::vector<std::string> protocols,
                                       bool lazy) {
  if (protocols.empty()) co_return quorbelle::invalid_argument("no protocol to propose");
  // Only a single proposal can be lazy: with several, a refusal has to be seen before the next one
  // is sent.
  if (lazy && protocols.size() == 1) {
    Bytes first;
    append_message(first, kHeader);
    append_message(first, protocols[0]);
    if (auto st = co_await stream->write_all(first); !st) co_return st.error();
    // Copied first because the name is needed twice, in the result and in the LazyStream that
    // takes protocols[0].
    std::string protocol = protocols[0];
    co_return Negotiated{protocol, std::make_unique<LazyStream>(std::move(stream), std::move(protocols[0]))};
  }
  auto chosen = co_await dialer_select(*stream, std::move(protocols));
  if (!chosen) co_return chosen.error();
  co_return Negotiated{std::move(*chosen), std::move(stream)};
}

// Answers proposals until one is accepted or kMaxProposals have been refused, so a remote cannot
// keep the negotiation going forever.
Task<Result<std::string>> listener_select(AsyncStream& stream, ProtocolMatcher supported) {
  if (auto st = co_await stream.write_all(encode_message(kHeader)); !st) co_return st.error();
  if (auto st = co_await expect_header(stream); !st) co_return st.error();
  for (std::size_t refused = 0; refused < kMaxProposals; ++refused) {
    auto proposal = co_await read_message(stream);
    if (!proposal) co_return proposal.error();
    // "ls" is refused like an unknown name. Echoing kNotAvailable would read as a refusal on the
    // other side, so neither reaches the matcher.
    const bool ok = *proposal != "ls" && *proposal != kNotAvailable && supported(*proposal);
    if (ok) {
      if (auto st = co_await stream.write_all(encode_message(*proposal)); !st) co_return st.error();
      co_return std::move(*proposal);
    }
    if (auto st = co_await stream.write_all(encode_message(kNotAvailable)); !st) co_return st.error();
  }
  co_return invalid_data("multistream: too many proposals refused");
}

Task<Result<std::string>> listener_select(AsyncStream& stream, std::vector<std::string> supported) {
  // The matcher owns the list, so it does not depend on the caller's copy while the negotiation is
  // suspended.
  ProtocolMatcher match = [supported = std::move(supported)](std::string_view p) {
    return std::find(supported.begin(), supported.end(), p) != supported.end();
  };
  co_return co_await listener_select(stream, std::move(match));
}

Task<Result<std::string>> listener_select(AsyncStream& stream, std::span<const std::string> supported) {
  return listener_select(stream, std::vector<std::string>(supported.begin(), supported.end()));
}

}  // namespace p2p::multistream
