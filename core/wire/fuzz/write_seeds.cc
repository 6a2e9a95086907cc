// Writes the small seed corpora of the wire fuzz targets:
//   wire_fuzz_seeds <folder>   (then copy into core/wire/fuzz/corpus/)
// Seeds come from our own encoders, so they stay valid as the formats are kept.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/crypto/peer_id.h"
#include "core/io/memory_pipe.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/history_sync.h"
#include "core/wire/lethe_query.h"
#include "core/wire/moderation.h"
#include "core/wire/partial_meta.h"
#include "core/wire/record_batch.h"
#include "core/wire/thumbs.h"

namespace fs = std::filesystem;
using namespace quorbelle;
using namespace quorbelle::wire;

namespace {

// Makes missing parent folders too and replaces a file of the same name. Binary mode keeps newline
// bytes untranslated on platforms that would change them.
void put(const fs::path& dir, const std::string& name, ByteView bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Turns a coroutine writer into plain bytes: it is spawned on a private context, and run() returns
// once it has ended, so s->written() holds the whole message. The lambdas passed in are not
// coroutines themselves; they just hand back the codec's task.
template <class F>
Bytes written(F write) {
  auto s = io::MemoryStream::reading({});
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, write(*s), boost::asio::detached);
  ctx.run();
  return s->written();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];

  const fs::path proto = root / "wire_proto_fuzz";
  ChatMessage m;
  m.id = "m1";
  m.group_id = "g1";
  m.sender_peer_id = {0, 36, 8, 1};
  m.timestamp = 1700000000;
  m.text = "hi";
  m.media_width = 640;
  // The empty middle entry puts a zero-length element into a repeated field.
  m.hls_segment_cids = {"s1", "", "s2"};
  put(proto, "chat_message", m.encode());
  GossipEnvelope env{0, m.encode(), {0, 36}, 1};
  put(proto, "envelope", env.encode());
  ContentReport report{"r", "m1", "g1", {1}, 0.5, "spam", 3, Bytes(4, 9)};
  put(proto, "report", report.encode());
  // The same message twice gives a batch with more than one record.
  put(proto, "message_batch", encode_message_batch({m, m}, kHistoryBatchCap).bytes);
  put(proto, "group_batch", encode_group_batch({Group{"id", "n", "", "", {}, 5, {"t"}, {"a"}, 1, "c"}}));
  // Spelled out byte by byte, unlike the other binary seeds, which come from encoders.
  put(proto, "unknown_group", Bytes{0xfb, 0x06, 0x08, 0x01, 0xfc, 0x06, 0x0a, 0x01, 0x7a});

  const fs::path codecs = root / "wire_codecs_fuzz";
  // Likes and reports are empty, so the optional tail is present with zero-length batches in it.
  SyncResponse sync{"name", "desc", encode_message_batch({m}, kHistoryBatchCap).bytes, {}, {}, 1, false};
  put(codecs, "sync_response", written([&](io::MemoryStream& s) { return SyncCodec{}.write_response("", s, sync); }));
  put(codecs, "sync_request",
      written([&](io::MemoryStream& s) { return SyncCodec{}.write_request("", s, SyncRequest{"g1", 5}); }));
  ThumbsResponse thumbs{{{"c1", {1, 2, 3}}}};
  put(codecs, "thumbs_response",
      written([&](io::MemoryStream& s) { return ThumbsCodec{}.write_response("", s, thumbs); }));
  // A push and a listing seed two different request kinds of the one codec.
  LetheQueryRequest push{LetheQueryRequest::AttestationPush{Attestation{1, {'c'}, {0, 36}, 7, Bytes(64, 1)}}};
  put(codecs, "lethe_push", written([&](io::MemoryStream& s) { return LetheQueryCodec{}.write_request("", s, push); }));
  LetheQueryRequest list{LetheQueryRequest::ListByShard{"0a", 8, 0, 100}};
  put(codecs, "lethe_list", written([&](io::MemoryStream& s) { return LetheQueryCodec{}.write_request("", s, list); }));

  const fs::path json = root / "wire_json_fuzz";
  put(json, "partial_meta", as_bytes(PartialMeta{300000, "video/mp4", 168928, "a0", 131072}.serialize()));
  // The positional form of the same record, with the optional fields left off its end.
  put(json, "partial_array", as_bytes(R"([10,"image/png"])"));
  // Holds two odd shapes the reader accepts: a segment list with an empty part, and a list element
  // that is a number instead of an object.
  put(json, "nerve_messages",
      as_bytes(R"({"messages":[{"id":"i","timestamp":5,"sender_peer_id":"0a0b","thumb_data_b64":"YWJj",)"
               R"("hls_segment_cids":"a,,b"},1]})"));
  // The peer id has to be a real one or the reader refuses the record before its later fields
  // matter. It is random, so this seed differs from run to run. The reachability is given in its
  // object form.
  put(json, "lethe_peer",
      as_bytes(R"({"peer_id":")" + crypto::PeerId::random().to_base58() + R"(","shard_prefixes":["0a"],)"
               R"("shard_bits":8,"capacity_gb":1,"used_gb":0,"multiaddrs":[],"last_seen":3,)"
               R"("reachability":{"open":null}})"));
  return 0;
}
