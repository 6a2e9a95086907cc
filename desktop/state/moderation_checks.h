#pragma once
// Two pure checks of the moderation path, safe on any thread.
#include <cstdint>
#include <string_view>

#include "core/base/bytes.h"

namespace quorbelle::desktop::state {

// Whether `signature` is the Ed25519 signature, by the key inside the peer id
// `signer` (byte form), of the text "{kind}:{first}:{second}:{signer base58}:
// {timestamp}" (decimal, "-" when negative). Kinds: "like", "report". An empty
// signature or a signer that is no peer id fails without further work.
bool verify_signed_fields(ByteView signer, ByteView signature, std::string_view kind, std::string_view first,
                          std::string_view second, std::int64_t timestamp);

// True when the text holds "http://" or "https://" (as written, lower case) or
// seven or more ASCII digits anywhere in it. Reported messages with such content
// are hidden at a lower report weight.
bool has_link_or_phone_number(std::string_view text);

}  // namespace quorbelle::desktop::state
