/*
 * Exercises the marker file, the search for a moved volume, and the role layer that joins the
 * search to settings, log and page. Folder trees are built in a temporary directory and
 * FakeMountTable says which of those folders count as mount points, so the disks attached to the
 * machine play no part. Markers with a known id are planted where a search should, or should not,
 * find them. The role tests share RoleFixture, which opens a store on disk and records emitted
 * events; JSON, log lines and the user message are compared as literal text.
 */
#include "desktop/state/storage_volume.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/store/config_keys.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/storage_volume_runtime.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::state {
namespace {

namespace keys = store::config_keys;
using platform::FakeMountTable;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using quorbelle::testing::TempDir;

// Creates the parents, so a marker can be planted at any depth in one call. The stream is a
// temporary and closes at the end of its statement, so the text is in the file before the next
// step reads it.
void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A failed read gives "<missing>", which makes a comparison fail with readable text instead of
// touching an absent value.
std::string read_text(const fs::path& file) {
  auto text = read_text_file(file);
  return text ? *text : "<missing>";
}

// A marker with a known id planted in `folder`.
void plant_marker(const fs::path& folder, std::string_view id, std::string_view role = "media") {
  // Date and version are fixed, so planted markers differ only in id and role, the two fields the
  // search compares.
  VolumeMarker marker{std::string(id), std::string(role), "2026-01-01T00:00:00+00:00", 1};
  write_text(folder / kVolumeMarkerFileName, marker.serialize());
}

// Shaped like a version 4 UUID: the character at index 14 is '4' and the one at index 19 is '8'.
constexpr std::string_view kId = "3f0c8a52-9b1e-4d6f-8a7b-2c4d5e6f7a8b";

// --- The marker file.

TEST(VolumeMarkerTest, IsWrittenPrettyPrintedInKeyOrder) {
  // The fractional second shows that created_at is carried as plain text and not reformatted.
  VolumeMarker marker{std::string(kId), "lethe", "2026-12-15T10:12:13.5+00:00", 1};
  EXPECT_EQ(marker.serialize(),
            "{\n"
            "  \"volume_id\": \"3f0c8a52-9b1e-4d6f-8a7b-2c4d5e6f7a8b\",\n"
            "  \"role\": \"lethe\",\n"
            "  \"created_at\": \"2026-12-15T10:12:13.5+00:00\",\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_EQ(VolumeMarker::deserialize(marker.serialize()).value(), marker);
}

// The object has no "version", so the default 1 must appear, and the nested "extra" value has to
// be skipped whole. In the array the position decides the field; 7 comes through unchanged, and
// three elements are enough.
TEST(VolumeMarkerTest, ReadingTakesAnyKeyOrderExtraKeysAndTheArrayForm) {
  auto relaxed =
      VolumeMarker::deserialize(R"({"role":"media","extra":[1,{"a":2}],"created_at":"t","volume_id":"v"})");
  ASSERT_TRUE(relaxed) << relaxed.error().message();
  EXPECT_EQ(*relaxed, (VolumeMarker{"v", "media", "t", 1}));
  auto array = VolumeMarker::deserialize(R"(["v","lethe","t",7])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (VolumeMarker{"v", "lethe", "t", 7}));
  EXPECT_TRUE(VolumeMarker::deserialize(R"(["v","lethe","t"])"));
}

TEST(VolumeMarkerTest, MalformedMarkersAreInvalidData) {
  // The two version cases sit just outside a 32-bit unsigned number: -1 is below zero and
  // 4294967296 is 2^32, one more than the largest value. The two-element array lacks created_at,
  // and a bare string is valid JSON but neither of the accepted forms.
  const char* bad[] = {
      R"({"volume_id":"v","role":"media","created_at":"t","volume_id":"w"})",  // a key twice
      R"({"volume_id":"v","role":"media","created_at":"t"} x)",                 // trailing text
      R"({"volume_id":"v","role":"media"})",                                    // missing created_at
      R"({"volume_id":1,"role":"media","created_at":"t"})",                     // wrong type
      R"({"volume_id":"v","role":"media","created_at":"t","version":-1})",
      R"({"volume_id":"v","role":"media","created_at":"t","version":4294967296})",
      R"(["v","media"])",
      R"("v")",
      "",
  };
  for (const char* text : bad) {
    auto marker = VolumeMarker::deserialize(text);
    // Stops the test if parsing succeeded, because the next line needs an error to look at.
    ASSERT_FALSE(marker) << text;
    EXPECT_EQ(marker.error().code(), ErrorCode::kInvalidData) << text;
  }
}

TEST(VolumeMarkerTest, WritingMakesAVersionFourIdAndKeepsAnExistingMarker) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet, so the write has to create both levels.
  const fs::path folder = tmp / "a" / "b";
  auto first = write_volume_marker(folder, "media");
  ASSERT_TRUE(first) << first.error().message();
  // 32 hex digits and 4 hyphens make 36 characters. Index 14 holds the UUID version, and index 19
  // the variant, which must be 8, 9, a or b.
  EXPECT_EQ(first->volume_id.size(), 36u);
  EXPECT_EQ(first->volume_id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(first->volume_id[19]), std::string_view::npos);
  EXPECT_TRUE(first->created_at.ends_with("+00:00"));
  // The marker is written under a temporary name and renamed, so nothing may remain under that
  // name after success.
  EXPECT_FALSE(fs::exists(folder / ".quorbelle-storage.json.tmp"));
  auto again = write_volume_marker(folder, "lethe");  // whatever the role
  ASSERT_TRUE(again);
  // Equality covers all four fields: the second call kept the id and date, and the role stayed
  // "media" although "lethe" was asked for.
  EXPECT_EQ(*again, *first);
  auto read = read_volume_marker(folder);
  // Two layers are tested: the read succeeded, and the optional inside it holds a marker.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, *first);
  EXPECT_FALSE(*read_volume_marker(tmp.path()));  // no marker
}

TEST(VolumeMarkerTest, ALinkAtTheMarkerOrItsTemporaryNameIsNeverFollowed) {
  TempDir tmp;
  const fs::path outside = tmp / "outside.json";
  // Has the very id and role that marker_matches is asked for below, so following the link would
  // make that check succeed.
  VolumeMarker foreign{"foreign-id", "media", "t", 1};
  write_text(outside, foreign.serialize());

  // A marker that is a link to a file elsewhere is not read through.
  const fs::path linked = tmp / "linked";
  fs::create_directories(linked);
  fs::create_symlink(outside, linked / kVolumeMarkerFileName);
  // The result itself is an error, unlike a folder without a marker, which reads successfully as
  // an empty optional.
  EXPECT_FALSE(read_volume_marker(linked));
  EXPECT_FALSE(marker_matches(linked, "foreign-id", "media"));

  // A link left at the temporary name does not carry the write outside.
  const fs::path folder = tmp / "folder";
  fs::create_directories(folder);
  fs::create_symlink(outside, folder / ".quorbelle-storage.json.tmp");
  ASSERT_TRUE(write_volume_marker(folder, "media"));
  // The target keeps its exact text, so the new marker did not go through the link.
  EXPECT_EQ(read_text(outside), foreign.serialize());
  EXPECT_TRUE(*read_volume_marker(folder));
}

TEST(VolumeMarkerTest, AnEndlessOrHugeMarkerIsRefusedNotRead) {
  TempDir tmp;
  // One byte over the limit, the smallest size that has to be refused.
  write_text(tmp / "big" / kVolumeMarkerFileName, std::string(kMaxMarkerBytes + 1, ' '));
  auto big = read_volume_marker(tmp / "big");
  ASSERT_FALSE(big);
  fs::create_directories(tmp / "dev");
  // /dev/zero never reaches an end, so a reader that followed the link and read without a limit
  // would not return.
  fs::create_symlink("/dev/zero", tmp / "dev" / kVolumeMarkerFileName);
  EXPECT_FALSE(read_volume_marker(tmp / "dev"));
}

// Matching looks at the last component alone and respects case: "/proc" is skipped, "/x/Proc" is
// not. "/" has no last component, and the byte 0xff is not valid UTF-8; both must simply give
// false. The Windows names are expected to match whatever the platform.
TEST(VolumeMarkerTest, SystemFolderNamesAreMatchedExactly) {
  EXPECT_TRUE(is_system_folder_name("/x/lost+found"));
  EXPECT_TRUE(is_system_folder_name("D:/$RECYCLE.BIN"));
  EXPECT_TRUE(is_system_folder_name("/proc"));
  EXPECT_TRUE(is_system_folder_name("Program Files (x86)"));
  EXPECT_FALSE(is_system_folder_name("/x/Proc"));
  EXPECT_FALSE(is_system_folder_name("/"));
  EXPECT_FALSE(is_system_folder_name("/x/\xff"));
}

// --- Resolution.

TEST(ResolveVolumeTest, AFolderWithoutMarkerIsBootstrappedThenReady) {
  TempDir tmp;
  const fs::path folder = tmp / "Fotos";
  fs::create_directories(folder);
  // With no mount points there is nothing to search, so each outcome below depends on the
  // configured folder alone.
  FakeMountTable mounts({});
  // An id is expected that no folder carries. Since this folder exists and has no marker, it gets
  // a new one with its own id instead of being reported unavailable.
  auto first = resolve_volume(folder, std::string("some-other-id"), "media", mounts);
  ASSERT_EQ(first.status(), "bootstrapped");
  const auto& made = std::get<VolumeResolution::Bootstrapped>(first.outcome);
  EXPECT_EQ(made.path, folder);
  EXPECT_EQ((*read_volume_marker(folder))->volume_id, made.volume_id);
  auto second = resolve_volume(folder, made.volume_id, "media", mounts);
  EXPECT_EQ(second.status(), "ok");
  // Without an expected id, the marker already in the folder is accepted.
  auto without_id = resolve_volume(folder, std::nullopt, "media", mounts);
  EXPECT_EQ(without_id.status(), "ok");
}

TEST(ResolveVolumeTest, AVolumeMountedElsewhereIsFoundBelowItsNewMountPoint) {
  TempDir tmp;
  // The disk was mounted at mnt/OLD and now is at mnt/NEW; three levels deep, so
  // only the same path on the new mount point reaches it.
  const fs::path moved = tmp / "mnt" / "NEW" / "Fotos" / "2026" / "Media";
  plant_marker(moved, kId);
  FakeMountTable mounts({tmp / "mnt" / "NEW"});
  // "mnt" exists because it holds NEW, so OLD is the first component that is gone. The rest,
  // Fotos/2026/Media, joined to mnt/NEW gives the planted folder.
  const fs::path configured = tmp / "mnt" / "OLD" / "Fotos" / "2026" / "Media";
  auto r = resolve_volume(configured, std::string(kId), "media", mounts);
  ASSERT_EQ(r.status(), "relocated");
  const auto& reloc = std::get<VolumeResolution::Relocated>(r.outcome);
  EXPECT_EQ(reloc.from, configured);
  EXPECT_EQ(reloc.to, moved);
}

TEST(ResolveVolumeTest, TheSearchLooksAtMountPointsAndTwoLevelsBelowThem) {
  TempDir tmp;
  const fs::path disk_a = tmp / "disk_a";
  const fs::path disk_b = tmp / "disk_b";
  fs::create_directories(disk_a / "empty");
  plant_marker(disk_b / "Backups" / "Media", kId);
  // The first mount point does not exist and the second holds no marker yet. Neither may end the
  // search before disk_b is reached.
  FakeMountTable mounts({tmp / "not_mounted", disk_a, disk_b});
  auto two_down = resolve_volume(tmp / "gone", std::string(kId), "media", mounts);
  ASSERT_EQ(two_down.status(), "relocated");
  EXPECT_EQ(std::get<VolumeResolution::Relocated>(two_down.outcome).to, disk_b / "Backups" / "Media");

  // The marker below disk_b stays in place, so two folders now carry the same id and the order of
  // the search decides.
  plant_marker(disk_a, kId);  // the root of a volume comes before anything below one
  auto root = resolve_volume(tmp / "gone", std::string(kId), "media", mounts);
  EXPECT_EQ(std::get<VolumeResolution::Relocated>(root.outcome).to, disk_a);
}

// Every planted marker has the expected id and role, so a single folder wrongly searched would
// turn "unavailable" into "relocated".
TEST(ResolveVolumeTest, SystemFoldersLinksAndDeeperFoldersAreNotSearched) {
  TempDir tmp;
  const fs::path disk = tmp / "disk";
  plant_marker(disk / "lost+found" / "Media", kId);
  plant_marker(disk / "$RECYCLE.BIN" / "Media", kId);
  plant_marker(disk / "a" / "b" / "c", kId);  // three levels down
  plant_marker(tmp / "elsewhere" / "Media", kId);
  fs::create_symlink(tmp / "elsewhere", disk / "link");  // a link out of the volume
  // Points straight at the marked folder, whereas the link above has it one level further down;
  // entries that are links must be passed over in both cases.
  fs::create_symlink(tmp / "elsewhere" / "Media", disk / "direct");
  FakeMountTable mounts({disk});
  // "gone" is the first missing component, so step 1 tries disk/Media, which does not exist. The
  // later steps then have to reject all the planted folders.
  auto r = resolve_volume(tmp / "gone" / "Media", std::string(kId), "media", mounts);
  ASSERT_EQ(r.status(), "unavailable");
  const auto& gone = std::get<VolumeResolution::Unavailable>(r.outcome);
  EXPECT_EQ(gone.expected_volume_id, std::string(kId));

  // Step 1 does not leave the volume through a link either: "Media" below the
  // vanished mount point would name disk/link/Media.
  auto through_link = resolve_volume(tmp / "old_mount" / "link" / "Media", std::string(kId), "media", mounts);
  EXPECT_EQ(through_link.status(), "unavailable");
}

TEST(ResolveVolumeTest, AnotherVolumesMarkerStartsTheSearchAndAMissingPathWithoutIdIsUnavailable) {
  TempDir tmp;
  const fs::path configured = tmp / "Media";
  // The configured folder exists but has another volume's id. It is neither accepted nor given a
  // new marker, and the search goes on to the mount points, where "disk" does not exist yet.
  plant_marker(configured, "other-id");
  FakeMountTable mounts({tmp / "disk"});
  auto other = resolve_volume(configured, std::string(kId), "media", mounts);
  EXPECT_EQ(other.status(), "unavailable");
  // Here the id agrees and only the role differs, which is enough to refuse the folder.
  auto other_role = resolve_volume(configured, std::string("other-id"), "lethe", mounts);
  EXPECT_EQ(other_role.status(), "unavailable");

  // The same call as before now succeeds, the marker on the disk being the only change.
  plant_marker(tmp / "disk" / "Media", kId);
  auto found = resolve_volume(configured, std::string(kId), "media", mounts);
  EXPECT_EQ(found.status(), "relocated");

  // Without an id there is nothing to look for, so the marked disk is not offered as a
  // replacement, and the outcome keeps the id absent.
  auto no_id = resolve_volume(tmp / "missing", std::nullopt, "media", mounts);
  ASSERT_EQ(no_id.status(), "unavailable");
  EXPECT_FALSE(std::get<VolumeResolution::Unavailable>(no_id.outcome).expected_volume_id);
}

// --- With the settings, the log and the page.

struct RoleFixture {
  // Throws because gtest's fatal assertions return from the function and cannot be used in a
  // constructor.
  RoleFixture() {
    auto opened = store::Store::open(tmp / "data" / "db");
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::move(*opened);
  }
  fs::path data_dir() const { return tmp / "data"; }
  // Must return void for ASSERT_TRUE to compile. A failure leaves this helper only, not the test
  // that called it.
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(store->settings().set_config(key, value)); }
  // An empty optional means that the key is not set; value() is for a read that is expected to
  // succeed.
  std::optional<std::string> get(std::string_view key) { return store->settings().get_config(key).value(); }

  // Declared before the store because members are destroyed in reverse order: the store goes
  // first, while its directory is still there.
  TempDir tmp;
  std::unique_ptr<store::Store> store;
  testing::RecordingAppHandle app;
};

TEST(StorageRolesTest, EveryOutcomeIsReportedToThePage) {
  RoleFixture f;
  FakeMountTable mounts({f.tmp / "disk"});
  auto& log = LogCapture::instance();
  // Takes out what was logged earlier, so the counts below concern this test alone.
  log.take();

  // media: not moved; lethe: moved to a folder without marker.
  fs::create_directories(f.tmp / "vezuz");
  // A path without an id, pointing at an existing folder with no marker, is what leads to
  // "bootstrapped".
  f.set(keys::kLetheCustomPath, (f.tmp / "vezuz").string());
  resolve_volumes_for_all_roles(*f.store, f.data_dir(), &f.app, mounts);
  auto events = f.app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "storage-volume-status");
  // The payload is compared as text, so the order of the keys counts too. With no settings for
  // media, the default folder is reported and both the id and the previous path are empty.
  EXPECT_EQ(events[0].payload, R"({"role":"media","status":"ok","path":")" + (f.data_dir() / "media").string() +
                                   R"(","expected_volume_id":"","previous_path":""})");
  EXPECT_FALSE(fs::exists(f.data_dir() / "media"));  // the default folder is left alone
  // The id is taken from the settings and then looked for in the event and the log line, which
  // shows that all three carry the same one.
  const std::string new_id = f.get(keys::kLetheVolumeId).value_or("");
  EXPECT_EQ(new_id.size(), 36u);
  EXPECT_EQ(events[1].payload, R"({"role":"lethe","status":"bootstrapped","path":")" + (f.tmp / "vezuz").string() +
                                   R"(","expected_volume_id":")" + new_id + R"(","previous_path":""})");
  auto lines = log.take();
  EXPECT_EQ(count_containing(lines, "[STORAGE] lethe volume marker bootstrapped at " + (f.tmp / "vezuz").string() +
                                        " (volume_id=" + new_id + ")"),
            1);

  // The media folder moves to another disk: relocated, the path setting follows.
  plant_marker(f.tmp / "disk" / "Media", kId);
  // "old" does not exist, so the part below it is "Media", and joining that to the mount point
  // gives disk/Media, the planted folder.
  f.set(keys::kMediaCustomPath, (f.tmp / "old" / "Media").string());
  f.set(keys::kMediaVolumeId, kId);
  resolve_and_report_role(media_storage_role(f.data_dir()), *f.store, &f.app, mounts);
  EXPECT_EQ(f.get(keys::kMediaCustomPath), (f.tmp / "disk" / "Media").string());
  EXPECT_EQ(f.get(keys::kMediaVolumeId), std::string(kId));
  // Events pile up in the fixture, so back() picks the one from the latest call.
  EXPECT_EQ(f.app.events().back().payload, R"({"role":"media","status":"relocated","path":")" +
                                               (f.tmp / "disk" / "Media").string() + R"(","expected_volume_id":")" +
                                               std::string(kId) + R"(","previous_path":")" +
                                               (f.tmp / "old" / "Media").string() + R"("})");
  EXPECT_EQ(count_containing(log.take(), "[STORAGE] media volume relocated: " + (f.tmp / "old" / "Media").string() +
                                             " → " + (f.tmp / "disk" / "Media").string() + " (drive letter change?)"),
            1);

  // The disk is gone: unavailable, nothing changes in the settings.
  fs::remove_all(f.tmp / "disk");
  // The table still lists the disk as a mount point, but its folder is gone. The path written by
  // the relocation is now the configured one, and previous_path returns to empty.
  resolve_and_report_role(media_storage_role(f.data_dir()), *f.store, &f.app, mounts);
  EXPECT_EQ(f.get(keys::kMediaCustomPath), (f.tmp / "disk" / "Media").string());
  EXPECT_EQ(f.app.events().back().payload, R"({"role":"media","status":"unavailable","path":")" +
                                               (f.tmp / "disk" / "Media").string() + R"(","expected_volume_id":")" +
                                               std::string(kId) + R"(","previous_path":""})");
  EXPECT_EQ(count_containing(log.take(), "[STORAGE] media volume UNAVAILABLE: configured at " +
                                             (f.tmp / "disk" / "Media").string() + " (expected_volume_id=Some(\"" +
                                             std::string(kId) + "\")) but no attached drive carries that marker"),
            1);
}

