#pragma once
// The desktop program's start-up: everything `main` does, in order, before the
// process settles into its run loop. main.cc only forwards its arguments here.
#include <span>
#include <string>
#include <string_view>

namespace quorbelle::desktop {

// The log target of every start-up line.
inline constexpr std::string_view kStartupTarget = "quorbelle_desktop";

// Runs the program with `args` (the program path first) and returns its exit code:
// 0 after a clean stop on SIGINT or SIGTERM, 101 after a fatal start-up failure.
// Call it once, from the main thread, before any other thread exists. `agent` is
// the identify agent text the node announces: the build's desktop agent unless a
// launcher gives the node another role on the network.
int run_desktop(std::span<const std::string> args, std::string_view agent);
int run_desktop(std::span<const std::string> args);

}  // namespace quorbelle::desktop
