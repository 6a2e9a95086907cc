#pragma once
// The relays the node uses: the setting "nostr:relays" (a compact JSON array of
// "wss://" addresses) when it holds at least one, else the built-in list.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelle::nostr {

inline constexpr std::array<std::string_view, 30> DEFAULT_NOSTR_RELAYS = {
    "wss://relay.damus.io",          "wss://nos.lol",
    "wss://relay.nostr.band",        "wss://nostr.wine",
    "wss://relay.snort.social",      "wss://nostr-pub.wellorder.net",
    "wss://relay.primal.net",        "wss://nostr.mom",
    "wss://relay.nostr.bg",          "wss://nostr.oxtr.dev",
    "wss://relay.nostr.wirednet.jp", "wss://nostr.bitcoiner.social",
    "wss://offchain.pub",            "wss://relay.mostr.pub",
    "wss://nostr.fmt.wiz.biz",       "wss://relay.nostrati.com",
    "wss://nostr.land",              "wss://purplepag.es",
    "wss://relay.current.fyi",       "wss://nostr.zebedee.cloud",
    "wss://eden.nostr.land",         "wss://relay.orangepill.dev",
    "wss://nostr.rocks",             "wss://relay.nostrich.de",
    "wss://nostr.einundzwanzig.space", "wss://relay.nostr.info",
    "wss://nostr.vulpem.com",        "wss://relay.plebstr.com",
    "wss://nostr-relay.wlvs.space",  "wss://relay.taxi",
};

std::vector<std::string> default_nostr_relays();
// The setting's default value: DEFAULT_NOSTR_RELAYS as a compact JSON array.
std::string default_relays_setting();
// The relay list from the setting's text. Absent, not a JSON array of strings, or
// empty: the built-in list. Entries are kept as written (one that is no relay
// address fails when it is added to the pool, and is reported there).
std::vector<std::string> relays_from_setting(const std::optional<std::string>& text);

}  // namespace quorbelle::nostr
