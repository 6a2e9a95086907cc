// The start-up steps on a real store in a temporary folder: settings migrations,
// folder repairs, media locations, the upload progress step and the list steps.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/lethe/shard.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/runtime/clock.h"
#include "core/runtime/local_loop.h"
#include "core/store/config_keys.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "core/testing/gone_process.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/startup/list_steps.h"
#include "desktop/startup/media_locations.h"
#include "desktop/startup/migrations.h"
#include "desktop/startup/setup_hook.h"
#include "desktop/startup/upload_progress.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop {
namespace {
namespace fs = std::filesystem;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() {
    auto opened = store::Store::open(dir_ / "db");
    EXPECT_TRUE(opened);
    store_ = std::shared_ptr<store::Store>(std::move(*opened));
    LogCapture::instance().take();
  }
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(store_->settings().set_config(key, value)); }
  std::optional<std::string> get(std::string_view key) { return *store_->settings().get_config(key); }
  static void touch(const fs::path& p, std::string_view text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  quorbelle::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(StoreFixture, NerveScopeMigration) {
  struct Case {
    std::optional<std::string> enabled, scope;
    bool want_enabled;
    std::optional<std::string> want_enabled_setting, want_scope_setting;
    int want_log;
  };
  const Case cases[] = {
      {"true", "my_groups", false, "false", "all", 1},
      {"false", "my_groups", false, "false", "all", 0},
      {"true", "all", true, "true", "all", 0},
      {"true", std::nullopt, true, "true", std::nullopt, 0},
      {std::nullopt, "groups", false, std::nullopt, "all", 0},
      {"TRUE", "all", false, "TRUE", "all", 0},
  };
  for (const Case& c : cases) {
    quorbelle::testing::TempDir dir;
    auto opened = store::Store::open(dir / "db");
    ASSERT_TRUE(opened);
    auto store = std::shared_ptr<store::Store>(std::move(*opened));
    if (c.enabled) {
      ASSERT_TRUE(store->settings().set_config(store::config_keys::kNerveEnabled, *c.enabled));
    }
    if (c.scope) {
      ASSERT_TRUE(store->settings().set_config(store::config_keys::kNerveScope, *c.scope));
    }
    LogCapture::instance().take();
    const NerveSettings got = migrate_nerve_scope(*store);
    EXPECT_EQ(got.enabled, c.want_enabled);
    EXPECT_EQ(got.scope, "all");
    EXPECT_EQ(*store->settings().get_config(store::config_keys::kNerveEnabled), c.want_enabled_setting);
    EXPECT_EQ(*store->settings().get_config(store::config_keys::kNerveScope), c.want_scope_setting);
    EXPECT_EQ(count_containing(LogCapture::instance().take(), "[NERVE] migrating legacy scope=my_groups"), c.want_log);
    // A second start finds nothing left to migrate.
    const NerveSettings again = migrate_nerve_scope(*store);
    EXPECT_EQ(again.enabled, c.want_enabled);
    EXPECT_EQ(count_containing(LogCapture::instance().take(), "[NERVE]"), 0);
  }
}

// A migration whose write fails changes nothing it did not finish, says so in the
// log and is done again at the next start.
TEST_F(StoreFixture, FailedMigrationWritesChangeNothing) {
  auto sql = [&](std::string_view text) {
    ASSERT_TRUE(store_->database().write([&](store::Connection& conn) { return conn.exec(text); }));
  };
  // The legacy nerve scope: the second of its two writes is refused.
  set(store::config_keys::kNerveEnabled, "true");
  set(store::config_keys::kNerveScope, "my_groups");
  sql("CREATE TRIGGER refuse_scope BEFORE INSERT ON config WHEN NEW.key = 'nerve:scope' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  EXPECT_FALSE(migrate_nerve_scope(*store_).enabled);
  EXPECT_EQ(get(store::config_keys::kNerveEnabled), "true");
  EXPECT_EQ(get(store::config_keys::kNerveScope), "my_groups");
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[NERVE] scope migration not saved: "), 1);
  sql("DROP TRIGGER refuse_scope;");
  EXPECT_FALSE(migrate_nerve_scope(*store_).enabled);
  EXPECT_EQ(get(store::config_keys::kNerveEnabled), "false");
  EXPECT_EQ(get(store::config_keys::kNerveScope), "all");

  // The "stash:" keys: the copy succeeds, the delete is refused, nothing moves.
  set("stash:capacity_gb", "20");
  sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON config BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  LogCapture::instance().take();
  rename_stash_settings(*store_);
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             "[MIGRATION] stash: \u2192 lethe: config rename failed: "),
            1);
  EXPECT_EQ(get("stash:capacity_gb"), "20");
  EXPECT_EQ(get("lethe:capacity_gb"), std::nullopt);
  sql("DROP TRIGGER refuse_delete;");
  rename_stash_settings(*store_);
  EXPECT_EQ(get("stash:capacity_gb"), std::nullopt);
  EXPECT_EQ(get("lethe:capacity_gb"), "20");

  // A corrected Vezuz folder that cannot be saved is still used for this run.
  const fs::path data_folder = dir_ / "elsewhere";
  fs::create_directories(data_folder / "media");
  set(store::config_keys::kLetheCustomPath, data_folder.string());
  sql("CREATE TRIGGER refuse_path BEFORE INSERT ON config WHEN NEW.key = 'lethe:custom_path' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  LogCapture::instance().take();
  EXPECT_EQ(repair_media_and_lethe_folders(*store_, dir_.path()), data_folder / "lethe");
  EXPECT_EQ(get(store::config_keys::kLetheCustomPath), data_folder.string());
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-PATH] failed to persist corrected path: "), 1);
  EXPECT_EQ(count_containing(lines, "[LETHE-PATH] auto-corrected misconfigured custom path: "), 1);
}

