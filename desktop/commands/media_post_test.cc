// Posting media between two real nodes on 127.0.0.1: A posts through the
// dispatcher as the page does, with its real store, media folder and HLS cache;
// B receives the message through gossip into its own store and fetches the file
// from A over media v2. The two nodes are made once for the whole suite.
#include "desktop/commands/media_post.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/base/file_io.h"
#include "core/media/faststart.h"
#include "core/media/hls.h"
#include "core/media/hls_cache.h"
#include "core/media/image_decode.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/mp4_reader.h"
#include "core/media/testing/media_fixtures.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "core/wire/group.h"
#include "desktop/commands/media_posting.h"
#include "desktop/commands/testing/command_node.h"
#include "desktop/state/app_state.h"
#include "desktop/state/content_filter.h"
#include "desktop/state/upload_record.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandNode;
using namespace std::chrono_literals;

using testing::kWorldGroup;
using testing::kWorldOtherGroup;
const std::string& kGroup = kWorldGroup;
const std::string& kOtherGroup = kWorldOtherGroup;
const std::string kGroupName(testing::kWorldGroupName);
const std::string kOtherGroupName(testing::kWorldOtherGroupName);

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string cid_of_file(const fs::path& path) { return media::compute_cid(as_bytes(read(path))); }

// A one-page PDF as a text editor would write it.
std::string tiny_pdf() {
  return "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
         "3 0 obj<</Type/Page/MediaBox[0 0 200 200]/Parent 2 0 R>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
}

// The bytes of a file made by ffmpeg from its test pattern.
std::string ffmpeg_sample(const fs::path& out, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  auto made = media::testing::run_command(argv);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return read(out);
}

std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    crc ^= static_cast<std::uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
std::uint32_t get_be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// The position of a box's four type letters at the top level of an MP4.
std::size_t top_box(const std::string& mp4, std::string_view type) {
  std::size_t at = 0;
  while (at + 8 <= mp4.size()) {
    if (mp4.compare(at + 4, 4, type) == 0) return at + 4;
    const std::uint32_t size = get_be32(mp4, at);
    if (size < 8) break;
    at += size;
  }
  ADD_FAILURE() << "no " << type << " box";
  return 0;
}

constexpr std::string_view kDamagedPicture = "No se puede publicar la imagen: el archivo está dañado o incompleto";
constexpr std::string_view kHugePicture = "No se puede publicar la imagen: sus dimensiones son demasiado grandes";
constexpr std::string_view kDamagedMovie = "No se puede publicar el video: el archivo está dañado o incompleto";

// The process's peak resident memory in bytes, since the last reset_peak_memory.
std::uint64_t peak_memory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
std::uint64_t resident_memory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The CID of a file, read in pieces.
std::string streamed_cid(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 digest;
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    digest.update(ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(in.gcount())));
  }
  const Sha256Digest d = digest.finish();
  return to_hex(ByteView(d.data(), d.size()));
}

class MediaPost : public testing::TwoNodeTest {
 protected:
  static fs::path page_file(const std::string& name) { return world().files() / name; }

  static json post(const fs::path& file, const std::string& mime, const std::string& group = kGroup) {
    CommandReply r = A().invoke("send_media_file", {{"groupId", group}, {"filePath", file.string()}, {"mimeType", mime}});
    EXPECT_TRUE(r.ok) << file << ": " << r.text;
    return r.ok ? json::parse(r.text) : json();
  }

  static fs::path media_root(CommandNode& n) { return media::media_root_dir(n.data_dir(), std::nullopt); }
  static fs::path group_dir(CommandNode& n, const std::string& group, const std::string& name) {
    return media_root(n) / *media::group_folder_name(group, name);
  }

  static bool in_hls_cache(CommandNode& n, const std::string& cid) {
    auto found = n.run([](state::AppState& s, std::string key) -> runtime::Task<bool> {
      auto guard = co_await s.hls_cache->mutex.lock();
      co_return s.hls_cache->cache.contains(key);
    }(n.state(), cid));
    return found.value_or(false);
  }

  // The upload lists of A's "upload-progress" events, in order.
  static std::vector<json> upload_events() {
    std::vector<json> out;
    for (const std::string& p : A().node().payloads("upload-progress")) out.push_back(json::parse(p));
    return out;
  }

