#pragma once
// An X client of the window tests' virtual display, in a file of its own so that
// Xlib's macros (Status, Bool, None, ...) never meet the system's headers.
#include <memory>
#include <string>

namespace quorbelle::shell {

class DisplayProbe {
 public:
  // Null while the server at `display` (":N") answers no client.
  static std::unique_ptr<DisplayProbe> connect(const std::string& display);
  ~DisplayProbe();
  DisplayProbe(const DisplayProbe&) = delete;
  DisplayProbe& operator=(const DisplayProbe&) = delete;

  // True once an EWMH window manager manages the screen (it names its check
  // window on the root window).
  bool window_manager_running();

 private:
  explicit DisplayProbe(void* display) : display_(display) {}
  void* display_;
};

}  // namespace quorbelle::shell
