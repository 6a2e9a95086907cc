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
      const std::string thumb_cid = v.at("thumb_cid");
      const fs::path thumb = media_root(A()) / "_fragments" / thumb_cid;
      ASSERT_TRUE(fs::is_regular_file(thumb)) << thumb;
      auto decoded = media::decode_image(as_bytes(read(thumb)));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(std::max(decoded->width, decoded->height), 200u);
      auto preview = base64_decode(v.at("thumb_data_b64").get<std::string>());
      ASSERT_TRUE(preview);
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

}  // namespace
}  // namespace quorbelle::desktop::commands