  // A's one upload was listed once and then left the strip, and A's upload
  // table holds nothing.
  static void expect_listed_then_gone() {
    const std::vector<json> uploads = upload_events();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].size(), 1u);
    EXPECT_TRUE(uploads[1].empty());
    auto left = A().run([](state::AppState& s) -> runtime::Task<std::size_t> {
      auto table = co_await s.uploads->lock();
      co_return table ? (**table).size() : 99;
    }(A().state()));
    EXPECT_EQ(left, std::size_t{0});
  }

  // B's copy of the message once gossip has brought it.
  static std::optional<wire::ChatMessage> on_b(const std::string& group, const std::string& id) {
    std::optional<wire::ChatMessage> got;
    network::testing::wait_until(
        [&] {
          auto m = B().store().messages().get_message(group, id);
          if (m && *m) got = **m;
          return got.has_value();
        },
        20s);
    return got;
  }
};

TEST_F(MediaPost, EachKindOfFileIsStoredPreparedAndReachesTheOtherNode) {
  ASSERT_TRUE(media::testing::have_tool("ffmpeg"));
  put(page_file("foto.jpg"), std::string(reinterpret_cast<const char*>(media::testing::grey_jpeg(640, 480).data()),
                                         media::testing::grey_jpeg(640, 480).size()));
  auto png = media::testing::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x200",
                                          "-frames:v", "1", page_file("dibujo.png").string()});
  ASSERT_EQ(png.exit_code, 0) << png.err;
  auto video = media::testing::video_fixture({.seconds = 10, .width = 320, .height = 240});
  ASSERT_TRUE(video);
  fs::copy_file(*video, page_file("playa.mp4"), fs::copy_options::overwrite_existing);
  put(page_file("factura.pdf"), tiny_pdf());

  struct Case {
    std::string file;
    std::string mime;
    std::uint32_t width, height;
    bool thumb, hls;
  };
  const std::vector<Case> cases = {
      {"foto.jpg", "image/jpeg", 640, 480, true, false},
      {"dibujo.png", "image/png", 320, 200, true, false},
      {"playa.mp4", "video/mp4", 0, 0, true, true},
      {"factura.pdf", "application/pdf", 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    A().node().app().clear();
    const json v = post(page_file(c.file), c.mime);
    ASSERT_TRUE(v.is_object());
    const std::string cid = v.at("media_cid");
    const std::string id = v.at("id");

    // The page's record.
    EXPECT_EQ(v.at("group_id"), kGroup);
    EXPECT_EQ(v.at("sender_name"), "Ana");
    EXPECT_EQ(v.at("sender_peer_id"), A().node().peer().to_base58());
    EXPECT_EQ(v.at("media_filename"), c.file);
    EXPECT_EQ(v.at("media_type"), c.mime);
    EXPECT_TRUE(v.at("is_own") && v.at("media_available") && v.at("media_on_disk") && v.at("media_start_ready"));
    EXPECT_EQ(v.at("media_width"), c.width);
    EXPECT_EQ(v.at("media_height"), c.height);
    EXPECT_EQ(v.contains("thumb_data_b64"), c.thumb);
    EXPECT_EQ(v.contains("hls_init_cid"), c.hls);
    EXPECT_FALSE(v.contains("reply_to_id"));

    // The file in the group's folder under its name, indexed, its CID that of
    // the bytes on disk.
    const fs::path stored = group_dir(A(), kGroup, kGroupName) / c.file;
    ASSERT_TRUE(fs::is_regular_file(stored));
    EXPECT_EQ(cid_of_file(stored), cid);
    EXPECT_EQ(v.at("media_size"), fs::file_size(stored));
    auto rel = A().store().media().get_media_path(cid);
    ASSERT_TRUE(rel && *rel);
    EXPECT_EQ(**rel, *media::group_folder_name(kGroup, kGroupName) + "/" + c.file);
    if (c.mime == "video/mp4") {
      // Fast start: the source had its movie header last, the stored copy first.
      EXPECT_NE(cid_of_file(page_file(c.file)), cid);
      const std::string bytes = read(stored);
      auto boxes = media::read_top_level_boxes(as_bytes(bytes));
      ASSERT_TRUE(boxes);
      EXPECT_LT(media::find_box(*boxes, "moov")->offset, media::find_box(*boxes, "mdat")->offset);
      EXPECT_TRUE(fs::is_regular_file(A().data_dir() / "thumbs" / cid));
      EXPECT_TRUE(fs::is_regular_file(A().data_dir() / "thumbs_hq" / cid));
      ASSERT_FALSE(v.at("hls_segment_cids").empty());
      EXPECT_TRUE(in_hls_cache(A(), v.at("hls_init_cid")));
      for (const std::string seg : v.at("hls_segment_cids")) EXPECT_TRUE(in_hls_cache(A(), seg)) << seg;
      EXPECT_NE(v.at("hls_manifest").get<std::string>().find("#EXTM3U"), std::string::npos);
    } else {
      EXPECT_EQ(cid_of_file(page_file(c.file)), cid);
    }
    if (c.thumb) {
      // The thumbnail named is the one carried: its file holds the preview's bytes.
      const std::string thumb_cid = v.at("thumb_cid");
      const fs::path thumb = media_root(A()) / "_fragments" / thumb_cid;
      ASSERT_TRUE(fs::is_regular_file(thumb)) << thumb;
      auto preview = base64_decode(v.at("thumb_data_b64").get<std::string>());
      ASSERT_TRUE(preview);
      EXPECT_EQ(sha256_hex(*preview), thumb_cid);
      EXPECT_EQ(read(thumb), std::string(preview->begin(), preview->end()));
      auto inline_pic = media::decode_image(*preview);
      ASSERT_TRUE(inline_pic);
      EXPECT_LE(std::max(inline_pic->width, inline_pic->height), 400u);
    } else {
      EXPECT_EQ(v.at("thumb_cid"), "");
    }

    // Stored on A as answered, and the upload listed, then gone.
    auto mine = A().store().messages().get_message(kGroup, id);
    ASSERT_TRUE(mine && *mine);
    const std::vector<json> uploads = upload_events();
    ASSERT_EQ(uploads.size(), 2u);
    ASSERT_EQ(uploads[0].size(), 1u);
    EXPECT_EQ(uploads[0][0].at("filename"), c.file);
    EXPECT_EQ(uploads[0][0].at("bytes_total"), fs::file_size(page_file(c.file)));
    EXPECT_TRUE(uploads[1].empty());

    // B has the same message, and gets the same bytes from A.
    auto theirs = on_b(kGroup, id);
    ASSERT_TRUE(theirs) << "B did not receive the message";
    EXPECT_EQ(*theirs, **mine);
    // B's download scheduler fetches it from A on request and tells its page.
    state::queue_downloads_from_peer(B().node().network(), A().node().peer(), std::vector<std::string>{cid});
    ASSERT_TRUE(B().node().wait_for_event("media-ready", json(cid).dump(), 30s)) << "no media-ready on B";
    auto where = B().store().media().get_media_path(cid);
    ASSERT_TRUE(where);
    auto on_disk = media::resolve_media_file(B().data_dir(), media_root(B()), cid, *where);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(cid_of_file(*on_disk), cid);
  }
}

