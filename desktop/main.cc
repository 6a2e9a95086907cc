// The quorbelle executable. Start-up lives in desktop/startup so it can be tested.
#include <string>
#include <vector>

#include "desktop/startup/startup.h"
#include "desktop/transfer/chunk_memory.h"

int main(int argc, char** argv) {
  quorbelle::desktop::transfer::keep_chunk_buffers_in_the_heap();
  std::vector<std::string> args(argv, argv + argc);
  return quorbelle::desktop::run_desktop(args);
}
