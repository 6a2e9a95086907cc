// The quorbelle executable. Start-up lives in desktop/startup so it can be tested.
#include <string>
#include <vector>

#include "desktop/startup/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return quorbelle::desktop::run_desktop(args);
}
