#pragma once
// Which log lines are written: a list of directives "target=level", separated by
// commas, as in "quorbelle=info,libp2p=info". A directive's target is a prefix of
// the targets it covers ("quorbelle" covers "quorbelle_desktop" and
// "quorbelle::lethe::sync"); its level is the lowest level written for them. When
// several directives cover a target, the longest prefix decides. A line whose
// target no directive covers is not written.
//
// Besides "target=level" a directive may be a bare level ("warn": every target) or
// a bare target ("libp2p_swarm": every level of it). Levels are trace, debug, info,
// warn, error and off, in any letter case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quorbelle::log {

enum class Level : std::uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// The filter used when nothing else is configured.
inline constexpr std::string_view kDefaultFilter = "quorbelle=info,libp2p=info";

class Filter {
 public:
  // Writes nothing.
  Filter() = default;

  // Keeps every directive that parses and ignores the others.
  static Filter parse_lenient(std::string_view text);
  // Fails when any directive does not parse or when there is none at all.
  static Result<Filter> parse_strict(std::string_view text);
  // The filter of the environment value `env_value` (null when the variable is
  // unset): that value when it is a valid filter, otherwise the default.
  static Filter from_env_value(const char* env_value);

  bool enabled(Level level, std::string_view target) const {
    // Most calls are for levels no directive writes; they stop here.
    if (static_cast<int>(level) < min_level_) return false;
    for (const Directive& d : directives_) {
      if (target.starts_with(d.prefix)) return static_cast<int>(level) >= d.min_level;
    }
    return false;
  }

  // The directives back as text, most specific first ("quorbelle::lethe=debug,quorbelle=info").
  std::string to_string() const;

 private:
  struct Directive {
    std::string prefix;
    int min_level;  // a Level, or kOff
  };
  static constexpr int kOff = 5;

  static std::optional<Directive> parse_directive(std::string_view text);
  void add(Directive directive);

  std::vector<Directive> directives_;  // longest prefix first
  int min_level_ = kOff;               // lowest level any directive writes
};

}  // namespace quorbelle::log
