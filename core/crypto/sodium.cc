#include "core/crypto/sodium.h"

#include <cstdlib>

#include <sodium/core.h>

namespace quorbelle::crypto {

void ensure_sodium() {
  // sodium_init is thread-safe and idempotent; a static keeps the cost to one call.
  static const bool ok = sodium_init() >= 0;
  // Without a working random source no key can be made safely.
  if (!ok) std::abort();
}

}  // namespace quorbelle::crypto
