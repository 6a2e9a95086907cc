// A user node and three storage peers, four real quorbelle processes on one bridge
// of network namespaces (10.x addresses, no way out, no multicast: they meet by
// LAN broadcast). The storage peers are the same program under another agent
// text, their Vezuz role switched on and sized through their page bridges, so
// identify files them in the user node's registry with the whole key space. What
// the user posts must end up on all three, confirmed, attested and remembered
// across a restart; a storage peer that stops answering must be found out, closed
// and taken back once it answers again. That peer and the user share a second
// link with addresses of public form (203.0.113.x): it is filed with both, met by
// the LAN way, and redialled after the zombie close by the next address in rank,
// the public ones ranking after every LAN one. The namespaces go with the test.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "desktop/testing/bridge_world.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

int count_lines(const fs::path& log, const std::string& text) {
  int n = 0;
  std::istringstream in(file_text(log));
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The fragments under a Vezuz folder: files named by a content id alone, without
// their ".mime" sidecars and the ".part" files of ingests still running.
struct Held {
  std::map<std::string, std::uint64_t> sizes;
  std::uint64_t bytes = 0;
  std::string listing() const {
    std::string out;
    for (const auto& [cid, size] : sizes) out += fmt::format("{} {}\n", cid, size);
    return out;
  }
};

Held held_fragments(const fs::path& root) {
  Held held;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(ec) || name.size() != 64 ||
        name.find_first_not_of("0123456789abcdef") != std::string::npos)
      continue;
    const std::uint64_t size = it->file_size(ec);
    if (ec) continue;
    held.sizes[name] = size;
    held.bytes += size;
  }
  return held;
}

// The connections to `peer` that the log reports, from the line after the last
// one holding `after` (from the start when empty): "[outbound] via <address>" or
// "[inbound] via <address>", in order.
std::vector<std::string> connections_to(const fs::path& log, const std::string& peer, const std::string& after = "") {
  std::vector<std::string> lines;
  std::istringstream in(file_text(log));
  for (std::string line; std::getline(in, line);) {
    if (!after.empty() && line.find(after) != std::string::npos) lines.clear();
    lines.push_back(line);
  }
  std::vector<std::string> out;
  const std::string ok = "CONNECTION OK [", named = "]: peer " + peer + " via ";
  for (const auto& line : lines) {
    const auto start = line.find(ok), at = line.find(named);
    if (start == std::string::npos || at == std::string::npos) continue;
    const std::string direction = line.substr(start + ok.size(), line.find(']', start) - start - ok.size());
    const std::string address = line.substr(at + named.size(), line.find(' ', at + named.size()) - at - named.size());
    out.push_back("[" + direction + "] via " + address);
  }
  return out;
}

