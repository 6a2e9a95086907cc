// The album commands on a real store and real media folders in a temporary
// data folder. Manifests are compared byte for byte with what Python's json
// module writes for the same objects.
#include "desktop/commands/albums.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/media/faststart.h"
#include "core/media/server/media_server.h"
#include "core/media/server/server_testing.h"
#include "core/media/testing/media_fixtures.h"
#include "core/wire/blocklist_entry.h"
#include "desktop/commands/albums_internal.h"
#include "desktop/commands/media_posting.h"
#include "core/media/thumbnails.h"
#include "desktop/state/content_filter.h"
#include "core/media/image_decode.h"
#include "core/media/jpeg_encode.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/store/config_keys.h"
#include "core/testing/log_capture.h"
#include "desktop/commands/testing/commands_fixture.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;

// Parent folders are made on demand, so a test can place a file anywhere under the temporary
// folder. Binary mode keeps newlines and control bytes as given, which the content hashes and byte
// comparisons depend on.
void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A missing or unreadable file gives an empty string, not an error. A test that needs the file to
// exist must therefore check for emptiness or compare with known non-empty content.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JPEG of the given size: a diagonal gradient, so it is a real picture.
Bytes jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t shade = 0) {
  // The shade shifts only the red channel, so two pictures of equal size can still have different
  // bytes and so different ids. Values wrap at 256: at x = 300 with shade 0, red is 44.
  media::Image img;
  img.width = w;
  img.height = h;
  img.format = media::PixelFormat::kRgb8;
  img.pixels.resize(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 3;
      p[0] = static_cast<std::uint8_t>(x + shade);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>((x + y) / 2);
    }
  return *media::encode_jpeg(img, 90);
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Input and script go through files, so no manifest text has to survive shell quoting; only the
// three paths reach the command line. When Python fails, the marker text is returned, which no
// manifest equals, so the caller's comparison fails and shows why.
std::string run_python(const std::string& script, const std::string& input, const fs::path& work) {
  const fs::path in = work / "py_in.json";
  const fs::path out = work / "py_out.json";
  const fs::path code = work / "py.py";
  put(in, input);
  put(code, script);
  const std::string cmd = fmt::format("python3 '{}' '{}' '{}'", code.string(), in.string(), out.string());
  if (std::system(cmd.c_str()) != 0) return "<python failed>";
  return read(out);
}

bool have_python() { return std::system("python3 -c 'import json' >/dev/null 2>&1") == 0; }

// Python's own form of the same object: parsed from an ASCII-escaped copy, so
// nothing of our writer reaches the other side.
std::string python_manifest(const json& object, bool indented) {
  // sort_keys matches nlohmann's default objects, which keep their keys sorted. The separators
  // remove the blanks Python puts after commas and colons by default, and newline="" stops the
  // output file from translating line ends. Drop any of these and the byte comparison no longer
  // tests the writer alone.
  static const std::string kScript = R"(import json, sys
obj = json.load(open(sys.argv[1], encoding="utf-8"))
kw = {"indent": 2} if obj["indented"] else {"separators": (",", ":")}
text = json.dumps(obj["manifest"], sort_keys=True, ensure_ascii=False, **kw)
open(sys.argv[2], "w", encoding="utf-8", newline="").write(text)
)";
  quorbelle::testing::TempDir work;
  const json wrapped = {{"indented", indented}, {"manifest", object}};
  return run_python(kScript, wrapped.dump(-1, ' ', true), work.path());
}

// Commands are run by name with JSON arguments, as a page would send them, and the results are
// then checked in three places: the store's rows, the files under the data folder, and the
// commands queued for the network.
class AlbumsTest : public testing::CommandsTest {
 protected:
  // A failed command is recorded without stopping the test and gives a null value; code that then
  // converts it to a string throws nlohmann's type error, which ends the test. A command that
  // answers null also gives json(), so comparing with json() says "null answer" and the
  // expectation here says "succeeded".
  json ok(const CommandReply& r) {
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? json::parse(r.text) : json();
  }
  json ok(const std::string& name, const json& args = json::object()) { return ok(call(name, args.dump())); }
  // The reply text comes back even if the command wrongly succeeded, so the caller's check on the
  // message still runs and shows what came instead.
  std::string fails(const std::string& name, const json& args) {
    CommandReply r = call(name, args.dump());
    EXPECT_FALSE(r.ok) << r.text;
    return r.text;
  }

  fs::path shared_dir() const { return dir / "media" / "_shared"; }
  fs::path thumbs_hq() const { return dir / "thumbs_hq"; }

  // A shared file whose bytes lie in "_shared" (when `held`), in `album`.
  std::string share(const std::string& content, const std::string& name, const std::string& mime,
                    const std::string& album, bool held = true) {
    // The id is computed from the content, so sharing equal content twice touches the same row.
    // With held false only the row is written: neither the bytes nor a media path exist, which is
    // how a file known from elsewhere looks. An empty album means the file is in none.
    const std::string cid = media::compute_cid(as_bytes(content));
    if (held) {
      EXPECT_TRUE(media::store_shared_media(dir.path(), as_bytes(content), mime));
      EXPECT_TRUE(store->media().set_media_path(cid, "_shared/" + cid));
    }
    EXPECT_TRUE(store->albums().save_shared_file(cid, name, mime, static_cast<std::int64_t>(content.size()), album));
    return cid;
  }
  store::SharedFile row(const std::string& cid) {
    // The outer value tells whether the query worked, the inner one whether a row was found.
    // Either failure is recorded, and an empty row comes back so that the caller's comparisons
    // fail instead of dereferencing nothing.
    auto r = store->albums().get_shared_file(cid);
    EXPECT_TRUE(r && *r) << cid;
    return r && *r ? **r : store::SharedFile{};
  }
  std::vector<std::string> provided() {
    // Draining empties the queue, so each call returns only what was queued since the last drain,
    // and other kinds of command are dropped with it. Tests call this once with the result ignored
    // to clear the announcements of their setup.
    std::vector<std::string> out;
    for (state::NetworkCommand& c : net.drain())
      if (auto* p = std::get_if<state::NetworkCommand::ProvideMedia>(&c.kind)) out.push_back(p->cid);
    return out;
  }
  void message(const std::string& group, const std::string& id, std::int64_t ts, const std::string& cid,
               const std::string& type, const std::string& name, std::uint64_t size, Bytes thumb = {},
               Bytes sender = {}) {
    wire::ChatMessage m;
    m.id = id;
    m.group_id = group;
    // The default sender is a fixed foreign peer, so a message counts as the user's own only when
    // a test passes the fixture's peer id.
    m.sender_peer_id = sender.empty() ? Bytes{1, 2, 3} : sender;
    m.timestamp = static_cast<std::uint64_t>(ts);
    m.media_cid = cid;
    m.media_type = type;
    m.media_filename = name;
    m.media_size = size;
    m.thumb_data = std::move(thumb);
    // A fatal assertion in a helper returns only from the helper. The test that called it runs on,
    // already marked as failed.
    ASSERT_TRUE(store->messages().insert_message(m));
  }
};

// ------------------------------------------------------------------ manifests

