// Our protobuf codec against Debian's libprotobuf on the records that matter
// most: one chat message with a 20 KiB thumbnail and 10 segment ids, and a
// 2,000-message history batch. Prints decode and encode time ratios
// (libprotobuf / ours: above 1 means ours is faster) measured in this run.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "chat_bench.pb.h"
#include "core/wire/chat_message.h"
#include "core/wire/record_batch.h"

namespace {

using quorbelle::Bytes;
using quorbelle::wire::ChatMessage;

// The result depends only on the arguments, so both codecs get the same data in every run. For i
// from 0 to 1999 the number 1000 + i has four digits, which keeps each id at 36 characters.
ChatMessage make_message(int i, bool with_media) {
  ChatMessage m;
  m.id = "7c9e6679-7425-40de-944b-e07fc1f9" + std::to_string(1000 + i);
  m.group_id = std::string(64, 'a');
  m.sender_peer_id = Bytes(38, 0x24);
  m.sender_name = "Alice Example";
  m.timestamp = 1700000000 + i;
  m.text = "A message of ordinary length, the kind people write in a group chat. #" + std::to_string(i);
  if (with_media) {
    m.media_cid = std::string(64, 'b');
    m.media_type = "video/mp4";
    m.media_filename = "holiday.mp4";
    m.media_size = 48'000'000;
    m.media_width = 1920;
    m.media_height = 1080;
    m.thumb_cid = std::string(64, 'c');
    m.thumb_data.resize(20 * 1024);
    // Gives the thumbnail varied bytes by keeping the low eight bits: k = 9 gives 279, stored as
    // 23.
    for (std::size_t k = 0; k < m.thumb_data.size(); ++k) m.thumb_data[k] = static_cast<std::uint8_t>(k * 31);
    m.hls_manifest = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n";
    m.hls_init_cid = std::string(64, 'd');
    // The single digit after 63 letters makes ten distinct ids of 64 characters.
    for (int s = 0; s < 10; ++s) m.hls_segment_cids.push_back(std::string(63, 'e') + char('0' + s));
  }
  return m;
}

// Copies the fields make_message can set. reply_to_id and reshare_of_msg_id are not carried over,
// so a message using them would no longer be the same work for both codecs.
qbbench::ChatMessage to_pb(const ChatMessage& m) {
  qbbench::ChatMessage p;
  p.set_id(m.id);
  p.set_group_id(m.group_id);
  p.set_sender_peer_id(std::string(m.sender_peer_id.begin(), m.sender_peer_id.end()));
  p.set_sender_name(m.sender_name);
  p.set_timestamp(m.timestamp);
  p.set_text(m.text);
  p.set_media_cid(m.media_cid);
  p.set_media_type(m.media_type);
  p.set_media_filename(m.media_filename);
  p.set_media_size(m.media_size);
  p.set_media_width(m.media_width);
  p.set_media_height(m.media_height);
  p.set_thumb_cid(m.thumb_cid);
  p.set_thumb_data(std::string(m.thumb_data.begin(), m.thumb_data.end()));
  p.set_hls_manifest(m.hls_manifest);
  p.set_hls_init_cid(m.hls_init_cid);
  for (const auto& s : m.hls_segment_cids) p.add_hls_segment_cids(s);
  return p;
}

// Built on the first call and then shared by the single-message benchmarks.
const ChatMessage& single() {
  static const ChatMessage m = make_message(0, true);
  return m;
}

const std::vector<ChatMessage>& history() {
  static const std::vector<ChatMessage> list = [] {
    std::vector<ChatMessage> out;
    for (int i = 0; i < 2000; ++i) out.push_back(make_message(i, false));
    return out;
  }();
  return list;
}

void BM_OursEncodeChat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(single().encode());
}
void BM_ProtobufEncodeChat(benchmark::State& state) {
  // Converted before the loop, so the timing covers serialization alone.
  const auto pb = to_pb(single());
  for (auto _ : state) benchmark::DoNotOptimize(pb.SerializeAsString());
}
void BM_OursDecodeChat(benchmark::State& state) {
  const Bytes bytes = single().encode();
  for (auto _ : state) benchmark::DoNotOptimize(ChatMessage::decode(bytes));
}
void BM_ProtobufDecodeChat(benchmark::State& state) {
  const std::string bytes = to_pb(single()).SerializeAsString();
  for (auto _ : state) {
    // A new message per iteration keeps storage from an earlier parse from being reused, as our
    // decode also returns a new one.
    qbbench::ChatMessage p;
    benchmark::DoNotOptimize(p.ParseFromString(bytes));
  }
}