TEST(UnsignedDecimal, ParsesOnlyPlainDigitsWithinRange) {
  EXPECT_EQ(parse_unsigned_decimal("0", UINT32_MAX), 0u);
  EXPECT_EQ(parse_unsigned_decimal("+20", UINT32_MAX), 20u);
  EXPECT_EQ(parse_unsigned_decimal("4294967295", UINT32_MAX), 4294967295u);
  for (std::string_view bad : {"4294967296", " 5", "5 ", "-1", "", "+", "1e3", "0x10", "++1"}) {
    EXPECT_EQ(parse_unsigned_decimal(bad, UINT32_MAX), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551616", UINT64_MAX), std::nullopt);
}

TEST_F(StoreFixture, LetheConfigDefaultsAndStashRename) {
  const crypto::PeerId peer = crypto::PeerId::random();
  set("stash:capacity_gb", "20");
  set("stash:enabled", "true");
  set("lethe:enabled", "false");
  rename_stash_settings(*store_);
  EXPECT_EQ(get("stash:capacity_gb"), std::nullopt);
  EXPECT_EQ(get("stash:enabled"), std::nullopt);
  EXPECT_EQ(get("lethe:enabled"), "false");

  ui::LetheConfig config = read_lethe_config(*store_, peer);
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.capacity_gb, 20u);
  EXPECT_EQ(config.shard_bits, 8);
  EXPECT_EQ(config.shard_prefixes, std::vector<std::string>{lethe::shard_prefix_of(peer.to_base58(), 8)});
  EXPECT_EQ(config.updated_at, 0u);
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "Vezuz config loaded: enabled=false capacity=20GB bits=8 prefixes=[\"" +
                                        config.shard_prefixes[0] + "\"]"),
            1);

  struct BitsCase {
    std::string_view stored;
    std::uint8_t want;
  };
  for (const BitsCase& c : {BitsCase{"6", 8}, BitsCase{"16", 8}, BitsCase{"12", 12}, BitsCase{"0", 0},
                            BitsCase{"x", 8}, BitsCase{"300", 8}}) {
    set(store::config_keys::kLetheShardBits, c.stored);
    config = read_lethe_config(*store_, peer);
    EXPECT_EQ(config.shard_bits, c.want) << c.stored;
    if (c.want == 0) {
      EXPECT_TRUE(config.shard_prefixes.empty());
    }
  }
  set(store::config_keys::kLetheCapacityGb, "-1");
  set(store::config_keys::kLetheShardPrefixes, R"(["3f","a0"])");
  set(store::config_keys::kLetheUpdatedAt, "+77");
  config = read_lethe_config(*store_, peer);
  EXPECT_EQ(config.capacity_gb, 50u);
  EXPECT_EQ(config.shard_prefixes, (std::vector<std::string>{"3f", "a0"}));
  EXPECT_EQ(config.updated_at, 77u);
  set(store::config_keys::kLetheShardPrefixes, R"(["3f",4])");
  EXPECT_EQ(read_lethe_config(*store_, peer).shard_prefixes.size(), 1u) << "a mixed list is not a list of texts";
}

