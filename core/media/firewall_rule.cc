/*
 * On Linux neither function changes anything: the check logs a line and returns true for any path,
 * so a caller that creates rules only after a failed check never gets that far.
 */
#include "core/media/firewall_rule.h"

#include "core/log/log.h"

namespace quorbelle::media {

bool check_firewall_rule(const std::filesystem::path& executable) {
  log::info(kFirewallLogTarget,
            "[FIREWALL] Linux: no per-program inbound rule exists; nothing blocks {} by program (port rules are "
            "the administrator's)",
            executable.string());
  return true;
}

void create_firewall_rule(const std::filesystem::path& executable) {
  log::info(kFirewallLogTarget, "[FIREWALL] Linux: no per-program inbound rule to create for {}; nothing done",
            executable.string());
}

}  // namespace quorbelle::media
