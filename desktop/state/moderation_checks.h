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

// True when the text holds "http://" or "https://" (as written, lower case) or a
// phone number as the page finds one (has_phone_number). Reported messages with
// such content are hidden at a lower report weight, and the page warns of the
// same texts, so both sides use one test.
bool has_link_or_phone_number(std::string_view text);
// The page's test for a phone number: after removing web addresses
// ("http://", "https://" or "www." up to white space, any letter case), a run
// like "+34 612 345 678", "(011) 4567-8901" or "612345678": an optional country
// part of one to three digits, an area of two to four digits (in brackets or
// not) and two groups of three or four digits, each optionally after a blank,
// "." or "-", ending where a word ends. ASCII digits only.
bool has_phone_number(std::string_view text);

}  // namespace quorbelle::desktop::state
