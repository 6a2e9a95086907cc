/*
 * Turns an MP4 file held in memory into box lists and per-track sample records, and uses them to
 * judge whether a movie holds together. A walk over a byte range lists its boxes, a lookup by type
 * picks one, and a bounded view of its payload serves the field reads. Each sample table has its
 * entry count checked against its box before the expansion loop reads entries unchecked. Box
 * positions refer to the input, so every step needs the same input.
 */
#include "core/media/mp4_reader.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

namespace quorbelle::media {
namespace {

// Shifts in one byte at a time, so 00 00 01 02 gives 258. There is no length check: the caller
// must know that `bytes` bytes exist at `p`, and more than 8 would push the first ones out.
std::uint64_t load_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

std::string type_text(const Mp4Box& box) { return std::string(box.box_type.data(), 4); }

// The payload of one box with reads that cannot leave it.
class Payload {
 public:
  // The box must come from read_box_header on this same input, which has checked that size covers
  // the header and that the box lies inside the input.
  Payload(ByteView input, const Mp4Box& box)
      : data_(input.subspan(box.payload_offset(), box.size - box.header_len)), type_(type_text(box)) {}

  std::uint64_t size() const { return data_.size(); }
  // Compares by subtraction because at + len could wrap for huge values and seem to fit.
  bool has(std::uint64_t at, std::uint64_t len) const { return at <= data_.size() && len <= data_.size() - at; }
  // The caller has checked has(at, bytes).
  std::uint64_t be(std::uint64_t at, int bytes) const { return load_be(data_.data() + at, bytes); }

  Result<std::uint64_t> field(std::uint64_t at, int bytes) const {
    if (!has(at, bytes)) return invalid_data(fmt::format("{} box too short", type_));
    return be(at, bytes);
  }
  // The entry count at offset 4 of a table of `entry_size`-byte entries starting at
  // `first`, checked against the room the box has for them.
  Result<std::uint64_t> entry_count(std::uint64_t first, std::uint64_t entry_size) const {
    auto count = field(4, 4);
    if (!count) return count;
    // has(first, 0) goes first so that the subtraction cannot wrap. A stco payload of 12 bytes has
    // room for (12 - 8) / 4 = 1 entry, so a count of 3 fails; spare bytes after the entries are
    // accepted.
    if (!has(first, 0) || *count > (data_.size() - first) / entry_size) {
      return invalid_data(fmt::format("{} entry count {} past its box", type_, *count));
    }
    return count;
  }

 private:
  ByteView data_;
  std::string type_;
};

// read_tracks looks for kNotFound to leave out one track; another code here would fail the whole
// read.
Error missing(std::string_view what) { return Error(ErrorCode::kNotFound, fmt::format("no {}", what)); }

// Run-length table (stts, ctts): each entry repeats its value `count` times.
class RunLengthCursor {
 public:
  // The pointer is borrowed, so the table must outlive the cursor, and null makes next() give the
  // fallback each time. `entries` must have passed entry_count(8, 8), since next() reads
  // unchecked.
  RunLengthCursor(const Payload* table, std::uint64_t entries) : table_(table), entries_(entries) {}
  // The next value, or `fallback` once the table is used up.
  std::uint32_t next(std::uint32_t fallback) {
    // A loop, because entries with count 0 must be skipped. Entries (3, 10) and (1, 20) yield 10,
    // 10, 10, 20, then the fallback.
    while (table_ != nullptr && entry_ < entries_ && left_ == 0) {
      left_ = table_->be(8 + 8 * entry_, 4);
      value_ = static_cast<std::uint32_t>(table_->be(12 + 8 * entry_, 4));
      ++entry_;
    }
    if (left_ == 0) return fallback;
    --left_;
    return value_;
  }

