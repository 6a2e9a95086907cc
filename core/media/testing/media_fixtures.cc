/*
 * Supplies tests with media files, command output and captured log lines. Real videos come from an
 * ffmpeg command that is built from a spec, run as a child process and kept in a shared folder
 * under a name derived from that spec; the probing helpers run the same tools and cut up their
 * text. Synthetic MP4 bytes are nested from small box builders, where the sample data and the
 * index must walk the tracks in the same order for the offsets to hold. Log captures share one
 * static list, so making a new capture also empties what an older one would report.
 */
#include "core/media/testing/media_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/media/image_decode.h"
#include "core/media/jpeg_encode.h"
#include "core/testing/log_capture.h"

extern char** environ;

namespace quorbelle::media::testing {
namespace {

// Appends the low `bytes` bytes of v, most significant first, and drops anything above them:
// put(out, 0x200, 4) appends 00 00 02 00.
void put(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Empty lines are dropped, which lets callers look at line.front() without a check.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The name is the cache key, and extra_args is not part of it: specs that differ only there need
// different extra_name values, or the second gets the first one's file. The defaults give
// "v10.00s_160x120_25fps_g50_b2_a0.00.mp4".
std::string spec_name(const VideoSpec& s) {
  return fmt::format("v{:.2f}s_{}x{}_{}fps_g{}_b{}_a{:.2f}{}{}.mp4", s.seconds, s.width, s.height, s.fps,
                     s.gop_frames, s.bframes, s.audio_seconds, s.faststart ? "_fast" : "",
                     s.extra_name.empty() ? "" : "_" + s.extra_name);
}

// Run-length entries (count, value) of a per-sample list.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(const std::vector<std::uint32_t>& values) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (auto v : values) {
    // Only neighbours merge, because the order of samples must survive: 40, 40, 20, 40 becomes (2,
    // 40), (1, 20), (1, 40).
    if (!out.empty() && out.back().second == v) {
      ++out.back().first;
    } else {
      out.emplace_back(1, v);
    }
  }
  return out;
}

// stts and ctts share this layout: the number of entries, then a count and a value for each.
// Values 40, 40, 20 are written as 2, then 2, 40, then 1, 20.
Bytes run_table(const std::string& type, const std::vector<std::uint32_t>& values) {
  auto entries = runs(values);
  Bytes p = be32(static_cast<std::uint32_t>(entries.size()));
  for (auto [count, value] : entries) {
    put(p, count, 4);
    put(p, value, 4);
  }
  return full_box(type, 0, 0, p);
}

Bytes sample_data(const SynthTrack& t) {
  Bytes out;
  // Samples lie back to back without padding, which the running offset in synth_moov relies on.
  // The fill byte wraps, so different samples can look alike: sample 16 of track 1 and sample 0 of
  // track 2 are both 0x20.
  for (std::size_t k = 0; k < t.sizes.size(); ++k) out.insert(out.end(), t.sizes[k], static_cast<std::uint8_t>((t.track_id * 16 + k) & 0xff));
  return out;
}

// What this capture has collected since it was made. The lines come from the
// binary's one process logger (core/testing), which other tests of the same binary
// read too: a second installed logger would free the first one's sink under them.
struct CapturedLines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

CapturedLines& captured() {
  static CapturedLines c;
  return c;
}

}  // namespace

// Lines logged earlier are taken from the process logger and thrown away; clearing the shared list
// then removes what previous captures had moved into it.
LogCapture::LogCapture() {
  (void)quorbelle::testing::LogCapture::instance().take();
  std::lock_guard lock(captured().mutex);
  captured().lines.clear();
}

// Newly taken lines are appended to the shared list and the whole list is returned as a copy, so a
// later call still includes what an earlier one returned.
std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> more = quorbelle::testing::LogCapture::instance().take();
  std::lock_guard lock(captured().mutex);
  captured().lines.insert(captured().lines.end(), std::make_move_iterator(more.begin()),
                          std::make_move_iterator(more.end()));
  return captured().lines;
}

bool LogCapture::saw(const std::string& fragment) const {
  for (const auto& line : lines()) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Returns once both output pipes are finished and the child has been reaped. The exit code stays
// -1 when a pipe or the spawn fails. `argv` needs at least the program name, as args[0] is what
// gets looked up.
CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of children started by other threads, where a stray
  // write end would delay end of file. The copies made by dup2 below lose the flag and stay open
  // in the intended child.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // With an empty standard input, a tool that reads keys, as ffmpeg does, cannot wait for or
  // swallow the test runner's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn; the null entry added afterwards
  // marks the end of the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent must also give up its write ends here: while one stays open, the reads below never
  // see end of file and the loop would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned == 0) {
    // Both pipes are served together, since a child blocked on a full stderr pipe would hang if
    // the parent were waiting for stdout alone.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        // A closed pipe may report POLLHUP without POLLIN; it still has to be read, because the
        // read returning 0 is what retires it.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          // poll skips entries with a negative descriptor, so a finished pipe no longer wakes the
          // loop. The descriptor itself is closed at the end through out_pipe or err_pipe.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code of its own and is reported as 128, whichever
    // signal it was.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return result;
}

