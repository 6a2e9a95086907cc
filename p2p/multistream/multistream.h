#pragma once
// multistream-select 1.0: agreeing on the protocol that runs over a connection or a
// stream. Every message is <varint length><text>'\n', the length counting the
// newline. Both sides first send "/multistream/1.0.0"; the dialer then proposes
// protocols one at a time, and the listener echoes the one it accepts or answers
// "na".
//
// Lazy form: a dialer that proposes a single protocol sends the header and the
// proposal together and starts sending its data at once; the listener's answer is
// read before the first byte of the dialer's reads (LazyStream).
//
// The reader never reads past the end of a negotiation message, so the bytes that
// follow belong untouched to the protocol that was chosen.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"

namespace p2p::multistream {

using quorbelle::ByteView;
using quorbelle::Result;
using quorbelle::Status;
using quorbelle::io::AsyncStream;
using quorbelle::io::Task;

inline constexpr std::string_view kHeader = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// Longest message accepted, newline included. Protocol ids are short; a larger
// length prefix is refused before anything is allocated.
inline constexpr std::size_t kMaxMessageLength = 1024;
// Proposals a listener answers before it gives up on a dialer.
inline constexpr std::size_t kMaxProposals = 64;

// The error when no proposed protocol is supported: code kUnsupported, this
// message (callers decide by the code; the text is for logs).
inline constexpr std::string_view kNoProtocolMessage = "protocol not supported";

// <varint length><message>'\n'
quorbelle::Bytes encode_message(std::string_view message);
// Reads one message and returns it without its newline. Fails with kInvalidData
// for a length above `max_length`, an empty message or one that does not end in
// '\n', and with kUnexpectedEof when the stream ends inside it.
Task<Result<std::string>> read_message(AsyncStream& stream, std::size_t max_length = kMaxMessageLength);

// Eager dialer: returns the protocol the listener accepted, trying `protocols` in
// order. Fails with kUnsupported (kNoProtocolMessage) when none is accepted.
// Arguments other than the stream are taken by value: a coroutine must not hold
// references to the caller's temporaries.
Task<Result<std::string>> dialer_select(AsyncStream& stream, std::vector<std::string> protocols);
// Copies the list before anything is suspended, so the span may be a temporary.
Task<Result<std::string>> dialer_select(AsyncStream& stream, std::span<const std::string> protocols);

// Wraps a stream whose single protocol was proposed lazily: the first read first
// consumes the listener's header and answer. An "na" answer fails that read (and
// every later one) with kUnsupported; writes pass straight through.
class LazyStream final : public AsyncStream {
 public:
  LazyStream(std::unique_ptr<AsyncStream> inner, std::string protocol);

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Status> write_all(ByteView data) override;
  Task<Status> write_vectored(std::span<const ByteView> pieces) override;
  Task<Status> write_consumable(std::span<std::uint8_t> data) override;
  Task<Status> close_write() override;
  Task<Status> wait_readable() override;
  bool maybe_readable() override;
  // Nothing before the listener's answer has been read.
  std::size_t read_ready(std::span<std::uint8_t> buffer) override;

  // Waits for the listener's answer without reading data. Idempotent.
  Task<Status> confirm();
  AsyncStream& inner() { return *inner_; }

 private:
  Task<Status> read_answer();
  std::unique_ptr<AsyncStream> inner_;
  std::string protocol_;
  bool confirmed_ = false;
  std::optional<quorbelle::Error> failure_;
};

struct Negotiated {
  std::string protocol;
  std::unique_ptr<AsyncStream> stream;
};

// The dialer as the upgrade and the swarm use it: with one protocol and `lazy`, the
// lazy form (returns at once with a LazyStream); otherwise eager, returning the
// stream it was given.
Task<Result<Negotiated>> dialer_select(std::unique_ptr<AsyncStream> stream, std::vector<std::string> protocols,
                                       bool lazy = true);

using ProtocolMatcher = std::function<bool(std::string_view)>;

// Listener: answers proposals until one is supported and returns it. Sends its own
// header first. Gives up with kInvalidData after kMaxProposals refusals. "ls" is
// answered with "na", as for any protocol it does not serve.
Task<Result<std::string>> listener_select(AsyncStream& stream, ProtocolMatcher supported);
Task<Result<std::string>> listener_select(AsyncStream& stream, std::vector<std::string> supported);
// Copies the list before anything is suspended, so the span may be a temporary.
Task<Result<std::string>> listener_select(AsyncStream& stream, std::span<const std::string> supported);

}  // namespace p2p::multistream
