/*
 * Turns a progressive MP4 into an init segment, media segments and a playlist. segment_video
 * drives the work: the reader supplies tracks and samples, the video's sync samples decide the
 * cuts, and each cut becomes a moof followed by an mdat holding copies of the sample bytes. Data
 * offsets are first written as zero and patched when the moof's size is known. Hashing comes after
 * all the bytes are final, and the playlist last, because it needs the hashes. The big-endian
 * helpers serve both the box builders and the walkers that edit boxes in place.
 */
#include "core/media/hls.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/huge_pages.h"
#include "core/media/media_paths.h"

namespace quorbelle::media {
namespace {

// Containers nest a few levels in practice; a deeper walk is not worth following.
constexpr int kMaxBoxDepth = 32;
// A lower bound, not a limit: a segment goes on past it until the next sync sample.
constexpr double kSegmentSeconds = 4.0;
// Threads that hash the segments, the caller's own among them.
constexpr std::size_t kHashThreads = 4;

// Appends the low `bytes` bytes of v, most significant first; higher bits are dropped. For
// example, 0x0102 in 4 bytes gives 00 00 01 02.
void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Overwrites in place, where put_be grows the buffer. The caller must have checked that `bytes`
// bytes exist at p.
void store_be(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

std::uint64_t load_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// The type follows the 4-byte size, so at least 8 bytes must remain at pos; the walkers check that
// before calling.
bool type_is(const Bytes& b, std::size_t pos, const char* type) { return std::memcmp(b.data() + pos + 4, type, 4) == 0; }

void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

// Visits sibling boxes and descends into the containers that lead to sample tables. A size below 8
// or beyond the range ends the walk at that level, so the rest of that range stays as it was.
// Testing pos <= end first keeps the unsigned subtraction from wrapping.
void clear_range(Bytes& moov, std::size_t start, std::size_t end, int depth) {
  if (depth > kMaxBoxDepth) return;
  std::size_t pos = start;
  while (pos <= end && end - pos >= 8) {
    const std::uint64_t size = load_be(moov.data() + pos, 4);
    if (size < 8 || size > end - pos) break;
    const std::size_t box_end = pos + static_cast<std::size_t>(size);
    if (type_is(moov, pos, "trak") || type_is(moov, pos, "mdia") || type_is(moov, pos, "minf") ||
        type_is(moov, pos, "stbl") || type_is(moov, pos, "edts") || type_is(moov, pos, "udta") ||
        type_is(moov, pos, "mvex")) {
      clear_range(moov, pos + 8, box_end, depth + 1);
    } else if (type_is(moov, pos, "meta")) {
      // This box has 4 bytes of version and flags before its children, so they start at 12 and not
      // at 8.
      if (pos + 12 <= box_end) clear_range(moov, pos + 12, box_end, depth + 1);
    } else if (type_is(moov, pos, "stts") || type_is(moov, pos, "stsc") || type_is(moov, pos, "stss") ||
               type_is(moov, pos, "ctts") || type_is(moov, pos, "stco") || type_is(moov, pos, "co64")) {
      // The entry count follows the 8-byte header and 4 bytes of version and flags. The entries
      // themselves stay in place, which keeps all enclosing sizes valid.
      if (size >= 16) store_be(moov.data() + pos + 12, 0, 4);
    } else if (type_is(moov, pos, "stsz")) {
      // Here a common sample size sits at 12, which moves the count to 16.
      if (size >= 20) store_be(moov.data() + pos + 16, 0, 4);
    }
    pos = box_end;
  }
}

// Sets the movie duration of the first mvhd among moov's children to 0.
void zero_movie_duration(Bytes& moov) {
  // Starts behind moov's own 8-byte header, which build_init has always written by then.
  std::size_t pos = 8;
  const std::size_t end = moov.size();
  while (end - pos >= 8) {
    const std::uint64_t size = load_be(moov.data() + pos, 4);
    if (size < 8 || size > end - pos) return;
    if (type_is(moov, pos, "mvhd")) {
      if (size < 9) return;  // no version byte to go by
      // Version 1 has 64-bit times: 8 header, 4 version and flags, 8 + 8 for the times and 4 for
      // the timescale put the duration at 32. With 32-bit times the same sum is 8 + 4 + 4 + 4 + 4
      // = 24.
      if (moov[pos + 8] == 1) {
        if (size >= 40) store_be(moov.data() + pos + 32, 0, 8);
      } else if (size >= 28) {
        store_be(moov.data() + pos + 24, 0, 4);
      }
      return;
    }
    pos += static_cast<std::size_t>(size);
  }
}

// Stands in when the input has no ftyp: major brand, minor version 0, then three compatible brands
// of 4 bytes each.
Bytes default_ftyp() {
  Bytes payload;
  append(payload, as_bytes("isom"));
  put_be(payload, 0, 4);
  append(payload, as_bytes("isomiso6mp41"));
  return make_box("ftyp", payload);
}

// Joins ftyp and an edited copy of moov. The samples now live in fragments, so the copy loses its
// table counts and movie duration and gains an mvex with one trex for each track, including tracks
// that segment_video does not use.
Result<Bytes> build_init(ByteView input, const Mp4Box* ftyp, const Mp4Box& moov, const std::vector<Mp4Track>& tracks) {
  Bytes init = ftyp ? Bytes(input.begin() + ftyp->offset, input.begin() + ftyp->end()) : default_ftyp();
  // A moov with a 64-bit header is written back with a plain one.
  Bytes copy;
  // Each trex takes 8 + 24 = 32 bytes, and the last 8 are the mvex header.
  copy.reserve(moov.size - moov.header_len + 8 + 32 * tracks.size() + 8);
  put_be(copy, 0, 4);
  append(copy, as_bytes("moov"));
  append(copy, input.subspan(moov.payload_offset(), moov.size - moov.header_len));
  if (moov.header_len == 8) std::copy(input.begin() + moov.offset, input.begin() + moov.offset + 4, copy.begin());
  clear_sample_tables(copy, 8, copy.size());
  zero_movie_duration(copy);

  Bytes trexes;
  for (const auto& t : tracks) {
    Bytes trex;
    put_be(trex, 0, 4);           // version and flags
    put_be(trex, t.track_id, 4);  // track_ID
    put_be(trex, 1, 4);           // default_sample_description_index
    // Zero defaults suffice for duration and size because build_traf writes both for every sample.
    // Sample flags are written for video only, so audio takes the default flags from here.
    put_be(trex, 0, 4);           // default_sample_duration
    put_be(trex, 0, 4);           // default_sample_size
    put_be(trex, 0, 4);           // default_sample_flags
    append(trexes, make_box("trex", trex));
  }
  append(copy, make_box("mvex", trexes));
  if (copy.size() > std::numeric_limits<std::uint32_t>::max()) return invalid_data("moov box too large");
  // Stored last, because appending mvex has changed the size.
  store_be(copy.data(), copy.size(), 4);
  append(init, copy);
  return init;
}

// Entry i is the start time of sample i in timescale units, and the extra last entry is the total.
// Durations 1000, 1000, 3000 give 0, 1000, 2000, 5000.
std::vector<std::uint64_t> prefix_durations(const std::vector<Mp4Sample>& samples) {
  std::vector<std::uint64_t> prefix(samples.size() + 1, 0);
  for (std::size_t i = 0; i < samples.size(); ++i) prefix[i + 1] = prefix[i] + samples[i].duration;
  return prefix;
}

// The CID of every segment, hashed on a few threads at once: each segment's hash
// is its own, and on a machine without SHA instructions hashing was most of the
// packaging (about 0.6 s per 100 MiB on one core, more than ffmpeg takes to cut
// the same file). A thread that cannot be had leaves its share to the others.
std::vector<std::string> segment_cids(const std::vector<HlsSegment>& segments) {
  // Sized up front so that threads can fill slots without a lock: the counter hands out each index
  // once, so no two threads write the same string. Relaxed order is enough, as join() makes the
  // results visible to the caller.
  std::vector<std::string> cids(segments.size());
  std::atomic<std::size_t> next{0};
  auto hash_some = [&] {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < segments.size();) {
      cids[k] = compute_cid(segments[k].bytes);
    }
  };
  // hardware_concurrency() may return 0, hence the floor of 1. The count includes the calling
  // thread, so two segments start at most one helper.
  const std::size_t threads = std::min(
      {kHashThreads, segments.size(), static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(hash_some);
    } catch (const std::system_error&) {
      break;
    }
  }
  hash_some();
  for (auto& helper : helpers) helper.join();
  return cids;
}

}  // namespace

// The type must have four characters, since a shorter one would shift the payload.
Bytes make_box(std::string_view type, ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + 8);
  put_be(out, payload.size() + 8, 4);
  append(out, as_bytes(type.substr(0, 4)));
  append(out, payload);
  return out;
}

