/*
 * Examines the data directory during start-up and answers with an error meant to stop the start,
 * with a notice, or with nothing to say. The identity and database checks judge by what is on
 * disk, so they have to run before a new identity or a new store is made there; afterwards they
 * would find the new files and miss the loss. A notice carries the same finding twice, in English
 * for the log and in Spanish for the page. The functions share no state beyond the directory they
 * are given.
 */
#include "desktop/startup/data_checks.h"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include "core/base/file_io.h"
#include "core/identity/identity.h"
#include "core/store/health.h"
#include "core/store/store.h"

namespace quorbelle::desktop {
namespace {

// Whether anything beside the database is the person's: media, identity,
// lists. Only then does a new database deserve a word.
bool holds_kept_things(const fs::path& data_dir) {
  std::error_code ec;
  for (const char* name : {identity::kIdentityKeyFile, identity::kIdentityMnemonicFile, identity::kProfileFile,
                           "known_peers.txt", "bootstrap_nodes.txt", "nerve_nodes.txt"}) {
    if (path_exists(data_dir / name)) return true;
  }
  const fs::path media = data_dir / "media";
  // The directory test comes first, so a missing media folder counts as nothing kept. fs::is_empty
  // returns false on an error, so a folder that cannot be listed counts as holding something and
  // the notice is given.
  return fs::is_directory(media, ec) && !fs::is_empty(media, ec);
}

// Decimal megabytes of 1e6 bytes: the default minimum, 16 << 20 = 16777216 bytes, reads "16.8 MB".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

}  // namespace

// A free_bytes given by the caller is used as it is, and the system is not asked.
Status check_data_disk_room(const fs::path& data_dir, std::optional<std::uint64_t> free_bytes, std::uint64_t min_free) {
  if (!free_bytes) {
    struct statvfs st {};
    if (::statvfs(data_dir.c_str(), &st) != 0) return {};  // the writes that follow will say what is wrong
    // f_bavail leaves out the blocks reserved for privileged processes, which f_bfree would
    // include. It counts units of f_frsize, and the cast comes first so that the product is
    // computed in 64 bits.
    free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  // Exactly the minimum is enough.
  if (*free_bytes >= min_free) return {};
  return Error(ErrorCode::kResourceExhausted,
               fmt::format("{} on the disk of {}: {} free, and the database, its journal and the log need at "
                           "least {}. Nothing was changed. Free some space on that disk and start again.",
                           kDiskFullText, data_dir.string(), megabytes(*free_bytes), megabytes(min_free)));
}

Status check_identity_files(const fs::path& data_dir) {
  const bool key = path_exists(data_dir / identity::kIdentityKeyFile);
  const bool phrase = path_exists(data_dir / identity::kIdentityMnemonicFile);
  // Either file will do: the messages below tell the person that the key alone keeps the same peer
  // id and that the phrase makes the key again. Only the absence of both needs a closer look.
  if (key || phrase) return {};
  // Gets two entries at most, which the message relies on when it joins found[0] and found[1]. A
  // third kind of evidence would need a different join.
  std::vector<std::string> found;
  if (store::holds_person_data(data_dir / "db")) found.emplace_back("db/quorbelle.db");
  if (path_exists(data_dir / identity::kProfileFile)) found.emplace_back(identity::kProfileFile);
  if (found.empty()) return {};  // a new data directory: a new identity is right
  return Error(ErrorCode::kNotFound,
               fmt::format("the identity files {} and {} are missing from {}, which holds the data of an identity "
                           "({}). No new identity was made in its place. Put the two files back from a backup, or "
                           "write your 12-word seed phrase into {} (one line), and start again; to start afresh as "
                           "someone new, move the data folder aside first.",
                           identity::kIdentityKeyFile, identity::kIdentityMnemonicFile, data_dir.string(),
                           found.size() == 1 ? found[0] : found[0] + ", " + found[1],
                           (data_dir / identity::kIdentityMnemonicFile).string()));
}

// Called after the identity load has failed. It picks the file to name by presence alone and reads
// neither: the phrase file when it is there, else the key file. The error code is kept and only
// the message grows, so a caller that looks at the code sees the original one.
Error identity_failure_advice(const fs::path& data_dir, const Error& error) {
  const fs::path phrase = data_dir / identity::kIdentityMnemonicFile;
  const fs::path key = data_dir / identity::kIdentityKeyFile;
  std::string advice;
  if (path_exists(phrase)) {
    advice = fmt::format(
        "{} does not hold a valid seed phrase. Put it back from a backup, or write your 12 words into it (one line); "
        "to go on with {} alone (the same peer id, without a seed phrase), move the phrase file aside.",
        phrase.string(), key.string());
  } else {
    advice = fmt::format(
        "{} is damaged. Put it back from a backup, or write your 12-word seed phrase into {} (one line), which "
        "makes the key again.",
        key.string(), phrase.string());
  }
  return Error(error.code(), fmt::format("{}. {}", error.message(), advice));
}

// There are three outcomes: an error for a damaged database, a success without a notice, and a
// success with one. A caller has to look at both the Result and the optional inside it.
Result<std::optional<StartNotice>> check_store_at_start(const fs::path& data_dir) {
  const fs::path db_dir = data_dir / "db";
  const store::DatabaseHealth health = store::check_database(db_dir);
  switch (health.state) {
    case store::DatabaseState::kSound:
      return std::optional<StartNotice>();
    case store::DatabaseState::kDamaged:
      return Error(ErrorCode::kInvalidData,
                   fmt::format("{} is damaged: {}. Quorbelle has not changed it, and does not use a store whose "
                               "history it cannot read whole. To go on: quit, move the folder {} aside (keep it: "
                               "sqlite3's .recover can save what is readable in it) and start again. A new store is "
                               "made; your identity, media folder and lists stay, and groups' messages come back "
                               "from their members.",
                               health.file.string(), health.detail, db_dir.string()));
    case store::DatabaseState::kMissing:
    case store::DatabaseState::kEmpty:
      // Both states end in a new database; they differ only in the wording of the notice.
      break;
  }
  // Without kept things this looks like a first start, where a missing database is expected and
  // needs no notice.
  if (!holds_kept_things(data_dir)) return std::optional<StartNotice>();
  const bool missing = health.state == store::DatabaseState::kMissing;
  StartNotice out;
  out.log_text = fmt::format(
      "the database {} was {}: a new one is made. Your identity, media files and lists are kept as they are; "
      "groups' messages come back from their members.",
      health.file.string(), missing ? "missing" : "empty");
  out.notice = {"store", fmt::format("La base de datos ({}) {}: se ha creado una nueva. Tu identidad, tus archivos de "
                                     "media y tus listas se conservan; los mensajes de los grupos vuelven de sus "
                                     "miembros.",
                                     health.file.string(), missing ? "no estaba" : "estaba vacía")};
  return std::optional<StartNotice>(std::move(out));
}

// Appends to notices only when the default profile takes over; a profile that loads or is newly
// made, and an error, leave the list as it was.
Result<wire::UserIdentity> load_profile_at_start(const fs::path& data_dir, ByteView peer_id,
                                                 std::vector<StartNotice>& notices) {
  auto profile = identity::load_or_create_profile(data_dir, peer_id);
  if (profile) return profile;
  const fs::path file = data_dir / identity::kProfileFile;
  // Only a profile that is there but damaged gives way: the file holds nothing
  // but the display name, which is not worth a start.
  if (!path_exists(file)) return profile.error();
  // Handed to the caller without being saved here, so the next start meets the same damaged file
  // and gives the notice again unless the file has changed.
  wire::UserIdentity fallback = identity::default_profile(peer_id);
  StartNotice notice;
  notice.log_text = fmt::format("the profile {} is damaged ({}); the default name {} is used until you choose one",
                                file.string(), profile.error().message(), fallback.display_name);
  notice.notice = {"profile", fmt::format("Tu perfil ({}) estaba dañado: se usa el nombre {} hasta que elijas otro "
                                          "en Ajustes.",
                                          file.string(), fallback.display_name)};
  notices.push_back(std::move(notice));
  return fallback;
}

std::optional<StartNotice> linked_media_folders_notice(const fs::path& media_root) {
  std::vector<std::string> linked;
  std::error_code ec;
  // The error_code forms keep a folder that cannot be read from throwing. If the root cannot be
  // opened, the loop does not run and there is no notice; if a later step fails, the names found
  // so far are still reported.
  for (fs::directory_iterator it(media_root, ec), end; !ec && it != end; it.increment(ec)) {
    // Separate from ec, which the loop condition tests: one entry that cannot be examined must not
    // end the listing.
    std::error_code type_ec;
    // Looks at the entry itself and not at its target, so a link that points nowhere is listed
    // too.
    if (it->is_symlink(type_ec)) linked.push_back(it->path().filename().string());
  }
  if (linked.empty()) return std::nullopt;
  // Directory order is unspecified; sorting gives the same text for the same links at each start.
  std::sort(linked.begin(), linked.end());
  std::string names;
  // The separator goes before each name but the first: "a" and "b" give "a, b".
  for (const std::string& name : linked) names += (names.empty() ? "" : ", ") + name;
  StartNotice out;
  out.log_text = fmt::format(
      "{} in the media folder {} {} a symbolic link ({}); links in the media folder are never followed, so the "
      "media in them is not shown. Move the real folder into the media folder, or choose it as the media folder.",
      linked.size() == 1 ? "one entry" : fmt::format("{} entries", linked.size()), media_root.string(),
      linked.size() == 1 ? "is" : "are", names);
  out.notice = {"media_folder",
                fmt::format("En tu carpeta de media ({}) hay enlaces simbólicos: {}. Por seguridad no se siguen, así "
                            "que sus fotos y vídeos no se muestran. Mueve la carpeta real dentro de la carpeta de "
                            "media, o elígela como carpeta de media en Ajustes.",
                            media_root.string(), names)};
  return out;
}

}  // namespace quorbelle::desktop
