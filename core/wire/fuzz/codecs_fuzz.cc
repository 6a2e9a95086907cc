// Every request-response reader over the same arbitrary stream contents, fed in
// small pieces so that continued reads are exercised too.
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/io/memory_pipe.h"
#include "core/wire/dir_sync.h"
#include "core/wire/history_sync.h"
#include "core/wire/lethe_query.h"
#include "core/wire/nerve_sync.h"
#include "core/wire/pin_request.h"
#include "core/wire/repl_query.h"
#include "core/wire/thumbs.h"

namespace {

using quorbelle::io::MemoryStream;
using quorbelle::io::Task;

// Request and response each get a fresh stream over the same bytes, so what one reader consumes
// does not shift the other. Results are dropped: an error is as good an outcome as a value here.
template <class Codec>
Task<void> read_both(quorbelle::ByteView in) {
  Codec codec;
  auto req_stream = MemoryStream::reading(in);
  // Set on the request stream alone; the response stream keeps its default chunk.
  req_stream->set_read_chunk(7);
  (void)co_await codec.read_request("", *req_stream);
  auto resp_stream = MemoryStream::reading(in);
  (void)co_await codec.read_response("", *resp_stream);
}

// Runs the codecs one after another, each from the first byte, so one input tries all of them
// whatever an earlier one made of it.
Task<void> read_all(quorbelle::ByteView in) {
  using namespace quorbelle::wire;
  co_await read_both<SyncCodec>(in);
  co_await read_both<DirSyncCodec>(in);
  co_await read_both<ThumbsCodec>(in);
  co_await read_both<PinCodec>(in);
  co_await read_both<ReplQueryCodec>(in);
  co_await read_both<NerveSyncCodec>(in);
  co_await read_both<LetheQueryCodec>(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context ctx;
  // Only queues the work; the readers run inside ctx.run(), while data is still valid.
  boost::asio::co_spawn(ctx, read_all(quorbelle::ByteView(data, size)), boost::asio::detached);
  ctx.run();
  return 0;
}
