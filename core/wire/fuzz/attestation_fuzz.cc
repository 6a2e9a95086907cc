// Any bytes as a storage attestation from a peer: one that reads writes back to
// the same record.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/io/memory_pipe.h"
#include "core/wire/attestation.h"

namespace {

quorbelle::io::Task<void> read_back(quorbelle::ByteView in) {
  using quorbelle::io::MemoryStream;
  using quorbelle::wire::Attestation;
  auto stream = MemoryStream::reading(in);
  // Five bytes per read split any wider field over several reads, so the reader's way of joining
  // pieces runs too.
  stream->set_read_chunk(5);
  auto record = co_await Attestation::read(*stream);
  // Refused input is a normal end; the checks below bind accepted records alone.
  if (!record) co_return;
  auto out = MemoryStream::reading({});
  auto written = co_await Attestation::write(*out, *record);
  if (!written) std::abort();
  auto again_stream = MemoryStream::reading(out->written());
  auto again = co_await Attestation::read(*again_stream);
  // Compares records, not bytes: the rewritten form need not equal the input, but it has to read
  // back to an equal record.
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context ctx;
  // The view borrows data, which stays valid because run() below returns after the coroutine has
  // finished.
  boost::asio::co_spawn(ctx, read_back(quorbelle::ByteView(data, size)), boost::asio::detached);
  ctx.run();
  return 0;
}