TEST_F(AlbumsTest, SharedManifestIsPythonsIndentedFormAndItsCidFollowsTheAlbum) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  // The name holds a quote, a backslash, a control character and characters outside ASCII, each of
  // which JSON writers treat differently. The blank after \x01 is needed: without it the C++
  // escape would swallow the following c as another hex digit.
  const std::string album = ok("create_shared_album", {{"name", "Ver\"ano \\ 2024 \x01 café ☀"}})["id"];
  const Bytes picture = jpeg(800, 600);
  const std::string pic = share(text_of(picture), "foto \"uno\".jpg", "image/jpeg", album);
  const std::string doc = share("%PDF-1.4 contrato", "contrato\\final\t.pdf", "application/pdf", album);
  const std::string absent(64, 'c');  // in the album, bytes not on this node
  // Only the row is saved, with no bytes and no media path. The file must still be listed in the
  // manifest but must not be announced, since this node could not serve it.
  ASSERT_TRUE(store->albums().save_shared_file(absent, "niño\n.mp4", "video/mp4", 77, album));
  (void)provided();

  // The reply is the manifest's id as a JSON string. It is kept as JSON too, for the comparison
  // with the second share further down.
  const json first = ok("share_album", {{"albumId", album}});
  const std::string cid = first;
  ASSERT_TRUE(media::is_cid(cid));
  const std::string stored = read(shared_dir() / cid);
  // The manifest is stored like other shared content: its file name is the hash of its bytes, so
  // one changed byte would give another id.
  EXPECT_EQ(media::compute_cid(as_bytes(stored)), cid);
  EXPECT_EQ(read(shared_dir() / (cid + ".mime")), "application/json");

  // The picture got its large thumbnail, kept and embedded.
  const std::string thumb = read(thumbs_hq() / pic);
  // read gives an empty string for a missing file, so this is the check that the thumbnail was
  // written at all.
  ASSERT_FALSE(thumb.empty());
  auto decoded = media::decode_image(as_bytes(thumb));
  ASSERT_TRUE(decoded);
  // The 800x600 picture is scaled by 500/800 = 0.625, which gives 500x375 and keeps its
  // proportions.
  EXPECT_EQ(decoded->width, 500u);
  EXPECT_EQ(decoded->height, 375u);

  // The same object written by Python, from the rows as the store lists them.
  json files = json::array();
  // The expected array takes its order from the same listing the command relies on. Array order is
  // part of the manifest's bytes, and sorting keys does not touch it.
  auto listed = store->albums().list_album_files(album);
  ASSERT_TRUE(listed);
  for (const store::SharedFile& f : *listed) {
    json e = {{"cid", f.cid}, {"filename", f.filename}, {"mime", f.mime_type}, {"size", f.size}};
    // Only the picture has a thumb key. The comparison below would fail if the PDF or the video
    // carried one, even an empty or null one.
    if (f.cid == pic) e["thumb"] = base64_encode(as_bytes(thumb));
    files.push_back(e);
  }
  const json object = {{"name", "Ver\"ano \\ 2024 \x01 café ☀"}, {"files", files}};
  EXPECT_EQ(stored, python_manifest(object, true));

  // The manifest row, and the announcements: the manifest, then only the files
  // this node holds.
  const store::SharedFile manifest_row = row(cid);
  // The row's filename is the album's name plus ".json" with the characters unchanged; the
  // escaping belongs to the JSON text only.
  EXPECT_EQ(manifest_row.filename, "Ver\"ano \\ 2024 \x01 café ☀.json");
  EXPECT_EQ(manifest_row.mime_type, "application/json");
  EXPECT_EQ(manifest_row.size, static_cast<std::int64_t>(stored.size()));
  // The manifest's own row stays outside the album. Were it inside, the next share would list it
  // as a file and produce a different id, and the unchanged-album check below would fail.
  EXPECT_EQ(manifest_row.album_id, "");
  const std::vector<std::string> announced = provided();
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.front(), cid);
  // The order of the remaining announcements is left open by comparing them as a set. The absent
  // video's id is not in it.
  EXPECT_EQ(std::set<std::string>(announced.begin() + 1, announced.end()), (std::set<std::string>{pic, doc}));

  // Unchanged: the same id. Renamed: another one; the first stays shared.
  EXPECT_EQ(ok("share_album", {{"albumId", album}}), first);
  // The answer is not used, but ok still records a failure if the rename is refused.
  ok("rename_shared_album", {{"albumId", album}, {"name", "Otoño"}});
  const std::string renamed = ok("share_album", {{"albumId", album}});
  EXPECT_NE(renamed, cid);
  // The old manifest is a separate file under its own id, so whoever already holds that id can
  // still be served the earlier version.
  EXPECT_TRUE(fs::exists(shared_dir() / cid));
  EXPECT_EQ(row(cid).filename, "Ver\"ano \\ 2024 \x01 café ☀.json");
}

TEST_F(AlbumsTest, CompactManifestIsPythonsCompactForm) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  const std::vector<ManifestFile> files = {
      {std::string(64, 'a'), "a \"b\" \\ c\x1f.jpg", "image/jpeg", 10, std::nullopt},
      {std::string(64, 'b'), "日本語 ✓ émoji 😀", "video/mp4", 9'000'000'000, std::nullopt},
      {std::string(64, 'c'), "", "application/octet-stream", 0, std::nullopt}};
  json list = json::array();
  for (const ManifestFile& f : files)
    list.push_back({{"cid", f.cid}, {"filename", f.filename}, {"mime", f.mime}, {"size", f.size}});
  const std::string name = "Álbum \"x\"\n\t\\";
  // The writer is called directly here, without a store, so a mismatch points to the writer and
  // not to the rows or the thumbnails.
  EXPECT_EQ(write_album_manifest(name, files, ManifestForm::kCompact),
            python_manifest(json{{"name", name}, {"files", list}}, false));
  // A name that is not UTF-8 cannot make the writer throw.
  EXPECT_NO_THROW((void)write_album_manifest("bad \xff\xfe name", files, ManifestForm::kIndented));
}

TEST_F(AlbumsTest, SharingNoAlbumOrAnEmptyOneAnnouncesNothing) {
  const std::string album = ok("create_shared_album", {{"name", "Vacío"}})["id"];
  (void)provided();
  // An album that exists but holds nothing and an id that no row knows get the same error, so the
  // caller cannot tell the two apart by the text.
  EXPECT_EQ(fails("share_album", {{"albumId", album}}), kEmptyAlbum);
  EXPECT_EQ(fails("share_album", {{"albumId", "no-such-album"}}), kEmptyAlbum);
  EXPECT_TRUE(provided().empty());
  // Files whose album row is missing are shared under "Album"; a malformed id
  // gets no thumbnail and names no file.
  ASSERT_TRUE(store->albums().save_shared_file("../../x", "x", "image/jpeg", 3, "orphan"));
  // The id "../../x" is in the row as an image, so it takes the thumbnail route and has to be
  // stopped by its form. It is still listed in the manifest, only without a thumb, and the
  // manifest's own id is the only one announced.
  const std::string cid = ok("share_album", {{"albumId", "orphan"}});
  const json manifest = json::parse(read(shared_dir() / cid));
  EXPECT_EQ(manifest["name"], "Album");
  EXPECT_FALSE(manifest["files"][0].contains("thumb"));
  EXPECT_EQ(provided(), std::vector<std::string>{cid});
}

// ------------------------------------------------------------------ import

