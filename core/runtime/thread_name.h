#pragma once
// Names for the process's threads, as `top -H` and /proc/PID/task/*/comm show
// them. The kernel keeps the first 15 bytes of a name.
#include <string>
#include <string_view>

namespace quorbelle::runtime {

inline constexpr std::size_t kThreadNameBytes = 15;

// Names the calling thread `name`, cut to kThreadNameBytes (a longer name would
// be refused whole).
void name_this_thread(std::string_view name);
// The calling thread's name.
std::string this_thread_name();

}  // namespace quorbelle::runtime