 private:
  const Payload* table_;
  std::uint64_t entries_;
  std::uint64_t entry_ = 0;
  std::uint64_t left_ = 0;
  std::uint32_t value_ = 0;
};

}  // namespace

Result<Mp4Box> read_box_header(ByteView input, std::uint64_t offset, std::uint64_t end) {
  end = std::min<std::uint64_t>(end, input.size());
  if (offset > end || end - offset < 8) return invalid_data(fmt::format("invalid box size {} at {}", 0, offset));
  Mp4Box box;
  box.offset = offset;
  const std::uint8_t* p = input.data() + offset;
  const std::uint64_t size32 = load_be(p, 4);
  std::copy(p + 4, p + 8, box.box_type.begin());
  if (size32 == 0) {
    box.header_len = 8;
    box.size = end - offset;
  } else if (size32 == 1) {
    if (end - offset < 16) return invalid_data(fmt::format("truncated 64-bit box at {}", offset));
    box.header_len = 16;
    box.size = load_be(p + 8, 8);
  } else {
    box.header_len = 8;
    box.size = size32;
  }
  // Compares with the bytes left, as offset + size could wrap for a 64-bit size near the maximum.
  // The lower bound matters to walk as well: an accepted box has at least 8 bytes, so the walk
  // moves forward and ends.
  if (box.size < box.header_len || box.size < 8 || box.size > end - offset) {
    return invalid_data(fmt::format("invalid box size {} at {}", box.size, offset));
  }
  return box;
}

namespace {

Result<std::vector<Mp4Box>> walk(ByteView input, std::uint64_t start, std::uint64_t end) {
  std::vector<Mp4Box> boxes;
  std::uint64_t at = start;
  // The first comparison guards the unsigned subtraction when `start` lies past `end`.
  while (at <= end && end - at >= 8) {
    auto box = read_box_header(input, at, end);
    if (!box) return box.error();
    boxes.push_back(*box);
    at = box->end();
  }
  return boxes;
}

}  // namespace

Result<std::vector<Mp4Box>> read_child_boxes(ByteView input, const Mp4Box& parent) {
  return walk(input, parent.payload_offset(), parent.end());
}

Result<std::vector<Mp4Box>> read_top_level_boxes(ByteView input) { return walk(input, 0, input.size()); }

// The pointer refers to an element of `boxes`, so it is valid while that vector lives and is not
// changed.
const Mp4Box* find_box(const std::vector<Mp4Box>& boxes, std::string_view type) {
  auto it = std::find_if(boxes.begin(), boxes.end(), [&](const Mp4Box& b) { return b.is(type); });
  return it == boxes.end() ? nullptr : &*it;
}

Result<std::vector<Mp4Sample>> read_sample_table(ByteView input, const std::vector<Mp4Box>& stbl,
                                                 std::uint32_t track_id) {
  const Mp4Box* stts_box = find_box(stbl, "stts");
  const Mp4Box* stsz_box = find_box(stbl, "stsz");
  const Mp4Box* stsc_box = find_box(stbl, "stsc");
  if (!stts_box || !stsz_box || !stsc_box) return missing("sample table");
  const Mp4Box* stco_box = find_box(stbl, "stco");
  const Mp4Box* co64_box = stco_box ? nullptr : find_box(stbl, "co64");
  if (!stco_box && !co64_box) return missing("chunk offsets");
  const Mp4Box* stss_box = find_box(stbl, "stss");
  const Mp4Box* ctts_box = find_box(stbl, "ctts");

  const Payload stts(input, *stts_box);
  auto stts_entries = stts.entry_count(8, 8);
  if (!stts_entries) return stts_entries.error();
  std::uint64_t total = 0;  // J, the track's sample count
  for (std::uint64_t m = 0; m < *stts_entries; ++m) {
    const std::uint64_t n = stts.be(8 + 8 * m, 4);
    // Sticks at the maximum, since a wrapped sum would pass for a short track.
    total = total > UINT64_MAX - n ? UINT64_MAX : total + n;
  }

  const Payload stsz(input, *stsz_box);
  // stsz has a shared sample size at 4 and its count at 8, so entry_count does not fit it. With a
  // nonzero shared size the stored count is ignored and stts alone sets the number of samples.
  auto constant_size = stsz.field(4, 4);
  if (!constant_size) return constant_size.error();
  std::uint64_t size_count = total;
  if (*constant_size == 0) {
    auto count = stsz.field(8, 4);
    if (!count) return count.error();
    if (!stsz.has(12, 0) || *count > (stsz.size() - 12) / 4) {
      return invalid_data(fmt::format("stsz entry count {} past its box", *count));
    }
    size_count = *count;
  }

  const Payload offsets(input, stco_box ? *stco_box : *co64_box);
  const int offset_width = stco_box ? 4 : 8;
  auto chunk_total = offsets.entry_count(8, offset_width);
  if (!chunk_total) return chunk_total.error();

  const Payload stsc(input, *stsc_box);
  auto stsc_entries = stsc.entry_count(8, 12);
  if (!stsc_entries) return stsc_entries.error();

  std::unordered_set<std::uint32_t> sync;
  std::optional<Payload> stss;
  // No stss box makes each sample a sync sample, while an empty one makes none, so the box's
  // presence is tested apart from the set.
  if (stss_box) {
    stss.emplace(input, *stss_box);
    auto n = stss->entry_count(8, 4);
    if (!n) return n.error();
    sync.reserve(static_cast<std::size_t>(*n));
    for (std::uint64_t i = 0; i < *n; ++i) sync.insert(static_cast<std::uint32_t>(stss->be(8 + 4 * i, 4)));
  }
  std::optional<Payload> ctts;
  std::uint64_t ctts_entries = 0;
  if (ctts_box) {
    ctts.emplace(input, *ctts_box);
    auto n = ctts->entry_count(8, 8);
    if (!n) return n.error();
    ctts_entries = *n;
  }

  // The smaller count wins: 5 samples in stts and 2 sizes in stsz give at most 2. This also keeps
  // the sample index inside the stsz list.
  const std::uint64_t limit = std::min(total, size_count);
  // With one size for all samples, the table may claim far more samples than the
  // file holds; what may be kept is bounded by the bytes they would need.
  const std::uint64_t room = *constant_size == 0 ? limit : std::min(limit, input.size() / *constant_size + 1);
  std::vector<Mp4Sample> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(room, 1u << 20)));

  RunLengthCursor durations(&stts, *stts_entries);
  RunLengthCursor composition(ctts ? &*ctts : nullptr, ctts_entries);
  std::uint64_t data_bytes = 0;
  std::uint64_t k = 0;  // first stsc entry whose first_chunk lies past the chunk
  // Chunks count from 1, as in stsc, and entry k - 1 is the one in force. With the single entry
  // (3, 2), chunks 1 and 2 leave k at 0 and hold one sample each; chunk 3 moves k to 1 and holds
  // two.
  for (std::uint64_t c = 1; c <= *chunk_total && out.size() < limit; ++c) {
    while (k < *stsc_entries && stsc.be(8 + 12 * k, 4) <= c) ++k;
    const std::uint64_t per_chunk = k > 0 ? stsc.be(12 + 12 * (k - 1), 4) : 1;
    std::uint64_t at = offsets.be(8 + offset_width * (c - 1), offset_width);
    for (std::uint64_t j = 0; j < per_chunk && out.size() < limit; ++j) {
      const std::uint64_t i = out.size();
      const auto size = static_cast<std::uint32_t>(*constant_size != 0 ? *constant_size : stsz.be(12 + 4 * i, 4));
      if (at > input.size() || size > input.size() - at) {
        return invalid_data(fmt::format("sample {} of track {} runs past the end of the file", i + 1, track_id));
      }
      data_bytes += size;
      // Chunks may overlap, so each sample can fit in the file while their number runs into
      // billions. A size list limits that number by its own length; a shared size does not, hence
      // this running total.
      if (*constant_size != 0 && data_bytes > input.size()) {
        return invalid_data(fmt::format("track {} claims more sample data than the file holds", track_id));
      }
      Mp4Sample s;
      s.offset = at;
      s.size = size;
      s.duration = durations.next(0);
      s.composition_offset = composition.next(0);
      // stss numbers samples from 1, whereas i counts from 0.
      s.is_sync = !stss_box || sync.contains(static_cast<std::uint32_t>(i + 1));
      out.push_back(s);
      at += size;
    }
  }
  return out;
}

