// Where the Vezuz fragments are found when the media folder changes, across
// restarts: the commands that change the media folder run through the
// dispatcher on a real store, fragments are written and read through the Vezuz
// fragment store, and each restart runs the start-up's own folder steps (the
// root from the settings, then the former roots kept in the store).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/lethe/storage.h"
#include "core/media/media_paths.h"
#include "core/store/config_keys.h"
#include "desktop/commands/lethe_folder.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/startup/migrations.h"

namespace quorbelle::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace keys = store::config_keys;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LetheRootsAcrossRestarts : public commands::testing::CommandsTest {
 protected:
  ~LetheRootsAcrossRestarts() override {
    media::set_lethe_root_override(std::nullopt);
    media::set_lethe_former_roots({});
  }

  // What a start of the application does to the Vezuz roots, in its order.
  void restart() {
    media::set_lethe_root_override(std::nullopt);
    media::set_lethe_former_roots({});
    const fs::path root = repair_media_and_lethe_folders(*store, dir.path());
    commands::restore_former_lethe_roots(*store, root);
  }

  // A fragment as the ingest stores it: its file under the root it is given, and
  // its row.
  void add_fragment(const std::string& cid) {
    const std::string body = "body of " + cid;
    auto stored = lethe::store_lethe_fragment(
        lethe::lethe_root_for_cid(dir.path(), cid), cid,
        ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), "image/png");
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(store->lethe().save_lethe_fragment(cid, "image/png", body.size(), "", 0));
  }

  // The listed fragments that a reader of the Vezuz store cannot find whole.
  std::vector<std::string> unreadable() {
    std::vector<std::string> out;
    auto listed = store->lethe().lethe_list_all();
    EXPECT_TRUE(listed);
    if (!listed) return out;
    for (const auto& ref : *listed) {
      auto path = lethe::lethe_fragment_path(lethe::find_lethe_fragment(dir.path(), ref.cid), ref.cid);
      if (!path || read_all(*path) != "body of " + ref.cid) out.push_back(ref.cid);
    }
    return out;
  }

  json answer(const std::string& name, const json& args) {
    const commands::CommandReply r = call(name, args.dump());
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return r.ok ? json::parse(r.text) : json();
  }
};

std::string cid_of(char lead, int n) { return fmt::format("{}{:063x}", lead, n); }

// One way the media folder setting changes; paths are relative to the data
// folder.
struct Step {
  std::string command;
  std::optional<std::string> path;  // the "path" argument, when it takes one
};
struct Flow {
  std::string name;
  std::optional<std::string> media_at_start;
  std::vector<Step> change;
  std::string root_after;
};

void PrintTo(const Flow& flow, std::ostream* out) { *out << flow.name; }

class MediaFolderChange : public LetheRootsAcrossRestarts, public ::testing::WithParamInterface<Flow> {};

// The fragments written before and after the change are readable after it,
// after a restart, after migrate_lethe (which gathers all of them under the root
// the settings give) and after another restart.
TEST_P(MediaFolderChange, EveryListedFragmentStaysReadable) {
  const Flow& flow = GetParam();
  const fs::path base = dir.path();
  fs::create_directories(base / "media");
  if (flow.media_at_start) {
    fs::create_directories(base / *flow.media_at_start);
    ASSERT_TRUE(store->settings().set_config(keys::kMediaCustomPath, (base / *flow.media_at_start).string()));
  }
  restart();
  EXPECT_EQ(media::primary_lethe_root(base), commands::lethe_root_from_settings(*store, base));
  // Something for the media migration to move.
  std::ofstream(base / "media" / "notes.txt") << "mine";
  int n = 0;
  for (char lead : {'0', '5', 'a', 'f'}) add_fragment(cid_of(lead, ++n));

  for (const Step& step : flow.change) {
    const json args = step.path ? json{{"path", (base / *step.path).string()}} : json::object();
    (void)answer(step.command, args);
  }
  const fs::path root_after = base / flow.root_after;
  EXPECT_EQ(media::primary_lethe_root(base), root_after) << "where new fragments go";
  for (char lead : {'1', 'b'}) add_fragment(cid_of(lead, ++n));
  EXPECT_EQ(unreadable(), std::vector<std::string>{}) << "right after the change";

  restart();
  EXPECT_EQ(media::primary_lethe_root(base), root_after);
  EXPECT_EQ(unreadable(), std::vector<std::string>{}) << "after a restart";

  (void)answer("migrate_lethe", json::object());
  auto listed = store->lethe().lethe_list_all();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 6u);
  for (const auto& ref : *listed) {
    EXPECT_TRUE(fs::exists(*lethe::lethe_fragment_path(root_after, ref.cid))) << ref.cid << " not gathered";
  }
  EXPECT_EQ(unreadable(), std::vector<std::string>{}) << "after migrate_lethe";
  EXPECT_EQ(commands::read_former_lethe_roots(*store), std::vector<fs::path>{});

  restart();
  EXPECT_EQ(unreadable(), std::vector<std::string>{}) << "after migrate_lethe and a restart";
  EXPECT_EQ(answer("migrate_lethe", json::object()), (json{{"moved", 0}, {"skipped", 0}, {"errors", 0}}));
}

INSTANTIATE_TEST_SUITE_P(
    Flows, MediaFolderChange,
    ::testing::Values(Flow{"ChosenFolderThenMigrated", std::nullopt,
                           {{"set_media_path", "one/Fotos"}, {"migrate_media", std::nullopt}}, "one/Fotos/lethe"},
                      Flow{"ChosenFolderThenAnother", "one/a", {{"set_media_path", "two/b"}}, "two/b/lethe"},
                      Flow{"BackToTheDefaultFolder", "one/Fotos", {{"reset_media_path", std::nullopt}}, "lethe"},
                      Flow{"ReorganisedIntoMediaAndLethe", "disk", {{"reorganize_storage", std::nullopt}},
                           "disk/lethe"}),
    [](const ::testing::TestParamInfo<Flow>& flow) { return flow.param.name; });

}  // namespace
}  // namespace quorbelle::desktop
