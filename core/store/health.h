#pragma once
// A look at the database file before the store opens it, so that a damaged one
// is not used as if its history were whole. An open would go on regardless:
// SQLite reads what it can, drops a journal whose frames do not check out and
// reports "malformed" only when a query happens upon a bad page, so a cut file
// or a garbled journal shows fewer messages without a word.
//
// Two looks: the write-ahead journal ("quorbelle.db-wal"), frame by frame with
// its checksums, before anything opens the database (an open would take in or
// drop its frames); then SQLite's quick check on a read-only connection, which
// reads every page of the database as the journal has it. Nothing is written
// (SQLite may make its shared-memory file).
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorbelle::store {

enum class DatabaseState {
  kMissing,  // no database file: a new store is made
  kEmpty,    // a database file of no bytes and no journal: a new store too
  kSound,
  kDamaged,
};

struct DatabaseHealth {
  DatabaseState state = DatabaseState::kMissing;
  std::filesystem::path file;  // the file at fault (the database or its journal)
  std::string detail;          // what is wrong with it
};

// The state of "quorbelle.db" in `db_dir`; a file that cannot be read at all
// is damaged too (the detail says why).
DatabaseHealth check_database(const std::filesystem::path& db_dir);

// Whether the database in `db_dir` holds what a person made or joined (groups,
// messages, media, shared files or albums), looked at read-only; a database
// that cannot be read counts as holding it. A store made only to carry settings
// holds none.
bool holds_person_data(const std::filesystem::path& db_dir);

}  // namespace quorbelle::store