TEST_F(MediaPost, ACancelledUploadStopsAtEachCheckpointAndKeepsWhatWasDone) {
  auto video = media::testing::video_fixture({.seconds = 6, .width = 176, .height = 144, .extra_name = "cancel"});
  ASSERT_TRUE(video);
  fs::copy_file(*video, page_file("corto.mp4"), fs::copy_options::overwrite_existing);
  const Bytes fast = media::apply_faststart(*read_file(page_file("corto.mp4")));
  const std::string cid = media::compute_cid(fast);
  auto package = media::segment_video(fast);
  ASSERT_TRUE(package);
  const std::uint64_t total = fs::file_size(page_file("corto.mp4"));

  // One group per checkpoint, so each case starts from an empty folder.
  const std::map<UploadCheckpoint, std::string> groups = {{UploadCheckpoint::kRead, std::string(64, '1')},
                                                          {UploadCheckpoint::kThumbnails, std::string(64, '2')},
                                                          {UploadCheckpoint::kPackaged, std::string(64, '3')}};
  for (const auto& [point, group] : groups) {
    SCOPED_TRACE(static_cast<int>(point));
    A().node().app().clear();
    std::map<UploadCheckpoint, std::uint64_t> progress;
    CheckpointHook hook = [&, at = point](UploadCheckpoint now, state::UploadRecord& upload) {
      progress[now] = upload.bytes_sent.load();
      if (now == at) upload.cancelled.store(true);
    };
    auto reply = A().run(send_media_file(A().context(), {group, page_file("corto.mp4").string(), "video/mp4", 77}, hook));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, "UPLOAD_CANCELLED");

    auto count = A().store().messages().count_group_messages(group);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0) << "no message after a cancellation";
    const fs::path folder = group_dir(A(), group, "");
    const bool stored = fs::is_regular_file(folder / "corto.mp4");
    EXPECT_EQ(stored, point != UploadCheckpoint::kRead);
    if (stored) {
      EXPECT_EQ(cid_of_file(folder / "corto.mp4"), cid);
    }
    EXPECT_EQ(in_hls_cache(A(), package->init_cid), point == UploadCheckpoint::kPackaged);
    EXPECT_EQ(progress.rbegin()->first, point) << "no checkpoint after the cancelled one";

    // The page's bar moved with the work: half once read, more at each later point.
    EXPECT_EQ(progress.at(UploadCheckpoint::kRead), total / 2);
    if (point >= UploadCheckpoint::kThumbnails) {
      EXPECT_GT(progress.at(UploadCheckpoint::kThumbnails), total / 2);
    }
    if (point == UploadCheckpoint::kPackaged) {
      EXPECT_GT(progress.at(UploadCheckpoint::kPackaged), progress.at(UploadCheckpoint::kThumbnails));
    }

    expect_listed_then_gone();
  }
  // The thumbnails made before the second checkpoint stay.
  EXPECT_TRUE(fs::is_regular_file(A().data_dir() / "thumbs" / cid));
}