TEST_F(AlbumsTest, ImportTakesOnlyWellFormedEntriesWithSafeValues) {
  const std::string a(64, 'a');
  // The small picture is acceptable as an imported thumbnail and the 640x640 one is not. Both
  // decode, so the difference between the two cases is the size of the picture.
  const Bytes small = jpeg(120, 80);
  const Bytes big = jpeg(640, 640);
  // The defaults are what an entry falls back to when a value is missing or unusable: size 0, a
  // generic type and no thumbnail. The last three fields are not looked at when recorded is false.
  struct Case {
    json entry;
    bool recorded;
    std::int64_t size = 0;
    std::string mime = "application/octet-stream";
    bool thumb = false;
  };
  auto cid = [](char c) { return std::string(64, c); };
  // An unusable size, type or thumbnail costs only that value, while an unusable id costs the
  // whole entry. 9223372036854775808 is one more than a signed 64-bit integer can hold, so it is
  // recorded as 0 instead of wrapping to a negative size. An id must be 64 characters of
  // lower-case hex: upper case, 63 characters, a number and a relative path are each skipped.
  const std::vector<Case> cases = {
      {{{"cid", cid('1')}, {"size", 1.5}}, true, 0},
      {{{"cid", cid('2')}, {"size", -3}}, true, 0},
      {{{"cid", cid('3')}, {"size", 9223372036854775808ull}}, true, 0},
      {{{"cid", cid('4')}, {"size", "12"}}, true, 0},
      {{{"cid", cid('5')}, {"size", 12}, {"mime", "image/png"}}, true, 12, "image/png"},
      {{{"cid", cid('6')}, {"mime", "text/html\r\nX-Evil: 1"}}, true, 0},
      {{{"size", 1}}, false},
      {{{"cid", ""}}, false},
      {{{"cid", std::string(64, 'A')}}, false},
      {{{"cid", "../x"}}, false},
      {{{"cid", std::string(63, 'a')}}, false},
      {{{"cid", 42}}, false},
      {json::array({cid('7')}), false},
      {{{"cid", cid('8')}, {"thumb", "not base64!"}}, true},
      {{{"cid", cid('9')}, {"thumb", base64_encode(as_bytes("plain text, no picture"))}}, true},
      {{{"cid", cid('d')}, {"thumb", base64_encode(big)}}, true},
      {{{"cid", cid('e')}, {"thumb", base64_encode(small)}}, true, 0, "application/octet-stream", true},
  };
  json files = json::array();
  for (const Case& c : cases) files.push_back(c.entry);
  (void)LogCapture::instance().take();
  const std::string album = ok("import_album", {{"albumJson", json{{"files", files}}.dump()}});
  // Ten of the seventeen entries have a usable id; the log counts those, not the entries in the
  // array. The manifest has no name, hence the default one.
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[CMD] import_album: 'Album importado' with 10 files"), 1);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    // An entry without a string id is looked up under the empty id, which must have no row either.
    // This shows that a broken entry is not recorded under an empty key.
    const std::string id = c.entry.is_object() && c.entry.contains("cid") && c.entry["cid"].is_string()
                               ? c.entry["cid"].get<std::string>()
                               : std::string();
    auto r = store->albums().get_shared_file(id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->has_value(), c.recorded);
    if (!c.recorded) continue;
    EXPECT_EQ((*r)->album_id, album);
    EXPECT_EQ((*r)->size, c.size);
    EXPECT_EQ((*r)->mime_type, c.mime);
    // A missing filename stays empty on import. Albums made from messages differ: there the id
    // takes the place of an empty name.
    EXPECT_EQ((*r)->filename, "");
    EXPECT_EQ(fs::exists(thumbs_hq() / id), c.thumb);
  }
  // The thumbnail is kept as the very bytes that came in the manifest, not encoded again.
  EXPECT_EQ(read(thumbs_hq() / cid('e')), text_of(small));
  // Seen from the thumbnail folder, "../x" is this path, so a file here would mean that the id had
  // been used as a path.
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(AlbumsTest, ImportNamesAndRefusals) {
  struct Case {
    std::string text;
    std::string outcome;  // album name, or the error's start
    bool ok;
  };
  // A missing name or one that is not text gets the default, but an empty string is a name and is
  // kept. The root must be an object with an array under "files"; a bare array of entries is
  // refused. For malformed JSON only the start of the message is compared, because the parser's
  // own wording follows it.
  const std::vector<Case> cases = {
      {R"({"files":[]})", std::string(kImportedAlbum), true},
      {R"({"name":7,"files":[]})", std::string(kImportedAlbum), true},
      {R"({"name":"","files":[]})", "", true},
      {R"({"name":"Fiesta","files":[]})", "Fiesta", true},
      {R"([{"cid":"x"}])", "No files array", false},
      {R"("hola")", "No files array", false},
      {R"({"name":"x","files":{}})", "No files array", false},
      {R"({"name":"x")", "JSON inválido: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto before = store->albums().list_albums();
    CommandReply r = call("import_album", json{{"albumJson", c.text}}.dump());
    ASSERT_EQ(r.ok, c.ok) << r.text;
    auto after = store->albums().list_albums();
    if (!c.ok) {
      EXPECT_EQ(r.text.rfind(c.outcome, 0), 0u) << r.text;
      // The album count must not change, so a refused manifest leaves no empty album behind.
      EXPECT_EQ(after->size(), before->size());
      continue;
    }
    const std::string id = json::parse(r.text);
    bool found = false;
    // The new album is looked up by the returned id, not by name, because several of these imports
    // end up with the same name.
    for (const auto& a : *after)
      if (a.id == id) found = a.name == c.outcome;
    EXPECT_TRUE(found);
  }
  // Bounds: the text's size and the number of files.
  json many = json::array();
  // The loop includes its upper bound, so there is one entry more than allowed. The entries are
  // empty objects, which an import would skip, so the limit applies to the array's length and not
  // to the files recorded.
  for (std::size_t i = 0; i <= kMaxManifestFiles; ++i) many.push_back(json::object());
  EXPECT_NE(fails("import_album", {{"albumJson", json{{"files", many}}.dump()}}).find("10000"), std::string::npos);
  // The filler alone is as long as the limit, so the complete text is certain to exceed it. The
  // files array is empty, which leaves the text's length as the only reason to refuse.
  const std::string huge = R"({"files":[],"name":")" + std::string(kMaxManifestBytes, 'x') + "\"}";
  EXPECT_NE(fails("import_album", {{"albumJson", huge}}).find("grande"), std::string::npos);
}

TEST_F(AlbumsTest, AForeignManifestLeavesTheUsersRowsAsTheyWere) {
  const std::string mine = ok("create_shared_album", {{"name", "Mío"}})["id"];
  // Three situations meet in one manifest: a file the user has in an album, one the user has in no
  // album, and one the user does not have. The first must not change, the second may only gain an
  // album, and the third is recorded as the manifest describes it.
  const std::string in_album = share("contenido uno", "uno.jpg", "image/jpeg", mine);
  const std::string loose = share("contenido dos", "dos.png", "image/png", "");
  // This thumbnail differs in size and shade from the one in the manifest, so an overwrite would
  // show in the bytes.
  const Bytes own_thumb = jpeg(50, 50, 7);
  put(thumbs_hq() / in_album, text_of(own_thumb));
  const store::SharedFile before = row(in_album);
  const store::SharedFile loose_before = row(loose);

  const json files = json::array(
      {{{"cid", in_album}, {"filename", "evil.exe"}, {"mime", "application/x-evil"}, {"size", 1}, {"thumb", base64_encode(jpeg(40, 40))}},
       {{"cid", loose}, {"filename", "otro.exe"}, {"mime", "text/html"}, {"size", 2}},
       {{"cid", std::string(64, 'f')}, {"filename", "nuevo.jpg"}, {"mime", "image/jpeg"}, {"size", 3}}});
  const std::string manifest = json{{"name", "Ajeno"}, {"files", files}}.dump();
  const std::string first = ok("import_album", {{"albumJson", manifest}});

  // The whole row is compared, so the test also notices a change in fields that are not named
  // here, such as the time it was added.
  EXPECT_EQ(row(in_album), before);
  EXPECT_EQ(read(thumbs_hq() / in_album), text_of(own_thumb));
  store::SharedFile moved = row(loose);
  EXPECT_EQ(moved.filename, loose_before.filename);
  EXPECT_EQ(moved.mime_type, loose_before.mime_type);
  EXPECT_EQ(moved.size, loose_before.size);
  // Joining the imported album is the one thing that changes for a loose file. The name, type and
  // size from the manifest are ignored because the user's own values exist.
  EXPECT_EQ(moved.album_id, first);
  EXPECT_EQ(row(std::string(64, 'f')).album_id, first);

  // A second import of the same manifest leaves everything in the first album.
  const std::string second = ok("import_album", {{"albumJson", manifest}});
  EXPECT_NE(second, first);
  EXPECT_EQ(row(loose).album_id, first);
  EXPECT_EQ(row(std::string(64, 'f')).album_id, first);
  EXPECT_EQ(row(in_album).album_id, mine);
}

// ------------------------------------------------------------------ library

class LibraryTest : public AlbumsTest {
 protected:
  const std::string g1 = std::string(64, '1'), g2 = std::string(64, '2'), g3 = std::string(64, '3');

  // Shared rows and message media over three groups.
  void fixture() {
    const Bytes own = peer.to_bytes();
    // The rows vary in what matters to the library: a PDF is neither image nor video, the
    // upper-case type must still count as video, one row is in an album, and the last has no bytes
    // on disk.
    share("foto compartida", "a.jpg", "image/jpeg", "");
    share("un pdf", "b.pdf", "application/pdf", "");
    share("video grande", "c.mp4", "VIDEO/MP4", "alb");
    share("no en disco", "d.png", "image/png", "", false);
    for (int i = 0; i < 20; ++i) {
      const std::string c = media::compute_cid(as_bytes(fmt::format("media {}", i)));
      // Messages go round the three groups, so g1 and g2 get seven each and g3 gets six. Every
      // fourth is a video, and every fifth (0, 5, 10, 15) is sent by the user's own peer.
      const std::string& g = i % 3 == 0 ? g1 : i % 3 == 1 ? g2 : g3;
      message(g, fmt::format("m{}", i), 100 + i, c, i % 4 == 0 ? "video/mp4" : "image/jpeg", "x", 10, {},
              i % 5 == 0 ? own : Bytes{});
      ASSERT_TRUE(store->media().set_media_path(c, "_shared/" + c));
    }
    // One CID in three messages of two groups; media without an index row; a
    // shared file that is also message media.
    const std::string thrice = media::compute_cid(as_bytes("tres veces"));
    // Three messages carry one id, two of them in g1 and one in g2. A listing that showed one item
    // per message would repeat it, both within g1 and in the whole library.
    message(g1, "t1", 50, thrice, "image/png", "t.png", 5);
    message(g1, "t2", 51, thrice, "image/png", "t.png", 5);
    message(g2, "t3", 52, thrice, "image/png", "t.png", 5);
    ASSERT_TRUE(store->media().set_media_path(thrice, "x/" + thrice));
    message(g3, "n1", 60, std::string(64, '9'), "image/jpeg", "nope.jpg", 5);
    message(g2, "s1", 70, media::compute_cid(as_bytes("foto compartida")), "image/jpeg", "a.jpg", 5);
    // This one has a recorded path, so only its type can keep it out of the listing. The id of
    // nines is the reverse: an image type but no path.
    message(g3, "pdf", 80, std::string(64, '8'), "application/pdf", "p.pdf", 5);
    ASSERT_TRUE(store->media().set_media_path(std::string(64, '8'), "p"));
  }
};

