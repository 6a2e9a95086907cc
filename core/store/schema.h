#pragma once
// The database layout and the steps that bring any older database to it. All of
// it runs on the write connection inside Store::open, before any reader exists.
#include <filesystem>
#include <string_view>

#include "core/base/error.h"
#include "core/store/sqlite.h"

namespace quorbelle::store {

// Tables 1 to 24 (groups ... blocked_events), every statement IF NOT EXISTS.
extern const std::string_view kBaseSchema;

// Creates the schema, runs the column upgrades, the reputation floor, the table
// renames (upgrade_layout, all in one transaction) and then the network
// generation reset. `db_dir` is the database folder; its parent, when it has
// one, is the data directory that the reset cleans.
Status create_and_upgrade_schema(Connection& writer, const std::filesystem::path& db_dir);

// The layout steps alone, on a connection inside a transaction.
Status upgrade_layout(Connection& writer);

// Adds the columns that messages gained after its first layout, those the table
// lacks and only those, all in one transaction; the first failure undoes them all
// and is returned.
Status add_missing_message_columns(Connection& writer);

// Creates the table of HLS segments by content id; a store from before it gets
// the pieces of its stored segment lists, in one transaction.
Status add_hls_segment_table(Connection& writer);

// The generation reset alone (the last step of create_and_upgrade_schema).
// Skipped when the marker reads "3" and also when it cannot be read at all. A
// store that holds nothing of an earlier generation (a new one: the database
// was missing or empty) only gets the marker; nothing on disk is touched.
// Otherwise the tables are cleared and the marker set in one transaction, and
// only after it committed do files go, and only files this program made: the
// peer-book files, the media items the index named, and the content-addressed
// files of its own folders ("<cid>", "<cid>.mime"). A person's other files in
// the media folders stay. A failed transaction is returned.
Status run_network_generation_reset(Connection& writer, const std::filesystem::path& db_dir);

// Samples the tables for the query planner (ANALYZE), keeping figures only for
// tables large enough that they matter. Run at every open and after bulk changes;
// a failure only costs speed and is logged.
void refresh_statistics(Connection& writer);

// The data directory of a database folder, or empty when the folder is a root.
std::filesystem::path data_dir_of(const std::filesystem::path& db_dir);

}  // namespace quorbelle::store