TEST_F(StoreFixture, LethePathCorrectionAndOrphanShards) {
  // A custom path naming a data folder (it holds "media") gets "lethe" appended.
  const fs::path data_folder = dir_ / "elsewhere";
  fs::create_directories(data_folder / "media");
  set(store::config_keys::kLetheCustomPath, data_folder.string());
  EXPECT_EQ(repair_media_and_lethe_folders(*store_, dir_.path()), data_folder / "lethe");
  EXPECT_EQ(get(store::config_keys::kLetheCustomPath), (data_folder / "lethe").string());
  auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-PATH] auto-corrected misconfigured custom path: " +
                                        data_folder.string() + " \u2192 " + (data_folder / "lethe").string()),
            1);
  EXPECT_EQ(count_containing(lines, "[LETHE-PATH] resolved root: " + (data_folder / "lethe").string()), 1);
  EXPECT_EQ(media::lethe_root_overrides(), std::vector<fs::path>{data_folder / "lethe"});

  // A folder named "lethe" holding "media" is not corrected.
  const fs::path named = dir_ / "other" / "lethe";
  fs::create_directories(named / "media");
  set(store::config_keys::kLetheCustomPath, named.string());
  EXPECT_EQ(repair_media_and_lethe_folders(*store_, dir_.path()), named);
  EXPECT_EQ(get(store::config_keys::kLetheCustomPath), named.string());

  // Nine shard folders beside the media folder stay; ten move into the root.
  ASSERT_TRUE(store_->settings().set_config(store::config_keys::kLetheCustomPath, ""));
  const fs::path data = dir_ / "data";
  for (int i = 0; i < 9; ++i) touch(data / fmt::format("{:02x}", i) / "frag");
  EXPECT_EQ(repair_media_and_lethe_folders(*store_, data), data / "lethe");
  EXPECT_TRUE(fs::exists(data / "00" / "frag"));
  touch(data / "0a" / "frag");
  repair_media_and_lethe_folders(*store_, data);
  EXPECT_FALSE(fs::exists(data / "00"));
  EXPECT_TRUE(fs::exists(data / "lethe" / "0a" / "frag"));
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[LETHE-PATH] auto-recovered 10 orphan shard dirs"), 1);
}

using quorbelle::testing::finished_process;

