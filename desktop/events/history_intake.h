#pragma once
// What every source of a group's history goes through before its rows are
// stored: libp2p history pages, the nerves' message lists over HTTP (on a join,
// and the nerve catch-up). All are held to the same rules, whoever sent them:
//
// - only rows of the group asked for, each with an id;
// - nothing dated more than the tolerance ahead of this node's clock (it would
//   move every later catch-up's start past it);
// - no row in this node's own name: this node tells its own messages, and one
//   it does not hold was never sent by it;
// - a media id that is no content id is cleared (it would name a path).
//
// Then the store decides what stays (Messages::store_history_page): nothing for
// a group not joined, nothing its sender deleted, and a row about someone else
// than the source is hearsay, kept as such until its sender's own copy or more
// sources' agreement replaces it.
//
// All of it is blocking work: callers run it on the blocking pool.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/store/store.h"
#include "core/wire/chat_message.h"
#include "core/wire/message_order.h"

namespace quorbelle::events {

struct Screening {
  std::size_t other_group = 0;  // of another group, or without an id
  std::size_t ahead = 0;        // dated past the tolerance
  std::size_t as_own = 0;       // in this node's name, not held here
  // The last of the rows that keep their place in the source's list (those of
  // the group, not dated ahead; this node's own included), in the messages'
  // order: where the source's list stands.
  std::optional<wire::MessageKey> last;
  // Every such row lies in one second.
  bool one_second = false;

  std::size_t refused() const { return other_group + ahead + as_own; }
};

// Takes out of `rows` what no history source may bring into `group_id`, as
// above. `own` is this node's peer id in byte form; `now` the wall clock's
// seconds.
Screening screen_history_rows(store::Store& store, std::string_view group_id,
                              std::vector<wire::ChatMessage>& rows, ByteView own, std::int64_t now);
// One line per kind of refusal, naming the source (a peer id, a nerve's address).
void log_screening(const Screening& screening, std::string_view target, std::string_view source,
                   std::string_view group_id);

// What the store made of the rows.
struct RowsTaken {
  std::vector<std::size_t> stored;  // indices of the rows new here (replacements included)
  std::size_t replaced = 0;         // hearsay rows that gave way
  std::size_t other_sender = 0;     // ids stored under another sender
  std::size_t deleted = 0;          // deleted by their senders
  std::size_t not_joined = 0;
  std::size_t failed = 0;
};

// Stores the screened rows as `source`'s word (the answering peer's id in byte
// form for a libp2p page; the nerve's name otherwise, whose rows are all hearsay).
RowsTaken store_history_rows(store::Store& store, std::string_view group_id,
                             const std::vector<wire::ChatMessage>& rows, ByteView source);
void log_rows_taken(const RowsTaken& taken, std::string_view target, std::string_view source,
                    std::string_view group_id);

}  // namespace quorbelle::events
