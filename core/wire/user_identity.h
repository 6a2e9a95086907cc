#pragma once
// The local user's profile; its encoding is the whole content of "profile.bin".
#include <cstdint>
#include <string>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::wire {

struct UserIdentity {
  Bytes peer_id;  // byte form
  std::string display_name;
  std::string avatar_cid;
  std::int64_t created_at = 0;
  Bytes signature;  // empty in every profile we write

  Bytes encode() const;
  static Result<UserIdentity> decode(ByteView bytes);

  bool operator==(const UserIdentity&) const = default;
};

}  // namespace quorbelle::wire