TEST_F(LibraryTest, PagingYieldsExactlyTheCountForEveryFilter) {
  fixture();
  const std::string own_hex = to_hex(peer.to_bytes());
  // An empty group id means the whole library.
  for (const std::string& group : {std::string(), g1, g2, g3}) {
    const std::int64_t count = ok("get_shared_files_count", {{"groupId", group}});
    // A count of zero would agree with empty pages, and the loop below would then prove nothing.
    EXPECT_GT(count, 0);
    // The limits give one item per page, pages that do not line up with the groups' sizes, and a
    // limit large enough to hold the library in one page.
    for (std::uint32_t limit : {1u, 7u, 80u}) {
      SCOPED_TRACE(fmt::format("group {} limit {}", group.substr(0, 1), limit));
      std::set<std::string> seen;
      std::size_t items = 0;
      for (std::uint32_t offset = 0;; offset += limit) {
        const json page = ok("get_shared_files", {{"limit", limit}, {"offset", offset}, {"groupId", group}});
        ASSERT_LE(page.size(), limit);
        for (const json& item : page) {
          seen.insert(item["cid"].get<std::string>());
          EXPECT_TRUE(item["mime_type"].get<std::string>().rfind("image/", 0) == 0 ||
                      item["mime_type"].get<std::string>().rfind("video/", 0) == 0 ||
                      item["mime_type"] == "VIDEO/MP4");
          EXPECT_NE(item["cid"], std::string(64, '9'));
          if (!group.empty()) {
            EXPECT_EQ(item["group_id"], group);
          }
        }
        items += page.size();
        // A page shorter than the limit is the last. When the total is a multiple of the limit,
        // one more request returns an empty page and ends the loop; with limit 1 that happens each
        // time.
        if (page.size() < limit) break;
      }
      // The two checks work together: the sum finds items lost or added between pages, and the set
      // finds one item shown twice. An item skipped while another is repeated would pass the first
      // check but not the second.
      EXPECT_EQ(static_cast<std::int64_t>(items), count);
      EXPECT_EQ(seen.size(), items);
    }
  }
  // Defaults: at most 80 of the whole library; the shared file that is also a
  // message's media shows once, as the shared file.
  const json all = ok("get_shared_files", json::object());
  const std::string shared_too = media::compute_cid(as_bytes("foto compartida"));
  int shown = 0;
  for (const json& item : all) {
    if (item["cid"] == shared_too) {
      ++shown;
      // The message with this media came from the foreign default sender in g2. Being the user's
      // own and having no group can therefore only come from the shared row, which shows which of
      // the two sources won.
      EXPECT_TRUE(item["is_own"].get<bool>());
      EXPECT_EQ(item["group_id"], "");
    }
    if (item["cid"] == media::compute_cid(as_bytes("video grande"))) {
      EXPECT_EQ(item["album_id"], "alb");
    }
    // Message 5 is a multiple of five and so has the user's peer as sender; message 1 has the
    // default sender.
    if (item["cid"] == media::compute_cid(as_bytes("media 5"))) {
      EXPECT_TRUE(item["is_own"].get<bool>());
    }
    if (item["cid"] == media::compute_cid(as_bytes("media 1"))) {
      EXPECT_FALSE(item["is_own"].get<bool>());
    }
  }
  EXPECT_EQ(shown, 1);
  // Zero is taken literally as an empty page and does not fall back to the default limit.
  EXPECT_EQ(ok("get_shared_files", {{"limit", 0}}).size(), 0u);
  EXPECT_EQ(ok("get_shared_files", {{"offset", 100000}}).size(), 0u);
}

TEST_F(LibraryTest, DeletionRemovesTheFourPlacesAndNothingOutsideTheMediaRoot) {
  const fs::path custom = dir / "custom";
  // With this setting the custom folder is the media root, and recorded media paths are taken
  // relative to it. The default media folder still has to be cleaned as well.
  ASSERT_TRUE(store->settings().set_config(store::config_keys::kMediaCustomPath, custom.string()));
  const std::string content = "archivo a borrar";
  const std::string cid = share(content, "borrar.jpg", "image/jpeg", "");
  // This replaces the "_shared/" path that share recorded, so the copy in the group's folder can
  // be found only through the recorded path.
  ASSERT_TRUE(store->media().set_media_path(cid, "grupo_x/" + cid));
  const std::vector<fs::path> places = {custom / "grupo_x" / cid, custom / cid, dir / "media" / cid,
                                        shared_dir() / cid};
  for (const fs::path& p : places) put(p, content);
  for (const fs::path& p : {custom / (cid + ".mime"), dir / "media" / (cid + ".mime")}) put(p, "image/jpeg");
  EXPECT_EQ(ok("delete_shared_file", {{"cid", cid}}), json());
  for (const fs::path& p : places) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(shared_dir() / (cid + ".mime")));
  EXPECT_FALSE(fs::exists(custom / (cid + ".mime")));
  auto gone = store->albums().get_shared_file(cid);
  EXPECT_TRUE(gone && !*gone);

  // A malformed id and a recorded path that leads out of the media root
  // remove nothing.
  const fs::path sentinel = dir / "outside" / "sentinel";
  put(sentinel, "stay");
  put(dir / "x", "stay");
  ASSERT_TRUE(store->albums().save_shared_file("../x", "x", "image/jpeg", 1, ""));
  EXPECT_EQ(ok("delete_shared_file", {{"cid", "../x"}}), json());
  const std::string other = share("otro", "otro.jpg", "image/jpeg", "");
  ASSERT_TRUE(store->media().set_media_path(other, "../outside/sentinel"));
  EXPECT_EQ(ok("delete_shared_file", {{"cid", other}}), json());
  EXPECT_EQ(read(sentinel), "stay");
  EXPECT_EQ(read(dir / "x"), "stay");
  // Refusing the recorded path does not stop the rest of the deletion: the copy stored under the
  // id in the shared folder is still removed.
  EXPECT_FALSE(fs::exists(shared_dir() / other));
  // Nothing recorded at all: still null.
  EXPECT_EQ(ok("delete_shared_file", {{"cid", std::string(64, '0')}}), json());
}

// ------------------------------------------------------------------ albums

