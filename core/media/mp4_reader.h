#pragma once
// A reader of progressive MP4 files (ISO base media file format) held whole in
// memory: box headers, child lists, the tracks of the movie box and each track's
// sample table expanded to one record per sample. It only reads; every read stays
// inside its box, and nothing is copied.
//
// A box is a u32 size (0: to the end of the enclosing range, 1: a u64 size follows),
// four type bytes, then its payload; sizes count the header.
//
// Tracks with a missing box (tkhd, mdia, mdhd, hdlr, minf, stbl, stsd, stts, stsc,
// stsz, or both stco and co64) or another handler than "vide"/"soun" are left out.
// A track whose data is damaged fails the whole read instead of giving wrong
// samples: a timescale of 0, a table whose entry count runs past its box, a box
// too short for its fields, or a sample whose bytes run past the end of the input.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::media {

struct Mp4Box {
  std::uint64_t offset = 0;      // of the box's first byte in the input
  std::uint64_t size = 0;        // header included
  std::uint64_t header_len = 0;  // 8, or 16 with a 64-bit size
  std::array<char, 4> box_type{};

  bool is(std::string_view type) const { return type.size() == 4 && std::string_view(box_type.data(), 4) == type; }
  std::uint64_t payload_offset() const { return offset + header_len; }
  std::uint64_t end() const { return offset + size; }
};

struct Mp4Sample {
  std::uint64_t offset = 0;  // absolute position in the input
  std::uint32_t size = 0;
  std::uint32_t duration = 0;            // in the track's timescale
  std::uint32_t composition_offset = 0;  // the ctts value as stored (0 without ctts)
  bool is_sync = false;
};

struct Mp4Track {
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 0;  // never 0
  bool is_audio = false;        // "soun"; false for "vide"
  std::vector<Mp4Sample> samples;
};

// The header at `offset`; `end` closes the enclosing range. "truncated 64-bit box
// at {}" or "invalid box size {} at {}" (also for fewer than 8 bytes left).
Result<Mp4Box> read_box_header(ByteView input, std::uint64_t offset, std::uint64_t end);
// The boxes inside `parent` / at the top level, in order; 1 to 7 trailing bytes are
// ignored, and the first bad header fails the list.
Result<std::vector<Mp4Box>> read_child_boxes(ByteView input, const Mp4Box& parent);
Result<std::vector<Mp4Box>> read_top_level_boxes(ByteView input);
// The first child of that type, or nothing.
const Mp4Box* find_box(const std::vector<Mp4Box>& boxes, std::string_view type);

// The usable tracks of `moov`, in trak order.
Result<std::vector<Mp4Track>> read_tracks(ByteView input, const Mp4Box& moov);
// One track's samples in decode order from its stbl children; fails when the track
// has neither stco nor co64 (read_tracks then leaves it out) or its tables are
// damaged. `track_id` only names the track in errors.
Result<std::vector<Mp4Sample>> read_sample_table(ByteView input, const std::vector<Mp4Box>& stbl_children,
                                                 std::uint32_t track_id = 0);

// Whether `head` (a file's first bytes) starts with a box header of the MP4 family
// (ISO base media, QuickTime): "ftyp", or a "moov", "mdat", "wide", "free" or
// "skip" box of a file written without one.
bool looks_like_mp4(ByteView head);
// What keeps a movie of the MP4 family from playing: a box that runs past the
// end of the file (cut short, or a size no file has), no moov box ("no moov
// box"), no usable track ("no usable tracks in MP4"), a damaged sample table or
// samples past the end (read_tracks' errors), or a track whose picture is larger
// than any video ("track picture <w>x<h> too large"). Success otherwise; the
// samples themselves are not decoded.
Status check_movie(ByteView input);

}  // namespace quorbelle::media