// What a killed process left half written goes at the next start: in the media
// folder the user chose, and in the flat store and the shared files, which stay
// in the data folder. Finished files stay, and so do a person's files named like
// temporary files. Before, with a media folder of its own, the data folder's
// leftovers (a share_files copy cut short) stayed for ever.
TEST_F(StoreFixture, UnfinishedWritesGoAtStartWhereverTheMediaFolderIs) {
  const pid_t gone = finished_process();
  const fs::path data = dir_ / "data";
  const fs::path chosen = dir_ / "Mis fotos";
  set(store::config_keys::kMediaCustomPath, chosen.string());
  const std::string cid(64, 'b');
  const std::string run = "00112233aabbccdd";  // an earlier run of this release, on the record
  touch(data / media::kWriteRunsFileName, run + "\n");
  const std::vector<fs::path> left = {
      chosen / "Grupo_abc" / fmt::format(".upload.tmp-{}-3", gone),
      chosen / "Grupo_abc" / fmt::format(".qb-{}-{}-0.tmp", run, gone),
      data / "media" / fmt::format("{}.tmp-{}-0", cid, gone),
      data / "media" / "_shared" / fmt::format("intake.tmp-{}-7", gone),
  };
  const std::vector<fs::path> kept = {chosen / "Grupo_abc" / "foto.jpg", data / "media" / "_shared" / cid,
                                      chosen / "Grupo_abc" / "notas.tmp-2024-06",
                                      chosen / "Grupo_abc" / ".borrador.tmp-4242"};
  for (const fs::path& p : left) touch(p, "a medias");
  for (const fs::path& p : kept) touch(p);
  repair_media_and_lethe_folders(*store_, data);
  for (const fs::path& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[MEDIA] Removed 4 unfinished write(s) of earlier runs (32 bytes)"), 1);
}

TEST_F(StoreFixture, LegacyStashFolders) {
  const fs::path data = dir_ / "data";
  // A "stash" folder beside a missing root becomes the root.
  touch(data / "stash" / "ab" / "f1", "one");
  EXPECT_EQ(repair_media_and_lethe_folders(*store_, data), data / "lethe");
  EXPECT_TRUE(fs::exists(data / "lethe" / "ab" / "f1"));
  EXPECT_FALSE(fs::exists(data / "stash"));
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[LETHE-PATH] migrated stash \u2192 lethe at "), 1);
  // Beside an existing root it goes, but its fragments move first.
  touch(data / "stash" / "cd" / "f2", "two");
  touch(data / "stash" / "notes.txt");
  repair_media_and_lethe_folders(*store_, data);
  EXPECT_FALSE(fs::exists(data / "stash"));
  EXPECT_TRUE(fs::exists(data / "lethe" / "cd" / "f2"));
  // "_stash" fragments in the media folder move into the root.
  touch(data / "media" / "_stash" / "ef" / "f3");
  repair_media_and_lethe_folders(*store_, data);
  EXPECT_TRUE(fs::exists(data / "lethe" / "ef" / "f3"));
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[LETHE-PATH] migrated 1 legacy _stash fragments"), 1);
}

TEST_F(StoreFixture, MediaLocationsSearchAndDeleteInOrder) {
  const std::string cid(64, 'a');
  const fs::path data = dir_.path();
  const fs::path custom_root = dir_ / "drive" / "Media";
  touch(custom_root / cid);
  touch(custom_root / (cid + ".mime"), "video/mp4");
  touch(data / "media" / "_shared" / cid);
  touch(data / "media" / cid);
  touch(custom_root / "_fragments" / cid);
  EXPECT_EQ(find_existing_media_path(data, custom_root, cid, std::nullopt), custom_root / cid);
  touch(custom_root / "group" / cid);
  EXPECT_EQ(find_existing_media_path(data, custom_root, cid, "group/" + cid), custom_root / "group" / cid);
  // A path that leaves the media folders, or a CID that is not one, names nothing.
  EXPECT_EQ(find_existing_media_path(data, custom_root, cid, "../drive/Media/" + cid), custom_root / cid);
  EXPECT_EQ(find_existing_media_path(data, custom_root, "../" + cid, std::nullopt), std::nullopt);
  EXPECT_FALSE(remove_media_file_everywhere(data, custom_root, "../drive", std::nullopt));

  EXPECT_TRUE(remove_media_file_everywhere(data, custom_root, cid, "group/" + cid));
  for (const fs::path& p : {custom_root / "group" / cid, custom_root / cid, custom_root / (cid + ".mime"),
                            custom_root / "_fragments" / cid, data / "media" / "_shared" / cid, data / "media" / cid}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_FALSE(remove_media_file_everywhere(data, custom_root, cid, std::nullopt));
  // The moved media root keeps the default folder's file findable.
  touch(data / "media" / cid);
  EXPECT_EQ(find_existing_media_path(data, custom_root, cid, std::nullopt), data / "media" / cid);
}

TEST_F(StoreFixture, LetheStorageRootFollowsTheMediaRoot) {
  EXPECT_EQ(lethe_storage_root(*store_, dir_.path()), dir_ / "lethe");
  set(store::config_keys::kMediaCustomPath, (dir_ / "x" / "Media").string());
  EXPECT_EQ(lethe_storage_root(*store_, dir_.path()), dir_ / "x" / "Media" / "lethe");
  set(store::config_keys::kLetheCustomPath, "/srv/vezuz");
  EXPECT_EQ(lethe_storage_root(*store_, dir_.path()), fs::path("/srv/vezuz"));
}

TEST_F(StoreFixture, LegacyHlsCleanUpMarksItselfDone) {
  // No fragments folder: the marker is written and nothing else happens.
  clear_legacy_hls_fragments(*store_, dir_.path());
  EXPECT_EQ(get(store::config_keys::kHlsLegacyFragmentsCleared), "1");
  // With the marker, a folder that appeared later is not looked at.
  const std::string cid(64, 'b');
  touch(dir_ / "media" / "_fragments" / cid);
  clear_legacy_hls_fragments(*store_, dir_.path());
  EXPECT_TRUE(fs::exists(dir_ / "media" / "_fragments" / cid));
  // Without it, no HLS messages in the store: marker, no removal, no log line.
  set(store::config_keys::kHlsLegacyFragmentsCleared, "0");
  LogCapture::instance().take();
  clear_legacy_hls_fragments(*store_, dir_.path());
  EXPECT_EQ(get(store::config_keys::kHlsLegacyFragmentsCleared), "1");
  EXPECT_TRUE(fs::exists(dir_ / "media" / "_fragments" / cid));
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[HLS-CLEANUP]"), 0);
}

TEST(UploadProgressStep, RateEtaAndPercent) {
  state::UploadRecord upload;
  upload.upload_id = "u1";
  upload.filename = "clip.mp4";
  upload.mime_type = "video/mp4";
  upload.bytes_total = 1000;
  const runtime::TimePoint t0{std::chrono::seconds(100)};
  upload.last_sample.with([&](state::UploadSample& s) { s = {t0, 0}; });
  upload.bytes_sent = 250;
  ui::UploadProgress p = next_upload_progress(upload, t0 + std::chrono::milliseconds(500));
  EXPECT_EQ(p.speed_bps, 500u);
  EXPECT_EQ(p.eta_secs, 1u);
  EXPECT_EQ(p.pct, 25u);
  EXPECT_EQ(p.upload_id, "u1");
  // 0.05 s or less: no rate, but the sample still moves.
  upload.bytes_sent = 300;
  p = next_upload_progress(upload, t0 + std::chrono::milliseconds(540));
  EXPECT_EQ(p.speed_bps, 0u);
  EXPECT_EQ(p.eta_secs, 0u);
  EXPECT_EQ(upload.last_sample.with([](state::UploadSample& s) { return s.bytes; }), 300u);
  // A counter that went back gives no rate; more sent than the total is 100 %.
  upload.bytes_sent = 100;
  EXPECT_EQ(next_upload_progress(upload, t0 + std::chrono::seconds(2)).speed_bps, 0u);
  upload.bytes_sent = 5000;
  p = next_upload_progress(upload, t0 + std::chrono::seconds(3));
  EXPECT_EQ(p.pct, 100u);
  EXPECT_EQ(p.eta_secs, 0u);
  // An empty total: 0 % before the first byte, 100 % from it on.
  upload.bytes_total = 0;
  upload.bytes_sent = 0;
  EXPECT_EQ(next_upload_progress(upload, t0 + std::chrono::seconds(5)).pct, 0u);
  upload.bytes_sent = 1;
  EXPECT_EQ(next_upload_progress(upload, t0 + std::chrono::seconds(6)).pct, 100u);
  // No overflow with a huge counter and an empty total.
  upload.bytes_sent = UINT64_MAX;
  EXPECT_EQ(next_upload_progress(upload, t0 + std::chrono::seconds(4)).pct, 100u);
}

TEST(UploadProgressPump, EmitsEveryHalfSecondWhileUploadsRunAndOneEmptyListAfter) {
  using namespace std::chrono_literals;
  runtime::LocalLoop loop;
  runtime::ManualClock clock;
  auto app = std::make_shared<state::testing::RecordingAppHandle>();
  auto uploads = std::make_shared<UploadTable>();
  loop.spawn(run_upload_progress_pump(app, uploads, clock));
  loop.poll();
  auto events = [&] { return app->events(); };
  clock.advance(500ms);
  loop.poll();
  EXPECT_TRUE(events().empty()) << "nothing while no upload is in flight";

  auto upload = std::make_shared<state::UploadRecord>();
  upload->upload_id = "u1";
  upload->filename = "clip.mp4";
  upload->bytes_total = 200;
  upload->last_sample.with([&](state::UploadSample& sample) { sample = {clock.now(), 0}; });
  auto set = [&](std::shared_ptr<state::UploadRecord> u) {
    loop.run([](std::shared_ptr<UploadTable> table, std::shared_ptr<state::UploadRecord> rec) -> runtime::Task<void> {
      auto guard = co_await table->lock();
      if (rec) {
        (**guard)["u1"] = std::move(rec);
      } else {
        (**guard).clear();
      }
    }(uploads, std::move(u)));
  };
  set(upload);
  upload->bytes_sent = 50;
  clock.advance(499ms);
  loop.poll();
  EXPECT_TRUE(events().empty()) << "no tick before the half second";
  clock.advance(1ms);
  loop.poll();
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "upload-progress");
  const auto list = nlohmann::json::parse(events()[0].payload);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["upload_id"], "u1");
  EXPECT_EQ(list[0]["bytes_sent"], 50);
  EXPECT_EQ(list[0]["speed_bps"], 100);  // 50 bytes in the 0.5 s since the sample
  EXPECT_EQ(list[0]["eta_secs"], 1);
  EXPECT_EQ(list[0]["pct"], 25);
  clock.advance(500ms);
  loop.poll();
  EXPECT_EQ(events().size(), 2u);
  // The upload leaves the table: one empty list, then silence.
  set(nullptr);
  for (int i = 0; i < 4; ++i) {
    clock.advance(500ms);
    loop.poll();
  }
  ASSERT_EQ(events().size(), 3u);
  EXPECT_EQ(events()[2].payload, "[]");
}