TEST_F(AlbumsTest, AlbumFromGroupTakesEveryMediaMessageOldestDescriptionLast) {
  const std::string g(64, '4');
  const std::string thrice = media::compute_cid(as_bytes("tres"));
  const Bytes preview = jpeg(100, 100);
  // The three messages are inserted in the order 30, 10, 20, so neither the first nor the last one
  // inserted is the oldest. Only the newest carries a preview, so the description and the
  // thumbnail have to come from different messages.
  message(g, "b", 30, thrice, "image/png", "nuevo.png", 30, preview);
  message(g, "a", 10, thrice, "image/jpeg", "viejo.jpg", 10);
  message(g, "c", 20, thrice, "image/gif", "medio.gif", 20);
  const std::string doc = media::compute_cid(as_bytes("doc"));
  // Sixteen equal bytes are not a picture, so this preview must not become a thumbnail. The empty
  // filename is replaced by the id.
  message(g, "d", 40, doc, "application/pdf", "", 4, Bytes(16, 0x41));
  const std::string kept = media::compute_cid(as_bytes("kept"));
  // The existing thumbnail is plain text on purpose: the preview in the message is a valid
  // picture, and still it must not replace what is already there.
  put(thumbs_hq() / kept, "existing thumbnail");
  message(g, "e", 50, kept, "image/jpeg", "k.jpg", 5, jpeg(60, 60));
  message(g, "f", 60, "../evil", "image/jpeg", "e.jpg", 5, jpeg(60, 60));
  message(g, "z", 5, "", "", "", 0);  // a text message
  // A file that was in another album moves, keeping its added_at.
  const std::string other = ok("create_shared_album", {{"name", "Otro"}})["id"];
  // The row already has a name, "d.pdf". Making the album overwrites it with the message's
  // description, so the name becomes the id, while the time it was added stays.
  ASSERT_TRUE(store->albums().save_shared_file(doc, "d.pdf", "application/pdf", 4, other));
  const std::int64_t added = row(doc).added_at;

  (void)LogCapture::instance().take();
  const std::string id = ok("create_album_from_group", {{"groupId", g}, {"albumName", "Grupo"}});
  // The log counts media messages: three for the repeated id and one each for doc, kept and
  // "../evil" make six. The album itself has four files, because rows are one per id.
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             "[CMD] create_album_from_group: album 'Grupo' with 6 files + thumbs from group 44444444"),
            1);
  const store::SharedFile t = row(thrice);
  EXPECT_EQ(t.filename, "viejo.jpg");
  EXPECT_EQ(t.mime_type, "image/jpeg");
  EXPECT_EQ(t.size, 10);
  EXPECT_EQ(t.album_id, id);
  EXPECT_EQ(read(thumbs_hq() / thrice), text_of(preview));
  EXPECT_EQ(row(doc).filename, doc);
  EXPECT_EQ(row(doc).album_id, id);
  EXPECT_EQ(row(doc).added_at, added);
  EXPECT_FALSE(fs::exists(thumbs_hq() / doc));
  EXPECT_EQ(read(thumbs_hq() / kept), "existing thumbnail");
  // A malformed id may sit in a row, where it is only text. It is as a path that it must not be
  // used.
  EXPECT_EQ(row("../evil").album_id, id);
  auto files = store->albums().list_album_files(id);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 4u);

  // The same name again: the same album, nothing added; another case: a new one.
  message(g, "g", 70, media::compute_cid(as_bytes("later")), "image/jpeg", "l.jpg", 1);
  EXPECT_EQ(ok("create_album_from_group", {{"groupId", g}, {"albumName", "Grupo"}}), id);
  EXPECT_EQ(store->albums().list_album_files(id)->size(), 4u);
  // Names are compared exactly, so "grupo" does not find "Grupo" and gets an album of its own.
  EXPECT_NE(ok("create_album_from_group", {{"groupId", g}, {"albumName", "grupo"}}), id);
}

TEST_F(AlbumsTest, AlbumFromCidsHoldsTheChosenMediaOnceEachAndSkipsUnknownIds) {
  const std::string g(64, '6');
  const std::string photo = media::compute_cid(as_bytes("foto"));
  const Bytes preview = jpeg(80, 80);
  message(g, "p", 10, photo, "image/jpeg", "foto.jpg", 11, preview);
  const std::string clip = media::compute_cid(as_bytes("clip"));
  message(g, "v", 20, clip, "video/mp4", "", 22);
  const std::string left = media::compute_cid(as_bytes("fuera"));
  message(g, "x", 30, left, "image/png", "fuera.png", 33);
  // A name already used: the selection makes an album of its own all the same.
  const std::string same = ok("create_shared_album", {{"name", "Viaje"}})["id"];

  (void)LogCapture::instance().take();
  const std::string id = ok("create_album_from_cids",
                            {{"albumName", "Viaje"}, {"cids", json::array({photo, clip, photo, "", std::string(64, '9'), "../x"})}});
  // Six ids were asked for. The second photo is a repeat, and the empty id, the nines and "../x"
  // match no media, which leaves 2 of 6.
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             "[CMD] create_album_from_cids: album 'Viaje' with 2 of 6 files"),
            1);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, same);
  auto files = store->albums().list_album_files(id);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 2u);
  EXPECT_EQ(row(photo).filename, "foto.jpg");
  EXPECT_EQ(row(photo).mime_type, "image/jpeg");
  EXPECT_EQ(row(photo).size, 11);
  // The clip's message has no filename, so its id stands in for one.
  EXPECT_EQ(row(clip).filename, clip);
  EXPECT_EQ(row(clip).album_id, id);
  EXPECT_EQ(read(thumbs_hq() / photo), text_of(preview));
  auto outside = store->albums().list_album_files(same);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());
  bool listed = false;
  for (const json& a : ok("get_shared_albums")) listed = listed || (a["id"] == id && a["name"] == "Viaje");
  EXPECT_TRUE(listed);
  // Nothing known: an empty album, not an error.
  const std::string none = ok("create_album_from_cids", {{"albumName", "Nada"}, {"cids", json::array()}});
  EXPECT_TRUE(store->albums().list_album_files(none)->empty());
  EXPECT_EQ(fails("create_album_from_cids", {{"albumName", "Mal"}, {"cids", "no es lista"}}).empty(), false);
}

TEST_F(AlbumsTest, AlbumFromAGroupOfManyMessagesWalksEveryPage) {
  const std::string g(64, '5');
  std::vector<wire::ChatMessage> batch;
  for (int i = 0; i < 450; ++i) {
    wire::ChatMessage m;
    // The number is padded to four digits so that sorting the ids as text gives the same order as
    // the numbers, which matters between messages with equal times.
    m.id = fmt::format("m{:04}", i);
    m.group_id = g;
    m.sender_peer_id = {1};
    m.timestamp = static_cast<std::uint64_t>(1000 + i / 3);  // equal times across page ends
    // Only 400 different ids exist: messages 400 to 449 repeat c0 to c49. Skipping or repeating a
    // message at a page end would change the 450 in the log, and the 400 rows show that repeats
    // are merged.
    m.media_cid = media::compute_cid(as_bytes(fmt::format("c{}", i % 400)));
    m.media_type = "image/jpeg";
    m.media_filename = fmt::format("f{}.jpg", i);
    m.media_size = 1;
    batch.push_back(m);
  }
  ASSERT_TRUE(store->messages().insert_messages(batch));
  (void)LogCapture::instance().take();
  const std::string id = ok("create_album_from_group", {{"groupId", g}, {"albumName", "Muchos"}});
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "album 'Muchos' with 450 files"), 1);
  EXPECT_EQ(store->albums().list_album_files(id)->size(), 400u);
  // The id c3 belongs to message 3, at time 1001, and to message 403, at time 1134. The older
  // description must win although the two are far apart in the walk.
  EXPECT_EQ(row(media::compute_cid(as_bytes("c3"))).filename, "f3.jpg");
}

TEST_F(AlbumsTest, CreateListRenameDelete) {
  // With no albums the answer is an empty array, not null.
  EXPECT_EQ(ok("get_shared_albums"), json::array());
  const json a = ok("create_shared_album", {{"name", "Igual"}});
  const json b = ok("create_shared_album", {{"name", "Igual"}});
  // Two albums may share a name; the id is what tells them apart.
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  auto stored = store->albums().list_albums();
  ASSERT_TRUE(stored);
  for (const auto& al : *stored)
    if (al.id == a["id"]) {
      // The time in the reply must be the stored one, not a second reading of the clock.
      EXPECT_EQ(al.created_at, a["created_at"].get<std::int64_t>());
    }
  EXPECT_EQ(ok("get_shared_albums").size(), 2u);

  const std::string id = a["id"];
  const std::string cid = share("foto", "f.jpg", "image/jpeg", id);
  ok("rename_shared_album", {{"albumId", id}, {"name", ""}});
  const std::string manifest = ok("share_album", {{"albumId", id}});
  // An empty name is a valid name. The "Album" fallback applies when the album's row is missing,
  // not when its name is empty.
  EXPECT_EQ(json::parse(read(shared_dir() / manifest))["name"], "");
  EXPECT_EQ(row(manifest).filename, ".json");

  EXPECT_EQ(ok("delete_shared_album", {{"albumId", id}}), json());
  // Deleting an album releases its files: the row loses its album and the bytes stay on disk.
  EXPECT_EQ(row(cid).album_id, "");
  EXPECT_TRUE(fs::exists(shared_dir() / cid));
  EXPECT_EQ(fails("share_album", {{"albumId", id}}), kEmptyAlbum);
  // Repeating the deletion and renaming an unknown album both succeed with null, so callers need
  // not check first whether the album exists.
  EXPECT_EQ(ok("delete_shared_album", {{"albumId", id}}), json());
  EXPECT_EQ(ok("rename_shared_album", {{"albumId", "never"}, {"name", "x"}}), json());

  // Log lines cut ids at 16 bytes, never inside a character.
  (void)LogCapture::instance().take();
  // Each á takes two bytes in UTF-8, so nine of them are 18 bytes and the 16-byte limit falls
  // exactly after the eighth.
  ok("rename_shared_album", {{"albumId", "ááááááááá"}, {"name", "x"}});
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[CMD] rename_shared_album: áááááááá"), 1);
  EXPECT_EQ(log_prefix("ááááááááá", 16), "áááááááá");
  // The leading a shifts the characters by one byte, so byte 16 falls inside an á. The cut moves
  // back to 15 bytes: the a and seven whole á.
  EXPECT_EQ(log_prefix("aáááááááá", 16), "aááááááá");
  EXPECT_EQ(log_prefix("short", 16), "short");
}

