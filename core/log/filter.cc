/*
 * Turns filter text into a list of directives and back. Both parsers cut the text at commas, trim
 * each piece and give it to parse_directive; they differ in what a bad piece or an empty list
 * leads to. Accepted directives go through add, which keeps what enabled() relies on: longest
 * prefix first, and the lowest level of the whole list.
 */
#include "core/log/filter.h"

#include <algorithm>
#include <cctype>

namespace quorbelle::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a Level as int, 5 for "off", or -1 when the text is no level.
int parse_level(std::string_view text) {
  // The index is the result, so the order must match the Level values, with "off" at 5 equal to
  // kOff.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (iequals(text, kNames[i])) return i;
  }
  return -1;
}

// Module paths: letters, digits, '_', '-', '.' and "::" separators. Anything else
// (span selectors, spaces, stray '=') makes the directive unparsable.
bool valid_target(std::string_view t) {
  // This is what makes "=info" unparsable.
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
  });
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "?";
}

std::optional<Filter::Directive> Filter::parse_directive(std::string_view text) {
  // Splits at the first '=': "a=b=c" leaves "b=c" as the level, which fails.
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // Levels are tried before targets, so "warn" is never taken as a target. The empty prefix
    // matches every target.
    if (int level = parse_level(text); level >= 0) return Directive{"", level};
    if (valid_target(text)) return Directive{std::string(text), static_cast<int>(Level::kTrace)};
    return std::nullopt;
  }
  std::string_view target = trim(text.substr(0, eq));
  int level = parse_level(trim(text.substr(eq + 1)));
  if (level < 0 || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), level};
}

void Filter::add(Directive directive) {
  // A later directive for the same prefix replaces the earlier one.
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.prefix == directive.prefix; });
  if (same != directives_.end()) {
    same->min_level = directive.min_level;
  } else {
    // Inserts before the first shorter prefix. Equal lengths keep their order of arrival, which is
    // harmless: two different prefixes of one length cannot both match a target.
    auto pos = std::find_if(directives_.begin(), directives_.end(),
                            [&](const Directive& d) { return d.prefix.size() < directive.prefix.size(); });
    directives_.insert(pos, std::move(directive));
  }
  // Starts over because a replacement can raise a level: "libp2p=debug,libp2p=error" must move the
  // minimum from 1 to 4.
  min_level_ = kOff;
  for (const Directive& d : directives_) min_level_ = std::min(min_level_, d.min_level);
}

Filter Filter::parse_lenient(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    // The last piece needs its own case: npos + 1 wraps to 0, and the same text would be parsed
    // for ever.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (piece.empty()) continue;
    if (auto d = parse_directive(piece)) filter.add(std::move(*d));
  }
  return filter;
}

Result<Filter> Filter::parse_strict(std::string_view text) {
  Filter filter;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty pieces are tolerated, but " , " holds nothing else and fails below.
    if (piece.empty()) continue;
    auto d = parse_directive(piece);
    if (!d) return invalid_argument("invalid log directive \"" + std::string(piece) + "\"");
    filter.add(std::move(*d));
    any = true;
  }
  if (!any) return invalid_argument("empty log filter");
  return filter;
}

Filter Filter::from_env_value(const char* env_value) {
  if (env_value != nullptr) {
    if (auto parsed = parse_strict(env_value)) return std::move(*parsed);
  }
  return parse_lenient(kDefaultFilter);
}

std::string Filter::to_string() const {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  std::string out;
  for (const Directive& d : directives_) {
    if (!out.empty()) out += ',';
    // A bare level prints without '=', while a bare target comes back with its level, as
    // "libp2p_swarm=trace".
    if (!d.prefix.empty()) {
      out += d.prefix;
      out += '=';
    }
    out += kNames[d.min_level];
  }
  return out;
}

}  // namespace quorbelle::log