// `command -v` is built into the shell, hence the sh. The name is pasted into the command text, so
// pass a plain program name.
bool have_tool(const std::string& name) {
  return run_command({"sh", "-c", "command -v " + name + " >/dev/null"}).exit_code == 0;
}

fs::path fixture_dir() {
  fs::path dir;
  if (const char* bin = std::getenv("QB_BINARY_DIR")) {
    dir = fs::path(bin) / "media_fixtures";
  } else {
    dir = fs::temp_directory_path() / fmt::format("qb-media-fixtures-{}", ::getuid());
  }
  // A folder that already exists is no error. A real failure shows up later, when video_fixture
  // cannot open its lock file there.
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

std::optional<fs::path> video_fixture(const VideoSpec& spec) {
  const fs::path dir = fixture_dir();
  const fs::path file = dir / spec_name(spec);
  // Looking without the lock is enough, because a file gets its final name only by a rename after
  // ffmpeg has finished it.
  if (fs::exists(file)) return file;
  // One maker at a time; the others find the file when they get the lock.
  int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0) return std::nullopt;
  ::flock(lock, LOCK_EX);
  std::optional<fs::path> made;
  // Another process may have made the file while this one waited for the lock.
  if (fs::exists(file)) {
    made = file;
  } else {
    // The temporary file sits in the same folder so that the rename stays within one file system,
    // and it ends in .mp4 because ffmpeg picks the container by extension. A leftover from an
    // interrupted run is overwritten through -y.
    const fs::path temp = dir / (spec_name(spec) + ".tmp.mp4");
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     fmt::format("testsrc2=size={}x{}:rate={}:duration={}", spec.width, spec.height,
                                                 spec.fps, spec.seconds)};
    if (spec.audio_seconds > 0) {
      argv.insert(argv.end(), {"-f", "lavfi", "-i",
                               fmt::format("sine=frequency=440:sample_rate=44100:duration={}", spec.audio_seconds)});
    }
    // Equal -g and -keyint_min with scene-cut detection off put key frames at fixed places: 50 at
    // 25 fps means frames 0, 50, 100, or 0 s, 2 s, 4 s.
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-threads", "2", "-pix_fmt", "yuv420p", "-g",
                             std::to_string(spec.gop_frames), "-keyint_min", std::to_string(spec.gop_frames),
                             "-sc_threshold", "0", "-bf", std::to_string(spec.bframes)});
    if (spec.audio_seconds > 0) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "64k"});
    if (spec.faststart) argv.insert(argv.end(), {"-movflags", "+faststart"});
    // Extra options must come before the output path to apply to it.
    argv.insert(argv.end(), spec.extra_args.begin(), spec.extra_args.end());
    argv.push_back(temp.string());
    auto run = run_command(argv);
    if (run.exit_code == 0 && ::rename(temp.c_str(), file.c_str()) == 0) {
      made = file;
    } else {
      std::fprintf(stderr, "ffmpeg failed (%d): %s\n", run.exit_code, run.err.c_str());
      std::error_code ignored;
      fs::remove(temp, ignored);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return made;
}

std::vector<std::string> probe_packets(const fs::path& input, const std::string& stream) {
  auto run = run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                          "packet=pts,dts,flags,size", "-of", "csv=p=0", input.string()});
  return lines_of(run.out);
}