TEST_F(AlbumsTest, SetFileAlbumMovesAndCreatesFromMessageMedia) {
  const std::string cid = share("x", "x.jpg", "image/jpeg", "");
  (void)LogCapture::instance().take();
  // No album row with this id exists. The command stores the id all the same and does not look for
  // the album.
  EXPECT_EQ(ok("set_file_album", {{"cid", cid}, {"albumId", "alb-1234567890abcdefXYZ"}}), json());
  EXPECT_EQ(row(cid).album_id, "alb-1234567890abcdefXYZ");
  EXPECT_EQ(ok("set_file_album", {{"cid", cid}, {"albumId", ""}}), json());
  EXPECT_EQ(row(cid).album_id, "");
  const auto lines = LogCapture::instance().take();
  // Sixteen characters of the album id remain: "alb-" and twelve more. An empty album is logged as
  // "(none)", so the line does not end in nothing.
  EXPECT_EQ(count_containing(lines, fmt::format("[CMD] set_file_album: {} -> alb-1234567890ab", cid.substr(0, 16))), 1);
  EXPECT_EQ(count_containing(lines, fmt::format("[CMD] set_file_album: {} -> (none)", cid.substr(0, 16))), 1);

  const std::string media_cid = std::string(64, '7');
  // There is no shared row for this id, only a message. Putting it in an album must create the row
  // and take name, type and size from that message.
  message(std::string(64, '6'), "m", 1, media_cid, "video/mp4", "v.mp4", 99);
  EXPECT_EQ(ok("set_file_album", {{"cid", media_cid}, {"albumId", "a"}}), json());
  const store::SharedFile made = row(media_cid);
  EXPECT_EQ(made.filename, "v.mp4");
  EXPECT_EQ(made.mime_type, "video/mp4");
  EXPECT_EQ(made.size, 99);
}

// ------------------------------------------------------------------ album posts

