#pragma once
// HLS packaging of a progressive MP4 held in memory: one fragmented-MP4 init
// segment, media segments of at least 4 s of video (the last may be shorter) cut at
// sync samples, each carrying the audio samples that start within its time span,
// the CID of each, and a VOD playlist (HLS version 7) naming them by CID.
//
// The output depends on the input bytes alone, so a package made again from the
// same file, here or by another node, has the same CIDs: every byte written below
// is part of that contract. Boxes written here always have 32-bit sizes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/media/mp4_reader.h"

namespace quorbelle::media {

struct HlsSegment {
  Bytes bytes;                // one moof, then one mdat
  double duration_secs = 0;   // the segment's video durations / video timescale
  std::uint32_t index = 0;    // 0-based position
};

struct HlsPackage {
  Bytes init_segment;
  std::vector<HlsSegment> segments;
  std::string playlist;
  std::vector<std::string> segment_cids;
  std::string init_cid;
};

// The package, or an error: those of the MP4 reader, "no moov box found", "no
// usable tracks in MP4", "no video track", "moov box too large".
Result<HlsPackage> segment_video(ByteView input);

// size u32 = payload + 8, the type, the payload.
Bytes make_box(std::string_view type, ByteView payload);
// tfhd (default-base-is-moof), tfdt (version 1) and trun (data offset 0, patched
// later) of one track's run of samples.
Bytes build_traf(std::uint32_t track_id, std::span<const Mp4Sample> samples, std::uint64_t base_decode_time,
                 bool is_video);
// Writes `data_offset` into the trun of the traf whose tfhd names `track_id`.
void patch_trun_data_offset(Bytes& segment, std::uint32_t track_id, std::int32_t data_offset);
// Zeroes the entry counts of the sample tables inside [start, end) of a moov copy;
// no box changes size.
void clear_sample_tables(Bytes& moov, std::size_t start, std::size_t end);
std::string write_playlist(std::string_view init_cid, const std::vector<HlsSegment>& segments,
                           const std::vector<std::string>& segment_cids, std::uint32_t target_duration);

}  // namespace quorbelle::media
