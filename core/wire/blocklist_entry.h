#pragma once
// One content-filter entry as the remote blocklist delivers it and the store
// keeps it, and the reader of the blocklist document nerves publish.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quorbelle::wire {

struct BlocklistEntry {
  std::string hash;      // the hash as text
  std::string type;      // "sha256" or "phash"
  std::string category;

  bool operator==(const BlocklistEntry&) const = default;
};

// The blocklist document: one JSON array, followed by nothing but white space, of
// entries written as {"hash": .., "type": .., "category": ..} (all three required
// strings, other keys ignored, a key given twice refused) or as an array of
// exactly three strings in that order. One bad entry makes the whole document
// unreadable (kInvalidData). The document is read as a stream of events, so the
// memory it takes is that of the entries themselves, whatever its nesting.
Result<std::vector<BlocklistEntry>> parse_blocklist_document(std::string_view json);

}  // namespace quorbelle::wire
