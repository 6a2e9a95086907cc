// The media v1 and v2 readers over the same arbitrary stream contents, fed in
// small pieces so that continued reads are exercised too.
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/io/memory_pipe.h"
#include "core/media/media_codecs.h"

namespace {

using quorbelle::io::MemoryStream;
using quorbelle::io::Task;

template <class Codec>
Task<void> read_both(quorbelle::ByteView in) {
  auto req = MemoryStream::reading(in);
  req->set_read_chunk(7);
  (void)co_await Codec::read_request("", *req);
  auto resp = MemoryStream::reading(in);
  resp->set_read_chunk(3);
  (void)co_await Codec::read_response("", *resp);
}

Task<void> read_all(quorbelle::ByteView in) {
  co_await read_both<quorbelle::media::MediaV1Codec>(in);
  co_await read_both<quorbelle::media::MediaV2Codec>(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, read_all(quorbelle::ByteView(data, size)), boost::asio::detached);
  ctx.run();
  return 0;
}