// A preparation that throws (a file too large for the memory left) answers
// with an error and takes its upload off the strip. Before, the exception left
// the command unanswered and the upload in the strip for good.
TEST_F(MediaPost, APreparationThatThrowsAnswersAndLeavesTheStrip) {
  {
    std::ofstream out(page_file("notas.txt"), std::ios::binary);
    out << "unas notas";
  }
  const std::string group(64, '4');
  struct Case {
    std::function<void()> thrower;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, "Memoria insuficiente para preparar el archivo"},
      {[] { throw std::runtime_error("fallo de la biblioteca"); },
       "Error preparando el archivo: fallo de la biblioteca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    A().node().app().clear();
    CheckpointHook hook = [&](UploadCheckpoint now, state::UploadRecord&) {
      if (now == UploadCheckpoint::kRead) c.thrower();
    };
    auto reply = A().run(send_media_file(A().context(), {group, page_file("notas.txt").string(), "text/plain"}, hook));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, c.text);
    expect_listed_then_gone();
  }
  auto count = A().store().messages().count_group_messages(group);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
}

TEST_F(MediaPost, PathsTheRuleRefusesAndEmptyFilesPostNothing) {
  put(A().data_dir() / "identity.mnemonic", "abandon abandon abandon");
  fs::create_symlink(A().data_dir() / "identity.mnemonic", page_file("vacaciones.jpg"));
  fs::create_directories(page_file("carpeta"));
  put(page_file("vacio.jpg"), "");
  struct Case {
    fs::path path;
    std::string error;  // the whole text, or its start followed by "*"
  };
  const std::vector<Case> cases = {
      {A().data_dir() / "identity.mnemonic", "Ruta no permitida: el archivo está en la carpeta de datos de la aplicación"},
      {page_file("vacaciones.jpg"), "Ruta no permitida: el archivo está en la carpeta de datos de la aplicación"},
      {page_file("carpeta"), "Ruta no permitida: no es un archivo normal"},
      {page_file("no-existe.jpg"), "Error leyendo archivo: *"},
      {page_file("vacio.jpg"), "Archivo vacío"},
  };
  auto before = A().store().messages().count_group_messages(kOtherGroup);
  ASSERT_TRUE(before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    A().node().app().clear();
    CommandReply r = A().invoke("send_media_file",
                                {{"groupId", kOtherGroup}, {"filePath", c.path.string()}, {"mimeType", "image/jpeg"}});
    EXPECT_FALSE(r.ok);
    if (c.error.back() == '*') {
      EXPECT_EQ(r.text.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << r.text;
    } else {
      EXPECT_EQ(r.text, c.error);
    }
    EXPECT_EQ(upload_events().size(), 2u);
  }
  EXPECT_FALSE(fs::exists(group_dir(A(), kOtherGroup, kOtherGroupName) / "identity.mnemonic"));
  EXPECT_FALSE(fs::exists(group_dir(A(), kOtherGroup, kOtherGroupName) / "vacaciones.jpg"));
  auto after = A().store().messages().count_group_messages(kOtherGroup);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

TEST_F(MediaPost, TheContentFilterSeesTheFastStartedBytesThatWouldBePublished) {
  auto video = media::testing::video_fixture({.seconds = 4, .width = 160, .height = 120, .extra_name = "filter"});
  ASSERT_TRUE(video);
  const std::string plain = read(*video);
  // As a recorder leaves it, and with an empty movie header box in front of the
  // media data: fast start moves the real one (the last) all the same, so the
  // bytes published are rewritten ones although the first movie header already
  // stands first.
  ASSERT_EQ(plain.substr(4, 4), "ftyp");
  std::size_t ftyp = 0;
  for (int i = 0; i < 4; ++i) ftyp = ftyp << 8 | static_cast<std::uint8_t>(plain[i]);
  const std::string doubled = plain.substr(0, ftyp) + std::string("\0\0\0\x08moov", 8) + plain.substr(ftyp);
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"bloqueado.mp4", plain},
                                      std::pair<std::string, std::string>{"bloqueado-doble.mp4", doubled}}) {
    SCOPED_TRACE(name);
    put(page_file(name), content);
    const std::string source_cid = cid_of_file(page_file(name));
    const std::string published_cid = media::compute_cid(media::apply_faststart(*read_file(page_file(name))));
    ASSERT_NE(source_cid, published_cid);

    // Only the rewritten bytes are on the blocklist.
    ASSERT_TRUE(A().store().blocklist().import_remote_blocklist(
        std::vector<wire::BlocklistEntry>{{published_cid, "sha256", "test"}}));
    A().state().content_filter->write([&](state::ContentFilter& f) { f.load_blocklist(A().store()); });
    CommandReply r = A().invoke("send_media_file", {{"groupId", kOtherGroup},
                                                    {"filePath", page_file(name).string()},
                                                    {"mimeType", "video/mp4"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Contenido bloqueado por filtro de seguridad");
    EXPECT_FALSE(fs::exists(group_dir(A(), kOtherGroup, kOtherGroupName) / name));
  }
}

TEST_F(MediaPost, SharingPostsTheStoredMediaIntoTwoGroupsAndTheOtherNodeGetsBoth) {
  const Bytes jpeg = media::testing::grey_jpeg(300, 200);
  put(page_file("compartir.jpg"), std::string(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  const std::int64_t earlier = runtime::unix_seconds() - 100;
  CommandReply sent = A().invoke("send_media_file", {{"groupId", kGroup},
                                                     {"filePath", page_file("compartir.jpg").string()},
                                                     {"mimeType", "image/jpeg"},
                                                     {"batchTs", earlier}});
  ASSERT_TRUE(sent.ok) << sent.text;
  const json original = json::parse(sent.text);
  EXPECT_EQ(original.at("timestamp"), earlier);
  const std::string cid = original.at("media_cid");

  CommandReply r = A().invoke("share_media_to_groups", {{"mediaCid", cid}, {"targetGroupIds", json::array({kOtherGroup, kGroup})}});
  ASSERT_TRUE(r.ok) << r.text;
  const json shared = json::parse(r.text);
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0].at("group_id"), kOtherGroup);
  EXPECT_EQ(shared[1].at("group_id"), kGroup);
  EXPECT_NE(shared[0].at("id"), shared[1].at("id"));
  EXPECT_EQ(shared[0].at("timestamp"), shared[1].at("timestamp"));
  EXPECT_FALSE(shared[0].contains("reshare_of_msg_id"));
  EXPECT_EQ(shared[1].at("reshare_of_msg_id"), original.at("id"));
  for (const json& v : shared) {
    for (const char* key : {"media_cid", "media_type", "media_filename", "media_size", "media_width", "media_height",
                            "thumb_cid", "thumb_data_b64"}) {
      EXPECT_EQ(v.at(key), original.at(key)) << key;
    }
    EXPECT_EQ(v.at("text"), "");
    EXPECT_FALSE(v.contains("reply_to_id"));
    EXPECT_TRUE(v.at("is_own") && v.at("media_on_disk")) << "A holds the file";
    auto theirs = on_b(v.at("group_id"), v.at("id"));
    ASSERT_TRUE(theirs) << "B did not receive the share into " << v.at("group_id");
    auto mine = A().store().messages().get_message(v.at("group_id").get<std::string>(), v.at("id").get<std::string>());
    ASSERT_TRUE(mine && *mine);
    EXPECT_EQ(*theirs, **mine);
  }
  // Sharing again names the group's oldest message, not the last share.
  CommandReply again = A().invoke("share_media_to_groups", {{"mediaCid", cid}, {"targetGroupIds", json::array({kGroup})}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(json::parse(again.text)[0].at("reshare_of_msg_id"), original.at("id"));

  CommandReply none = A().invoke("share_media_to_groups", {{"mediaCid", cid}, {"targetGroupIds", json::array()}});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.text, "[]");
  for (const json& targets : {json::array(), json::array({kGroup})}) {
    CommandReply unknown =
        A().invoke("share_media_to_groups", {{"mediaCid", std::string(64, 'e')}, {"targetGroupIds", targets}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "Media no encontrada");
  }
}

TEST_F(MediaPost, AShareOfMediaThisNodeDoesNotHoldShowsAsNotOnDisk) {
  put(page_file("solo-en-a.pdf"), tiny_pdf() + "% only on A\n");
  const json posted = post(page_file("solo-en-a.pdf"), "application/pdf");
  ASSERT_TRUE(posted.is_object());
  ASSERT_TRUE(on_b(kGroup, posted.at("id")));

  // B knows the message but never fetched the file.
  CommandReply r = B().invoke("share_media_to_groups",
                              {{"mediaCid", posted.at("media_cid")}, {"targetGroupIds", json::array({kOtherGroup})}});
  ASSERT_TRUE(r.ok) << r.text;
  const json v = json::parse(r.text)[0];
  EXPECT_TRUE(v.at("is_own") && v.at("media_available"));
  EXPECT_FALSE(v.at("media_on_disk"));
  EXPECT_FALSE(v.at("media_start_ready"));
  EXPECT_EQ(v.at("sender_name"), "Bea");
  // A gets B's share.
  std::optional<wire::ChatMessage> at_a;
  network::testing::wait_until(
      [&] {
        auto m = A().store().messages().get_message(kOtherGroup, v.at("id").get<std::string>());
        if (m && *m) at_a = **m;
        return at_a.has_value();
      },
      20s);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->sender_peer_id, B().node().peer().to_bytes());
}

TEST_F(MediaPost, AShareTooLargeForGossipLosesItsHlsFieldsAndStillReachesTheOtherNode) {
  put(page_file("larga.pdf"), tiny_pdf() + "% a long video in disguise\n");
  const json posted = post(page_file("larga.pdf"), "application/pdf", kOtherGroup);
  ASSERT_TRUE(posted.is_object());
  // A stored message of the same item whose HLS fields would not fit in gossip.
  wire::ChatMessage huge;
  huge.id = "huge-hls";
  huge.group_id = std::string(64, '7');
  huge.sender_peer_id = A().node().peer().to_bytes();
  huge.timestamp = 1;
  huge.media_cid = posted.at("media_cid");
  huge.media_type = "video/mp4";
  huge.media_filename = "larga.mp4";
  huge.hls_init_cid = std::string(64, 'f');
  for (int i = 0; i < 17000; ++i) {
    std::string seg = media::compute_cid(as_bytes(std::to_string(i)));
    huge.hls_manifest += "#EXTINF:4.000000,\nseg_" + seg + ".m4s\n";
    huge.hls_segment_cids.push_back(std::move(seg));
  }
  ASSERT_GT(encode_chat_envelope(huge).size(), kMaxEnvelopeBytes);
  ASSERT_TRUE(A().store().messages().insert_message(huge));
  // Leave only the huge message as the item's source.
  ASSERT_TRUE(A().store().messages().delete_message(kOtherGroup, posted.at("id").get<std::string>()));

  CommandReply r = A().invoke("share_media_to_groups", {{"mediaCid", posted.at("media_cid")}, {"targetGroupIds", json::array({kGroup})}});
  ASSERT_TRUE(r.ok) << r.text;
  const json v = json::parse(r.text)[0];
  EXPECT_EQ(v.at("media_filename"), "larga.mp4");
  EXPECT_FALSE(v.contains("hls_manifest"));
  EXPECT_FALSE(v.contains("hls_segment_cids"));
  auto theirs = on_b(kGroup, v.at("id"));
  ASSERT_TRUE(theirs) << "the fitted message was published";
  EXPECT_EQ(theirs->media_cid, posted.at("media_cid"));
  EXPECT_TRUE(theirs->hls_segment_cids.empty());
}

// Pictures and videos that are damaged in the ways files get damaged (cut
// short, a marker in the middle of the data, a flipped bit, sizes that cannot
// be, a movie without its index or with a box larger than the file) are refused
// with a text that says why, and leave nothing behind: no message, no file in
// the group's folder, no temporary file, no upload in the strip. Before, each was
// posted as "ok" at 0 x 0 without a thumbnail.
TEST_F(MediaPost, DamagedPicturesAndVideosAreRefusedWithAClearError) {
  ASSERT_TRUE(media::testing::have_tool("ffmpeg"));
  const std::string jpeg = ffmpeg_sample(page_file("muestra.jpg"), {"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1"});
  const std::string png = ffmpeg_sample(page_file("muestra.png"), {"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1"});
  auto video = media::testing::video_fixture({.seconds = 4, .width = 176, .height = 144, .extra_name = "damaged"});
  ASSERT_TRUE(video);
  const std::string moov_last = read(*video);
  const Bytes fast_bytes = media::apply_faststart(*read_file(*video));
  const std::string moov_first(reinterpret_cast<const char*>(fast_bytes.data()), fast_bytes.size());
  ASSERT_LT(top_box(moov_first, "moov"), top_box(moov_first, "mdat"));

  // The first frame marker of the scan data's start (SOF0 of a baseline JPEG).
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  const std::size_t sos = jpeg.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);

  std::string jpeg_marker = jpeg;  // an end marker in the middle of the picture's data
  jpeg_marker.replace(sos + (jpeg.size() - sos) / 2, 2, "\xFF\xD9");
  std::string jpeg_huge = jpeg;  // 65000 x 65000 in the frame header
  jpeg_huge[sof + 5] = jpeg_huge[sof + 7] = static_cast<char>(0xFD);
  jpeg_huge[sof + 6] = jpeg_huge[sof + 8] = static_cast<char>(0xE8);
  std::string png_flipped = png;  // one bit of the pixel data
  png_flipped[png.find("IDAT") + 40] ^= 0x10;
  std::string png_huge = png;  // 100000 x 100000, with the header's checksum made right
  put_be32(png_huge, 16, 100000);
  put_be32(png_huge, 20, 100000);
  put_be32(png_huge, 29, crc32_of(std::string_view(png_huge).substr(12, 17)));
  std::string no_moov = moov_last;
  no_moov.replace(top_box(no_moov, "moov"), 4, "free");
  std::string huge_box = moov_first;
  put_be32(huge_box, top_box(huge_box, "mdat") - 4, 0xFFFFFFF0u);
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string huge_screen = moov_first;
  const std::size_t tkhd = huge_screen.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  put_be32(huge_screen, tkhd + 4 + (huge_screen[tkhd + 4] == 1 ? 88 : 76), 60000u << 16);

  struct Case {
    std::string name, mime, content;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"cortada.jpg", "image/jpeg", jpeg.substr(0, jpeg.size() * 6 / 10), kDamagedPicture},
      {"marcada.jpg", "image/jpeg", jpeg_marker, kDamagedPicture},
      {"enorme.jpg", "image/jpeg", jpeg_huge, kHugePicture},
      {"cortada.png", "image/png", png.substr(0, png.size() / 2), kDamagedPicture},
      {"volteada.png", "image/png", png_flipped, kDamagedPicture},
      {"enorme.png", "image/png", png_huge, kHugePicture},
      {"cortado.mp4", "video/mp4", moov_first.substr(0, moov_first.size() * 6 / 10), kDamagedMovie},
      {"cortado-final.mp4", "video/mp4", moov_last.substr(0, moov_last.size() - 100), kDamagedMovie},
      {"sin-indice.mp4", "video/mp4", no_moov, kDamagedMovie},
      {"caja-enorme.mp4", "video/mp4", huge_box, kDamagedMovie},
      {"pantalla-enorme.mov", "video/quicktime", huge_screen, kDamagedMovie},
      // No format of its kind at all: text, a wiped-out header, noise. Before,
      // these were posted as "ok" at 0 x 0.
      {"notas.jpg", "image/jpeg", "solo texto, aunque se llame .jpg\n", kDamagedPicture},
      {"sin-cabecera.png", "image/png", std::string(16, '\0') + png.substr(16), kDamagedPicture},
      {"sin-cabecera.jpg", "image/jpeg", std::string(4, '\0') + jpeg.substr(4), kDamagedPicture},
      {"ruido.mp4", "video/mp4", noise, kDamagedMovie},
      {"notas.webm", "video/webm", "solo texto, aunque se llame .webm\n", kDamagedMovie},
      {"sin-cabecera.mp4", "video/mp4", std::string(8, '\0') + moov_first.substr(8), kDamagedMovie},
  };
  const std::string group(64, '5');
  const fs::path folder = group_dir(A(), group, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    A().node().app().clear();
    put(page_file(c.name), c.content);
    CommandReply r = A().invoke("send_media_file",
                                {{"groupId", group}, {"filePath", page_file(c.name).string()}, {"mimeType", c.mime}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.error);
    expect_listed_then_gone();
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
  auto count = A().store().messages().count_group_messages(group);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
}

// What our probes cannot read is not taken for damage: a picture in a format we
// do not decode, a video in another container (also under another container's
// name) and a fragmented MP4 are posted as they are, without dimensions.
TEST_F(MediaPost, FilesTheProbesCannotReadArePostedAsTheyAre) {
  ASSERT_TRUE(media::testing::have_tool("ffmpeg"));
  const std::string bmp = ffmpeg_sample(page_file("muestra.bmp"), {"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"});
  const std::string mkv = ffmpeg_sample(
      page_file("muestra.mkv"), {"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-c:v", "mpeg4", "-f", "matroska"});
  // As a recorder that writes as it goes leaves it: the movie box holds no
  // samples, fragments follow.
  const std::string fragmented = ffmpeg_sample(
      page_file("muestra-fragmentada.mp4"), {"-f", "lavfi", "-i", "testsrc=duration=2:size=64x48:rate=10", "-c:v",
                                             "mpeg4", "-movflags", "frag_keyframe+empty_moov", "-f", "mp4"});
  struct Case {
    std::string name, mime, content;
  };
  const std::vector<Case> cases = {
      {"dibujo.bmp", "image/bmp", bmp},
      {"fragmentado.mp4", "video/mp4", fragmented},
      {"clip.mkv", "video/x-matroska", mkv},
      {"clip-raro.mp4", "video/mp4", mkv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    A().node().app().clear();
    put(page_file(c.name), c.content);
    const json v = post(page_file(c.name), c.mime, kOtherGroup);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.at("media_cid"), cid_of_file(page_file(c.name)));
    EXPECT_EQ(v.at("media_width"), 0);
    EXPECT_EQ(v.at("media_height"), 0);
    EXPECT_TRUE(fs::is_regular_file(group_dir(A(), kOtherGroup, kOtherGroupName) / c.name));
  }
}

// A file of 96 MiB is copied into the group's folder in pieces: the process's
// peak memory grows by far less than the file, and the message names the CID of
// the bytes. A video of several pieces, its movie header last, is rewritten for
// fast start on the way to the same bytes as the rewrite in memory gives. Before,
// the whole file was read into memory first.
TEST_F(MediaPost, ALargeFileIsCopiedInPiecesNotHeldInMemory) {
  const fs::path big = page_file("copia-de-seguridad.bin");
  {
    std::ofstream out(big, std::ios::binary | std::ios::trunc);
    out << "principio";
    out.seekp((96ll << 20) - 3);
    out << "fin";
  }
  ASSERT_EQ(fs::file_size(big), 96ull << 20);
  const std::string expected = streamed_cid(big);
  ASSERT_TRUE(reset_peak_memory());
  const std::uint64_t before = resident_memory();
  const json v = post(big, "application/octet-stream", kOtherGroup);
  const std::uint64_t peak = peak_memory();
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("media_cid"), expected);
  EXPECT_EQ(v.at("media_size"), 96ull << 20);
  const fs::path stored = group_dir(A(), kOtherGroup, kOtherGroupName) / "copia-de-seguridad.bin";
  EXPECT_EQ(streamed_cid(stored), expected);
  // The kernel's resident counters are kept per thread and folded in now and
  // then, so the high-water mark can read a few pages under the resident size
  // read before it: no growth.
  const std::uint64_t grown = peak > before ? peak - before : 0;
  EXPECT_LT(grown, 40ull << 20) << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
  fs::remove(stored);
  fs::remove(big);

  auto video = media::testing::video_fixture({.seconds = 6,
                                              .width = 640,
                                              .height = 480,
                                              .extra_name = "pieces",
                                              .extra_args = {"-b:v", "6M", "-maxrate", "6M", "-bufsize", "1M"}});
  ASSERT_TRUE(video);
  ASSERT_GT(fs::file_size(*video), 2u << 20) << "the video must span several pieces";
  fs::copy_file(*video, page_file("largo.mp4"), fs::copy_options::overwrite_existing);
  const Bytes fast = media::apply_faststart(*read_file(page_file("largo.mp4")));
  const json posted = post(page_file("largo.mp4"), "video/mp4", kOtherGroup);
  ASSERT_TRUE(posted.is_object());
  EXPECT_EQ(posted.at("media_cid"), media::compute_cid(fast));
  EXPECT_NE(posted.at("media_cid"), cid_of_file(page_file("largo.mp4")));
  EXPECT_EQ(read(group_dir(A(), kOtherGroup, kOtherGroupName) / "largo.mp4"),
            std::string(reinterpret_cast<const char*>(fast.data()), fast.size()));
  EXPECT_FALSE(posted.at("hls_segment_cids").empty());
  EXPECT_TRUE(in_hls_cache(A(), posted.at("hls_init_cid")));
}

}  // namespace
}  // namespace quorbelle::desktop::commands
