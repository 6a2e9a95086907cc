// The posting helpers on a real store, real files and a recorded network loop:
// which page paths are refused, how an oversized message is made to fit, and
// what a post stores, publishes and shows.
#include "desktop/commands/media_posting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/media/image_decode.h"
#include "core/media/jpeg_encode.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/runtime/wall_clock.h"
#include "core/wire/lethe_peer.h"
#include "desktop/state/app_state.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "core/wire/group.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using state::NetworkCommand;
using testing::CommandsTest;
using testing::Reply;

// Makes missing parent folders first, so tests can name nested paths directly; an existing file is
// replaced.
void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A picture of noise, which JPEG cannot make small: `side` pixels square.
Bytes noisy_jpeg(std::uint32_t side, std::uint8_t quality) {
  media::Image image;
  image.width = image.height = side;
  image.format = media::PixelFormat::kRgb8;
  image.pixels.resize(std::size_t{side} * side * 3);
  // The fixed seed gives the same pixels in each run, so the sizes the tests depend on do not
  // vary.
  std::mt19937 gen(7);
  for (auto& b : image.pixels) b = static_cast<std::uint8_t>(gen());
  auto jpeg = media::encode_jpeg(image, quality);
  EXPECT_TRUE(jpeg.has_value());
  // A failed encode is already recorded by the expectation above; the empty result just avoids
  // reading a missing value.
  return jpeg ? *jpeg : Bytes{};
}

// Builds a 64-character name, the length of a SHA-256 in hex, by writing the number over the end
// of a row of zeros: fake_cid(42) is 62 zeros followed by 42. Different non-negative numbers give
// different names.
std::string fake_cid(int i) {
  std::string cid(64, '0');
  const std::string tail = std::to_string(i);
  cid.replace(64 - tail.size(), tail.size(), tail);
  return cid;
}

