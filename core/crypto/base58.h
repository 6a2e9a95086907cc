#pragma once
// base58btc (the Bitcoin alphabet), as peer ids are written in text. Leading zero
// bytes become leading '1' characters and back.
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::crypto {

std::string base58_encode(ByteView bytes);
// The conversion is quadratic in the length, so text from outside is bounded:
// longer input fails with kInvalidData before any work is done.
Result<Bytes> base58_decode(std::string_view text, std::size_t max_text_length = 256);

}  // namespace quorbelle::crypto
