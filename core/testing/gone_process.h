#pragma once
// A process id that no longer runs, for tests of what a killed process left
// behind: a child that has exited and been reaped.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorbelle::testing {

inline pid_t finished_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace quorbelle::testing
