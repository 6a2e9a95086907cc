// The media lookup and statistics commands on a real store, real files in the
// data folder and scripted nerves on 127.0.0.1.
#include "desktop/commands/media_stats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/testing/log_capture.h"
#include "core/wire/group.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/state/app_state.h"
#include "desktop/state/testing/loopback_http_server.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorbelle::testing::LogCapture;
using testing::CommandsTest;

// Repeats one character 64 times, so group_id('a') is 64 letters "a" and each letter names a
// distinct group.
std::string group_id(char c) { return std::string(64, c); }

// Tests build their state from join, carry and stored, then run a command by name through answer.
// The three are independent: a group can have messages without being joined, and a message can
// name a file that was never stored, which is what several cases rely on.
class MediaStats : public CommandsTest {
 protected:
  void SetUp() override { serve(nullptr); }

  // ASSERT_TRUE in a helper returns from the helper alone; the calling test records the failure
  // and runs on.
  void join(const std::string& id, const std::string& name) {
    wire::Group g;
    g.id = id;
    g.name = name;
    ASSERT_TRUE(store->groups().save_group(g));
  }
  // A message carrying `cid` of `type` in `group`.
  void carry(const std::string& group, const std::string& cid, const std::string& type, const std::string& id) {
    // Sender and timestamp are the same for each message, so the caller's id is what tells them
    // apart.
    wire::ChatMessage m;
    m.id = id;
    m.group_id = group;
    m.sender_peer_id = peer.to_bytes();
    m.timestamp = 100;
    m.media_cid = cid;
    m.media_type = type;
    ASSERT_TRUE(store->messages().insert_message(m));
  }
  // The bytes stored in the group's folder and indexed there; their CID.
  std::string stored(const std::string& group, const std::string& name, std::string_view content) {
    // Checks use EXPECT because ASSERT needs a function returning void. The indexed path is
    // relative to the media root, as measure_storage joins it onto that root.
    const fs::path root = media::media_root_dir(dir.path(), std::nullopt);
    const std::string folder = *media::group_folder_name(group, name);
    auto s = media::store_group_media(root, folder, as_bytes(content), "application/octet-stream", name + ".bin");
    EXPECT_TRUE(s);
    EXPECT_TRUE(store->media().set_media_path(s->cid, folder + "/" + s->stored_name));
    return s->cid;
  }
  json answer(const std::string& name, const std::string& args = "{}") {
    CommandReply r = call(name, args);
    EXPECT_TRUE(r.ok) << r.text;
    // A failed command's text need not be JSON; parsing "null" instead keeps the recorded failure
    // from turning into a parse exception.
    return json::parse(r.ok ? r.text : "null");
  }
};

// Group "a" gets four distinct media items but a count of 2: the photo and the clip. The PDF is
// not a counted type, and the image that was never stored has no indexed path.
TEST_F(MediaStats, CountsDistinctIndexedPicturesVideosAndSoundPerGroup) {
  join(group_id('a'), "Fotos");
  const std::string photo = stored(group_id('a'), "Fotos", "photo");
  const std::string clip = stored(group_id('a'), "Fotos", "clip");
  const std::string pdf = stored(group_id('a'), "Fotos", "pdf");
  // Five messages with one content id must add one to the count, not five.
  for (int i = 0; i < 5; ++i) carry(group_id('a'), photo, "image/jpeg", "p" + std::to_string(i));
  carry(group_id('a'), clip, "video/mp4", "v");
  carry(group_id('a'), pdf, "application/pdf", "d");
  carry(group_id('a'), media::compute_cid(as_bytes(std::string_view("never fetched"))), "image/png", "n");
  // Held without being joined: listed, with no name.
  carry(group_id('c'), photo, "audio/ogg", "o");

  const json counts = answer("get_media_group_counts");
  ASSERT_EQ(counts.size(), 2u) << counts.dump();
  EXPECT_EQ(counts[0], json({{"group_id", group_id('a')}, {"group_name", "Fotos"}, {"count", 2}}));
  EXPECT_EQ(counts[1], json({{"group_id", group_id('c')}, {"group_name", ""}, {"count", 1}}));
}

