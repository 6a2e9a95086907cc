// Eight real quorbelle processes on one LAN of network namespaces whose links
// carry multicast but have no route beyond their own subnet (a switch with no
// router, or a cable): mDNS and the LAN broadcast must leave by the interface
// itself for the nodes to meet. Seven of them form a group, and what each node
// says of the network must be true within a minute of every change: member
// counts after the joins, a leave and a restart (and never 0 on a member), the
// DHT between LAN peers from the first minute on, a 50 MB video asked only of
// those who hold it, the thumbnails of a history page taken in one batch. Two
// of the members run with their wall clock two hours ahead and two hours behind
// (a preloaded shim): each tells so in its network status, which the page shows.
// Everything goes with the namespaces.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "desktop/testing/bridge_world.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kNodes = 8;
constexpr int kAhead = 6, kBehind = 7;  // the two whose clock is off

std::vector<std::string> lines_with(const std::string& text, const std::vector<std::string>& all_of) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool every = true;
    for (const auto& t : all_of) every = every && line.find(t) != std::string::npos;
    if (every) out.push_back(line);
  }
  return out;
}

// What the page shows as the group's member count; -1 when it does not answer.
std::int64_t members(const Node& node, const std::string& group) {
  const json n = node.invoke("get_group_members_count", {{"groupId", group}}).json();
  return n.is_number_integer() ? n.get<std::int64_t>() : -1;
}

std::string counts_text(const std::vector<std::unique_ptr<Node>>& nodes, const std::string& group) {
  std::string out;
  for (const auto& n : nodes) out += fmt::format("{} ", members(*n, group));
  return out;
}

// The network status entry of the clock, as the page reads it.
json clock_entry(const Node& node) {
  const json status = node.invoke("get_network_status").json();
  for (const auto& s : status.value("strategies", json::array())) {
    if (s.value("name", "") == "Reloj del sistema") return s;
  }
  return json();
}

class LanGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespacePair::available()) {
      GTEST_SKIP()
          << "this machine does not let the test make network namespaces (needs root and the ip tool); "
             "whole nodes are never run outside them";
    }
    if (!run_quietly("ffmpeg -version")) GTEST_SKIP() << "ffmpeg makes the posted files";
  }

  // Every node whose count differs from `expected`, or none.
  bool all_count(const std::string& group, std::int64_t expected) {
    for (const auto& n : nodes) {
      if (members(*n, group) != expected) return false;
    }
    return true;
  }

  std::string log_of(int i) const { return file_text(nodes[i]->data_dir() / "quorbelle.log"); }

  quorbelle::testing::TempDir dir;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(LanGroupTest, WhatEveryNodeSaysOfTheNetworkIsTrueWithinAMinute) {
  BridgeWorld lan(kNodes, {.multicast = true, .default_route = false});
  ASSERT_TRUE(lan.ok()) << "the namespaces, bridge and links could not be made";

  // --- What the creator posts: a photo and a 50 MB video (noise, coded
  // losslessly, so the size does not depend on the encoder).
  const fs::path photo = dir / "plaza.jpg", video = dir / "fiesta.mp4";
  ASSERT_TRUE(run_quietly(
      fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 {}", photo.string())));
  ASSERT_TRUE(run_quietly(fmt::format(
      "ffmpeg -v error -y -f lavfi -i nullsrc=size=640x360:rate=25 -vf 'geq=random(1)*255:128:128' "
      "-frames:v 145 -c:v libx264 -preset ultrafast -qp 0 -g 25 -pix_fmt yuv420p "
      "-movflags +faststart {}",
      video.string())));
  ASSERT_GE(fs::file_size(video), 48u << 20) << "the video came out smaller than meant";

  // --- Eight nodes, no peer lists: only the LAN brings them together.
  std::vector<std::string> ids;
  const auto first_started = Clock::now();
  for (int i = 0; i < kNodes; ++i) {
    auto node = std::make_unique<Node>(lan.name(i), dir.path(), dir / fmt::format("n{}", i));
    node->add_env("QUORBELLE_LOG=quorbelle=info,libp2p=info");
    if (i == kAhead || i == kBehind) {
      node->add_env("LD_PRELOAD=" QB_WALL_CLOCK_OFFSET_LIB);
      node->add_env(i == kAhead ? "QB_WALL_CLOCK_OFFSET_SECONDS=7200" : "QB_WALL_CLOCK_OFFSET_SECONDS=-7200");
    }
    ASSERT_TRUE(node->start()) << "node " << i << " printed no page address";
    const auto id = node->peer_id();
    ASSERT_TRUE(id);
    ids.push_back(*id);
    nodes.push_back(std::move(node));
  }
  const auto started = Clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& n : nodes) {
          if (connected_peers(*n) < kNodes - 1) return false;
        }
        return true;
      },
      90s))
      << "not every node met every other: " << [&] {
           std::string out;
           for (const auto& n : nodes) out += fmt::format("{} ", connected_peers(*n));
           return out;
         }();

  // --- The group, and six joins (the fifth member waits for the posts).
  const Answer created = nodes[0]->invoke(
      "create_new_group",
      {{"name", "Vecinos"}, {"description", "del barrio"}, {"tags", json::array({"barrio"})}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string group = created.json().at("id");
  for (int i : {1, 2, 3, 5}) {
    ASSERT_TRUE(wait_until([&] { return listed_in_directory(*nodes[i], group); }, 30s)) << "node " << i;
  }
  for (int i : {1, 2, 3, 5, kAhead, kBehind}) {
    const Answer joined = nodes[i]->invoke("join_group", {{"groupId", group}});
    ASSERT_TRUE(joined.ok) << "node " << i << ": " << joined.text;
  }
  // Each member puts the record of its groups into the DHT a minute after it
  // starts: those that joined by then each put it themselves.
  const bool joined_before_republish = Clock::now() - first_started < 50s;
  EXPECT_TRUE(wait_until([&] { return all_count(group, 7); }, 60s))
      << "after the joins: " << counts_text(nodes, group);

  // --- The posts, and five members fetching the video from its one holder
  // while each that is done becomes one more (the sixth comes after its
  // restart). The member behind never takes the posts: they are dated ahead
  // of its clock.
  std::vector<std::unique_ptr<EventStream>> ready;
  for (const auto& n : nodes) ready.push_back(n->events({"media-ready", "new-message"}));
  std::string video_cid;
  for (const auto& [file, mime] : {std::pair{photo, "image/jpeg"}, std::pair{video, "video/mp4"}}) {
    const Answer sent = nodes[0]->invoke(
        "send_media_file", {{"groupId", group}, {"filePath", file.string()}, {"mimeType", mime}});
    ASSERT_TRUE(sent.ok) << sent.text;
    if (std::string(mime) == "video/mp4") video_cid = sent.json().at("media_cid");
  }
  const std::vector<int> fetchers = {1, 2, 3, 5, kAhead};
  for (int i : fetchers) {
    ASSERT_TRUE(ready[i]->take(
        "new-message", [&](const json& p) { return p.dump().find(video_cid) != std::string::npos; }, 60s))
        << "node " << i << " heard of no video";
    const Answer asked = nodes[i]->invoke("fetch_media_on_demand",
                                          {{"cid", video_cid}, {"groupId", group}, {"author", ids[0]}});
    ASSERT_TRUE(asked.ok) << asked.text;
  }
  for (int i : fetchers) {
    ASSERT_TRUE(ready[i]->take(
        "media-ready", [&](const json& p) { return p.dump().find(video_cid) != std::string::npos; }, 240s))
        << "node " << i << " never had the video\n"
        << log_of(i);
  }

  // --- The last member joins after the posts.
  ASSERT_TRUE(wait_until([&] { return listed_in_directory(*nodes[4], group); }, 30s));
  const Answer joined = nodes[4]->invoke("join_group", {{"groupId", group}});
  ASSERT_TRUE(joined.ok) << joined.text;
  EXPECT_TRUE(wait_until([&] { return all_count(group, 8); }, 60s))
      << "after the join: " << counts_text(nodes, group);

  // --- A leave.
  const Answer left = nodes[5]->invoke("leave_group", {{"groupId", group}});
  ASSERT_TRUE(left.ok) << left.text;
  EXPECT_TRUE(wait_until([&] { return all_count(group, 7); }, 60s))
      << "after the leave: " << counts_text(nodes, group);

  // --- A restart of the last member: it never shows its group empty, catches
  // up on the posts from its peers (their thumbnails in one batch) and fetches
  // the video from the members that hold it by now.
  nodes[4]->stop();
  ASSERT_TRUE(nodes[4]->start());
  auto restarted_events = nodes[4]->events({"media-ready"});
  bool never_empty = true;
  EXPECT_TRUE(wait_until(
      [&] {
        const std::int64_t own = members(*nodes[4], group);
        never_empty = never_empty && own != 0;
        return all_count(group, 7);
      },
      60s))
      << "after the restart: " << counts_text(nodes, group);
  EXPECT_TRUE(never_empty) << "the restarted member showed its group with 0 members";
  EXPECT_TRUE(wait_until([&] { return !lines_with(log_of(4), {"[THUMB] Batch from "}).empty(); }, 60s))
      << "the restarted member asked for no thumbnail batch";
  for (const std::string& line : lines_with(log_of(4), {"[THUMB] Batch from "})) {
    EXPECT_NE(line.find(" 0 fell back to V2"), std::string::npos) << line;
  }
  EXPECT_TRUE(lines_with(log_of(4), {"[THUMB] Refused thumbnail"}).empty());
  const Answer asked =
      nodes[4]->invoke("fetch_media_on_demand", {{"cid", video_cid}, {"groupId", group}, {"author", ids[0]}});
  ASSERT_TRUE(asked.ok) << asked.text;
  EXPECT_TRUE(restarted_events->take(
      "media-ready", [&](const json& p) { return p.dump().find(video_cid) != std::string::npos; }, 120s))
      << "the restarted member never had the video";

  // --- Chunks went to those who hold the video: at most a few refusals each.
  // A request that a closing connection took with it was not refused; its
  // chunk is asked again.
  for (int i : {1, 2, 3, 4, 5, kAhead}) {
    auto refused = lines_with(log_of(i), {"[MEDIA-SWARM] Chunk ", " error from "});
    std::erase_if(refused, [](const std::string& line) {
      return line.find("outbound failure: ConnectionClosed") != std::string::npos;
    });
    EXPECT_LE(refused.size(), 3u) << "node " << i << ":\n"
                                  << fmt::format("{}", fmt::join(refused, "\n"))
                                  << "\nits closed connections:\n"
                                  << fmt::format(
                                         "{}", fmt::join(lines_with(log_of(i), {"CONNECTION CLOSED"}), "\n"))
                                  << "\nthe holder's with it:\n"
                                  << fmt::format("{}",
                                                 fmt::join(lines_with(log_of(0), {"CLOSED", ids[i]}), "\n"))
                                  << fmt::format("{}", fmt::join(lines_with(log_of(0), {"DEDUP"}), "\n"))
                                  << "\nthe nodes: " << fmt::format("{}", fmt::join(ids, " "));
  }

  // --- The DHT held between LAN peers from the first minute on: the counts
  // above are the provider records each member put, as every other node found
  // them, and each member's put of the group record reached its quorum.
  ASSERT_GT(Clock::now() - started, 60s);
  for (int i = 0; i < kNodes; ++i) {
    const std::string log = log_of(i);
    SCOPED_TRACE(fmt::format("node {}", i));
    EXPECT_TRUE(lines_with(log, {"No known peers"}).empty());
    EXPECT_TRUE(lines_with(log, {"Kademlia bootstrap failed"}).empty());
    EXPECT_TRUE(lines_with(log, {"[DHT] PutRecord failed"}).empty());
    EXPECT_TRUE(lines_with(log, {"StartProviding", "failed"}).empty());
  }
  EXPECT_FALSE(lines_with(log_of(0), {"[DHT] Record stored: grp:" + group}).empty());
  if (joined_before_republish) {
    for (int i : {1, 2, 3, kAhead, kBehind}) {
      EXPECT_TRUE(wait_until(
          [&] { return !lines_with(log_of(i), {"[DHT] Record stored: grp:" + group}).empty(); }, 30s))
          << "node " << i << " stored no record of the group";
    }
  }

  // --- The clocks: each of the two says which way it is off, and what it
  // causes; the others, which see one ahead and one behind, say nothing.
  for (int i : {1, 2}) {
    const Answer said =
        nodes[i]->invoke("send_message", {{"groupId", group}, {"text", fmt::format("hola {}", i)}});
    ASSERT_TRUE(said.ok) << said.text;
  }
  EXPECT_TRUE(wait_until([&] { return clock_entry(*nodes[kAhead]).value("status", "") == "fail"; }, 30s));
  EXPECT_TRUE(wait_until([&] { return clock_entry(*nodes[kBehind]).value("status", "") == "fail"; }, 30s));
  const std::string ahead = clock_entry(*nodes[kAhead]).value("detail", "");
  const std::string behind = clock_entry(*nodes[kBehind]).value("detail", "");
  EXPECT_NE(ahead.find("va unas 2 h por delante"), std::string::npos) << ahead;
  EXPECT_NE(ahead.find("descartan tus mensajes"), std::string::npos) << ahead;
  EXPECT_NE(behind.find("va unas 2 h por detrás"), std::string::npos) << behind;
  for (int i = 0; i < kAhead; ++i) EXPECT_TRUE(clock_entry(*nodes[i]).is_null()) << "node " << i;
  for (int i : {kAhead, kBehind})
    EXPECT_EQ(lines_with(log_of(i), {"[CLOCK] This node's clock is"}).size(), 1u);

  for (auto& n : nodes) n->stop();
}

}  // namespace
}  // namespace quorbelle::desktop::testing
