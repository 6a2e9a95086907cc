#pragma once
// One content-filter entry as the remote blocklist delivers it and the store
// keeps it.
#include <string>

namespace quorbelle::wire {

struct BlocklistEntry {
  std::string hash;      // the hash as text
  std::string type;      // "sha256" or "phash"
  std::string category;

  bool operator==(const BlocklistEntry&) const = default;
};

}  // namespace quorbelle::wire
