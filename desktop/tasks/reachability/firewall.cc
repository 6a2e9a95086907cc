/*
 * Works out whether the program's inbound firewall rule has to be made, and remembers a refusal so
 * that the user is not asked at every start. ensure_firewall_rule finds the executable, lets the
 * backend check for the rule, and has it created only when it is missing and no recent refusal is
 * stored; a second check, not the creation itself, decides the outcome. The results go through
 * report to the "Firewall" strategy entry and out as an event. The script builders and the output
 * reader only handle text and run nothing.
 */
#include "desktop/tasks/reachability/firewall.h"

#include <charconv>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/runtime/wall_clock.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "desktop/network/connection_strategies.h"
#include "desktop/state/storage_volume_runtime.h"

namespace quorbelle::desktop::tasks {
namespace {

constexpr std::string_view kTarget = "quorbelle_desktop::firewall";
constexpr std::string_view kDenied = "Conexiones entrantes capadas (permiso denegado)";

// Linux keeps no inbound rules per program: there is nothing to check or make.
class NoPerProgramRules final : public FirewallBackend {
 public:
  // False makes ensure_firewall_rule log one line and end before it checks, creates or reports, so
  // the two methods below are not reached from there.
  bool per_program_rules() const override { return false; }
  bool check(const std::string&) override { return true; }
  void create(const std::string&) override {}
};

// The status record and the app handle are both optional. The event carries no data, so it goes
// out only after the record has its new value.
void report(const FirewallInputs& in, std::string_view status, std::string_view detail) {
  if (in.network_status) {
    in.network_status->with(
        [&](ui::NetworkStatus& s) { network::set_strategy_status(s, "Firewall", status, detail); });
  }
  if (in.app) (void)in.app->emit("network-status", "null");
}

// A signed decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Checked before from_chars because that would stop quietly at the first other character:
  // "12abc" must give nothing, not 12. Returning on empty digits also keeps text.front() below
  // from reading an empty text.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  // from_chars takes a leading '-' but not a '+', so only the '+' is stepped over.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  // A number too large for 64 bits ends here as well, with an out-of-range error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::unique_ptr<FirewallBackend> system_firewall_backend() { return std::make_unique<NoPerProgramRules>(); }

std::string powershell_quote_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      // The last byte tells the four single quotes from their neighbours: U+2019 ends in 99 and is
      // doubled, U+201C ends in 9C and is copied as it is.
      const unsigned char last = static_cast<unsigned char>(text[i + 2]);
      if (last >= 0x98 && last <= 0x9B) {
        out.append(text.substr(i, 3));
        out.append(text.substr(i, 3));
        // Two bytes here and one from the loop step over the whole three-byte character.
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string firewall_check_script(std::string_view executable) {
  // Doubled braces are fmt's way to write one literal brace. The path stands inside single quotes,
  // where PowerShell expands no variables, so only quote characters need escaping.
  return fmt::format(
      "$p='{}'; $found=$false; $f = Get-NetFirewallApplicationFilter -Program $p -ErrorAction SilentlyContinue; if "
      "($f) {{ $r = $f | Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object {{ $_.Direction -eq "
      "'Inbound' -and $_.Action -eq 'Allow' -and $_.Enabled -eq 'True' }}; if ($r) {{ $found = $true }} }}; if "
      "($found) {{ 'PRESENT' }} else {{ 'MISSING' }}",
      powershell_quote_escape(executable));
}

std::string firewall_create_script(std::string_view executable) {
  // This command is itself placed inside a single-quoted argument below, so its own quotes are
  // written twice and the path is escaped twice: O'Neil becomes O''''Neil, the outer shell reads
  // O''Neil and the elevated one O'Neil.
  const std::string inner =
      fmt::format("New-NetFirewallRule -DisplayName ''{}'' -Direction Inbound -Action Allow -Program ''{}'' -Profile "
                  "Any | Out-Null",
                  kFirewallRuleName, powershell_quote_escape(powershell_quote_escape(executable)));
  return fmt::format(
      "try {{ Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
      "'-NoProfile','-NonInteractive','-WindowStyle','Hidden','-Command','{}' }} catch {{ }}",
      inner);
}

bool firewall_output_present(std::string_view output) {
  const std::size_t first = output.find_first_not_of(" \t\r\n");
  // Blank output, as from a script that printed nothing, counts as no rule.
  if (first == std::string_view::npos) return false;
  const std::size_t last = output.find_last_not_of(" \t\r\n");
  return output.substr(first, last - first + 1) == "PRESENT";
}

runtime::Task<void> ensure_firewall_rule(FirewallInputs in) {
  const std::optional<std::filesystem::path> exe = in.executable ? in.executable() : std::nullopt;
  if (!exe) {
    log::warn(kTarget, "[FIREWALL] current_exe() failed \u2014 skipping rule check");
    co_return;
  }
  const std::string path = state::path_text(*exe);
  FirewallBackend& backend = *in.backend;
  if (!backend.per_program_rules()) {
    log::info(kTarget,
              "[FIREWALL] this system keeps no inbound rule per program: \"{}\" for {} is not needed (port rules "
              "are the administrator's)",
              kFirewallRuleName, path);
    co_return;
  }
  // Captures by reference hold because the lambda and all it refers to live in this coroutine's
  // frame, and each call is awaited at once.
  auto check = [&]() -> runtime::Task<bool> {
    try {
      co_return co_await runtime::spawn_blocking([&] { return backend.check(path); });
    } catch (...) {
      co_return false;  // a failed job counts as a missing rule
    }
  };
  bool present = co_await check();
  if (present) {
    log::info(kTarget, "[FIREWALL] Inbound allow rule present for {}", path);
    report(in, "ok", "Regla de entrada activa");
    co_return;
  }
  // Taken before the prompt, so a stored refusal counts from when the question was asked, not from
  // when it was answered.
  const std::int64_t now = in.now ? in.now() : runtime::unix_seconds();
  std::optional<std::int64_t> declined;
  if (in.store) {
    auto stored = co_await runtime::spawn_blocking(
        [&] { return in.store->settings().get_config(store::config_keys::kFirewallUacDeclinedAt); });
    // A failed read, an absent setting and a text that is no number all leave this empty, and the
    // user is asked.
    if (stored && stored->has_value()) declined = parse_seconds(**stored);
  }
  // At 604799 seconds the refusal still holds, at 604800 it is over. A stored time in the future
  // gives a negative age, which also counts as recent.
  if (declined && now - *declined < kFirewallRefusalSeconds) {
    log::info(kTarget, "[FIREWALL] Rule missing but UAC was declined {}h ago \u2014 not asking again yet",
              (now - *declined) / 3600);
    report(in, "fail", kDenied);
    co_return;
  }
  log::info(kTarget, "[FIREWALL] No inbound rule for {} \u2014 requesting UAC elevation", path);
  report(in, "pending", "Pidiendo permiso (UAC)...");
  try {
    co_await runtime::spawn_blocking([&] { backend.create(path); });
  } catch (...) {
    // The outcome is learnt by checking again.
  }
  present = co_await check();
  if (present) {
    log::info(kTarget, "[FIREWALL] Inbound rule created for {}", path);
    report(in, "ok", "Regla de entrada creada");
    co_return;
  }
  log::warn(kTarget, "[FIREWALL] Rule still missing after elevation (declined or failed)");
  if (in.store) {
    (void)co_await runtime::spawn_blocking([&] {
      // Whatever left the rule missing is stored like a refusal, a creation that threw included,
      // since only the second check is looked at.
      return in.store->settings().set_config(store::config_keys::kFirewallUacDeclinedAt, std::to_string(now));
    });
  }
  report(in, "fail", kDenied);
}

}  // namespace quorbelle::desktop::tasks
