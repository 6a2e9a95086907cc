#pragma once
// The desktop window: one GTK 3 window with a WebKitGTK web view that shows the
// embedded page from the application-local origin "quorbelle://app" and carries the
// page bridge over WebKit's script message handlers, so the page runs unchanged in
// the window and in a browser.
//
//   if (shell::ShellWindow::init_display()) {
//     auto window = shell::ShellWindow::create(rt.executor(), handler, hub, {.data_dir = dir});
//     (*window)->run();                  // returns when the window is closed
//   }
//
// GTK runs on the thread that calls init_display(), create() and run(); the
// handler's tasks run on `executor`, and EventHub::emit may be called anywhere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/runtime/task.h"
#include "shell/bridge/event_hub.h"

namespace quorbelle::shell {

inline constexpr std::string_view kWindowTitle = "Quorbelle";
inline constexpr std::string_view kPageOrigin = "quorbelle://app";

struct WindowOptions {
  // The web view's storage (localStorage among it) lives under data_dir/"webview".
  std::filesystem::path data_dir;
  std::uint16_t media_server_port = 0;  // allowed by the content security policy
  bool start_maximized = true;
  // Opens a checked link or URL; default: xdg-open.
  std::function<void(const std::string&)> open_external;
};

// A modal error dialog with `title` and `text` and a close button, on a display
// of its own making (GTK is started here when it is not yet); returns once it
// is closed. False, at once, when there is no display to show it on. For a
// program that cannot go on: nothing else of GTK need run.
bool show_error_dialog(std::string_view title, std::string_view text);

class ShellWindow {
 public:
  // False when there is no display to open a window on.
  static bool init_display();
  static Result<std::unique_ptr<ShellWindow>> create(runtime::Executor executor, InvokeHandler handler,
                                                     EventHub& hub, WindowOptions options);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  // Runs the GTK main loop until the window is closed.
  void run();
  void close();

  // For tests, on the GTK thread: runs the main loop until the page has loaded;
  // runs `script` (an async function body) in the page and returns its result as
  // JSON, or an error; reads the window's state.
  bool wait_loaded(int timeout_ms);
  Result<std::string> evaluate(const std::string& script, int timeout_ms);
  struct State {
    std::string title;
    bool maximized = false;
    int width = 0, height = 0;  // current size
    int message_boxes = 0;      // open native message boxes
  };
  State state() const;
  void unmaximize();
  void resize(int width, int height);
  // What the window's drop handler does with the URIs of a finished drag.
  void deliver_drop(const std::vector<std::string>& uris, int x, int y);
  // Answers the open file dialog as its user would, through the dialog's own
  // widgets: selects `paths` and accepts, or cancels when `paths` is empty. False
  // when no dialog opened or it did not take the selection within `timeout_ms`.
  bool answer_file_dialog(const std::vector<std::string>& paths, int timeout_ms);
  // The title of the open file dialog; empty when none is open.
  std::string file_dialog_title() const;
  void pump(int ms);
  // The process ids of the WebKit helper processes this window's page started.
  std::vector<int> helper_processes() const;
  // Writes what the web view shows now as a PNG file.
  Status snapshot_png(const std::filesystem::path& file, int timeout_ms);

  struct Impl;

 private:
  explicit ShellWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks a target of the page's "open" call and of links: http, https and mailto
// URLs only, so page content cannot make the desktop run a local file.
bool may_open_externally(std::string_view target);

}  // namespace quorbelle::shell
