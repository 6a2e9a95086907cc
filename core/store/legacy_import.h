#pragma once
// The older embedded key-value store that earlier versions kept in the database
// folder, as far as the one-time import needs it. Its engine is not part of this
// program: the import is written against these five operations (open, open tree,
// tree names, iterate, close) and a reader for the real format plugs in through
// Store::Options::legacy_opener.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::store {

// The older store is present when this file exists in the database folder.
inline constexpr std::string_view kLegacyMarkerFile = "conf";
// Folder in the data directory that receives the older store's files after the import.
inline constexpr std::string_view kLegacyBackupFolder = "legacy_kv_backup";

struct LegacyEntry {
  Bytes key;
  Bytes value;
};

// One ordered map of byte strings.
class LegacyTree {
 public:
  virtual ~LegacyTree() = default;
  // Calls `visit` for every entry in key order; an entry the engine cannot read
  // arrives as an error and the iteration goes on.
  virtual void iterate(const std::function<void(Result<LegacyEntry>)>& visit) = 0;
};

class LegacyKvStore {
 public:
  virtual ~LegacyKvStore() = default;
  virtual Result<std::unique_ptr<LegacyTree>> open_tree(std::string_view name) = 0;
  virtual std::vector<Bytes> tree_names() = 0;
  // The tree that holds the settings.
  virtual LegacyTree& default_tree() = 0;
  // Releases the store's files so that they can be moved.
  virtual void close() = 0;
};

// Opens the older key-value store kept in a database folder.
using LegacyStoreOpener =
    std::function<Result<std::unique_ptr<LegacyKvStore>>(const std::filesystem::path& db_dir)>;

class Database;
// Imports the older key-value store found in db_dir once (the last step of
// Store::open): everything in one transaction, then the older files move to the
// backup folder. A statement that fails ends the import with nothing kept, so
// the next open tries again; records that do not decode are skipped.
Status migrate_legacy_store(Database& db, const std::filesystem::path& db_dir, const LegacyStoreOpener& opener);

// The opener used when no reader for the older format is built in: every older
// store fails to open, with a clear message.
Result<std::unique_ptr<LegacyKvStore>> open_without_reader(const std::filesystem::path& db_dir);

// UTF-8 with every invalid sequence replaced by U+FFFD (maximal-subpart rule).
std::string utf8_lossy(ByteView bytes);

}  // namespace quorbelle::store