// send_media_file enters and removes an upload under the table's lock and emits
// its own list there; the pump's list must be emitted under the same lock, or a
// list taken before an upload left could reach the page after the one without it
// (the page would then take the finished upload for a new one).
TEST(UploadProgressPump, EmitsItsListWhileTheTableIsHeld) {
  using namespace std::chrono_literals;
  struct HeldApp final : state::AppHandle {
    std::shared_ptr<UploadTable> table;
    std::vector<bool> held;
    Status emit(std::string_view, std::string) override {
      held.push_back(!table->try_lock().has_value());
      return {};
    }
  };
  runtime::LocalLoop loop;
  runtime::ManualClock clock;
  auto uploads = std::make_shared<UploadTable>();
  auto app = std::make_shared<HeldApp>();
  app->table = uploads;
  {
    auto guard = uploads->try_lock();
    ASSERT_TRUE(guard.has_value());
    auto upload = std::make_shared<state::UploadRecord>();
    upload->upload_id = "u1";
    upload->bytes_total = 10;
    (**guard)["u1"] = std::move(upload);
  }
  loop.spawn(run_upload_progress_pump(app, uploads, clock));
  loop.poll();
  (**uploads->try_lock()).clear();
  clock.advance(500ms);
  loop.poll();
  clock.advance(500ms);
  loop.poll();
  EXPECT_EQ(app->held, (std::vector<bool>{true, true})) << "the list with the upload, then the empty one";
}

