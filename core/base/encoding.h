#pragma once
// Text forms of bytes: hexadecimal and Base64 (RFC 4648, standard alphabet, "="
// padding), and UTF-8 validation of text that arrives from outside.
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle {

// Two lower-case digits per byte, most significant nibble first.
std::string to_hex(ByteView bytes);
// Accepts upper- and lower-case digits; fails on odd length or another character.
Result<Bytes> from_hex(std::string_view text);
// True when `text` is 64 lower-case hex digits: the form of content and group ids.
bool is_lower_hex_id(std::string_view text);

std::string base64_encode(ByteView bytes);
// Strict: padding required, no whitespace, no bits left over in the last digit.
Result<Bytes> base64_decode(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace quorbelle
