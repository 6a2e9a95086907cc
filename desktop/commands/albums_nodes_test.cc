// An album between two real nodes on 127.0.0.1: A shares files, makes an
// album, shares its manifest and posts the album into a group B has joined; B
// receives the message and imports the album.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/media/image_decode.h"
#include "core/media/jpeg_encode.h"
#include "core/media/media_paths.h"
#include "core/wire/chat_message.h"
#include "desktop/commands/albums.h"
#include "desktop/commands/testing/command_node.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandNode;
using namespace std::chrono_literals;

const std::string& kGroup = testing::kWorldGroup;

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string picture(std::uint32_t w, std::uint32_t h) {
  media::Image img;
  img.width = w;
  img.height = h;
  img.format = media::PixelFormat::kRgb8;
  img.pixels.resize(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 / 3);
  const Bytes jpeg = *media::encode_jpeg(img, 85);
  return std::string(jpeg.begin(), jpeg.end());
}

class AlbumNodes : public testing::TwoNodeTest {
 protected:
  static json ok(CommandNode& n, const std::string& name, const json& args) {
    CommandReply r = n.invoke(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return r.ok ? json::parse(r.text) : json();
  }
};

TEST_F(AlbumNodes, AnAlbumPostedByABecomesBsAlbum) {
  CommandNode& A = world().a();
  CommandNode& B = world().b();
  const fs::path dir = world().files();
  put(dir / "playa.jpg", picture(900, 600));
  put(dir / "plan \"final\".pdf", "%PDF-1.4 plan del viaje");
  const json shared = ok(A, "share_files", {{"paths", {(dir / "playa.jpg").string(),
                                                       (dir / "plan \"final\".pdf").string()}}});
  ASSERT_EQ(shared.size(), 2u);
  const std::string photo = shared[0]["cid"];
  const std::string plan = shared[1]["cid"];
  const std::string album = ok(A, "create_shared_album", {{"name", "Viaje ☀"}})["id"];
  for (const std::string& cid : {photo, plan}) ok(A, "set_file_album", {{"cid", cid}, {"albumId", album}});
  // A file of the album whose bytes A does not hold.
  const std::string absent = media::compute_cid(as_bytes("a file that lives elsewhere"));
  ASSERT_TRUE(A.store().albums().save_shared_file(absent, "lejos.mp4", "video/mp4", 5000, album));
  const std::string manifest = ok(A, "share_album", {{"albumId", album}});
  EXPECT_TRUE(media::is_cid(manifest));

  const json view = ok(A, "send_album_to_group", {{"albumId", album}, {"groupId", kGroup}});
  const std::uint64_t total = shared[0]["size"].get<std::uint64_t>() + shared[1]["size"].get<std::uint64_t>() + 5000;
  EXPECT_EQ(view["media_type"], kAlbumMime);
  EXPECT_EQ(view["media_filename"], "Viaje ☀");
  EXPECT_EQ(view["media_width"], 3);
  EXPECT_EQ(view["media_height"], 0);
  EXPECT_EQ(view["media_size"], total);
  EXPECT_TRUE(view["is_own"].get<bool>());
  const json listed = json::parse(view["text"].get<std::string>());
  EXPECT_EQ(listed["files"].size(), 3u);

  // B stores exactly the text A published, and a cover that decodes.
  std::optional<wire::ChatMessage> got;
  ASSERT_TRUE(network::testing::wait_until(
      [&] {
        auto m = B.store().messages().get_message(kGroup, view["id"].get<std::string>());
        if (m && *m) got = **m;
        return got.has_value();
      },
      20s));
  auto sent = A.store().messages().get_message(kGroup, view["id"].get<std::string>());
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(got->text, (*sent)->text);
  EXPECT_EQ(got->text, view["text"].get<std::string>());
  EXPECT_EQ(got->media_type, kAlbumMime);
  EXPECT_EQ(got->media_width, 3u);
  EXPECT_EQ(got->media_size, total);
  auto cover = media::decode_image(got->thumb_data);
  ASSERT_TRUE(cover) << "the cover does not decode";
  EXPECT_EQ(cover->width, 400u);
  EXPECT_EQ(base64_encode(got->thumb_data), view["thumb_data_b64"]);

  // B takes the album over from the message's text.
  const std::string imported = ok(B, "import_album", {{"albumJson", got->text}});
  auto files = B.store().albums().list_album_files(imported);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 3u);

  // B finds A in the DHT as a provider of the files A holds and of the
  // manifest, and not of the file A lacks (never announced, though listed).
  auto providers = [&](const std::string& cid) {
    return world().runtime().block_on(B.node().network().find_media_providers(cid));
  };
  for (const std::string& cid : {photo, plan, manifest}) {
    EXPECT_TRUE(network::testing::wait_until([&] { return providers(cid).count(A.node().peer()) == 1; }, 30s))
        << "B does not find A providing " << cid;
  }
  EXPECT_EQ(providers(absent).count(A.node().peer()), 0u);
}

}  // namespace
}  // namespace quorbelle::desktop::commands