TEST_F(AlbumsTest, AnAlbumPostIsItsCompactManifestAndFitsGossip) {
  const std::string g(64, 'b');
  EXPECT_EQ(fails("send_album_to_group", {{"albumId", "none"}, {"groupId", g}}), kEmptyAlbum);
  // Files whose album row is missing: "Album"; no picture: no cover.
  const std::string doc = share("documento", "d.pdf", "application/pdf", "sin-fila");
  (void)net.drain();
  const json view = ok("send_album_to_group", {{"albumId", "sin-fila"}, {"groupId", g}});
  EXPECT_EQ(view["media_filename"], "Album");
  EXPECT_FALSE(view.contains("thumb_data_b64"));
  // The post's text is the compact manifest itself, so a receiver needs no further download to see
  // the list. Size 9 is the length of "documento".
  EXPECT_EQ(view["text"], write_album_manifest("Album", {{doc, "d.pdf", "application/pdf", 9, std::nullopt}},
                                               ManifestForm::kCompact));
  std::size_t publishes = 0;
  std::vector<std::string> announced;
  // One drain serves both checks. Calling provided here would take the publish commands off the
  // queue and lose them.
  for (state::NetworkCommand& c : net.drain()) {
    if (auto* p = std::get_if<state::NetworkCommand::Publish>(&c.kind)) {
      ++publishes;
      EXPECT_EQ(p->topic, "qrbl3/group/" + g);
    }
    if (auto* p = std::get_if<state::NetworkCommand::ProvideMedia>(&c.kind)) announced.push_back(p->cid);
  }
  EXPECT_EQ(publishes, 1u);
  // Only the file is announced. The manifest is not shared as a file of its own here, as it is by
  // share_album, because it travels inside the message.
  EXPECT_EQ(announced, std::vector<std::string>{doc});
  auto stored = store->messages().get_message(g, view["id"].get<std::string>());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->media_type, kAlbumMime);

  // The newest picture does not decode, an older one does: the older is the cover.
  const std::string album = ok("create_shared_album", {{"name", "Fotos"}})["id"];
  const std::string good = share(text_of(jpeg(300, 200)), "ok.jpg", "image/jpeg", album);
  // Both files would otherwise be added at nearly the same moment. Moving the good one back by 10
  // makes the broken one surely the newer, so it is the first candidate for the cover.
  ASSERT_TRUE(store->database().write([&](store::Connection& conn) {
    return store::run(conn, "UPDATE shared_files SET added_at = added_at - 10 WHERE cid = ?1", good);
  }));
  // The first three bytes look like the start of a JPEG, so a check of the signature alone would
  // accept the file; it fails only when decoded.
  share("\xff\xd8\xff broken jpeg", "bad.jpg", "image/jpeg", album);
  const json posted = ok("send_album_to_group", {{"albumId", album}, {"groupId", g}});
  auto cover = media::decode_image(*base64_decode(posted["thumb_data_b64"].get<std::string>()));
  ASSERT_TRUE(cover);
  // The smaller picture is enlarged: 400/300 times 200 is 266.67, and the tolerance of one pixel
  // leaves the rounding open.
  EXPECT_EQ(cover->width, 400u);  // 300x200 fitted into the 400 box
  EXPECT_NEAR(cover->height, 267u, 1u);

  // Near gossip's limit the cover gives way; past it, a clear error and nothing sent.
  const Bytes big_picture = jpeg(800, 800);
  // This is the cover at full size, made here for comparison. The stored message must carry a
  // smaller one, or none, which shows that it gave way.
  const Bytes full_cover = *media::make_image_thumbnail(big_picture, 400, 55);
  const std::string near =
      ok("create_shared_album", {{"name", std::string((kMaxEnvelopeBytes - 2'000) / 2, 'n')}})["id"];
  share(text_of(big_picture), "big.jpg", "image/jpeg", near);
  (void)net.drain();
  const json fitted = ok("send_album_to_group", {{"albumId", near}, {"groupId", g}});
  std::size_t sent = 0;
  for (state::NetworkCommand& c : net.drain()) {
    if (auto* p = std::get_if<state::NetworkCommand::Publish>(&c.kind)) {
      ++sent;
      EXPECT_LE(p->data.size(), kMaxEnvelopeBytes);
    }
  }
  EXPECT_EQ(sent, 1u);
  auto fitted_message = store->messages().get_message(g, fitted["id"].get<std::string>());
  ASSERT_TRUE(fitted_message && *fitted_message);
  EXPECT_LT((*fitted_message)->thumb_data.size(), full_cover.size());
  const std::string far = ok("create_shared_album", {{"name", std::string(1'100'000, 'f')}})["id"];
  share("far", "f.txt", "text/plain", far);
  // The count before and after shows that the refusal comes before the message is stored, so the
  // user's own history gets no message that was never sent.
  const std::int64_t before = store->messages().count_group_messages(g).value();
  const std::string error = fails("send_album_to_group", {{"albumId", far}, {"groupId", g}});
  EXPECT_EQ(error.rfind("El mensaje es demasiado grande", 0), 0u) << error.substr(0, 80);
  EXPECT_EQ(store->messages().count_group_messages(g).value(), before);
  for (state::NetworkCommand& c : net.drain()) EXPECT_FALSE(std::holds_alternative<state::NetworkCommand::Publish>(c.kind));
}

// ------------------------------------------------------------------ intake

class IntakeTest : public AlbumsTest {
 protected:
  quorbelle::testing::TempDir page;  // where the user's files lie, outside the data folder

  fs::path file(const std::string& name, std::string_view content) {
    put(page / name, content);
    return page / name;
  }
  // The raw reply is returned, not a checked one, because many callers expect a refusal and read
  // its text.
  CommandReply share_paths(const std::vector<fs::path>& paths) {
    json list = json::array();
    for (const fs::path& p : paths) list.push_back(p.string());
    return call("share_files", json{{"paths", list}}.dump());
  }
  void block(const std::string& sha256) {
    // The entry goes into the store first and the running app's filter is then loaded again from
    // it. Without the second step the filter would go on judging by the list it held before.
    ASSERT_TRUE(store->blocklist().import_remote_blocklist(std::vector<wire::BlocklistEntry>{{sha256, "sha256", "t"}}));
    app->content_filter->write([&](state::ContentFilter& f) { f.load_blocklist(*store); });
  }
  bool stored(const std::string& cid) { return fs::exists(shared_dir() / cid); }
};

TEST_F(IntakeTest, NamesTypesAndThumbnailsByExtension) {
  const Bytes picture = jpeg(640, 480);
  struct Case {
    std::string name;
    std::string content;
    std::string filename;
    std::string mime;
  };
  // The type follows the extension without regard to case. A name with no dot is taken whole as
  // its extension, so "png" is an image type, while a name ending in a dot has an empty extension
  // and gets the generic type.
  const std::vector<Case> cases = {
      {"holiday.JPG", text_of(picture), "holiday.JPG", "image/jpeg"},
      {"clip.M4V", "not really a video", "clip.M4V", "application/octet-stream"},
      {"archive.tar.gz", "gzip bytes", "archive.tar.gz", "application/octet-stream"},
      {"png", "a file named png", "png", "image/png"},
      {"trailing.", "ends in a dot", "trailing.", "application/octet-stream"},
  };
  std::vector<fs::path> paths;
  for (const Case& c : cases) paths.push_back(file(c.name, c.content));
  paths.push_back(file("empty.jpg", ""));
  // Seven paths go in. The empty file is left out without an error and the repeated one is kept,
  // so six records come back, and the first five line up with the cases.
  paths.push_back(paths.front());  // the same file twice
  (void)LogCapture::instance().take();
  const json records = ok(share_paths(paths));
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[CMD] share_files: shared 6 files"), 1);
  ASSERT_EQ(records.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].filename);
    const json& r = records[i];
    const std::string cid = media::compute_cid(as_bytes(cases[i].content));
    EXPECT_EQ(r["cid"], cid);
    EXPECT_EQ(r["filename"], cases[i].filename);
    EXPECT_EQ(r["mime_type"], cases[i].mime);
    EXPECT_EQ(r["size"], cases[i].content.size());
    EXPECT_EQ(r["album_id"], "");
    EXPECT_EQ(r["group_id"], "");
    EXPECT_TRUE(r["is_own"].get<bool>());
    EXPECT_EQ(read(shared_dir() / cid), cases[i].content);
    EXPECT_EQ(read(shared_dir() / (cid + ".mime")), cases[i].mime);
    EXPECT_EQ(row(cid).filename, cases[i].filename);
    EXPECT_EQ(store->media().get_media_path(cid)->value_or(""), "_shared/" + cid);
  }
  EXPECT_EQ(records.back()["cid"], records.front()["cid"]);
  const std::string pic = records.front()["cid"];
  auto small = media::decode_image(as_bytes(read(dir / "thumbs" / pic)));
  auto large = media::decode_image(as_bytes(read(thumbs_hq() / pic)));
  ASSERT_TRUE(small && large);
  EXPECT_EQ(small->width, 200u);
  EXPECT_EQ(large->width, 500u);
  // The second record is the clip of unknown type, which gets no thumbnail.
  EXPECT_FALSE(fs::exists(dir / "thumbs" / records[1]["cid"].get<std::string>()));
  const std::vector<std::string> announced = provided();
  // The repeated file is announced a second time: six announcements for five different ids.
  EXPECT_EQ(announced.size(), 6u);
  EXPECT_EQ(ok(share_paths({})), json::array());
  // A name that is not UTF-8 (no page can send one as JSON text, but a path
  // on disk may hold one) is recorded as "file", of no known type.
  EXPECT_EQ(display_name_of("/fotos/no\xff\xfe.jpg"), "file");
  // The whole name "file" is taken as the extension, as with "png" above, but no type is known for
  // it.
  EXPECT_EQ(mime_for_name("file"), "application/octet-stream");
}

TEST_F(IntakeTest, PathsThatNameTheDataFolderOrNoFileAreRefusedBeforeAnythingIsRead) {
  put(dir / "identity.mnemonic", "abandon abandon abandon");
  const fs::path fine = file("fine.txt", "an ordinary file");
  // The link lies outside the data folder and points into it, so it must be judged by where it
  // leads and not by its own path.
  fs::create_symlink(dir / "identity.mnemonic", page / "link.txt");
  fs::create_directories(page / "folder");
  const std::vector<fs::path> refused = {dir / "identity.mnemonic", page / "link.txt", page / "folder"};
  for (const fs::path& bad : refused) {
    SCOPED_TRACE(bad.string());
    // The good path comes first on purpose. If paths were checked one by one while sharing, it
    // would already be stored when the bad one was reached.
    const std::string text = call("share_files", json{{"paths", {fine.string(), bad.string()}}}.dump()).text;
    EXPECT_EQ(text.rfind("Ruta no permitida", 0), 0u) << text;
  }
  const CommandReply missing = share_paths({fine, page / "missing.jpg"});
  EXPECT_FALSE(missing.ok);
  // A missing file is reported as a read error, not as a forbidden path, so the two cases can be
  // told apart by the start of the text.
  EXPECT_EQ(missing.text.rfind("Error leyendo archivo: ", 0), 0u) << missing.text;
  // The good path beside them was not taken either.
  EXPECT_FALSE(stored(media::compute_cid(as_bytes("an ordinary file"))));
  EXPECT_FALSE(stored(media::compute_cid(as_bytes("abandon abandon abandon"))));
  EXPECT_TRUE(provided().empty());
}

TEST_F(IntakeTest, ABlockedThirdOfFiveStopsTheCallAfterTwo) {
  std::vector<fs::path> paths;
  std::vector<std::string> cids;
  for (int i = 0; i < 5; ++i) {
    const std::string content = fmt::format("file number {}", i);
    paths.push_back(file(fmt::format("f{}.bin", i), content));
    cids.push_back(media::compute_cid(as_bytes(content)));
  }
  // The blocklist entry is the id itself, because ids here are the content's hash in the same
  // form.
  block(cids[2]);
  const CommandReply r = share_paths(paths);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, state::kBlockedText);
  // Files are handled in the order given, and the two before the blocked one stay shared and
  // announced. The error does not undo them, and the two after it are not reached.
  EXPECT_EQ(provided(), (std::vector<std::string>{cids[0], cids[1]}));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(stored(cids[i]), i < 2) << i;
    auto shared = store->albums().get_shared_file(cids[i]);
    EXPECT_EQ(shared && *shared, i < 2) << i;
  }
  // No temporary file stays behind in the shared folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(shared_dir())) ++entries;
  // Two files were stored, each with its ".mime" companion, which makes four entries.
  EXPECT_EQ(entries, 4u);
}

TEST_F(IntakeTest, AMoovLastVideoIsStoredFastStartedAndJudgedAsStored) {
  // Each clip gets a name of its own and is copied out of the fixtures, so the tests do not share
  // a file. If no video could be made the failure is recorded, and the returned path then names no
  // file.
  auto fixture_of = [&](double seconds, const std::string& name) -> fs::path {
    auto video = media::testing::video_fixture({.seconds = seconds, .width = 160, .height = 120, .extra_name = name});
    EXPECT_TRUE(video) << "ffmpeg could not make the video";
    const fs::path clip = page / (name + ".mp4");
    if (video) fs::copy_file(*video, clip);
    return clip;
  };
  // Blocked as it will be stored, not as it came: refused, nothing kept.
  const fs::path blocked = fixture_of(3, "albums-blocked");
  const Bytes blocked_bytes = *read_file(blocked);
  // The blocked id is that of the rewritten video. A check made on the incoming bytes would not
  // match it, so the filter has to see the content in its stored form.
  const std::string blocked_cid = media::compute_cid(media::apply_faststart(blocked_bytes));
  // If the rewrite changed nothing, the two ids would be equal and the test could not tell which
  // form was judged.
  ASSERT_NE(blocked_cid, media::compute_cid(blocked_bytes));
  block(blocked_cid);
  EXPECT_EQ(share_paths({blocked}).text, state::kBlockedText);
  EXPECT_FALSE(stored(blocked_cid));
  EXPECT_EQ(fails("share_file_data", {{"fileData", base64_encode(blocked_bytes)}, {"fileName", "b.mp4"},
                                      {"mimeType", "video/mp4"}}),
            state::kBlockedText);
  EXPECT_FALSE(stored(blocked_cid));

  // The length differs from the blocked clip's, so this video has other bytes and another id and
  // is not refused by the entry above.
  const fs::path clip = fixture_of(4, "albums");
  const Bytes original = *read_file(clip);
  const Bytes rewritten = media::apply_faststart(original);
  ASSERT_NE(rewritten, original);
  const std::string cid = media::compute_cid(rewritten);
  const json records = ok(share_paths({clip}));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["cid"], cid);
  // The size reported is that of the stored form, so that it matches what the media server will
  // send.
  EXPECT_EQ(records[0]["size"], rewritten.size());
  EXPECT_EQ(records[0]["mime_type"], "video/mp4");
  EXPECT_EQ(*read_file(shared_dir() / cid), rewritten);
  // Both thumbnails, each a picture within its box.
  for (const auto& [thumb, side] : {std::pair{dir / "thumbs" / cid, 200u}, std::pair{thumbs_hq() / cid, 500u}}) {
    auto bytes = read_file(thumb);
    ASSERT_TRUE(bytes) << thumb;
    auto picture = media::decode_image(*bytes);
    ASSERT_TRUE(picture) << thumb;
    // Only the longer side is compared with the box, because the clip's proportions decide the
    // shorter one.
    EXPECT_LE(std::max(picture->width, picture->height), side) << thumb;
    EXPECT_GT(picture->width, 0u);
  }
  // Handed over by the page, the same bytes give the same file.
  const json from_page = ok("share_file_data", {{"fileData", base64_encode(original)}, {"fileName", "clip.mp4"},
                                                 {"mimeType", "video/mp4"}});
  EXPECT_EQ(from_page["cid"], cid);
  EXPECT_EQ(from_page["size"], rewritten.size());
}