// Runs resolve_page_file over plain paths, links in both directions, ".." detours and things that
// are not regular files. What counts is the place a path finally leads to, so a link's own
// location neither admits nor refuses it.
TEST(PageFile, OnlyRegularFilesOutsideTheDataFolderPass) {
  quorbelle::testing::TempDir root;
  const fs::path data = root / "quorbelle";
  const fs::path elsewhere = root / "quorbelle-fotos";  // shares the data folder's name as a prefix
  put(data / "identity.mnemonic", "twelve words");
  put(data / "media" / "g" / "a.jpg", "stored");
  put(elsewhere / "playa.jpg", "photo");
  fs::create_directories(root / "carpeta");
  // These two links lead into the data folder from outside, one straight to a file and one through
  // a folder in the middle of the path. Both must be refused, which needs the links resolved
  // before the comparison.
  fs::create_symlink(data / "identity.mnemonic", root / "inocente.jpg");
  fs::create_symlink(data, root / "enlace-datos");
  fs::create_symlink(elsewhere / "playa.jpg", data / "hacia-fuera.jpg");
  // A pipe exists and resolves like a file, so it gets past the path lookup and must be stopped by
  // the file type check.
  ASSERT_EQ(::mkfifo((root / "tubo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    bool allowed;
    ErrorCode code;  // when refused
  };
  const std::vector<Case> cases = {
      {(elsewhere / "playa.jpg").string(), true, {}},
      // A link inside the data folder that points out names the outside file.
      {(data / "hacia-fuera.jpg").string(), true, {}},
      {(root / "quorbelle-fotos" / ".." / "quorbelle-fotos" / "playa.jpg").string(), true, {}},
      {(data / "identity.mnemonic").string(), false, ErrorCode::kPermissionDenied},
      {(data / "media" / "g" / "a.jpg").string(), false, ErrorCode::kPermissionDenied},
      {(elsewhere / ".." / "quorbelle" / "identity.mnemonic").string(), false, ErrorCode::kPermissionDenied},
      {(root / "inocente.jpg").string(), false, ErrorCode::kPermissionDenied},
      {(root / "enlace-datos" / "identity.mnemonic").string(), false, ErrorCode::kPermissionDenied},
      {(root / "carpeta").string(), false, ErrorCode::kPermissionDenied},
      {(root / "tubo").string(), false, ErrorCode::kPermissionDenied},
      {"/dev/null", false, ErrorCode::kPermissionDenied},
      {(root / "no-existe.jpg").string(), false, ErrorCode::kNotFound},
      {"", false, ErrorCode::kNotFound},
  };
  for (const Case& c : cases) {
    auto got = resolve_page_file(c.path, data);
    EXPECT_EQ(got.has_value(), c.allowed) << c.path;
    // error() may be read only when there is no value, so a path that was wrongly accepted is
    // reported by the expectation above and not touched here.
    if (!got && !c.allowed) {
      EXPECT_EQ(got.error().code(), c.code) << c.path << ": " << got.error().message();
    }
    if (got) {
      // The result is the resolved path and not the text passed in: for the link in the data
      // folder it is the photo outside.
      EXPECT_EQ(*got, fs::canonical(c.path)) << c.path;
    }
  }
  // The refusals name the rule, in the page's language.
  EXPECT_EQ(resolve_page_file((data / "identity.mnemonic").string(), data).error().message(),
            "Ruta no permitida: el archivo está en la carpeta de datos de la aplicación");
  EXPECT_EQ(resolve_page_file((root / "carpeta").string(), data).error().message(),
            "Ruta no permitida: no es un archivo normal");
  // A data folder given through a link is the folder it points to.
  EXPECT_FALSE(resolve_page_file((data / "identity.mnemonic").string(), root / "enlace-datos"));
}

// Covers the branch where the preview alone is to blame: without it the message is tiny, so there
// is no HLS decision to make and fit_preview does the cutting.
TEST(GossipSize, ALargePreviewIsMadeSmallerUntilTheMessageFits) {
  wire::ChatMessage m;
  m.id = "m1";
  m.group_id = std::string(64, 'a');
  m.media_cid = fake_cid(1);
  m.media_type = "image/jpeg";
  m.thumb_data = noisy_jpeg(800, 100);
  // Guards the test's own premise. If the noise picture ever encoded below the limit,
  // fit_for_gossip would return at once and the checks below would prove nothing.
  ASSERT_GT(encode_chat_envelope(m).size(), kMaxEnvelopeBytes);
  const std::size_t before = m.thumb_data.size();

  ASSERT_TRUE(fit_for_gossip(m));
  EXPECT_LE(encode_chat_envelope(m).size(), kMaxEnvelopeBytes);
  ASSERT_FALSE(m.thumb_data.empty());
  EXPECT_LT(m.thumb_data.size(), before);
  auto decoded = media::decode_image(m.thumb_data);
  ASSERT_TRUE(decoded) << "the smaller preview is still a picture";
  // 240 is the box of the first and largest smaller preview; later tries have smaller boxes, so
  // the bound holds whichever of them was taken.
  EXPECT_LE(std::max(decoded->width, decoded->height), 240u);
  EXPECT_EQ(m.media_cid, fake_cid(1));
}

// Here dropping the preview cannot help, so the HLS fields must go, and the small preview should
// then survive unchanged.
TEST(GossipSize, HlsFieldsGoWhenThePreviewAloneCannotMakeRoom) {
  wire::ChatMessage m;
  m.group_id = std::string(64, 'b');
  m.media_cid = fake_cid(2);
  m.media_type = "video/mp4";
  m.thumb_data = noisy_jpeg(64, 80);
  m.hls_init_cid = fake_cid(3);
  // The segment names alone take 17000 x 64 = 1,088,000 bytes, above the 1,047,552 allowed. The
  // manifest adds 84 bytes a segment, 1,428,000 in all, so it would be too large by itself as
  // well.
  for (int i = 0; i < 17000; ++i) {
    m.hls_segment_cids.push_back(fake_cid(100 + i));
    m.hls_manifest += "#EXTINF:4.000,\n" + fake_cid(100 + i) + ".m4s\n";
  }
  const Bytes preview = m.thumb_data;
  ASSERT_GT(encode_chat_envelope(m).size(), kMaxEnvelopeBytes);

  ASSERT_TRUE(fit_for_gossip(m));
  EXPECT_LE(encode_chat_envelope(m).size(), kMaxEnvelopeBytes);
  EXPECT_TRUE(m.hls_manifest.empty());
  EXPECT_TRUE(m.hls_init_cid.empty());
  EXPECT_TRUE(m.hls_segment_cids.empty());
  // After HLS is cleared, fit_preview measures before it shrinks anything, finds that the message
  // fits and returns with the preview as it was.
  EXPECT_EQ(m.thumb_data, preview) << "a preview that fits once HLS is gone stays as it was";
  EXPECT_EQ(m.media_cid, fake_cid(2));
}

// Checks both ends of the contract: a message under the limit comes back equal, and one that
// cannot be saved comes back equal too, with an error.
TEST(GossipSize, AMessageThatCannotFitFailsAndStaysAsItCame) {
  wire::ChatMessage small;
  small.text = "hola";
  small.thumb_data = noisy_jpeg(32, 50);
  const wire::ChatMessage small_before = small;
  EXPECT_TRUE(fit_for_gossip(small));
  EXPECT_EQ(small, small_before) << "a message that fits is not touched";

  wire::ChatMessage big;
  // The text alone is 1,048,576 bytes, 1,024 more than an envelope may hold, so giving up preview
  // and HLS field cannot be enough.
  big.text = std::string(kGossipFrameLimit, 'x');
  big.thumb_data = noisy_jpeg(32, 50);
  big.hls_init_cid = fake_cid(4);
  const wire::ChatMessage before = big;
  Status fitted = fit_for_gossip(big);
  ASSERT_FALSE(fitted);
  EXPECT_EQ(fitted.error().code(), ErrorCode::kResourceExhausted);
  EXPECT_NE(fitted.error().message().find("demasiado grande"), std::string::npos) << fitted.error().message();
  // The HLS field and the preview were given up during the attempt; equality here shows that this
  // happened on a copy.
  EXPECT_EQ(big, before);
}

class PostIntoGroup : public CommandsTest {
 protected:
  // Runs the recipe to its end on the test's loop.
  Result<PostedMessage> post(wire::ChatMessage m, std::optional<std::string> name = std::nullopt) {
    // start() hands back a holder that is filled when the coroutine ends, so the loop has to be
    // run until a result appears in it.
    auto done = state::testing::start(net.loop, post_into_group(*app, std::move(m), std::move(name)));
    EXPECT_TRUE(run_until([&] { return done->has_value(); }));
    // If the loop gives up first, an error is returned in place of reading an absent result, so
    // the calling test fails with a message and does not crash.
    return done->has_value() ? std::move(**done) : Result<PostedMessage>(Error(ErrorCode::kInternal, "no end"));
  }
};

// Follows one message through its four outcomes: the returned record, the stored row, the
// published envelope and the page's view. All must agree on id, sender and time.
TEST_F(PostIntoGroup, StoresPublishesAndShowsTheMessageAsOwn) {
  serve(nullptr);
  const std::string group(64, 'c');
  const std::string content = "a stored file";
  const fs::path root = media::media_root_dir(dir.path(), std::nullopt);
  auto stored = media::store_group_media(root, "fotos_" + group, as_bytes(content), "image/png", "x.png");
  ASSERT_TRUE(stored);
  // The file is written to disk and its path is also recorded in the store, so that the lookup
  // made for the view can find it.
  ASSERT_TRUE(store->media().set_media_path(stored->cid, "fotos_" + group + "/" + stored->stored_name));

  wire::ChatMessage m;
  m.group_id = group;
  // A non-zero timestamp is kept by the stamping, which lets the test compare exact times below.
  m.timestamp = 1'700'000'000;
  m.media_cid = stored->cid;
  m.media_type = "image/png";
  m.media_filename = "x.png";
  auto posted = post(m);
  ASSERT_TRUE(posted) << posted.error().message();
  // Publishing only hands the bytes to the network side, so the loop may need further turns after
  // the post has returned.
  ASSERT_TRUE(run_until([&] { return published.size() == 1; }));

  // A UUID in text has 32 hex digits and 4 hyphens. The groups start 8-4-4, so index 14 is the
  // first digit of the third group, where the version stands.
  EXPECT_EQ(posted->message.id.size(), 36u);
  EXPECT_EQ(posted->message.id[14], '7') << "a time-ordered (version 7) UUID";
  EXPECT_EQ(posted->message.sender_peer_id, peer.to_bytes());
  // No name was passed to post(), so this one was copied from the profile.
  EXPECT_EQ(posted->message.sender_name, "Ana");
  auto kept = store->messages().get_message(group, posted->message.id);
  ASSERT_TRUE(kept && kept->has_value());
  // The row is compared whole, so a field changed after the insert would show up here.
  EXPECT_EQ(**kept, posted->message);

  EXPECT_EQ(published[0].topic, wire::group_topic(group));
  EXPECT_EQ(published[0].data, posted->envelope);
  auto envelope = wire::GossipEnvelope::decode(published[0].data);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->envelope_type, 0);
  EXPECT_EQ(envelope->sender_peer_id, peer.to_bytes());
  EXPECT_EQ(envelope->timestamp, 1'700'000'000);
  // The payload must decode to the full message again, sender name and id included, as a receiver
  // would see it.
  auto inner = wire::ChatMessage::decode(envelope->payload);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, posted->message);

  const ui::MessageView& v = posted->view;
  EXPECT_EQ(v.id, posted->message.id);
  EXPECT_EQ(v.sender_peer_id, peer.to_base58());
  EXPECT_TRUE(v.is_own && v.media_available && v.media_on_disk && v.media_start_ready);
  EXPECT_EQ(v.time_str, ui::local_time_hhmm(1'700'000'000));
}

// No file was ever stored for this CID. media_available is set regardless, while the two disk
// flags come from the lookup and must be false.
TEST_F(PostIntoGroup, MediaThatIsNotOnThisDiskShowsAsNotOnDisk) {
  serve(nullptr);
  wire::ChatMessage m;
  m.group_id = std::string(64, 'd');
  m.timestamp = 5;
  m.media_cid = fake_cid(9);
  m.media_type = "video/mp4";
  // With a name passed in, the profile is not consulted.
  auto posted = post(m, "Bea");
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->message.sender_name, "Bea");
  EXPECT_TRUE(posted->view.media_available);
  EXPECT_FALSE(posted->view.media_on_disk);
  EXPECT_FALSE(posted->view.media_start_ready);

  // A message without media (an album) is shown ready.
  wire::ChatMessage album;
  album.group_id = m.group_id;
  album.text = "{}";
  album.media_type = "application/x-quorbelle-album";
  auto a = post(album);
  ASSERT_TRUE(a);
  // Without a media CID there is no lookup and both flags are set directly.
  EXPECT_TRUE(a->view.media_on_disk && a->view.media_start_ready);
}

// The text is 1,048,586 bytes, so fitting fails, and that step comes before the insert and the
// publication.
TEST_F(PostIntoGroup, AMessageTooLargeForGossipIsNeitherStoredNorPublished) {
  serve(nullptr);
  wire::ChatMessage m;
  m.group_id = std::string(64, 'e');
  m.timestamp = 5;
  m.text = std::string(kGossipFrameLimit + 10, 'y');
  auto posted = post(m);
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().message().find("demasiado grande"), std::string::npos);
  auto count = store->messages().count_group_messages(m.group_id);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  // Runs whatever is still queued on the loop, so a publication that was merely late would be seen
  // by the next check.
  while (net.loop.poll() > 0) {
  }
  EXPECT_TRUE(published.empty());
}


// send_media_file on the recorded loop: what it asks of the network after the
// message is stored, in order, and the Vezuz notices on the manual clock.
class PostNotices : public CommandsTest {
 protected:
  // A folder of its own for the files the command is pointed at, since resolve_page_file refuses
  // those in the data folder.
  quorbelle::testing::TempDir page;
};

TEST_F(PostNotices, APlainFileIsAnnouncedOnceAndItsStoragePeersAreToldWithRetries) {
  const crypto::PeerId accepts_second = crypto::PeerId::random();
  const crypto::PeerId silent = crypto::PeerId::random();
  const crypto::PeerId elsewhere = crypto::PeerId::random();
  // The first two cover every CID; the third covers none of this one's.
  const std::uint64_t now = static_cast<std::uint64_t>(runtime::unix_seconds());
  state::LetheRegistry registry;
  registry.emplace(accepts_second, wire::LethePeer{accepts_second, {}, 0, 10, 1, {}, now, {}});
  registry.emplace(silent, wire::LethePeer{silent, {}, 0, 10, 1, {}, now, {}});
  registry.emplace(elsewhere, wire::LethePeer{elsewhere, {"fff"}, 12, 10, 1, {}, now, {}});
  // try_lock can find the registry held, so the loop is turned until the lock is got and the peers
  // are in place; the command must not start before that.
  ASSERT_TRUE(run_until([&] {
    auto r = app->lethe_registry->try_lock();
    if (r) **r = registry;
    return r.has_value();
  }));

  std::vector<std::string> provided;
  std::vector<std::pair<crypto::PeerId, runtime::TimePoint>> notices;
  std::vector<state::Reply<bool>> held;  // the silent peer's, never answered
  int answered_first = 0;
  serve([&](NetworkCommand& c) {
    if (auto* p = std::get_if<NetworkCommand::ProvideMedia>(&c.kind)) provided.push_back(p->cid);
    if (auto* n = std::get_if<NetworkCommand::Notify>(&c.kind)) {
      notices.emplace_back(n->peer, net.clock.now());
      // The counter makes the first answer false (0 > 0) and later ones true, so this peer refuses
      // once and accepts the first retry.
      if (n->peer == accepts_second) {
        (void)n->reply.send(answered_first++ > 0);
      } else {
        // Keeping the reply alive leaves the request open, so the attempt ends by its time limit
        // and not by an answer.
        held.push_back(std::move(n->reply));
      }
    }
  });
  put(page / "factura.pdf", "%PDF-1.4 a small bill");
  (void)quorbelle::testing::LogCapture::instance().take();
  const std::string args = nlohmann::json({{"groupId", std::string(64, 'a')},
                                           {"filePath", (page / "factura.pdf").string()},
                                           {"mimeType", "application/pdf"}})
                               .dump();
  CommandReply r = call("send_media_file", args);
  ASSERT_TRUE(r.ok) << r.text;
  const std::string cid = nlohmann::json::parse(r.text).at("media_cid");
  // Compared as a full list, so a second record for the same file would fail as well.
  EXPECT_EQ(provided, std::vector<std::string>{cid}) << "a plain file has one provider record";
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, wire::group_topic(std::string(64, 'a')));

  // The piece is watched for replication, once, as this node's own.
  auto watched = app->network.watched_pieces->get();
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].cid, cid);
  EXPECT_EQ(watched[0].media_type, "application/pdf");
  EXPECT_EQ(watched[0].size, std::string_view("%PDF-1.4 a small bill").size());
  EXPECT_TRUE(watched[0].own);

  // Attempts at 0, then 2, 5 and 10 s after the one before ended; a silent
  // peer's attempt ends after 6 s.
  advance(std::chrono::seconds(45));
  std::vector<runtime::Duration> silent_at, accepting_at;
  const runtime::TimePoint start = notices.front().second;
  // Anyone who is not the silent peer lands in the second list, so a notice to the peer that does
  // not cover this CID would spoil the comparison below.
  for (const auto& [who, at] : notices) (who == silent ? silent_at : accepting_at).push_back(at - start);
  using std::chrono::seconds;
  // Silent peer: 0 ends at 6, plus 2 is 8; that ends at 14, plus 5 is 19; that ends at 25, plus 10
  // is 35. The last attempt ends at 41, inside the 45 s advanced. The other peer answers at once,
  // so its retry comes at 2 and it is then left alone.
  EXPECT_EQ(silent_at, (std::vector<runtime::Duration>{seconds(0), seconds(8), seconds(19), seconds(35)}));
  EXPECT_EQ(accepting_at, (std::vector<runtime::Duration>{seconds(0), seconds(2)}));
  const auto lines = quorbelle::testing::LogCapture::instance().take();
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "[LETHE-NOTIFY] aviso de " + cid.substr(0, 16) +
                                                            " aceptado en reintento 1"),
            1u);
  // One tagged line in total: neither the first refusal nor the silent peer's four attempts log
  // anything under this tag.
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "[LETHE-NOTIFY]"), 1u);

  // The same bytes again: still one watched piece, the peers told again.
  const std::size_t before = notices.size();
  CommandReply again = call("send_media_file", args);
  ASSERT_TRUE(again.ok) << again.text;
  // The second send is a new message that points back at the first one's id.
  EXPECT_EQ(nlohmann::json::parse(again.text).at("reshare_of_msg_id"), nlohmann::json::parse(r.text).at("id"));
  EXPECT_EQ(app->network.watched_pieces->get().size(), 1u);
  advance(std::chrono::seconds(1));
  // Just more than before is asked for, because this part is about the peers being told again and
  // not about the retry times, checked above.
  EXPECT_GT(notices.size(), before);
}