// Expects consecutive samples of one track, with base_decode_time the start of the first in that
// track's own timescale.
Bytes build_traf(std::uint32_t track_id, std::span<const Mp4Sample> samples, std::uint64_t base_decode_time,
                 bool is_video) {
  Bytes body;
  // 8 header bytes, 4 of version and flags and 4 of track id.
  put_be(body, 16, 4);
  append(body, as_bytes("tfhd"));
  put_be(body, 0x00020000, 4);  // version 0, default-base-is-moof
  put_be(body, track_id, 4);
  // 8 header bytes, 4 of version and flags and 8 of decode time.
  put_be(body, 20, 4);
  append(body, as_bytes("tfdt"));
  put_be(body, 0x01000000, 4);  // version 1
  put_be(body, base_decode_time, 8);

  // The field is present for all samples of a run or for none, so one nonzero offset adds it to
  // the whole run.
  bool with_cto = false;
  if (is_video) {
    for (const auto& s : samples) with_cto = with_cto || s.composition_offset != 0;
  }
  // The flag bits announce what follows: 0x001 data offset, 0x100 duration, 0x200 size, 0x400
  // sample flags, 0x800 composition offset. The leading 01 is version 1, which makes composition
  // offsets signed. These must agree with the fields written in the loop below.
  const std::uint32_t version_flags = !is_video ? 0x00000301 : with_cto ? 0x01000F01 : 0x00000701;
  const std::size_t per_sample = 8 + (is_video ? 4 : 0) + (with_cto ? 4 : 0);
  Bytes trun;
  trun.reserve(12 + per_sample * samples.size());
  put_be(trun, version_flags, 4);
  put_be(trun, samples.size(), 4);
  put_be(trun, 0, 4);  // data_offset, patched once the moof's size is known
  for (const auto& s : samples) {
    put_be(trun, s.duration, 4);
    put_be(trun, s.size, 4);
    // A sync sample is marked as depending on no other; the rest are marked as dependent and
    // non-sync.
    if (is_video) put_be(trun, s.is_sync ? 0x02000000 : 0x01010000, 4);
    if (with_cto) put_be(trun, s.composition_offset, 4);
  }
  append(body, make_box("trun", trun));
  return make_box("traf", body);
}