// Covers the per-group figures, the device totals and the sort order together, with sizes chosen
// so that each file's share of a sum can be recognised: 3000, 1000, 4000 and 500 bytes.
TEST_F(MediaStats, StorageIsMeasuredOnDiskPerJoinedGroupLargestFirst) {
  // With no groups and no files the answer still has each field, with zeros and an empty array.
  EXPECT_EQ(answer("get_media_storage_breakdown"),
            json({{"total_bytes", 0}, {"total_files", 0}, {"total_groups", 0}, {"groups", json::array()}}));

  join(group_id('a'), "Uno");
  join(group_id('b'), "Dos");
  join(group_id('d'), "Tres");
  join(group_id('e'), "Vacio");
  const std::string big = stored(group_id('b'), "Dos", std::string(3000, 'x'));
  const std::string pdf = stored(group_id('a'), "Uno", std::string(1000, 'p'));
  carry(group_id('b'), big, "video/mp4", "m1");
  carry(group_id('a'), big, "video/mp4", "m2");  // the same file in a second group
  carry(group_id('a'), pdf, "application/pdf", "m3");
  // The same file twice in one group counts once there, so "Uno" ends at 3000 + 1000 = 4000 bytes
  // in 2 files.
  carry(group_id('a'), pdf, "application/pdf", "m4");
  // Equal bytes to "Uno" (4000): keeps the store's order behind it. Its index
  // row names a file that is gone, but the file lies under the root by its CID.
  const std::string moved = media::compute_cid(as_bytes(std::string(4000, 'm')));
  {
    std::ofstream(media::media_root_dir(dir.path(), std::nullopt) / moved, std::ios::binary) << std::string(4000, 'm');
  }
  // The size lookup tries root/gone/<cid> first, finds no regular file and falls through to
  // root/<cid>, which gives "Tres" its 4000 bytes.
  ASSERT_TRUE(store->media().set_media_path(moved, "gone/" + moved));
  carry(group_id('d'), moved, "image/png", "m5");
  // A file of the library that no group holds: in the device's totals, in no group.
  const std::string kept = media::compute_cid(as_bytes(std::string(500, 'k')));
  {
    std::ofstream(media::media_root_dir(dir.path(), std::nullopt) / kept, std::ios::binary) << std::string(500, 'k');
  }
  // No group lists this file, so measure_storage can reach it only through list_all_media_cids,
  // after the group loop.
  ASSERT_TRUE(store->albums().save_shared_file(kept, "k.png", "image/png", 500, ""));
  // Recorded but not on disk: does not count; nor does a size the message claims.
  carry(group_id('e'), media::compute_cid(as_bytes(std::string_view("absent"))), "image/png", "m6");

  // The groups add up to 4000 + 4000 + 3000 = 11000 bytes, yet the device total is 8500: the
  // shared 3000 are counted once and the 500 bytes outside any group are added.
  const json b = answer("get_media_storage_breakdown");
  // The device's totals count the file the two groups share once.
  EXPECT_EQ(b.at("total_bytes"), 3000 + 1000 + 4000 + 500);
  EXPECT_EQ(b.at("total_files"), 4);
  // Four groups are joined, but "Vacio" has no file on disk and is left out of both the list and
  // this count.
  EXPECT_EQ(b.at("total_groups"), 3);
  ASSERT_EQ(b.at("groups").size(), 3u);
  std::vector<std::string> order;
  for (const json& g : b.at("groups")) order.push_back(g.at("name"));
  // "Uno" and "Tres" tie at 4000 bytes, and the stable sort keeps them as list_groups returned
  // them. Reading that order from the store avoids assuming one here.
  const std::vector<std::string> listed = [&] {
    std::vector<std::string> names;
    for (const wire::Group& g : *store->groups().list_groups())
      if (g.name == "Uno" || g.name == "Tres") names.push_back(g.name);
    return names;
  }();
  EXPECT_EQ(order[0], listed[0]);
  EXPECT_EQ(order[1], listed[1]);
  EXPECT_EQ(order[2], "Dos");
  for (const json& g : b.at("groups")) {
    if (g.at("name") == "Uno") {
      EXPECT_EQ(g, json({{"id", group_id('a')}, {"name", "Uno"}, {"bytes", 4000}, {"file_count", 2}}));
    }
  }
}