// A network loop too busy to take the publication: its command channel has one
// place, and another sender's publication holds it when the post starts.
class PostFullChannel : public CommandsTest {
 protected:
  PostFullChannel() : CommandsTest(1) {}
  quorbelle::testing::TempDir page;
};

TEST_F(PostFullChannel, APublicationWithoutRoomIsDroppedAndThePostStillSucceeds) {
  const std::string group(64, 'f');
  put(page / "factura.pdf", "%PDF-1.4 a bill posted while the loop is busy");
  // Must come before the command starts: nothing serves the loop yet, so this publication stays in
  // the channel's one place.
  net.handle->publish_to_topic("qrbl3/filler", {});
  (void)quorbelle::testing::LogCapture::instance().take();
  // Started without waiting for its end, because the reply cannot come until the loop is served
  // further down.
  Reply reply = start("send_media_file", nlohmann::json({{"groupId", group},
                                                         {"filePath", (page / "factura.pdf").string()},
                                                         {"mimeType", "application/pdf"}})
                                             .dump());
  // The publication does not wait: it is dropped with the handle's warning. The
  // provider record waits for room, so the post is not over yet.
  std::vector<std::string> lines;
  // take() empties the capture, so the lines are gathered over the turns; otherwise the count
  // after the loop would see none of them.
  ASSERT_TRUE(run_until([&] {
    for (auto& line : quorbelle::testing::LogCapture::instance().take()) lines.push_back(std::move(line));
    return quorbelle::testing::count_containing(lines, "[NET] Publish dropped (channel full)") > 0;
  }));
  // Exactly one drop: the filler had found room, so the warning belongs to the post.
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "[NET] Publish dropped (channel full): no available capacity"),
            1u);
  EXPECT_FALSE(reply->has_value());

  // The loop takes its commands again.
  std::vector<std::string> provided;
  serve([&](NetworkCommand& c) {
    if (auto* p = std::get_if<NetworkCommand::ProvideMedia>(&c.kind)) provided.push_back(p->cid);
  });
  // Serving the loop frees the channel, the waiting provider record goes through and the command
  // can finish.
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  ASSERT_TRUE((*reply)->ok) << (*reply)->text;
  const nlohmann::json view = nlohmann::json::parse((*reply)->text);
  const std::string id = view.at("id");
  const std::string cid = view.at("media_cid");
  EXPECT_EQ(view.at("group_id"), group);
  EXPECT_TRUE(view.at("is_own") && view.at("media_on_disk"));

  // Only the filler went out; the message is stored, announced, and waits in the
  // nerve outbox with the envelope the publication would have carried.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, "qrbl3/filler");
  EXPECT_EQ(provided, std::vector<std::string>{cid});
  auto stored = store->messages().get_message(group, id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->media_cid, cid);
  std::vector<store::OutboxEntry> queued;
  // The outbox entry may be written after the reply is out, so the loop is turned until it shows;
  // a failed read simply counts as not there yet.
  ASSERT_TRUE(run_until([&] {
    auto pending = store->messages().nerve_outbox_pending(10);
    if (pending) queued = std::move(*pending);
    return !queued.empty();
  }));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].msg_id, id);
  // Encoding the stored row again must give the queued bytes, which ties the outbox, the store and
  // the envelope to the same message.
  EXPECT_EQ(queued[0].envelope, encode_chat_envelope(**stored));
}

}  // namespace
}  // namespace quorbelle::desktop::commands
