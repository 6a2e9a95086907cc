#pragma once
// Random identifiers in the UUID text form.
#include <cstdint>
#include <string>

namespace quorbelle::crypto {

// A version 4 (random) UUID from the operating system's cryptographic random
// source, lower case and hyphenated: 36 characters.
std::string random_uuid_v4();

// A version 7 UUID: the milliseconds since the Unix epoch in its first 48 bits,
// then a counter and random bits, in the same text form. Ids made one after the
// other in this process compare ever greater as text (byte order), also within
// one millisecond and when the wall clock steps back, so that ids sort in the
// order they were made. `unix_ms` is the time to give the id; an earlier one
// than the last id's takes that id's time instead.
std::string time_ordered_uuid(std::int64_t unix_ms);
// The same at the present time.
std::string time_ordered_uuid();

}  // namespace quorbelle::crypto