// The replica counts 0 to 6 cross each grade boundary: 0 to 1, 2 to 3 and 4 to 5. Grade, self flag
// and nerve count are checked together for each entry.
TEST_F(MediaStats, HealthIsGradedFromTheRecordedReplicaCount) {
  EXPECT_EQ(answer("get_health_data"), json::object());
  const std::string self = peer.to_base58();
  const std::string nerve = crypto::PeerId::random().to_base58();
  const std::string other = crypto::PeerId::random().to_base58();
  // Just this peer is registered as a nerve, so "other" among the holders must not raise
  // nerve_count.
  app->network.nerve_peer_ids->with([&](state::StringSet& s) { s.insert(nerve); });
  struct Case {
    std::uint64_t replicas;
    std::vector<std::string> holders;
    std::string status, color;
    bool self;
    std::uint64_t nerves;
  };
  // The replica count and the holder list need not agree: 5 replicas with no holders is still
  // "healthy", as the grade reads the count alone. The last row holds this peer's id without its
  // first character, which must not set includes_self, since ids are compared whole.
  const std::vector<Case> cases = {
      {0, {}, "critical", "#ef4444", false, 0},        {1, {self}, "risk", "#f97316", true, 0},
      {2, {nerve, other}, "risk", "#f97316", false, 1}, {3, {other}, "ok", "#eab308", false, 0},
      {4, {nerve, self}, "ok", "#eab308", true, 1},     {5, {}, "healthy", "#22c55e", false, 0},
      {6, {self.substr(1), nerve}, "healthy", "#22c55e", false, 1},
  };
  // Row i is stored under the digit i repeated 64 times, and the loop below rebuilds that key to
  // find its answer. The scheme gives digits for up to ten rows.
  app->health_entries->with([&](auto& table) {
    for (std::size_t i = 0; i < cases.size(); ++i)
      table[std::string(64, static_cast<char>('0' + i))] = state::HealthEntry{cases[i].holders, cases[i].replicas, 0};
  });
  const json h = answer("get_health_data");
  ASSERT_EQ(h.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(h.at(std::string(64, static_cast<char>('0' + i))),
              json({{"replicas", c.replicas}, {"includes_self", c.self}, {"status", c.status},
                    {"status_color", c.color}, {"nerve_count", c.nerves}}))
        << c.replicas;
  }
}