// The batch through libprotobuf: the same length-prefixed entries, each message
// serialized and parsed by libprotobuf.
std::string pb_batch(const std::vector<qbbench::ChatMessage>& list) {
  // Sums the exact size, four length bytes plus the body per message, so the output buffer is
  // allocated once.
  std::size_t total = 0;
  for (const auto& p : list) total += 4 + p.ByteSizeLong();
  std::string out;
  out.reserve(total);
  for (const auto& p : list) {
    const std::string one = p.SerializeAsString();
    const auto n = static_cast<std::uint32_t>(one.size());
    // The length goes out high byte first: 300 becomes 00 00 01 2c.
    const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(len, 4);
    out += one;
  }
  return out;
}

std::vector<qbbench::ChatMessage> pb_history() {
  std::vector<qbbench::ChatMessage> out;
  for (const auto& m : history()) out.push_back(to_pb(m));
  return out;
}

void BM_OursEncodeBatch(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorbelle::wire::encode_message_batch(history(), quorbelle::wire::kHistoryBatchCap));
  }
}
void BM_ProtobufEncodeBatch(benchmark::State& state) {
  const auto list = pb_history();
  for (auto _ : state) benchmark::DoNotOptimize(pb_batch(list));
}
void BM_OursDecodeBatch(benchmark::State& state) {
  const Bytes batch = quorbelle::wire::encode_message_batch(history(), quorbelle::wire::kHistoryBatchCap).bytes;
  for (auto _ : state) benchmark::DoNotOptimize(quorbelle::wire::decode_message_batch(batch));
}
void BM_ProtobufDecodeBatch(benchmark::State& state) {
  const std::string batch = pb_batch(pb_history());
  for (auto _ : state) {
    std::vector<qbbench::ChatMessage> out;
    std::size_t at = 0;
    // The subtraction cannot wrap: at moves only past entries that were checked to fit, so it
    // stays at or below the batch size.
    while (batch.size() - at >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(batch.data() + at);
      // Reading through unsigned char keeps bytes of 0x80 and above from turning negative before
      // they are shifted together.
      const std::size_t n = std::size_t(b[0]) << 24 | std::size_t(b[1]) << 16 | std::size_t(b[2]) << 8 | b[3];
      if (n > batch.size() - at - 4) break;
      qbbench::ChatMessage p;
      // An entry that does not parse is left out, and the position still moves on to the next one.
      if (p.ParseFromArray(batch.data() + at + 4, static_cast<int>(n))) out.push_back(std::move(p));
      at += 4 + n;
    }
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_OursEncodeChat);
BENCHMARK(BM_ProtobufEncodeChat);
BENCHMARK(BM_OursDecodeChat);
BENCHMARK(BM_ProtobufDecodeChat);
BENCHMARK(BM_OursEncodeBatch);
BENCHMARK(BM_ProtobufEncodeBatch);
BENCHMARK(BM_OursDecodeBatch);
BENCHMARK(BM_ProtobufDecodeBatch);

// Keeps each benchmark's time per iteration so the ratios come from this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Stored under the benchmark's name, which main later rebuilds from a prefix and a suffix. The
    // times are in the run's own unit, so a pair must use the same unit for its ratio to mean
    // anything.
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    // Passing the runs on keeps the usual console table.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* what : {"DecodeChat", "EncodeChat", "DecodeBatch", "EncodeBatch"}) {
    const auto ours = reporter.times.find(std::string("BM_Ours") + what);
    const auto pb = reporter.times.find(std::string("BM_Protobuf") + what);
    // A pair is skipped when either half did not run, for example because of a filter, and a zero
    // time is kept out of the division.
    if (ours == reporter.times.end() || pb == reporter.times.end() || ours->second <= 0) continue;
    // With 900 for libprotobuf and 300 for ours the line shows 3.00.
    std::printf("%-12s libprotobuf/ours = %.2f\n", what, pb->second / ours->second);
  }
  benchmark::Shutdown();
  return 0;
}