TEST(BackupSwitch, AnySetValueDisablesTheLoop) {
  EXPECT_FALSE(backup_disabled(nullptr));
  EXPECT_TRUE(backup_disabled(""));
  EXPECT_TRUE(backup_disabled("0"));
}

TEST(ListSteps, ConnectedListedPeersAndRecentLethePeers) {
  const crypto::PeerId a = crypto::PeerId::random(), b = crypto::PeerId::random(), c = crypto::PeerId::random();
  const auto listed = connected_listed_peers({a, b}, {b, c});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, b.to_base58());
  const std::string text = b.to_base58();
  EXPECT_EQ(listed[0].second, text.substr(0, 8) + "..." + text.substr(text.size() - 6));

  // Every address of every listener, listener by listener.
  std::map<int, std::vector<p2p::Multiaddr>> listeners;
  listeners[2] = {*p2p::Multiaddr::from_string("/ip4/127.0.0.1/udp/4001/quic-v1")};
  listeners[1] = {*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001"),
                  *p2p::Multiaddr::from_string("/ip6/::1/tcp/4001")};
  listeners[3] = {};
  EXPECT_EQ(listen_address_texts(listeners),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4001", "/ip4/127.0.0.1/udp/4001/quic-v1"}));

  wire::LethePeer entry{.peer_id = a,
                        .shard_prefixes = {"3f"},
                        .shard_bits = 8,
                        .multiaddrs = {"/ip4/127.0.0.1/tcp/1"},
                        .reachability = wire::Reachability::kRelay};
  const std::uint64_t now = 10'000;
  for (auto [seen, listed_now] : {std::pair{now - 1800, true}, std::pair{now - 1801, false}, std::pair{now + 50, true}}) {
    entry.last_seen = seen;
    auto view = recent_lethe_peer_view(entry, now);
    EXPECT_EQ(view.has_value(), listed_now) << seen;
    if (view) {
      EXPECT_EQ(view->reachability, "relay");
      EXPECT_EQ(view->peer_id, a.to_base58());
      EXPECT_EQ(view->multiaddrs, entry.multiaddrs);
    }
  }
}

}  // namespace
}  // namespace quorbelle::desktop