// Walks the whole lookup: local rows, a nerve that fails, one that answers and one that must not
// be reached. The request counts at the end prove the order as much as the returned groups do.
TEST_F(MediaStats, GroupsOfAMediaItemComeFromTheStoreThenTheFirstNerveThatAnswers) {
  join(group_id('a'), "Mia");
  const std::string cid = stored(group_id('a'), "Mia", "shared picture");
  carry(group_id('a'), cid, "image/jpeg", "x1");
  // The store has no name for this group, so its expected name below is the id itself.
  carry(group_id('b'), cid, "image/jpeg", "x2");  // a group held but not joined

  state::testing::LoopbackHttpServer failing, answering, never;
  failing.route("/lookup-media?cid=" + cid, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  // Of these six entries two survive: "f" under its first name, and "g" with an empty name. "a" is
  // already listed from the store, the second "f" is a repeat, and the ids 7 and "" are rejected.
  answering.serve_body("/lookup-media?cid=" + cid,
                       json({{"groups",
                              {{{"group_id", group_id('a')}, {"group_name", "Otro nombre"}},
                               {{"group_id", group_id('f')}, {"group_name", "Lejano"}},
                               {{"group_id", group_id('f')}, {"group_name", "Lejano otra vez"}},
                               {{"group_id", 7}},
                               {{"group_id", ""}},
                               {{"group_id", group_id('g')}}}}})
                           .dump());
  // If this server were asked, "zzz" would show up in the result as well as in its request list.
  never.serve_body("/lookup-media?cid=" + cid, R"({"groups":[{"group_id":"zzz"}]})");
  // The file as the user wrote it: the first nerve without a scheme, the second
  // with slashes at its end; the network knows the second again and a third.
  const std::string failing_host = failing.base_url().substr(std::string("http://").size());
  {
    std::ofstream(dir / "nerve_nodes.txt") << failing_host << "\n\n" << answering.base_url() << "//\n";
  }
  // A test body is no coroutine and can't co_await the lock, so try_lock is repeated until it
  // succeeds.
  run_until([&] {
    auto nerves = app->nerves->try_lock();
    if (!nerves) return false;
    (**nerves).push_back({"", "", answering.base_url() + "//", 0});
    (**nerves).push_back({"", "", never.base_url() + "/", 0});
    return true;
  });
  (void)LogCapture::instance().take();

  const json groups = answer("get_media_groups", json({{"cid", cid}}).dump());
  const json expected = json::array({
      {{"group_id", group_id('a')}, {"group_name", "Mia"}, {"is_joined", true}},
      {{"group_id", group_id('b')}, {"group_name", group_id('b')}, {"is_joined", false}},
      {{"group_id", group_id('f')}, {"group_name", "Lejano"}, {"is_joined", false}},
      {{"group_id", group_id('g')}, {"group_name", ""}, {"is_joined", false}},
  });
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(failing.requests().size(), 1u);
  EXPECT_EQ(answering.requests(), std::vector<std::string>{"/lookup-media?cid=" + cid}) << "asked once, one slash";
  EXPECT_TRUE(never.requests().empty()) << "no nerve is asked after one answered";
  // The capture was emptied just before the command, so the one match comes from this lookup. The
  // warning quotes the entry as written in the file, without a scheme.
  EXPECT_EQ(quorbelle::testing::count_containing(LogCapture::instance().take(),
                                                 "[MEDIA-LOOKUP] Nerve " + failing_host + " failed: HTTP 503"),
            1u);
}

// Three phases share one content id that no stored message carries, so each result comes from the
// nerves alone. The list file is rewritten between phases, and each command reads it anew.
TEST_F(MediaStats, ANerveLookupReadsABoundedBodyAndAnUnusableAnswerEndsTheSearch) {
  const std::string cid(64, '9');
  state::testing::LoopbackHttpServer huge, next;
  // The id alone is 2 MiB (2u << 20), twice kLookupBodyLimit, so the read fails although the JSON
  // is well formed.
  huge.serve_body("/lookup-media?cid=" + cid,
                  R"({"groups":[{"group_id":")" + std::string(2u << 20, 'a') + R"("}]})");
  next.serve_body("/lookup-media?cid=" + cid, R"({"groups":[{"group_id":"from-next"}]})");
  {
    std::ofstream(dir / "nerve_nodes.txt") << huge.base_url() << "\n" << next.base_url() << "\n";
  }
  // An answer over the bound is no answer: the next nerve is asked.
  const json first = answer("get_media_groups", json({{"cid", cid}}).dump());
  EXPECT_EQ(first, json::array({{{"group_id", "from-next"}, {"group_name", ""}, {"is_joined", false}}}));

  // A nerve whose answer is not the expected JSON ends the nerve phase.
  state::testing::LoopbackHttpServer odd;
  // An object without "groups" adds nothing but counts as an answer, so the loop breaks before the
  // next nerve.
  odd.serve_body("/lookup-media?cid=" + cid, "{}");
  {
    std::ofstream(dir / "nerve_nodes.txt") << odd.base_url() << "\n" << next.base_url() << "\n";
  }
  EXPECT_EQ(answer("get_media_groups", json({{"cid", cid}}).dump()), json::array());
  // The one request dates from the first phase; a second would mean that the search went on after
  // "{}".
  EXPECT_EQ(next.requests().size(), 1u);

  // A nerve the network reports again, slashes aside, is asked once.
  state::testing::LoopbackHttpServer down;
  down.route("/lookup-media?cid=" + cid, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  {
    std::ofstream(dir / "nerve_nodes.txt") << down.base_url() << "\n";
  }
  // Once its slashes are cut, the first entry equals the file's line and is dropped; the second
  // has an empty URL and is skipped.
  run_until([&] {
    auto nerves = app->nerves->try_lock();
    if (!nerves) return false;
    (**nerves).push_back({"", "", down.base_url() + "///", 0});
    (**nerves).push_back({"", "", "", 0});
    return true;
  });
  EXPECT_EQ(answer("get_media_groups", json({{"cid", cid}}).dump()), json::array());
  // The nerve fails with a 500, which would let the loop go on to a duplicate, so a single request
  // shows that the list held it once.
  EXPECT_EQ(down.requests().size(), 1u);
}

}  // namespace
}  // namespace quorbelle::desktop::commands