Result<std::vector<Mp4Track>> read_tracks(ByteView input, const Mp4Box& moov) {
  auto children = read_child_boxes(input, moov);
  if (!children) return children.error();
  std::vector<Mp4Track> tracks;
  for (const auto& trak : *children) {
    if (!trak.is("trak")) continue;
    // A trak that lacks a box or whose boxes cannot be listed is left out.
    auto tc = read_child_boxes(input, trak);
    if (!tc) continue;
    const Mp4Box* tkhd = find_box(*tc, "tkhd");
    const Mp4Box* mdia = find_box(*tc, "mdia");
    if (!tkhd || !mdia) continue;
    auto mc = read_child_boxes(input, *mdia);
    if (!mc) continue;
    const Mp4Box* mdhd = find_box(*mc, "mdhd");
    const Mp4Box* hdlr = find_box(*mc, "hdlr");
    const Mp4Box* minf = find_box(*mc, "minf");
    if (!mdhd || !hdlr || !minf) continue;
    const Payload handler_box(input, *hdlr);
    if (!handler_box.has(8, 4)) continue;
    const std::uint64_t handler = handler_box.be(8, 4);
    const bool is_video = handler == 0x76696465;  // "vide"
    const bool is_audio = handler == 0x736f756e;  // "soun"
    // Other handlers leave here, before the field checks below, so their damaged fields do not
    // fail the read.
    if (!is_video && !is_audio) continue;

    Mp4Track track;
    track.is_audio = is_audio;
    const Payload th(input, *tkhd);
    auto th_version = th.field(0, 1);
    if (!th_version) return th_version.error();
    // Version 1 stores the two times before this field in 64 bits: 4 + 8 + 8 = 20, against 4 + 4 +
    // 4 = 12. The timescale in mdhd sits at the same two places.
    auto id = th.field(*th_version == 1 ? 20 : 12, 4);
    if (!id) return id.error();
    track.track_id = static_cast<std::uint32_t>(*id);
    const Payload mh(input, *mdhd);
    auto mh_version = mh.field(0, 1);
    if (!mh_version) return mh_version.error();
    auto timescale = mh.field(*mh_version == 1 ? 20 : 12, 4);
    if (!timescale) return timescale.error();
    // Every duration in seconds divides by it.
    if (*timescale == 0) return invalid_data(fmt::format("track {} has timescale 0", track.track_id));
    track.timescale = static_cast<std::uint32_t>(*timescale);

    auto minf_children = read_child_boxes(input, *minf);
    if (!minf_children) continue;
    const Mp4Box* stbl = find_box(*minf_children, "stbl");
    if (!stbl) continue;
    auto stbl_children = read_child_boxes(input, *stbl);
    if (!stbl_children) continue;
    if (!find_box(*stbl_children, "stsd")) continue;
    auto samples = read_sample_table(input, *stbl_children, track.track_id);
    if (!samples) {
      if (samples.error().code() == ErrorCode::kNotFound) continue;
      return samples.error();
    }
    track.samples = std::move(*samples);
    tracks.push_back(std::move(track));
  }
  return tracks;
}

