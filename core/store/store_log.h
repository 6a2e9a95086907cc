#pragma once
// Log lines of the store's open-time steps (upgrades, reset, import), all under one
// target. Store methods themselves never log: they report through their results.
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorbelle::store::detail {

inline constexpr std::string_view kLogTarget = "quorbelle::storage::sqlite_store";

void write_log_line(bool warning, std::string_view message);

template <class... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
  write_log_line(false, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(fmt::format_string<Args...> format, Args&&... args) {
  write_log_line(true, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorbelle::store::detail