// The lines holding `text` from the line after the last one holding `after`.
std::vector<std::string> lines_after(const fs::path& log, const std::string& after, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(file_text(log));
  for (std::string line; std::getline(in, line);) {
    if (line.find(after) != std::string::npos) out.clear();
    else if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

bool any_starts_with(const std::vector<std::string>& list, const std::string& start) {
  for (const auto& s : list) {
    if (s.starts_with(start)) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += s + "\n";
  return out;
}

// The peer's record in the node's registry as the page lists it; null when absent.
json registry_entry(const Node& node, const std::string& peer) {
  const Answer listed = node.invoke("get_lethe_peers");
  for (const auto& entry : listed.json()) {
    if (entry.value("peer_id", "") == peer) return entry;
  }
  return json();
}

std::string reachability(const Node& node, const std::string& peer) {
  const json entry = registry_entry(node, peer);
  return entry.is_object() ? entry.value("reachability", "") : "";
}

// A SIGSTOPped node is let go again whatever the test does, so that its stop works.
struct Resume {
  pid_t pid;
  ~Resume() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

TEST(VezuzNodesTest, OwnMediaReachesThreeStoragePeersSurvivesARestartAndAStalledPeerIsTakenBack) {
  if (!NamespacePair::available()) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces (needs root and the ip tool); "
                    "whole nodes are never run outside them";
  }
  if (!run_quietly("ffmpeg -version")) GTEST_SKIP() << "ffmpeg makes the posted files";
  BridgeWorld world(4);
  ASSERT_TRUE(world.ok()) << "the namespaces, bridge and links could not be made";
  // The user (namespace 0) and the storage peer that will stall (namespace 1).
  ASSERT_TRUE(world.add_public_link(0, 1) && world.add_public_link(1, 2)) << "the second links could not be made";
  quorbelle::testing::TempDir dir;

  // --- What the user posts: a photo and a 20 MiB video (noise, coded losslessly,
  // so the size does not depend on the encoder's mood).
  const fs::path photo = dir / "cumbre.jpg", video = dir / "travesia.mp4";
  ASSERT_TRUE(run_quietly(
      fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 {}", photo.string())));
  ASSERT_TRUE(run_quietly(fmt::format(
      "ffmpeg -v error -y -f lavfi -i nullsrc=size=640x360:rate=25 -vf 'geq=random(1)*255:128:128' "
      "-frames:v 58 -c:v libx264 -preset ultrafast -qp 0 -g 25 -pix_fmt yuv420p "
      "-movflags +faststart {}",
      video.string())));
  const std::string photo_bytes = file_text(photo), video_bytes = file_text(video);
  ASSERT_GT(photo_bytes.size(), 0u);
  ASSERT_GE(video_bytes.size(), 19u << 20) << "the video came out smaller than meant";

  const std::string filter = "QUORBELLE_LOG=info";

  // --- Three storage peers: Vezuz on, a capacity given, and with it the whole key space.
  std::vector<std::unique_ptr<Node>> peers;
  std::vector<std::unique_ptr<EventStream>> stored_events;
  std::vector<std::string> peer_ids;
  for (int i = 0; i < 3; ++i) {
    auto node = std::make_unique<Node>(world.name(i + 1), dir.path(), dir / fmt::format("s{}", i));
    node->set_executable(QB_VEZUZ_PEER_EXE);
    node->add_env(filter);
    ASSERT_TRUE(node->start()) << "storage peer " << i << " printed no page address";
    const auto id = node->peer_id();
    ASSERT_TRUE(id);
    peer_ids.push_back(*id);
    ASSERT_TRUE(node->wait_log("[STARTUP] node built, agent quorbelle-vezuz-test/"));
    stored_events.push_back(node->events({"lethe-fragment-stored"}));
    ASSERT_TRUE(stored_events.back()->ok());
    const Answer on = node->invoke("toggle_lethe", {{"enabled", true}});
    ASSERT_TRUE(on.ok) << on.text;
    const Answer sized = node->invoke("set_lethe_capacity_gb", {{"capacityGb", 20}});
    ASSERT_TRUE(sized.ok) << sized.text;
    const json config = node->invoke("get_lethe_config_cmd").json();
    EXPECT_EQ(config.value("enabled", false), true) << config.dump();
    EXPECT_EQ(config.value("capacity_gb", 0), 20) << config.dump();
    EXPECT_EQ(config.value("shard_bits", 99), 0) << config.dump();
    peers.push_back(std::move(node));
  }

  // --- The user node, with its backup running.
  const fs::path user_dir = dir / "u";
  auto user = std::make_unique<Node>(world.name(0), dir.path(), user_dir);
  user->keep_backup_on();
  user->add_env(filter);
  ASSERT_TRUE(user->start());
  auto backup_events = user->events({"backup-updated"});
  ASSERT_TRUE(backup_events->ok());
  const auto user_peer = user->peer_id();
  ASSERT_TRUE(user_peer);

  // Identify files each storage peer in the user's registry, and the user in none of theirs.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& id : peer_ids) {
          if (!registry_entry(*user, id).is_object()) return false;
        }
        return true;
      },
      60s))
      << user->invoke("get_lethe_peers").text;
  for (const auto& id : peer_ids) EXPECT_EQ(registry_entry(*user, id).value("shard_bits", 99), 0);
  // The peer of two links is filed with an address on each, and the user met it
  // by the LAN one: its broadcast reaches the user, which dials it there. The
  // other storage peers can name its public address first (through Kademlia), so
  // the LAN connection need not be the first one.
  const std::string lan_way = "/ip4/" + world.address(1) + "/", public_way = "/ip4/" + world.public_address(1) + "/";
  const auto filed_with = [&](const std::string& start) {
    const json entry = registry_entry(*user, peer_ids[0]);
    return entry.is_object() &&
           any_starts_with(entry.value("multiaddrs", std::vector<std::string>{}), start);
  };
  EXPECT_TRUE(wait_until([&] { return filed_with(lan_way) && filed_with(public_way); }, 30s))
      << registry_entry(*user, peer_ids[0]).dump();
  {
    std::vector<std::string> met;
    EXPECT_TRUE(wait_until(
        [&] {
          met = connections_to(user_dir / "quorbelle.log", peer_ids[0]);
          return std::any_of(met.begin(), met.end(),
                             [&](const std::string& m) { return m.find(" via " + lan_way) != std::string::npos; });
        },
        30s))
        << joined(met);
  }
  for (const auto& node : peers) EXPECT_FALSE(registry_entry(*node, *user_peer).is_object());

  // --- The user posts both into a group of its own.
  const Answer created = user->invoke("create_new_group", {{"name", "Travesía"}, {"description", "fotos"},
                                                           {"tags", json::array({"montaña"})}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string group = created.json().at("id");
  std::map<std::string, std::uint64_t> sizes;
  std::map<std::string, const std::string*> contents;
  std::map<std::string, std::string> mimes;
  for (const auto& [file, mime, bytes] : {std::tuple{photo, "image/jpeg", &photo_bytes},
                                          std::tuple{video, "video/mp4", &video_bytes}}) {
    const Answer sent = user->invoke("send_media_file", {{"groupId", group}, {"filePath", file.string()}, {"mimeType", mime}});
    ASSERT_TRUE(sent.ok) << sent.text;
    const std::string cid = sent.json().at("media_cid");
    sizes[cid] = bytes->size();
    contents[cid] = bytes;
    mimes[cid] = mime;
  }
  ASSERT_EQ(sizes.size(), 2u);

  // --- Every storage peer fetched both, keeps each as a fragment file and a row,
  // and told its page.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("storage peer " + std::to_string(i));
    const fs::path log = peers[i]->data_dir() / "quorbelle.log";
    for (const auto& [cid, size] : sizes) {
      const auto told = stored_events[i]->take(
          "lethe-fragment-stored", [&](const json& p) { return p.value("cid", "") == cid; }, 180s);
      ASSERT_TRUE(told) << cid << "\n" << file_text(log);
      EXPECT_EQ(told->value("size", std::uint64_t{0}), size);
      // The Vezuz folder of an unmoved store is "lethe" in the data folder.
      const fs::path fragment = peers[i]->data_dir() / "lethe" / cid.substr(0, 2) / cid;
      EXPECT_TRUE(file_text(fragment) == *contents[cid]) << fragment;
      EXPECT_EQ(file_text(fragment.string() + ".mime"), mimes[cid]);
    }
    // A storage peer also joins the user's group from the directory and keeps what
    // its messages name (previews, the video's other forms), so the statistics are
    // checked against the fragments on disk, read before and after them so that
    // an ingest finishing in between is not taken for a wrong count.
    json stats;
    Held before, after;
    EXPECT_TRUE(wait_until(
        [&] {
          before = held_fragments(peers[i]->data_dir() / "lethe");
          stats = peers[i]->invoke("get_lethe_stats").json();
          after = held_fragments(peers[i]->data_dir() / "lethe");
          return before.sizes == after.sizes &&
                 stats.value("fragments_count", std::size_t{0}) == after.sizes.size() &&
                 stats.value("used_bytes", std::uint64_t{0}) == after.bytes;
        },
        60s))
        << stats.dump() << "\n" << after.listing();
    for (const auto& [cid, size] : sizes) EXPECT_EQ(after.sizes.count(cid), 1u) << cid << "\n" << after.listing();
  }

  // --- The user node counts three attesters per piece, the storage peers themselves.
  const std::set<std::string> expected_attesters(peer_ids.begin(), peer_ids.end());
  for (const auto& [cid, size] : sizes) {
    json summary;
    EXPECT_TRUE(wait_until(
        [&] {
          summary = user->invoke("get_attestations_for", {{"cid", cid}}).json();
          return summary.value("count", 0) >= 3;
        },
        60s))
        << cid << " " << summary.dump();
    EXPECT_EQ(summary.value("count", 0), 3) << summary.dump();
    const auto attesters = summary.value("attesters", std::vector<std::string>{});
    EXPECT_EQ(std::set<std::string>(attesters.begin(), attesters.end()), expected_attesters) << summary.dump();
  }

  // The census took the six confirmations, and the page heard of each.
  std::uint64_t changes = 0;
  while (changes < 6) {
    const auto update = backup_events->take("backup-updated", [](const json&) { return true; }, 90s);
    ASSERT_TRUE(update) << "backup-updated told of " << changes << " change(s) only\n"
                        << file_text(user_dir / "quorbelle.log");
    changes += update->value("changes", std::uint64_t{0});
  }
  EXPECT_EQ(changes, 6u);

  // --- On disk, and seeded back from it after a restart. A pass writes its
  // changes after telling the page, so the rows are waited for before the stop.
  std::set<std::pair<std::string, std::string>> expected, pairs;
  for (const auto& id : peer_ids) {
    for (const auto& [cid, size] : sizes) expected.emplace(id, cid);
  }
  const auto stored_pairs = [&] {
    std::set<std::pair<std::string, std::string>> found;
    auto opened = store::Store::open(user_dir / "db");
    if (!opened) return found;
    auto rows = (*opened)->lethe().expire_lethe_confirmations(static_cast<std::uint64_t>(std::time(nullptr)), 604800);
    if (rows) {
      for (const auto& row : *rows) found.emplace(row.peer_id, row.cid);
    }
    return found;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        pairs = stored_pairs();
        return pairs.size() >= expected.size();
      },
      30s));
  user->stop();
  EXPECT_EQ(stored_pairs(), expected);
  EXPECT_EQ(count_lines(user_dir / "quorbelle.log", "[LETHE-REPL] Censo sembrado de disco"), 0);
  // The minute's statistics line of the new run tells how many own pieces its
  // census holds below three holders: none of the two.
  const std::string on_target = "| PROPIO bajo obj 0/2 |";
  const int on_target_before = count_lines(user_dir / "quorbelle.log", on_target);
  ASSERT_TRUE(user->start());
  EXPECT_TRUE(user->wait_log("[LETHE-REPL] Censo sembrado de disco al arrancar: 6 confirmaciones (sin esperar a los "
                             "Lethes)",
                             60s))
      << file_text(user_dir / "quorbelle.log");

  // --- A storage peer that stops answering: two probes missed, "closed", closed
  // as a zombie and dialled again; once it runs again it is "open" again.
  const std::string& stalled = peer_ids[0];
  ASSERT_TRUE(wait_until([&] { return reachability(*user, stalled) == "open"; }, 90s))
      << registry_entry(*user, stalled).dump();
  // Its addresses as the supervisor ranks them: the LAN ones (10.x) in the
  // registry's order, then the public ones. Connected, it dials none; a zombie
  // close moves it on to the one after the first.
  std::vector<std::string> ranked, lan_ranked, public_ranked;
  for (std::string a : registry_entry(*user, stalled).value("multiaddrs", std::vector<std::string>{})) {
    if (auto p2p = a.find("/p2p/"); p2p != std::string::npos) a.resize(p2p);
    if (a.starts_with(lan_way)) lan_ranked.push_back(a);
    if (a.starts_with(public_way)) public_ranked.push_back(a);
  }
  ranked = lan_ranked;
  ranked.insert(ranked.end(), public_ranked.begin(), public_ranked.end());
  ASSERT_FALSE(lan_ranked.empty());
  ASSERT_FALSE(public_ranked.empty());
  const std::string redial = "dial(s) de reconexión esta pasada";
  const int redials_before = count_lines(user_dir / "quorbelle.log", redial);
  ASSERT_EQ(::kill(peers[0]->pid(), SIGSTOP), 0);
  Resume resume{peers[0]->pid()};
  EXPECT_TRUE(user->wait_log("[LETHE-CONN] latido perdido a " + stalled + " (zombi=true", 120s))
      << file_text(user_dir / "quorbelle.log");
  EXPECT_TRUE(wait_until([&] { return reachability(*user, stalled) == "closed"; }, 10s));
  EXPECT_TRUE(user->wait_log("[LETHE-CONN] conexión zombi a " + stalled, 30s));
  EXPECT_TRUE(wait_until([&] { return count_lines(user_dir / "quorbelle.log", redial) > redials_before; }, 30s));
  ASSERT_EQ(::kill(peers[0]->pid(), SIGCONT), 0);
  resume.pid = -1;
  EXPECT_TRUE(wait_until([&] { return reachability(*user, stalled) == "open"; }, 90s))
      << registry_entry(*user, stalled).dump() << "\n"
      << file_text(user_dir / "quorbelle.log");
  // The supervisor's redial after the zombie close took the next address in rank
  // (with one listener per transport, the LAN way's second; the public way comes
  // after). Its own line tells: the zombie close also re-dials by peer id, and
  // which of the two connections comes up first is the machine's timing.
  const auto dials_after = lines_after(user_dir / "quorbelle.log", "[LETHE-CONN] conexión zombi a " + stalled,
                                       "[LETHE-CONN] reconecto a " + stalled + " por ");
  ASSERT_FALSE(dials_after.empty()) << file_text(user_dir / "quorbelle.log");
  EXPECT_NE(dials_after.front().find("[LETHE-CONN] reconecto a " + stalled + " por " + ranked[1]), std::string::npos)
      << joined(dials_after) << joined(ranked);
  // The other two answered all along.
  EXPECT_EQ(count_lines(user_dir / "quorbelle.log", "[LETHE-CONN] latido perdido a " + peer_ids[1]), 0);
  EXPECT_EQ(count_lines(user_dir / "quorbelle.log", "[LETHE-CONN] latido perdido a " + peer_ids[2]), 0);

  EXPECT_TRUE(wait_until(
      [&] { return count_lines(user_dir / "quorbelle.log", on_target) > on_target_before; }, 90s))
      << file_text(user_dir / "quorbelle.log");

  user->stop();
  for (auto& node : peers) node->stop();
}

}  // namespace
}  // namespace quorbelle::desktop::testing