bool looks_like_mp4(ByteView head) {
  // Size and type take 8 bytes; the size value is not looked at.
  if (head.size() < 8) return false;
  const std::string_view type(reinterpret_cast<const char*>(head.data()) + 4, 4);
  return type == "ftyp" || type == "moov" || type == "mdat" || type == "wide" || type == "free" || type == "skip";
}

namespace {

// No video has a longer side: 8K is 7680 pixels wide, and the largest picture
// the common codecs' levels define stops well short of this.
constexpr std::uint64_t kMaxMovieSide = 16384;

}  // namespace

Status check_movie(ByteView input) {
  auto boxes = read_top_level_boxes(input);
  if (!boxes) return boxes.error();
  // The last movie box is the one players use when a writer left an empty one
  // in front (fast start moves that one too).
  const Mp4Box* moov = nullptr;
  for (const Mp4Box& box : *boxes) {
    // There is no break, so a later moov replaces an earlier one; find_box would give the first.
    if (box.is("moov")) moov = &box;
  }
  if (!moov) return invalid_data("no moov box");
  auto children = read_child_boxes(input, *moov);
  if (!children) return children.error();
  auto tracks = read_tracks(input, *moov);
  if (!tracks) return tracks.error();
  if (tracks->empty()) return invalid_data("no usable tracks in MP4");
  // The presentation size in tkhd, 16.16 fixed point, after the matrix: at 76
  // in a version 0 box, at 88 in a version 1 box.
  for (const Mp4Box& trak : *children) {
    // Goes over the trak boxes again, so tracks that read_tracks left out have their picture size
    // checked too.
    if (!trak.is("trak")) continue;
    auto tc = read_child_boxes(input, trak);
    if (!tc) continue;
    const Mp4Box* tkhd = find_box(*tc, "tkhd");
    if (!tkhd) continue;
    const Payload header(input, *tkhd);
    if (!header.has(0, 1)) continue;
    // Creation time, modification time and duration each grow from 4 to 8 bytes in version 1,
    // which moves the size by 12.
    const std::uint64_t at = header.be(0, 1) == 1 ? 88 : 76;
    if (!header.has(at, 8)) continue;
    // The shift drops the 16 fraction bits: 0x07800000 becomes 1920.
    const std::uint64_t width = header.be(at, 4) >> 16;
    const std::uint64_t height = header.be(at + 4, 4) >> 16;
    if (width > kMaxMovieSide || height > kMaxMovieSide) {
      return invalid_data(fmt::format("track picture {}x{} too large", width, height));
    }
  }
  return {};
}

}  // namespace quorbelle::media
