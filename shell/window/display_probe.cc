/*
 * Connects to an X display and asks its root window whether a window manager has announced itself;
 * the connection is closed with the probe.
 */
#include "shell/window/display_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorbelle::shell {

std::unique_ptr<DisplayProbe> DisplayProbe::connect(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return nullptr;
  return std::unique_ptr<DisplayProbe>(new DisplayProbe(d));
}

DisplayProbe::~DisplayProbe() { XCloseDisplay(static_cast<::Display*>(display_)); }

bool DisplayProbe::window_manager_running() {
  auto* d = static_cast<::Display*>(display_);
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int st = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                              &after, &data);
  // A missing property still returns Success, but with type None and no items, so the type, format
  // and count are checked too.
  bool announced = st == Success && type == XA_WINDOW && format == 32 && items == 1;
  if (data != nullptr) XFree(data);
  return announced;
}

}  // namespace quorbelle::shell