// Descends from moof to traf to the boxes inside. A tfhd must come before its trun, which is the
// order build_traf writes. If no traf matches, the segment is left unchanged.
void patch_trun_data_offset(Bytes& segment, std::uint32_t track_id, std::int32_t data_offset) {
  // Walks [start, end) with 32-bit sizes and calls `fn(pos, size)` for each box
  // until it returns true.
  auto walk = [&](std::size_t start, std::size_t end, auto&& fn) {
    std::size_t pos = start;
    while (pos <= end && end - pos >= 8) {
      const std::uint64_t size = load_be(segment.data() + pos, 4);
      if (size < 8 || size > end - pos) return false;
      // Each level returns the result of the level inside it, so one true ends the whole search.
      if (fn(pos, static_cast<std::size_t>(size))) return true;
      pos += static_cast<std::size_t>(size);
    }
    return false;
  };
  walk(0, segment.size(), [&](std::size_t moof, std::size_t moof_size) {
    if (!type_is(segment, moof, "moof") || moof_size < 16) return false;
    return walk(moof + 8, moof + moof_size, [&](std::size_t traf, std::size_t traf_size) {
      if (!type_is(segment, traf, "traf")) return false;
      // Set anew for each traf, so a match in one cannot select the trun of another.
      bool marked = false;
      return walk(traf + 8, traf + traf_size, [&](std::size_t box, std::size_t box_size) {
        if (type_is(segment, box, "tfhd") && box_size >= 16 && load_be(segment.data() + box + 12, 4) == track_id) {
          marked = true;
        } else if (marked && type_is(segment, box, "trun")) {
          // The offset follows the 8-byte header, version and flags, and the sample count.
          if (box_size >= 20) store_be(segment.data() + box + 16, static_cast<std::uint32_t>(data_offset), 4);
          return true;
        }
        return false;
      });
    });
  });
}