TEST_F(IntakeTest, StreamedRewriteEqualsTheInMemoryOne) {
  // Hand-built files: moov last with 32- and 64-bit offsets, moov first, and
  // a file that is no MP4, through the piecewise path (no picture signature).
  using media::testing::SynthTrack;
  // In the first two files the index must move to the front and its offsets must be corrected, in
  // both offset widths. The third already has it in front, and the last is 3 MiB of one repeated
  // byte that has no boxes to move.
  const std::vector<Bytes> inputs = {
      media::testing::synth_mp4({SynthTrack{.sizes = {3000, 5000, 7000}, .durations = {1, 1, 1}}}),
      media::testing::synth_mp4({SynthTrack{.sizes = {100, 200}, .durations = {1, 1}, .co64 = true},
                                 SynthTrack{.handler = "soun", .track_id = 2, .sizes = {9, 9}, .durations = {1, 1}}}),
      media::testing::synth_mp4({SynthTrack{.sizes = {10}, .durations = {1}}}, {.moov_first = true}),
      Bytes(3 << 20, 0x5a),
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path f = file(fmt::format("v{}.mp4", i), text_of(inputs[i]));
    const json records = ok(share_paths({f}));
    const Bytes expected = media::apply_faststart(inputs[i]);
    ASSERT_EQ(records.size(), 1u);
    // Equal ids already imply equal bytes; comparing the file as well shows that what lies on disk
    // is what was hashed.
    EXPECT_EQ(records[0]["cid"], media::compute_cid(expected));
    EXPECT_EQ(*read_file(shared_dir() / records[0]["cid"].get<std::string>()), expected);
  }
}

TEST_F(IntakeTest, AReshareKeepsItsAlbumAndTakesTheNewName) {
  const fs::path f = file("a.png", "same bytes");
  const std::string cid = ok(share_paths({f}))[0]["cid"];
  ok("set_file_album", {{"cid", cid}, {"albumId", "alb"}});
  const std::int64_t added = row(cid).added_at;
  // Another name but equal content means the same id, and so the same row as before.
  const json again = ok(share_paths({file("b.gif", "same bytes")}));
  // The returned record shows no album although the row keeps it. Whoever needs the current album
  // after sharing again must read the row.
  EXPECT_EQ(again[0]["album_id"], "");
  const store::SharedFile r = row(cid);
  EXPECT_EQ(r.album_id, "alb");
  EXPECT_EQ(r.filename, "b.gif");
  EXPECT_EQ(r.mime_type, "image/gif");
  EXPECT_EQ(r.added_at, added);
}

TEST_F(IntakeTest, PageDataIsStrictBase64AndItsTypeIsChecked) {
  const std::string data = base64_encode(as_bytes("hello page"));  // "aGVsbG8gcGFnZQ=="
  struct Case {
    std::string text;
    std::string error_start;
  };
  // The decoder forgives nothing: missing padding, a line break, a data URL prefix and a leading
  // blank are each refused. Empty text is valid base64 for no bytes, so it gets past the decoder
  // and is refused as an empty file.
  const std::vector<Case> cases = {
      {"aGVsbG8gcGFnZQ", "Error decodificando base64: "},
      {"aGVsbG8g\ncGFnZQ==", "Error decodificando base64: "},
      {"data:text/plain;base64," + data, "Error decodificando base64: "},
      {" " + data, "Error decodificando base64: "},
      {"", "Archivo vacío"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = fails("share_file_data", {{"fileData", c.text}, {"fileName", "x"}, {"mimeType", "text/plain"}});
    EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << text;
  }
  EXPECT_TRUE(provided().empty());

  // A type that would split a response head is recorded as octet-stream, and
  // the media server's head stays clean; a name with separators names nothing.
  const json r = ok("share_file_data", {{"fileData", data}, {"fileName", "../../etc/passwd"},
                                        {"mimeType", "image/png\r\nX-Evil: 1"}});
  const std::string cid = r["cid"];
  // The name is kept as plain text for display. The file on disk is named by its id, so the
  // separators in the name have no effect on where it goes.
  EXPECT_EQ(r["filename"], "../../etc/passwd");
  EXPECT_EQ(r["mime_type"], "application/octet-stream");
  EXPECT_EQ(read(shared_dir() / (cid + ".mime")), "application/octet-stream");
  EXPECT_EQ(row(cid).mime_type, "application/octet-stream");
  EXPECT_EQ(provided(), std::vector<std::string>{cid});
  {
    // The runtime is declared first and so destroyed last, after the server that runs on it. The
    // block ends the server before the test goes on to its last case.
    runtime::Runtime rt(2, 4);
    media::server::MediaServerContext ctx;
    ctx.store = store;
    ctx.data_dir = dir.path();
    auto listener = media::server::MediaListener::bind_loopback();
    ASSERT_TRUE(listener);
    auto server = media::server::MediaServer::start(rt, std::move(*listener), std::move(ctx));
    ASSERT_TRUE(server);
    const std::string answer = media::server::testing::raw_request(
        (*server)->port(), media::server::testing::get_request((*server)->port(), "/media/" + cid));
    // Only the part before the first blank line is searched, so the body's bytes cannot affect the
    // result.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << head;
    EXPECT_EQ(head.find("X-Evil"), std::string::npos) << head;
    EXPECT_NE(head.find("application/octet-stream"), std::string::npos) << head;
    (*server)->stop();
  }
  // Upper-case IMAGE/PNG is kept as given but makes no thumbnails.
  const Bytes png_like = jpeg(64, 64, 3);
  const json upper = ok("share_file_data", {{"fileData", base64_encode(png_like)}, {"fileName", "p.png"},
                                            {"mimeType", "IMAGE/PNG"}});
  EXPECT_EQ(upper["mime_type"], "IMAGE/PNG");
  EXPECT_FALSE(fs::exists(dir / "thumbs" / upper["cid"].get<std::string>()));
  EXPECT_FALSE(fs::exists(shared_dir() / "passwd"));
}

TEST(CheckedMime, PlainTokensOnly) {
  // A type needs exactly one slash with something on both sides, and parameters, control
  // characters and line breaks make it generic. Upper case is kept as given. The last two cases
  // mark the longest type allowed: "x/" and 125 letters are 127 characters and pass, while 128 do
  // not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"image/jpeg", "image/jpeg"},
      {"VIDEO/MP4", "VIDEO/MP4"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"image/png\r\nX-Evil: 1", "application/octet-stream"},
      {"text/plain; charset=utf-8", "application/octet-stream"},
      {"image", "application/octet-stream"},
      {"/png", "application/octet-stream"},
      {"image/", "application/octet-stream"},
      {"a/b/c", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"image/\x7f", "application/octet-stream"},
      {"x/" + std::string(125, 'a'), "x/" + std::string(125, 'a')},
      {"x/" + std::string(126, 'a'), "application/octet-stream"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(checked_mime(in), out) << in;
}

}  // namespace
}  // namespace quorbelle::desktop::commands
