#pragma once
// libsodium must be initialised once before any of its functions are used; every
// entry point of this library calls this first, so callers never need to.
namespace quorbelle::crypto {

void ensure_sodium();

}  // namespace quorbelle::crypto
