#pragma once
// What start-up makes sure of before it uses the data directory, so that
// nothing a person made is lost or replaced on a guess: room on its disk, the
// identity files beside data of an identity, the database's health, a profile
// that reads. Each check either stops the start with a reason that says what
// to do (an Error for stop_start) or lets it go on with a notice of what it
// found (for the log, standard error and the page).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/wire/user_identity.h"
#include "desktop/state/notices.h"

namespace quorbelle::desktop {

namespace fs = std::filesystem;

// Below this much free space on the data directory's disk the store, its
// journal and the log cannot be kept: the start stops and says so.
inline constexpr std::uint64_t kMinFreeDataBytes = 16ull << 20;

// A notice of start-up: `log_text` for the log and standard error, `notice`
// (in the page's language) for the page.
struct StartNotice {
  std::string log_text;
  state::Notice notice;
};

// kResourceExhausted when the disk holding `data_dir` has less than `min_free`
// bytes free. `free_bytes` is what the disk has, unset to ask the system.
Status check_data_disk_room(const fs::path& data_dir, std::optional<std::uint64_t> free_bytes = std::nullopt,
                            std::uint64_t min_free = kMinFreeDataBytes);

// Neither identity file present beside the data of an existing identity (its
// database or its profile): an error naming the missing files and what to do,
// where a new identity would silently take the person's place.
Status check_identity_files(const fs::path& data_dir);

// The identity load's failure, with what the person can do about the file at
// fault.
Error identity_failure_advice(const fs::path& data_dir, const Error& error);

// The database before the store opens it: a damaged one stops the start (the
// error names the file and what to do); a missing or emptied one beside kept
// media, identity or lists goes on as a new store, with a notice.
Result<std::optional<StartNotice>> check_store_at_start(const fs::path& data_dir);

// The profile, or, when "profile.bin" is damaged (it cannot be read, does not
// decode, or is empty), the default profile with a notice; the file stays as it
// is until the person chooses a name. An error only when a missing profile
// cannot be made.
Result<wire::UserIdentity> load_profile_at_start(const fs::path& data_dir, ByteView peer_id,
                                                 std::vector<StartNotice>& notices);

// Folders (or files) right in the media root that are symbolic links: the media
// server never follows a link there, so their photos show nowhere; one notice
// names them.
std::optional<StartNotice> linked_media_folders_notice(const fs::path& media_root);

}  // namespace quorbelle::desktop