std::vector<std::string> frame_hashes(const fs::path& input, const std::string& stream) {
  auto run = run_command({"ffmpeg", "-v", "error", "-i", input.string(), "-map", "0:" + stream, "-f", "framemd5", "-"});
  std::vector<std::string> out;
  for (const auto& line : lines_of(run.out)) {
    if (line.front() == '#') continue;
    // The hash is the last comma-separated column. Blanks after the comma are kept, so compare
    // these strings with each other rather than with a bare hash.
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

Bytes be32(std::uint32_t v) {
  Bytes out;
  put(out, v, 4);
  return out;
}

Bytes be64(std::uint64_t v) {
  Bytes out;
  put(out, v, 8);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The size field counts its own 8 header bytes, so an empty payload gives 8. It is 32 bits wide,
// and `type` must have exactly four characters for the header to be valid.
Bytes box(const std::string& type, const Bytes& payload) {
  Bytes out = be32(static_cast<std::uint32_t>(payload.size() + 8));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Version and flags share one word, the version in the top byte: version 0 with flags 3 gives 00
// 00 00 03.
Bytes full_box(const std::string& type, std::uint8_t version, std::uint32_t flags, const Bytes& payload) {
  Bytes p = be32((std::uint32_t{version} << 24) | (flags & 0xffffff));
  p.insert(p.end(), payload.begin(), payload.end());
  return box(type, p);
}

// `data_offset` is the file position of the first sample byte, past the mdat header. The position
// runs on from track to track, matching the order in which synth_mp4 joins the sample data.
Bytes synth_moov(const std::vector<SynthTrack>& tracks, std::uint64_t data_offset) {
  // The movie duration is fixed at 12345 units of 1/1000 s, or 12.345 s, whatever the tracks add
  // up to.
  Bytes mvhd = full_box("mvhd", 0, 0, cat({be32(0), be32(0), be32(1000), be32(12345), Bytes(80, 0)}));
  Bytes traks;
  std::uint64_t at = data_offset;
  for (const auto& t : tracks) {
    Bytes tkhd = full_box("tkhd", 0, 3, cat({be32(0), be32(0), be32(t.track_id), be32(0), be32(0), Bytes(60, 0)}));
    Bytes mdhd = full_box("mdhd", 0, 0, cat({be32(0), be32(0), be32(t.timescale), be32(0), be32(0)}));
    Bytes hdlr_body = cat({be32(0)});
    hdlr_body.insert(hdlr_body.end(), t.handler.begin(), t.handler.end());
    // Twelve reserved bytes and the terminator of an empty handler name.
    hdlr_body.insert(hdlr_body.end(), 13, 0);
    Bytes hdlr = full_box("hdlr", 0, 0, hdlr_body);

    // With no sample entries the track names no codec, so these files exercise the sample tables
    // and cannot be decoded.
    Bytes stsd = full_box("stsd", 0, 0, be32(0));
    Bytes stts = run_table("stts", t.durations);
    Bytes stsc = full_box("stsc", 0, 0, cat({be32(1), be32(1), be32(t.samples_per_chunk), be32(1)}));
    Bytes sizes = cat({be32(0), be32(static_cast<std::uint32_t>(t.sizes.size()))});
    for (auto s : t.sizes) put(sizes, s, 4);
    Bytes stsz = full_box("stsz", 0, 0, sizes);
    // Rounds up so that a short last chunk counts: 5 samples at 2 per chunk make 3 chunks.
    // samples_per_chunk must not be 0.
    const std::size_t chunks = (t.sizes.size() + t.samples_per_chunk - 1) / t.samples_per_chunk;
    Bytes offsets = be32(static_cast<std::uint32_t>(chunks));
    for (std::size_t c = 0; c < chunks; ++c) {
      // The chunk's start is written before its samples are added. Sizes 10, 20, 30 at 2 per chunk
      // from offset 100 give 100 and 130, and the next track starts at 160. Without co64 only the
      // low 32 bits are stored.
      put(offsets, at, t.co64 ? 8 : 4);
      for (std::size_t k = c * t.samples_per_chunk; k < std::min(t.sizes.size(), (c + 1) * t.samples_per_chunk); ++k) {
        at += t.sizes[k];
      }
    }
    Bytes chunk_box = full_box(t.co64 ? "co64" : "stco", 0, 0, offsets);
    Bytes stbl_body = cat({stsd, stts, stsc, stsz, chunk_box});
    // An empty list still writes an stss box, which says that no sample is a key frame; leaving
    // the box out says that all are.
    if (t.sync) {
      Bytes p = be32(static_cast<std::uint32_t>(t.sync->size()));
      for (auto n : *t.sync) put(p, n, 4);
      stbl_body = cat({stbl_body, full_box("stss", 0, 0, p)});
    }
    if (!t.ctts.empty()) stbl_body = cat({stbl_body, run_table("ctts", t.ctts)});
    Bytes minf = box("minf", box("stbl", stbl_body));
    traks = cat({traks, box("trak", cat({tkhd, box("mdia", cat({mdhd, hdlr, minf}))}))});
  }
  return box("moov", cat({mvhd, traks}));
}

Bytes synth_mp4(const std::vector<SynthTrack>& tracks, const SynthOptions& options) {
  Bytes ftyp = options.ftyp ? box("ftyp", cat({to_bytes("isom"), be32(0x200), to_bytes("isomiso2mp41")})) : Bytes{};
  Bytes data;
  for (const auto& t : tracks) {
    Bytes d = sample_data(t);
    data.insert(data.end(), d.begin(), d.end());
  }
  Bytes mdat = box("mdat", data);
  // The first sample follows ftyp and the 8-byte mdat header: 28 + 8 = 36, or 8 without ftyp.
  if (!options.moov_first) {
    return cat({ftyp, mdat, synth_moov(tracks, ftyp.size() + 8)});
  }
  // The moov's size does not depend on the offsets it holds.
  const std::size_t moov_size = synth_moov(tracks, 0).size();
  // An offset's width depends on co64 and not on its value, so this second build has the measured
  // size and its offsets land inside the mdat that follows.
  return cat({ftyp, synth_moov(tracks, ftyp.size() + moov_size + 8), mdat});
}

Bytes grey_jpeg(std::uint32_t w, std::uint32_t h) {
  Image img;
  img.width = w;
  img.height = h;
  img.format = PixelFormat::kRgb8;
  img.pixels.assign(std::size_t{w} * h * 3, 90);
  return encode_jpeg(img, 90).value();
}

}  // namespace quorbelle::media::testing