// Covers a path with no id, where the log must print None and not a quoted id, and a path of
// spaces and a tab, which must act like no path at all.
TEST(StorageRolesTest, AMissingFolderWithoutIdLogsNoneAndABlankPathMeansTheDefault) {
  RoleFixture f;
  FakeMountTable mounts({});
  auto& log = LogCapture::instance();
  log.take();
  f.set(keys::kMediaCustomPath, (f.tmp / "nowhere").string());
  // The null app handle shows that resolving and logging work without a page to report to.
  resolve_and_report_role(media_storage_role(f.data_dir()), *f.store, nullptr, mounts);
  EXPECT_EQ(count_containing(log.take(), "(expected_volume_id=None)"), 1);
  f.set(keys::kMediaCustomPath, "  \t");
  auto r = resolve_role_volume(media_storage_role(f.data_dir()), *f.store, mounts);
  ASSERT_EQ(r.status(), "ok");
  EXPECT_EQ(std::get<VolumeResolution::Ready>(r.outcome).path, f.data_dir() / "media");
}

TEST(StorageRolesTest, AnUnavailableMediaVolumeStopsSendingWithTheUserText) {
  RoleFixture f;
  FakeMountTable mounts({});
  // The folder is not created until the end of the test, and there are no mount points to search,
  // so the first two calls must fail.
  const std::string configured = (f.tmp / "usb" / "Media").string();
  f.set(keys::kMediaCustomPath, configured);
  f.set(keys::kMediaVolumeId, kId);
  auto with_id = ensure_role_volume_available(*f.store, f.data_dir(), mounts);
  ASSERT_FALSE(with_id);
  EXPECT_EQ(with_id.error().message(),
            "El volumen de almacenamiento del rol 'media' no está disponible. Ruta configurada: " + configured +
                " (volume_id=" + std::string(kId) +
                "). Reconecta el disco, asigna la letra de unidad original, o cambia la ruta de almacenamiento en "
                "Ajustes → Almacenamiento.");
  // Deletes the row itself, so the id is absent when it is read back and not merely empty text.
  ASSERT_TRUE(f.store->database().write([](store::Connection& c) -> Status {
    return store::run(c, "DELETE FROM config WHERE key = 'media:volume_id'");
  }));
  auto without_id = ensure_role_volume_available(*f.store, f.data_dir(), mounts);
  ASSERT_FALSE(without_id);
  // The full stop comes directly after the path: the whole bracketed id is left out, with its
  // leading space.
  EXPECT_NE(without_id.error().message().find("Ruta configurada: " + configured + ". Reconecta"), std::string::npos);

  // The folder now exists without a marker and no id is set, so the call creates a marker. For the
  // caller this counts as success, with the configured path returned unchanged.
  fs::create_directories(f.tmp / "usb" / "Media");
  auto ready = ensure_role_volume_available(*f.store, f.data_dir(), mounts);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, fs::path(configured));
}

}  // namespace
}  // namespace quorbelle::desktop::state
