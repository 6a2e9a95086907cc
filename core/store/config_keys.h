#pragma once
// The settings vocabulary of the config table: one text value per key. Booleans
// are "true"/"false" (only the exact lower-case "true" is on), one-time markers
// "1", numbers plain decimal digits, lists JSON text, folders absolute paths. A key
// that is absent, unparsable or unreadable means the reader's default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorbelle::store::config_keys {

// "3" once the network generation reset ran.
inline constexpr std::string_view kNetworkVersion = "network_version";
// "1" once the older key-value store was imported.
inline constexpr std::string_view kSchemaVersion = "_schema_version";

// Media folder chosen by the user (absent/empty: "media" in the data directory).
inline constexpr std::string_view kMediaCustomPath = "media:custom_path";
inline constexpr std::string_view kMediaVolumeId = "media:volume_id";
// Drive-type concurrency cap override (unsigned).
inline constexpr std::string_view kMediaConcurrencyCap = "media:concurrency_cap";

// Vezuz ("lethe") settings.
inline constexpr std::string_view kLetheCustomPath = "lethe:custom_path";
inline constexpr std::string_view kLetheVolumeId = "lethe:volume_id";
inline constexpr std::string_view kLetheEnabled = "lethe:enabled";          // default off
inline constexpr std::string_view kLetheCapacityGb = "lethe:capacity_gb";   // default 50; 0 = no limit
inline constexpr std::string_view kLetheShardBits = "lethe:shard_bits";     // default 8
inline constexpr std::string_view kLetheShardPrefixes = "lethe:shard_prefixes";  // JSON array
inline constexpr std::string_view kLetheUpdatedAt = "lethe:updated_at";     // Unix seconds, default 0
// Older name of the "lethe:" keys, moved at start-up with rename_config_prefix.
inline constexpr std::string_view kLegacyStashPrefix = "stash:";
inline constexpr std::string_view kLethePrefix = "lethe:";

// Nerve role.
inline constexpr std::string_view kNerveEnabled = "nerve:enabled";              // default off
inline constexpr std::string_view kNerveScope = "nerve:scope";                  // "all"
inline constexpr std::string_view kNerveMaxStorageMb = "nerve:max_storage_mb";  // default 1024

// Moderation and content filter.
inline constexpr std::string_view kModerationFilterEnabled = "moderation:filter_enabled";  // default on
inline constexpr std::string_view kContentFilterBlocklistUrl = "content_filter:blocklist_url";
inline constexpr std::string_view kContentFilterLastUpdate = "content_filter:last_update";

inline constexpr std::string_view kFirewallUacDeclinedAt = "firewall:uac_declined_at";  // signed seconds
inline constexpr std::string_view kIdentitySeedAcknowledged = "identity:seed_acknowledged";
inline constexpr std::string_view kHlsLegacyFragmentsCleared = "hls:legacy_fragments_cleared";  // "1"
inline constexpr std::string_view kGroupStatsInitialized = "group_stats:initialized";            // "1"
// "1" once the scores left at the old column default were lifted to the floor.
inline constexpr std::string_view kReputationFloorLifted = "reputation:floor_lifted";
inline constexpr std::string_view kBootstrapVolunteer = "bootstrap:volunteer";

// Nostr discovery: the relays (JSON array of "wss://" addresses; absent or empty:
// the built-in list) and a PEM file of certificate authorities trusted for them
// besides the system's (absent: the system's only).
inline constexpr std::string_view kNostrRelays = "nostr:relays";
inline constexpr std::string_view kNostrCaFile = "nostr:ca_file";
// "true": nerves that other nodes announce may be on private (LAN) addresses;
// otherwise only public hosts are admitted (a stranger must not steer this node
// at its own LAN).
inline constexpr std::string_view kNerveAllowPrivateHosts = "nerve:allow_private_hosts";

// "rep:first_seen:<group id>:<peer id>", signed Unix seconds.
std::string rep_first_seen_key(std::string_view group_id, std::string_view peer_id);

// Readers' parsing rules: plain decimal, optional "+" (and "-" for signed), nothing
// else; absent on any other text.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::optional<std::int64_t> parse_signed(std::string_view text);
// On only for exactly "true".
bool parse_bool(std::string_view text);

}  // namespace quorbelle::store::config_keys