void clear_sample_tables(Bytes& moov, std::size_t start, std::size_t end) {
  clear_range(moov, start, std::min(end, moov.size()), 0);
}

std::string write_playlist(std::string_view init_cid, const std::vector<HlsSegment>& segments,
                           const std::vector<std::string>& segment_cids, std::uint32_t target_duration) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
  // A target of 0 is written as 1.
  out += fmt::format("#EXT-X-TARGETDURATION:{}\n", target_duration == 0 ? 1 : target_duration);
  out += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  out += fmt::format("#EXT-X-MAP:URI=\"init_{}.mp4\"\n", init_cid);
  const std::size_t n = std::min(segments.size(), segment_cids.size());
  for (std::size_t k = 0; k < n; ++k) {
    out += fmt::format("#EXTINF:{:.6f},\nseg_{}.m4s\n", segments[k].duration_secs, segment_cids[k]);
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

// Uses the first video track and the first audio track that the reader returns. Video is required,
// audio is optional, and an audio track without samples counts as absent.
Result<HlsPackage> segment_video(ByteView input) {
  auto boxes = read_top_level_boxes(input);
  if (!boxes) return boxes.error();
  const Mp4Box* ftyp = find_box(*boxes, "ftyp");
  const Mp4Box* moov = find_box(*boxes, "moov");
  if (!moov) return invalid_data("no moov box found");
  auto tracks = read_tracks(input, *moov);
  if (!tracks) return tracks.error();
  if (tracks->empty()) return invalid_data("no usable tracks in MP4");
  const Mp4Track* video = nullptr;
  const Mp4Track* audio = nullptr;
  for (const auto& t : *tracks) {
    if (!t.is_audio && !video) video = &t;
    if (t.is_audio && !audio) audio = &t;
  }
  if (!video) return invalid_data("no video track");
  if (audio && audio->samples.empty()) audio = nullptr;

  // Cut at the first sync sample after at least 4 s of video.
  const auto& vs = video->samples;
  const double scaled = static_cast<double>(video->timescale) * kSegmentSeconds;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such a product is
  // capped.
  const std::uint64_t threshold = scaled >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
  // Neighbouring entries delimit a segment as [k, k + 1). With samples of 1 s and sync samples at
  // 0, 3 and 6, index 3 has only 3 s behind it, so the first cut falls at 6.
  std::vector<std::size_t> boundaries{0};
  std::uint64_t accumulated = 0;
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (i > 0 && vs[i].is_sync && accumulated >= threshold) {
      boundaries.push_back(i);
      accumulated = 0;
    }
    accumulated += vs[i].duration;
  }
  boundaries.push_back(vs.size());

  HlsPackage package;
  auto init = build_init(input, ftyp, *moov, *tracks);
  if (!init) return init.error();
  package.init_segment = std::move(*init);

  const auto video_prefix = prefix_durations(vs);
  const std::vector<std::uint64_t> audio_prefix = audio ? prefix_durations(audio->samples) : std::vector<std::uint64_t>{};
  const double vt = static_cast<double>(video->timescale);
  const double at = audio ? static_cast<double>(audio->timescale) : 1.0;
  auto audio_start = [&](std::size_t j) { return static_cast<double>(audio_prefix[j]) / at; };
  std::size_t audio_next = 0;  // start times never decrease: each run begins where the last ended

  for (std::size_t k = 0; k + 1 < boundaries.size(); ++k) {
    const std::size_t v0 = boundaries[k];
    const std::size_t v1 = boundaries[k + 1];
    std::span<const Mp4Sample> video_run(vs.data() + v0, v1 - v0);

    std::size_t a0 = 0, a1 = 0;
    if (audio) {
      // The tracks may have different timescales, so starts are compared in seconds. With a cut at
      // 4 s and audio samples of 1024 units at 48000, sample 187 starts at 3.989 s and stays in
      // the first segment; sample 188 starts at 4.011 s and opens the next.
      const double t0 = static_cast<double>(video_prefix[v0]) / vt;
      const double t1 = static_cast<double>(video_prefix[v1]) / vt;
      const std::size_t count = audio->samples.size();
      while (audio_next < count && audio_start(audio_next) < t0) ++audio_next;
      a0 = audio_next;
      while (audio_next < count && audio_start(audio_next) < t1) ++audio_next;
      a1 = audio_next;
    }
    std::span<const Mp4Sample> audio_run;
    if (a1 > a0) audio_run = std::span<const Mp4Sample>(audio->samples.data() + a0, a1 - a0);

    std::uint64_t video_bytes = 0, audio_bytes = 0;
    for (const auto& s : video_run) video_bytes += s.size;
    for (const auto& s : audio_run) audio_bytes += s.size;
    const std::uint64_t mdat_size = video_bytes + audio_bytes + 8;
    // trun data offsets are signed 32-bit counts from the moof.
    if (mdat_size > std::numeric_limits<std::int32_t>::max() / 2) return invalid_data("segment too large");

    Bytes moof_body;
    put_be(moof_body, 16, 4);
    append(moof_body, as_bytes("mfhd"));
    put_be(moof_body, 0, 4);
    // Counts from 1, while the segment's index counts from 0.
    put_be(moof_body, k + 1, 4);  // sequence_number
    append(moof_body, build_traf(video->track_id, video_run, video_prefix[v0], true));
    if (!audio_run.empty()) append(moof_body, build_traf(audio->track_id, audio_run, audio_prefix[a0], false));

    HlsSegment segment;
    segment.index = static_cast<std::uint32_t>(k);
    segment.duration_secs = static_cast<double>(video_prefix[v1] - video_prefix[v0]) / vt;
    Bytes& bytes = segment.bytes;
    // Covers both boxes in full, so the appends below never move the buffer that the huge page
    // advice was given for.
    bytes.reserve(moof_body.size() + 8 + mdat_size);
    advise_huge_pages(bytes.data(), bytes.capacity());  // a segment of a large video is MiBs of samples
    put_be(bytes, moof_body.size() + 8, 4);
    append(bytes, as_bytes("moof"));
    append(bytes, moof_body);
    const std::size_t moof_size = bytes.size();
    put_be(bytes, mdat_size, 4);
    append(bytes, as_bytes("mdat"));
    // The reader guarantees that every sample lies wholly inside the input.
    for (const auto& s : video_run) append(bytes, input.subspan(s.offset, s.size));
    // Audio goes after all the video, and the second patched offset relies on that order.
    for (const auto& s : audio_run) append(bytes, input.subspan(s.offset, s.size));

    // Offsets count from the start of the moof, so the first sample lies past it and the 8-byte
    // mdat header. With a 200-byte moof and 1000 bytes of video, video starts at 208 and audio at
    // 1208.
    patch_trun_data_offset(bytes, video->track_id, static_cast<std::int32_t>(moof_size + 8));
    if (!audio_run.empty()) {
      patch_trun_data_offset(bytes, audio->track_id, static_cast<std::int32_t>(moof_size + 8 + video_bytes));
    }
    package.segments.push_back(std::move(segment));
  }

  package.init_cid = compute_cid(package.init_segment);
  package.segment_cids = segment_cids(package.segments);
  double longest = 0;
  for (const auto& s : package.segments) longest = std::max(longest, s.duration_secs);
  const double ceiled = std::ceil(longest);
  // Rounded up so that no segment exceeds the target: 4.2 s gives 5. The clamp keeps the
  // conversion to 32 bits in range.
  const auto target = static_cast<std::uint32_t>(std::clamp(ceiled, 0.0, 4294967295.0));
  package.playlist = write_playlist(package.init_cid, package.segments, package.segment_cids, target);
  return package;
}

}  // namespace quorbelle::media
