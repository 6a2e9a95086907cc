#pragma once
// Random identifiers in the UUID text form.
#include <string>

namespace quorbelle::crypto {

// A version 4 (random) UUID from the operating system's cryptographic random
// source, lower case and hyphenated: 36 characters.
std::string random_uuid_v4();

}  // namespace quorbelle::crypto
