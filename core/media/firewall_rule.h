#pragma once
// The inbound allow rule for this program, which lets peers dial the node's
// listening ports. Windows keeps such rules per program (looked up and added
// with PowerShell's firewall cmdlets). Linux has no per-program inbound rule:
// its packet filters (nftables, and ufw or firewalld on top) match ports and
// addresses, never the program that listens, and changing them is the
// administrator's business. So here the check finds nothing that holds this
// program back and the creation has nothing to add; both say so in the log.
#include <filesystem>
#include <string_view>

namespace quorbelle::media {

inline constexpr std::string_view kFirewallLogTarget = "quorbelle_desktop::firewall";

// True when no rule is missing for the program at `executable`.
bool check_firewall_rule(const std::filesystem::path& executable);
// Makes the rule for the program at `executable` where the system has one.
void create_firewall_rule(const std::filesystem::path& executable);

}  // namespace quorbelle::media
