#pragma once
// The inbound firewall rule that lets peers dial this program. The decision (check,
// ask once, remember a refusal for 7 days, report it as the "Firewall" strategy)
// runs over a backend: the PowerShell firewall cmdlets where the system keeps rules
// per program, and on Linux a backend that has nothing to do, since its packet
// filters match ports and addresses, never the program that listens.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/task.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/locked.h"
#include "core/ui/status_records.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop::tasks {

inline constexpr std::string_view kFirewallRuleName = "Quorbelle P2P";
inline constexpr std::int64_t kFirewallRefusalSeconds = 604800;

class FirewallBackend {
 public:
  virtual ~FirewallBackend() = default;
  // True when the system has no per-program rules: the task then only says so.
  virtual bool per_program_rules() const = 0;
  // An enabled inbound allow rule exists for the program (blocking).
  virtual bool check(const std::string& executable) = 0;
  // Asks for the rights to make the rule and makes it; the outcome is learnt by
  // checking again (blocking, for as long as the user takes to answer).
  virtual void create(const std::string& executable) = 0;
};

// The backend of this system.
std::unique_ptr<FirewallBackend> system_firewall_backend();

// A text as a single-quoted PowerShell string holds it: every character PowerShell
// reads as a single quote (U+0027 and U+2018 to U+201B) doubled.
std::string powershell_quote_escape(std::string_view text);
// The check script, which prints "PRESENT" or "MISSING".
std::string firewall_check_script(std::string_view executable);
// The script that starts the elevated PowerShell making the rule.
std::string firewall_create_script(std::string_view executable);
// PowerShell's output says the rule is there: exactly "PRESENT" once trimmed.
bool firewall_output_present(std::string_view output);

struct FirewallInputs {
  std::shared_ptr<FirewallBackend> backend;
  // The program's full path; empty when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> executable;
  std::shared_ptr<state::Locked<ui::NetworkStatus>> network_status;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::AppHandle> app;
  // Unix seconds of the wall clock.
  std::function<std::int64_t()> now;
};

runtime::Task<void> ensure_firewall_rule(FirewallInputs inputs);

}  // namespace quorbelle::desktop::tasks
