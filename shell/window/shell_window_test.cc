#include "shell/window/shell_window.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"
#include "shell/window/display_probe.h"

// Xlib last: its macros (Status, None, True, ...) would clash with the names above.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef None
#undef Bool

extern char** environ;

namespace quorbelle::shell {
namespace {

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Starts `args` with standard output and error appended to `log`. The child
// inherits only descriptors without close-on-exec.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  return pid;
}

bool exited(pid_t pid) { return pid <= 0 || waitpid(pid, nullptr, WNOHANG) == pid; }

std::string tail_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
  return text.empty() ? "(no output)" : text;
}

// A machine running other test suites can take many seconds to bring a server up.
constexpr auto kStartLimit = std::chrono::seconds(60);

// A virtual display (and a window manager, when there is one) for the whole test
// process, so these tests never need a real desktop. Other test runs on the machine
// start servers of their own at the same time: Xvfb picks a free display number
// itself (-displayfd), the display counts as up only once a client has been
// answered on it, and the window manager only once it has announced itself on the
// root window. When Xvfb or openbox is installed but does not come up, the tests
// fail with its output rather than skip.
struct VirtualDisplay {
  testing::TempDir logs;
  pid_t xvfb = -1, wm = -1;
  // The first client; kept for the window manager check.
  std::unique_ptr<DisplayProbe> probe;
  bool installed = false;  // Xvfb is there: a display that fails is a failure
  bool ok = false;
  bool wm_installed = false;
  bool has_wm = false;
  std::string why, wm_why;

  VirtualDisplay() {
    std::string xvfb_path = find_program("Xvfb");
    if (xvfb_path.empty()) {
      why = "Xvfb is not installed (scripts/setup.sh installs xvfb)";
      return;
    }
    installed = true;
    if (!start_server(xvfb_path)) return;
    ok = ShellWindow::init_display();
    if (!ok) {
      why = "GTK cannot open the virtual display " + std::string(std::getenv("DISPLAY")) +
            " that answered a client; Xvfb: " + tail_of(logs / "xvfb.log");
      return;
    }
    std::string wm_path = find_program("openbox");
    if (wm_path.empty()) {
      wm_why = "no window manager (openbox) to maximize the window";
      return;
    }
    wm_installed = true;
    wm = spawn({wm_path, "--sm-disable"}, logs / "openbox.log");
    has_wm = wait_for_window_manager();
  }

  bool start_server(const std::string& xvfb_path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      why = "no pipe for Xvfb";
      return false;
    }
    // Only the write end goes to the server. -noreset: the server keeps running
    // as it is when a client (the probe below) leaves.
    fcntl(fds[1], F_SETFD, 0);
    xvfb = spawn({xvfb_path, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24",
                  "-nolisten", "tcp", "-noreset"},
                 logs / "xvfb.log");
    close(fds[1]);
    // The server writes its display number, then a newline, once it listens. The
    // pipe stays open until the newline is read: Xvfb writes the two separately
    // and exits ("Cannot write display number") when the second write finds the
    // pipe closed, which a loaded machine makes likely. The read ends with
    // nothing when the server exits first.
    std::string number;
    char buf[32];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      number.append(buf, buf + n);
      if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (xvfb < 0 || number.empty()) {
      why = "Xvfb did not start: " + tail_of(logs / "xvfb.log");
      return false;
    }
    std::string display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!(probe = DisplayProbe::connect(display))) {
      if (exited(xvfb)) {
        xvfb = -1;
        why = "Xvfb on " + display + " exited: " + tail_of(logs / "xvfb.log");
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        why = "Xvfb on " + display + " answered no client within a minute: " + tail_of(logs / "xvfb.log");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // A window mapped before the manager runs would not be maximized by it.
  bool wait_for_window_manager() {
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
      if (probe->window_manager_running()) return true;
      if (exited(wm)) {
        wm = -1;
        wm_why = "openbox exited: " + tail_of(logs / "openbox.log");
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        wm_why = "openbox did not manage the display within a minute: " + tail_of(logs / "openbox.log");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop() {
    for (pid_t* p : {&wm, &xvfb}) {
      if (*p > 0) {
        kill(*p, SIGTERM);
        waitpid(*p, nullptr, 0);
        *p = -1;
      }
    }
  }
  ~VirtualDisplay() {
    probe.reset();
    stop();
  }
};

VirtualDisplay& display() {
  static VirtualDisplay d;
  return d;
}

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display().ok && display().installed) GTEST_FAIL() << display().why;
    if (!display().ok) GTEST_SKIP() << display().why;
  }
  std::unique_ptr<ShellWindow> open(bool maximized = true) {
    WindowOptions options{.data_dir = dir_.path(), .media_server_port = 4321, .start_maximized = maximized};
    options.open_external = [this](const std::string& t) { opened_.push_back(t); };
    auto w = ShellWindow::create(rt_.executor(), handler(), hub_, options);
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    if (!w) return nullptr;
    EXPECT_TRUE((*w)->wait_loaded(30000));
    // The bridge module is loaded once __quorbelle exists.
    auto ready = (*w)->evaluate(
        "await new Promise((r) => { const t = () => window.__quorbelle ? r() : setTimeout(t, 5); t(); }); return true;",
        30000);
    EXPECT_TRUE(ready) << (ready ? "" : ready.error().message());
    return std::move(*w);
  }
  InvokeHandler handler() {
    return [](std::string name, std::string args) -> runtime::Task<CommandReply> {
      if (name == "echo") co_return CommandReply::value(args);
      co_return CommandReply::error("UPLOAD_CANCELLED");
    };
  }
  static nlohmann::json eval(ShellWindow& w, const std::string& script) {
    auto r = w.evaluate(script, 30000);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }
  // Runs the window's loop until `done` holds, for at most 30 s (a loaded machine
  // can take seconds to answer a window manager round trip).
  template <class F>
  static bool pump_until(ShellWindow& w, F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) w.pump(10);
    return done();
  }

  testing::TempDir dir_;
  runtime::Runtime rt_{2, 2};
  EventHub hub_;
  std::vector<std::string> opened_;
};

TEST_F(ShellWindowTest, TitleSizesAndMaximizedStart) {
  auto w = open(false);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->state().title, "Quorbelle");
  // The minimum size holds even without a window manager.
  w->unmaximize();
  w->resize(300, 200);
  EXPECT_TRUE(pump_until(*w, [&] { return w->state().width == 800 && w->state().height == 500; }))
      << w->state().width << "x" << w->state().height;
  if (!display().has_wm && display().wm_installed) GTEST_FAIL() << display().wm_why;
  if (!display().has_wm) GTEST_SKIP() << display().wm_why;
  auto maximized = open();
  ASSERT_TRUE(maximized);
  EXPECT_TRUE(pump_until(*maximized, [&] { return maximized->state().maximized; }))
      << "not maximized at " << maximized->state().width << "x" << maximized->state().height;
  EXPECT_GT(maximized->state().width, 1100);
  maximized->unmaximize();
  EXPECT_TRUE(pump_until(*maximized, [&] {
    return !maximized->state().maximized && maximized->state().width == 1100 && maximized->state().height == 700;
  })) << maximized->state().width << "x" << maximized->state().height;
}

TEST_F(ShellWindowTest, PageLoadsAndInvokeRoundTrip) {
  auto w = open(false);
  ASSERT_TRUE(w);
  nlohmann::json got = eval(*w, R"(
    const q = window.__quorbelle;
    return [location.href, document.title, document.getElementById('app') !== null,
            await q.invoke('echo', { groupId: 'ab', n: [1, 2] }), await q.invoke('echo'),
            await q.invoke('nope', {}).then(() => 'resolved', (e) => e)];)");
  EXPECT_EQ(got, nlohmann::json::parse(R"(["quorbelle://app/index.html", "Quorbelle", true,
      {"groupId": "ab", "n": [1, 2]}, {}, "UPLOAD_CANCELLED"])"));
}

TEST_F(ShellWindowTest, EventsAndFileDropsReachThePage) {
  auto w = open(false);
  ASSERT_TRUE(w);
  eval(*w, R"(
    window.got = [];
    window.stopDrop = await window.__quorbelle.listen('drag-drop', (e) => window.got.push(['drop', e.payload]));
    window.stopMsg = await window.__quorbelle.listen('new-message', (e) => window.got.push(['msg', e.payload]));
    return true;)");
  std::thread emitter([&] {
    for (int i = 0; i < 20; ++i) hub_.emit("new-message", std::to_string(i));
  });
  emitter.join();
  w->deliver_drop({"file:///tmp/a%20b.txt", "https://example.com/x", "file:///home/u/c.mp4"}, 12, 34);
  ASSERT_TRUE(pump_until(*w, [&] { return eval(*w, "return window.got.length;") == 21; }));
  nlohmann::json got = eval(*w, "return window.got;");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], nlohmann::json::array({"msg", i}));
  EXPECT_EQ(got[20], nlohmann::json::parse(
                         R"(["drop", {"paths": ["/tmp/a b.txt", "/home/u/c.mp4"], "position": {"x": 12, "y": 34}}])"));
  // The page holds listeners of its own (its drop target among them): only the
  // one the test stops goes.
  const std::size_t with_both = hub_.subscription_count();
  eval(*w, "window.stopMsg(); window.got = []; return true;");
  ASSERT_TRUE(pump_until(*w, [&] { return hub_.subscription_count() == with_both - 1; }));
  hub_.emit("new-message", "99");
  w->deliver_drop({"file:///tmp/d.txt"}, 1, 2);
  ASSERT_TRUE(pump_until(*w, [&] { return eval(*w, "return window.got.length;") == 1; }));
  EXPECT_EQ(eval(*w, "return window.got[0][0];"), "drop");
}

// While the window's thread is busy, progress reports fold in its queue; past the
// queue with other events the page loses its subscriptions, is told so once the
// queue is out, subscribes again and reloads.
TEST_F(ShellWindowTest, APageThatFallsBehindFoldsProgressAndSubscribesAgain) {
  auto w = open(false);
  ASSERT_TRUE(w);
  eval(*w, R"(
    window.lag = { progress: [], msgs: 0, back: 0 };
    window.__quorbelle.onResubscribed(() => { window.lag.back += 1; });
    await window.__quorbelle.listen('media-progress', (e) => window.lag.progress.push(e.payload.bytes_received));
    await window.__quorbelle.listen('window-lag-test', (e) => { window.lag.msgs += 1; });
    return true;)");
  // Nothing pumps the window meanwhile: every event waits in its queue, and the
  // page cannot subscribe or unsubscribe.
  const std::size_t subscribed = hub_.subscription_count();
  for (int i = 0; i < 10000; ++i) {
    hub_.emit("media-progress", R"({"cid":"c","bytes_received":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(hub_.subscription_count(), subscribed);
  ASSERT_TRUE(pump_until(*w, [&] { return eval(*w, "return window.lag.progress.at(-1) ?? -1;") == 9999; }));
  EXPECT_LT(eval(*w, "return window.lag.progress.length;").get<int>(), 10);

  for (int i = 0; i < 5000; ++i) hub_.emit("window-lag-test", std::to_string(i));
  EXPECT_EQ(hub_.subscription_count(), 0u);  // every one of the page's is gone
  ASSERT_TRUE(pump_until(*w, [&] { return eval(*w, "return window.lag.back;") == 1; }));
  EXPECT_GE(hub_.subscription_count(), 2u);
  EXPECT_EQ(eval(*w, "return window.lag.msgs;"), 4096);  // what the queue held
  eval(*w, "window.lag.msgs = 0; return true;");
  hub_.emit("window-lag-test", "\"after\"");
  ASSERT_TRUE(pump_until(*w, [&] { return eval(*w, "return window.lag.msgs;") == 1; }));
}

TEST_F(ShellWindowTest, AlertLinksAndRefusedDialogs) {
  auto w = open(false);
  ASSERT_TRUE(w);
  nlohmann::json got = eval(*w, R"(
    alert('hola');
    const confirmed = confirm('seguro?');
    window.open('https://example.com/new');
    const a = document.createElement('a');
    a.href = 'https://example.com/link';
    document.body.appendChild(a);
    a.click();
    const refused = await window.__quorbelle.openExternal('file:///bin/sh').then(() => 'opened', (e) => e);
    await window.__quorbelle.openExternal('https://example.com/open');
    return [confirmed, refused];)");
  EXPECT_EQ(got, nlohmann::json::parse(R"([false, "only http, https and mailto links can be opened"])"));
  EXPECT_TRUE(pump_until(*w, [&] { return opened_.size() == 3; }));
  std::sort(opened_.begin(), opened_.end());
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/link", "https://example.com/new",
                                               "https://example.com/open"}));
  EXPECT_EQ(w->state().message_boxes, 1);
  // Nothing navigated away from the page.
  EXPECT_EQ(eval(*w, "return location.href;"), "quorbelle://app/index.html");
  EXPECT_FALSE(may_open_externally("javascript:alert(1)"));
  EXPECT_FALSE(may_open_externally("https://x\n--y"));
  EXPECT_TRUE(may_open_externally("MAILTO:a@b.c"));
}

TEST_F(ShellWindowTest, PolicyBlocksOtherOriginsAndStorageLasts) {
  auto w = open(false);
  ASSERT_TRUE(w);
  nlohmann::json blocked = eval(*w, R"(
    localStorage.setItem('qb-test', 'kept');
    const seen = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
        (e) => resolve(e.effectiveDirective), { once: true }));
    fetch('http://127.0.0.1:9/x').catch(() => {});
    return await seen;)");
  EXPECT_EQ(blocked, "connect-src");
  // WebKit's network process has the write once it answers a later storage call
  // of the page; it commits the write to disk some time after.
  eval(*w, "await indexedDB.databases(); return true;");
  int network = 0;
  for (int pid : w->helper_processes()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("WebKitNetwork")) network = pid;
  }
  ASSERT_GT(network, 0);
  // A loaded machine can leave that process without a turn right as the window
  // closes: here it is stopped. It goes on 300 ms into the window's teardown, or,
  // should the teardown not wait for it, once the next window has read the storage.
  enum Phase { kOpen, kClosing, kClosed, kRead };
  std::atomic<int> phase{kOpen};
  kill(network, SIGSTOP);
  std::thread resume([&phase, network] {
    while (phase.load() == kOpen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (phase.load() == kClosed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(network, SIGCONT);
  });
  struct Resumed {
    std::atomic<int>& phase;
    std::thread& thread;
    ~Resumed() {
      phase = kRead;
      thread.join();
    }
  } resumed{phase, resume};
  phase = kClosing;
  w->close();
  w.reset();
  phase = kClosed;
  auto again = open(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(eval(*again, "return localStorage.getItem('qb-test');"), "kept");
}

// A start that cannot go on shows its reason in a dialog of its own, which
// stays until the person closes it.
TEST_F(ShellWindowTest, AnErrorDialogShowsItsReasonUntilItIsClosed) {
  struct Seen {
    std::string title, heading, text;
  } seen;
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto& s = *static_cast<Seen*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* it = all; it != nullptr; it = it->next) {
          if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            dialog = GTK_WIDGET(it->data);
          }
        }
        g_list_free(all);
        if (dialog == nullptr) return G_SOURCE_CONTINUE;
        gchar* heading = nullptr;
        gchar* text = nullptr;
        g_object_get(dialog, "text", &heading, "secondary-text", &text, nullptr);
        s.title = gtk_window_get_title(GTK_WINDOW(dialog));
        s.heading = heading ? heading : "";
        s.text = text ? text : "";
        g_free(heading);
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
        return G_SOURCE_REMOVE;
      },
      &seen);
  const std::string reason = "Failed to open storage: /home/ana/.quorbelle/db/quorbelle.db is damaged";
  EXPECT_TRUE(show_error_dialog("Quorbelle no puede arrancar", reason));
  EXPECT_EQ(seen.title, std::string(kWindowTitle));
  EXPECT_EQ(seen.heading, "Quorbelle no puede arrancar");
  EXPECT_EQ(seen.text, reason);
}

// The page's open dialog is the GTK file chooser; the test answers it through its
// own widgets as a user would.
TEST_F(ShellWindowTest, OpenDialogAnswersThePathsTheUserChose) {
  // The chooser keeps its own settings; a test has no session bus to keep them on.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  auto w = open(false);
  ASSERT_TRUE(w);
  const std::filesystem::path pick = dir_ / "pick";
  std::filesystem::create_directories(pick / "album");
  for (const char* name : {"a.jpg", "b.mp4"}) std::ofstream(pick / name) << "x";
  const std::string media_filter =
      R"([{"name":"Media","extensions":["jpg","jpeg","png","gif","webp","bmp","mp4","m4v","webm","mov","avi","mkv","flv","wmv","3gp","ogv"]}])";
  struct Case {
    std::string options;
    std::vector<std::string> choose;  // empty: the user cancels
    nlohmann::json want;
  };
  const Case cases[] = {
      {R"({"multiple":true,"title":"Enviar imagenes o videos","filters":)" + media_filter + "}",
       {(pick / "a.jpg").string(), (pick / "b.mp4").string()},
       nlohmann::json::array({(pick / "a.jpg").string(), (pick / "b.mp4").string()})},
      {R"({"title":"Tu Media Compartida","filters":)" + media_filter + "}", {(pick / "b.mp4").string()},
       (pick / "b.mp4").string()},
      {R"({"directory":true,"title":"Elegir carpeta para media"})", {(pick / "album").string()},
       (pick / "album").string()},
      {R"({"multiple":true,"title":"Elegir carpeta para lethe","directory":true})", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    eval(*w, "window.choice = undefined; window.__quorbelle.openDialog(" + c.options +
                 ").then((v) => { window.choice = { v }; }, (e) => { window.choice = { e }; }); return true;");
    ASSERT_TRUE(pump_until(*w, [&] { return !w->file_dialog_title().empty(); }));
    EXPECT_EQ(w->file_dialog_title(), nlohmann::json::parse(c.options)["title"]);
    // One dialog at a time: a second call is refused while the first is open.
    EXPECT_EQ(eval(*w, "return await window.__quorbelle.openDialog({}).then(() => 'opened', (e) => e);"),
              "a file dialog is already open");
    ASSERT_TRUE(w->answer_file_dialog(c.choose, 30000));
    ASSERT_TRUE(pump_until(*w, [&] { return eval(*w, "return window.choice !== undefined;") == true; }));
    nlohmann::json got = eval(*w, "return window.choice;");
    ASSERT_TRUE(got.contains("v")) << got.dump();
    if (got["v"].is_array()) std::sort(got["v"].begin(), got["v"].end());
    EXPECT_EQ(got["v"], c.want);
    EXPECT_TRUE(pump_until(*w, [&] { return w->file_dialog_title().empty(); }));
  }
}

// What the window grants the page without a click: element fullscreen, media
// that plays by itself with its sound, and the clipboard both ways.
TEST_F(ShellWindowTest, FullscreenAutoplayAndClipboardAreAllowed) {
  const std::string script = R"(
    const out = [];
    // Entering fullscreen is left out: a web view that has been fullscreen makes
    // the next one this process creates crash now and then inside WebKit.
    out.push(document.fullscreenEnabled);
    await navigator.clipboard.writeText('qb-clip');
    out.push(await navigator.clipboard.readText());
    // A tenth of a second of 8-bit mono WAV: a sound track, so only a policy that
    // allows sound lets it start.
    const n = 800, bytes = new Uint8Array(44 + n).fill(128);
    const v = new DataView(bytes.buffer);
    const text = (at, s) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
    text(0, 'RIFF'); v.setUint32(4, 36 + n, true); text(8, 'WAVEfmt '); v.setUint32(16, 16, true);
    v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 8000, true); v.setUint32(28, 8000, true);
    v.setUint16(32, 1, true); v.setUint16(34, 8, true); text(36, 'data'); v.setUint32(40, n, true);
    const audio = new Audio(URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' })));
    // A refusing policy rejects at once with NotAllowedError and leaves the element
    // paused. A machine without a sound device can keep an allowed play() pending
    // for ever, so past 3 s the element's own state answers.
    const started = audio.play().then(() => 'played', (e) => e.name);
    const waited = new Promise((r) => setTimeout(() => r(audio.paused ? 'still paused' : 'played'), 3000));
    out.push(await Promise.race([started, waited]));
    return out;)";
  // On a machine without a sound card WebKit's web process now and then ends
  // while it opens the audio device; the script's answer is then lost with it
  // ("no longer reachable"). That is the engine's, not the window's: a fresh
  // window tries once more, and any other failure counts at once.
  nlohmann::json got;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto w = open(false);
    ASSERT_TRUE(w);
    auto r = w->evaluate(script, 30000);
    if (!r && r.error().message().find("no longer reachable") != std::string::npos && attempt == 0) continue;
    ASSERT_TRUE(r) << r.error().message();
    got = nlohmann::json::parse(*r);
    break;
  }
  EXPECT_EQ(got, nlohmann::json::parse(R"([true, "qb-clip", "played"])"));
}

// A real drag from another window of the display, driven through the X server's
// test extension as a user's pointer would: the page gets drag-over while the
// files hover and drag-drop with their absolute paths and the drop position, and
// the web view does not navigate to the dropped file.
class DragSource {
 public:
  explicit DragSource(std::vector<std::string> uris) : uris_(std::move(uris)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "files");
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 150);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(&DragSource::on_get), this);
    gtk_widget_show_all(window_);
  }
  ~DragSource() { gtk_widget_destroy(window_); }
  GtkWidget* window() const { return window_; }

 private:
  static void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    std::vector<gchar*> list;
    for (auto& u : static_cast<DragSource*>(self)->uris_) list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
  }
  std::vector<std::string> uris_;
  GtkWidget* window_ = nullptr;
};

struct Point {
  int x = 0, y = 0;
};

// The centre of `widget`'s window in root coordinates, once it is on screen.
bool centre_of(GtkWidget* widget, Point& out) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !gtk_widget_get_mapped(widget)) return false;
  gdk_window_get_origin(gdk, &out.x, &out.y);
  out.x += gdk_window_get_width(gdk) / 2;
  out.y += gdk_window_get_height(gdk) / 2;
  return true;
}

GtkWidget* main_window() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
    if (title && std::string_view(title) == kWindowTitle) found = GTK_WIDGET(it->data);
  }
  g_list_free(windows);
  return found;
}

TEST_F(ShellWindowTest, FilesDraggedFromAnotherWindowReachThePageAsPaths) {
  auto w = open(false);
  ASSERT_TRUE(w);
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x, &event_base, &error_base, &major, &minor)) GTEST_SKIP() << "no XTEST on the display";
  eval(*w, R"(
    window.drags = [];
    await window.__quorbelle.listen('drag-over', (e) => window.drags.push('over'));
    await window.__quorbelle.listen('drag-drop', (e) => window.drags.push(e.payload));
    return true;)");
  DragSource source({"file:///tmp/a%20b.txt", "https://example.com/x", "file:///home/u/c.mp4"});
  GtkWidget* target = main_window();
  ASSERT_NE(target, nullptr);
  gtk_window_move(GTK_WINDOW(target), 0, 0);
  gtk_window_move(GTK_WINDOW(source.window()), 1300, 400);
  Point from, to;
  ASSERT_TRUE(pump_until(*w, [&] { return centre_of(source.window(), from) && centre_of(target, to) && from.x > 1200; }));
  auto move = [&](int px, int py) {
    XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
    XFlush(x);
    w->pump(20);
  };
  move(from.x, from.y);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  w->pump(50);
  // Past the drag threshold, then across to the page in steps.
  for (int i = 1; i <= 20; ++i) {
    move(from.x + (to.x - from.x) * i / 20, from.y + (to.y - from.y) * i / 20);
  }
  EXPECT_TRUE(pump_until(*w, [&] {
    move(to.x + 1, to.y);
    return eval(*w, "return window.drags.includes('over');") == true;
  }));
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  ASSERT_TRUE(pump_until(*w, [&] { return eval(*w, "return window.drags.some((d) => d.paths);") == true; }));
  nlohmann::json got = eval(*w, "return [window.drags.find((d) => d.paths), location.href];");
  EXPECT_EQ(got[0]["paths"], nlohmann::json::parse(R"(["/tmp/a b.txt", "/home/u/c.mp4"])"));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(target), &origin_x, &origin_y);
  EXPECT_NEAR(got[0]["position"]["x"].get<int>(), to.x - origin_x, 3);
  EXPECT_NEAR(got[0]["position"]["y"].get<int>(), to.y - origin_y, 3);
  EXPECT_EQ(got[1], "quorbelle://app/index.html");
}

// Closing the window as its close button does (a delete event) ends run(), and
// with it the process, whose start-up exits once run() returns.
TEST_F(ShellWindowTest, ClosingTheWindowEndsItsRun) {
  auto w = open(false);
  ASSERT_TRUE(w);
  g_idle_add(
      [](gpointer) -> gboolean {
        if (GtkWidget* top = main_window()) gtk_window_close(GTK_WINDOW(top));
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Bounded: should the close not end the run, the guard does and says so.
  bool timed_out = false;
  guint guard = g_timeout_add_seconds(
      60,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  w->run();
  EXPECT_FALSE(timed_out);
  if (!timed_out) g_source_remove(guard);
  EXPECT_EQ(main_window(), nullptr);
  EXPECT_EQ(w->state().title, "");
}

// The real backend, started with a temporary home and serving its loopback
// bridge; the window's page reaches its commands through the test's handler.
class RealBackend {
 public:
  explicit RealBackend(const std::filesystem::path& home) : home_(home) {
    exe_ = std::string(QB_BUILD_DIR) + "/desktop/quorbelle";
    if (access(exe_.c_str(), X_OK) != 0) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {exe_, "--no-window", "--data-dir", (home / "data").string()};
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "QUORBELLE_IP_ECHO_URLS=",
                                    "QUORBELLE_DISABLE_BACKUP=1", "VIVUZUROZU_ALLOW_LOOPBACK=1"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, exe_.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~RealBackend() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool found() const { return access(exe_.c_str(), X_OK) == 0; }
  // Reads the page's address that the backend prints once its bridge listens.
  bool wait_ready(std::chrono::seconds limit) {
    if (pid_ <= 0) return false;
    auto line = std::async(std::launch::async, [fd = out_] {
      std::string text;
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') text.push_back(c);
      return text;
    });
    if (line.wait_for(limit) != std::future_status::ready) {
      kill(-pid_, SIGKILL);
      return false;
    }
    const std::string url = line.get();
    const auto colon = url.find(':', 7), slash = url.find('/', colon), eq = url.find("token=");
    if (colon == std::string::npos || slash == std::string::npos || eq == std::string::npos) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    token_ = url.substr(eq + 6);
    origin_ = url.substr(0, slash);
    return true;
  }
  // The bridge's own origin: the one its media server answers.
  const std::string& origin() const { return origin_; }
  // The first line of the backend's log that contains `text`, waited for.
  std::string wait_log(const std::string& text, std::chrono::seconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      std::ifstream in(home_ / "data" / "quorbelle.log");
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
  }
  // The command's answer as JSON; a failure ends the test with its text.
  nlohmann::json call(const std::string& name, const nlohmann::json& args) const {
    CommandReply reply = invoke(name, args.dump());
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return reply.ok ? nlohmann::json::parse(reply.text, nullptr, false) : nlohmann::json();
  }
  // One command over the bridge, answered as the window's handler answers.
  CommandReply invoke(const std::string& name, const std::string& args) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      return CommandReply::error("the backend is not reachable");
    }
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string request = "POST /invoke/" + name + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                "\r\nX-Quorbelle-Token: " + token_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(args.size()) + "\r\nConnection: close\r\n\r\n" + args;
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<std::size_t>(n));
    close(fd);
    const auto body = response.find("\r\n\r\n");
    auto reply = nlohmann::json::parse(body == std::string::npos ? "" : response.substr(body + 4), nullptr, false);
    if (reply.is_object() && reply.contains("ok")) return CommandReply::value(reply["ok"].dump());
    if (reply.is_object() && reply.contains("err")) return CommandReply::error(reply["err"].get<std::string>());
    return CommandReply::error("the backend answered: " + response.substr(0, 200));
  }

 private:
  std::string exe_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string origin_;
  std::filesystem::path home_;
};

// The interface in the desktop window against the real backend: its first run
// completes, and a picture of the main view is kept in the build folder. The
// process leaves for a network namespace of its own first (loopback only), so
// neither the backend nor the page reaches another machine; every thread and
// child starts after that.
TEST(PageInWindow, FirstRunCompletesAgainstTheRealBackend) {
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace here: " << std::strerror(errno);
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  testing::TempDir home;
  RealBackend backend(home.path());
  ASSERT_TRUE(backend.found()) << "quorbelle is not built in " << QB_BUILD_DIR;
  ASSERT_TRUE(backend.wait_ready(std::chrono::seconds(60)));
  if (!display().ok && display().installed) GTEST_FAIL() << display().why;
  if (!display().ok) GTEST_SKIP() << display().why;

  runtime::Runtime rt(2, 1);
  EventHub hub;
  InvokeHandler handler = [&backend](std::string name, std::string args) -> runtime::Task<CommandReply> {
    co_return co_await runtime::spawn_blocking([&] { return backend.invoke(name, args); });
  };
  auto w = ShellWindow::create(rt.executor(), handler, hub, {.data_dir = home / "window", .start_maximized = true});
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->wait_loaded(30000));
  auto done = (*w)->evaluate(R"(
    const until = async (test, what, ms = 30000) => {
      const end = Date.now() + ms;
      while (!test()) {
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    // The backend's first answers wait on its node starting, which on a machine
    // busy with other whole nodes and browsers took more than 30 s.
    await until(() => document.documentElement.dataset.started === 'true', 'the start', 90000);
    await until(() => document.querySelector('.welcome-screen'), 'the welcome screen');
    [...document.querySelectorAll('.welcome-btn')].find((b) => b.textContent.includes('Crear Usuario Nuevo')).click();
    await until(() => document.querySelector('.seed-phrase-dialog .hold-btn'), 'the phrase dialog');
    const words = document.querySelectorAll('.seed-word').length;
    const intro = document.querySelector('.seed-intro').textContent;
    document.querySelector('.seed-phrase-dialog .hold-btn').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    await until(() => document.querySelector('.display-name-dialog input'), 'the name dialog', 5000);
    const input = document.querySelector('.display-name-dialog input');
    input.value = 'Ventana';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await until(() => !document.querySelector('.display-name-dialog .modal-btn.primary').disabled, 'Continuar');
    document.querySelector('.display-name-dialog .modal-btn.primary').click();
    await until(() => !document.querySelector('.display-name-dialog'), 'the name dialog to close');
    await until(() => document.querySelector('.profile-name')?.textContent === 'Ventana', 'the name in the sidebar');
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { words, intro, overlay: !!document.querySelector('.connection-overlay'),
             background: getComputedStyle(document.body).backgroundColor, sheets: document.styleSheets.length,
             css: await fetch(document.querySelector('link[rel=stylesheet]').href).then((r) => r.status + ' ' + r.headers.get('content-type'), (e) => String(e)),
             welcome: !!document.querySelector('.welcome-screen') };
  )",
                                 150000);
  ASSERT_TRUE(done) << done.error().message();
  auto page = nlohmann::json::parse(*done);
  EXPECT_EQ(page["words"], 12);
  EXPECT_EQ(page["intro"], "Guarda estas 12 palabras en un lugar seguro. Una hoja de papel es la forma más segura.");
  EXPECT_EQ(page["overlay"], true);
  // The style sheet applies: the theme's background.
  EXPECT_EQ(page["background"], "rgb(10, 10, 15)") << page.dump();
  EXPECT_EQ(page["welcome"], false);
  EXPECT_EQ(backend.invoke("get_identity_status", "{}").text, R"({"is_new":true,"seed_acknowledged":true})");
  EXPECT_EQ(nlohmann::json::parse(backend.invoke("get_node_info", "{}").text)["display_name"], "Ventana");

  const std::filesystem::path shots = std::filesystem::path(QB_BUILD_DIR) / "artifacts";
  std::filesystem::create_directories(shots);
  auto shot = (*w)->snapshot_png(shots / "page_main_view.png", 30000);
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_GT(std::filesystem::file_size(shots / "page_main_view.png"), 1000u);
}


// Stands in for the media server of a backend run with its window: the window's
// page (origin quorbelle://app) asks the media server of a backend that serves
// its page to a browser, whose media server answers only that browser page's
// origin. Each request is passed on with the Host and Origin that server
// expects, and its answer comes back allowed to the window's origin; bytes are
// passed unchanged. One request per connection.
class OriginRelay {
 public:
  OriginRelay(std::uint16_t media_port, std::string backend_origin)
      : media_port_(media_port), backend_origin_(std::move(backend_origin)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;  // the listener was shut down
        ++requests_;
        std::lock_guard<std::mutex> hold(lock_);
        open_.insert(client);
        relays_.emplace_back([this, client] { relay(client); });
      }
    });
  }
  // Every relay still running is cut off and waited for.
  ~OriginRelay() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    if (listener_ >= 0) close(listener_);
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The head up to its blank line; what came after it stays in `rest`.
  static bool read_head(int fd, std::string& head, std::string& rest) {
    std::string buf;
    char chunk[8192];
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buf.substr(0, end + 2);
        rest = buf.substr(end + 4);
        return true;
      }
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0 || buf.size() > 65536) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Replaces the value of each header named in `set` (lower case) and adds the
  // missing ones.
  static std::string rewrite(const std::string& head, const std::vector<std::pair<std::string, std::string>>& set) {
    std::string out;
    std::vector<bool> done(set.size(), false);
    std::size_t at = 0;
    bool first = true;
    while (at < head.size()) {
      std::size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol - at);
      at = eol + 2;
      if (first) {
        out += line + "\r\n";
        first = false;
        continue;
      }
      std::string name = line.substr(0, line.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      bool replaced = false;
      for (std::size_t i = 0; i < set.size(); ++i) {
        if (name == set[i].first) {
          if (!done[i]) out += set[i].first + ": " + set[i].second + "\r\n";
          done[i] = true;
          replaced = true;
        }
      }
      if (!replaced) out += line + "\r\n";
    }
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (!done[i] && !set[i].second.empty()) out += set[i].first + ": " + set[i].second + "\r\n";
    }
    return out + "\r\n";
  }
  // The value of header `name` (lower case) in `head`, or empty.
  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    const auto from = head.find_first_not_of(' ', at + name.size() + 3);
    return head.substr(from, head.find("\r\n", from) - from);
  }
  void relay(int client) {
    std::string head, rest;
    int server = -1;
    if (read_head(client, head, rest)) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server >= 0) open_.insert(server);
      }
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(media_port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The window's origin as its web view sends it, answered back as allowed.
      const std::string page_origin = header(head, "origin");
      std::vector<std::pair<std::string, std::string>> set = {{"host", "localhost:" + std::to_string(media_port_)},
                                                              {"connection", "close"}};
      if (!page_origin.empty()) set.emplace_back("origin", backend_origin_);
      std::string answer, body;
      if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          send_all(server, rewrite(head, set) + rest) && read_head(server, answer, body)) {
        std::vector<std::pair<std::string, std::string>> back = {{"connection", "close"}};
        if (!page_origin.empty() && header(answer, "access-control-allow-origin") == backend_origin_) {
          back.emplace_back("access-control-allow-origin", page_origin);
        }
        if (send_all(client, rewrite(answer, back) + body)) {
          char chunk[65536];
          for (ssize_t n; (n = read(server, chunk, sizeof chunk)) > 0;) {
            if (!send_all(client, std::string_view(chunk, static_cast<std::size_t>(n)))) break;
          }
        }
      }
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (server >= 0) {
      open_.erase(server);
      close(server);
    }
    open_.erase(client);
    close(client);
  }

  std::uint16_t media_port_;
  std::string backend_origin_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex lock_;
  std::set<int> open_;  // the sockets of the relays still running
  std::vector<std::thread> relays_;
  std::thread accepting_;
};

// Polls `test` every 200 ms for at most `limit`.
template <class F>
bool eventually(F test, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!test()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// A video posted by one real backend plays in the window of the other user: the
// page opens it in the lightbox, hls.js streams it from the viewer's media server
// (the init segment and the first ones fetched from the poster beforehand, as
// the chat's prefetch does), and WebKit's GStreamer decodes its H.264 frames.
// Both backends and the window live in a network namespace of their own.
TEST(PageInWindow, APostedVideoPlaysThroughHlsJs) {
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace here: " << std::strerror(errno);
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  // An address the nodes do not take for a private one, for the viewer to dial.
  ASSERT_EQ(std::system("ip addr add 198.18.77.1/32 dev lo"), 0);
  const std::string ffmpeg = find_program("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup.sh installs it)";
  testing::TempDir home;
  for (const char* who : {"poster", "viewer"}) std::filesystem::create_directories(home / who);
  const std::filesystem::path clip = home / "paseo.mp4";
  // 24 s, a keyframe every 2 s: several segments.
  const std::string make = ffmpeg + " -v error -y -f lavfi -i testsrc2=size=640x360:rate=24:duration=24" +
                           " -f lavfi -i sine=frequency=440:duration=24 -c:v libx264 -preset ultrafast" +
                           " -g 48 -keyint_min 48 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 96k" +
                           " -movflags +faststart " + clip.string();
  ASSERT_EQ(std::system(make.c_str()), 0);

  auto poster = std::make_unique<RealBackend>(home / "poster");
  ASSERT_TRUE(poster->found()) << "quorbelle is not built in " << QB_BUILD_DIR;
  ASSERT_TRUE(poster->wait_ready(std::chrono::seconds(60)));
  const std::string listening = poster->wait_log("Listening on: /ip4/", std::chrono::seconds(60));
  const auto tcp = listening.find("/tcp/");
  ASSERT_NE(tcp, std::string::npos) << listening;
  const std::string poster_port = listening.substr(tcp + 5, listening.find_first_not_of("0123456789", tcp + 5) - tcp - 5);
  const std::string poster_id = poster->call("get_node_info", nlohmann::json::object())["peer_id"];
  // The viewer's first start makes its store; the second dials the poster.
  {
    RealBackend first(home / "viewer");
    ASSERT_TRUE(first.wait_ready(std::chrono::seconds(60)));
    ASSERT_FALSE(first.wait_log("run_network_loop started", std::chrono::seconds(60)).empty());
  }
  std::ofstream(home / "viewer" / "data" / "bootstrap_nodes.txt")
      << "/ip4/198.18.77.1/tcp/" << poster_port << "/p2p/" << poster_id << "\n";
  std::ofstream(home / "viewer" / "data" / "peer_filter_v2.done") << "v2";
  auto viewer = std::make_unique<RealBackend>(home / "viewer");
  ASSERT_TRUE(viewer->wait_ready(std::chrono::seconds(60)));
  auto connected = [](const RealBackend& b) {
    CommandReply r = b.invoke("get_directory_stats", "{}");
    auto stats = nlohmann::json::parse(r.ok ? r.text : "null", nullptr, false);
    return stats.is_array() && stats.size() > 1 && stats[1].is_number() && stats[1].get<int>() >= 1;
  };
  ASSERT_TRUE(eventually([&] { return connected(*poster) && connected(*viewer); }, std::chrono::seconds(60)));
  for (RealBackend* b : {poster.get(), viewer.get()}) b->call("acknowledge_seed_phrase", nlohmann::json::object());
  const std::string group = poster->call("create_new_group", {{"name", "Cine"}, {"description", ""}, {"tags", nlohmann::json::array()}})["id"];
  // The viewer joins once the poster's announcement has named the group, as a
  // person joins from the directory; a join by id alone may keep a placeholder
  // name until the next announcement, and the page looks for "Cine".
  auto listed = [&] {
    for (const auto& card : viewer->call("discover_groups", nlohmann::json::object())) {
      if (card.value("id", "") == group) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(listed, std::chrono::seconds(60))) << "the poster's group never reached the viewer's directory";
  viewer->call("join_group", {{"groupId", group}});
  auto has_message = [&](const std::string& id) {
    auto list = viewer->call("get_messages", {{"groupId", group}, {"limit", 50}});
    for (const auto& m : list) {
      if (m.value("id", "") == id) return true;
    }
    return false;
  };
  bool meshed = false;
  for (int i = 0; i < 12 && !meshed; ++i) {
    const std::string id = poster->call("send_message", {{"groupId", group}, {"text", "hola " + std::to_string(i)}})["id"];
    meshed = eventually([&] { return has_message(id); }, std::chrono::seconds(3));
  }
  ASSERT_TRUE(meshed) << "no message crossed between the two users";

  const nlohmann::json posted = poster->call(
      "send_media_file", {{"groupId", group}, {"filePath", clip.string()}, {"mimeType", "video/mp4"}, {"batchTs", nullptr}});
  const std::string cid = posted.value("media_cid", "");
  const std::string init = posted.value("hls_init_cid", "");
  const nlohmann::json segments = posted.value("hls_segment_cids", nlohmann::json::array());
  ASSERT_FALSE(init.empty()) << posted.dump().substr(0, 400);
  ASSERT_GE(segments.size(), 4u);
  ASSERT_TRUE(eventually([&] { return has_message(posted["id"]); }, std::chrono::seconds(60)));
  // The start of the stream on the viewer, as the chat's prefetch asks for it.
  for (const std::string& c : {init, segments[0].get<std::string>(), segments[1].get<std::string>(), segments[2].get<std::string>()}) {
    viewer->call("fetch_hls_segment", {{"cid", c}, {"author", posted["sender_peer_id"]}});
  }
  auto viewed = [&]() {
    for (const auto& m : viewer->call("get_messages", {{"groupId", group}, {"limit", 50}})) {
      if (m.value("id", "") == posted["id"]) return m;
    }
    return nlohmann::json();
  };
  ASSERT_TRUE(eventually([&] { return viewed().value("media_start_ready", false); }, std::chrono::seconds(60)))
      << viewed().dump().substr(0, 400);
  ASSERT_FALSE(viewed().value("media_on_disk", true)) << "the whole file is already on the viewer: it would not stream";

  const auto media_port = viewer->call("get_media_server_port", nlohmann::json::object()).get<std::uint16_t>();
  OriginRelay relay(media_port, viewer->origin());
  ASSERT_NE(relay.port(), 0);
  if (!display().ok && display().installed) GTEST_FAIL() << display().why;
  if (!display().ok) GTEST_SKIP() << display().why;

  runtime::Runtime rt(2, 1);
  EventHub hub;
  std::mutex asked_lock;
  std::vector<nlohmann::json> asked;  // the page's fetch_hls_segment arguments
  InvokeHandler handler = [&](std::string name, std::string args) -> runtime::Task<CommandReply> {
    if (name == "get_media_server_port") co_return CommandReply::value(std::to_string(relay.port()));
    if (name == "fetch_hls_segment") {
      std::lock_guard<std::mutex> hold(asked_lock);
      asked.push_back(nlohmann::json::parse(args, nullptr, false));
    }
    auto job = [&viewer, name, args] { return viewer->invoke(name, args); };
    co_return co_await runtime::spawn_blocking(std::move(job));
  };
  auto w = ShellWindow::create(rt.executor(), handler, hub,
                               {.data_dir = home / "window", .media_server_port = relay.port(), .start_maximized = false});
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->wait_loaded(30000));
  auto played = (*w)->evaluate("const CID = '" + cid + R"(';
    const until = async (test, what, ms = 60000) => {
      const end = Date.now() + ms;
      for (;;) {
        const v = test();
        if (v) return v;
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    await until(() => document.documentElement.dataset.started === 'true', 'the start');
    (await until(() => document.querySelector('[title="Usar en modo local"]'), 'the local mode button')).click();
    (await until(() => [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Entendido, continuar')), 'Entendido')).click();
    (await until(() => [...document.querySelectorAll('.group-item')].find((g) => g.textContent.includes('Cine')), 'the group')).click();
    const tile = await until(() => document.querySelector(`.media-container[data-cid="${CID}"] .media-video-wrap.media-ready-ring`), 'the ready tile');
    tile.click();
    const v = await until(() => document.querySelector('.lightbox video.lightbox-video'), 'the lightbox video');
    await until(() => !v.paused && v.currentTime > 1.5, 'playback past 1.5 s', 90000);
    const resources = performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname);
    return { src: v.currentSrc.slice(0, 5), width: v.videoWidth, height: v.videoHeight,
             frames: v.getVideoPlaybackQuality().totalVideoFrames, time: v.currentTime,
             hls: resources.filter((p) => p.startsWith(`/hls/${CID}/`)) };
  )",
                               150000);
  ASSERT_TRUE(played) << played.error().message();
  auto got = nlohmann::json::parse(*played);
  // Through hls.js: a media source object URL, the playlist, the init segment and the first segments.
  EXPECT_EQ(got["src"], "blob:") << got.dump();
  EXPECT_EQ(got["width"], 640);
  EXPECT_EQ(got["height"], 360);
  EXPECT_GT(got["frames"].get<int>(), 0) << got.dump();
  std::vector<std::string> hls = got["hls"];
  auto requested = [&](const std::string& path) { return std::find(hls.begin(), hls.end(), path) != hls.end(); };
  EXPECT_TRUE(requested("/hls/" + cid + "/playlist.m3u8")) << got.dump();
  EXPECT_TRUE(requested("/hls/" + cid + "/init_" + init + ".mp4")) << got.dump();
  EXPECT_TRUE(requested("/hls/" + cid + "/seg_" + segments[0].get<std::string>() + ".m4s")) << got.dump();
  EXPECT_GT(relay.requests(), 2);
  // The player asked the viewer's backend for the start of the stream itself too.
  std::lock_guard<std::mutex> hold(asked_lock);
  std::vector<std::string> cids;
  for (const auto& a : asked) cids.push_back(a.value("cid", ""));
  for (const std::string& c : {init, segments[0].get<std::string>(), segments[1].get<std::string>(), segments[2].get<std::string>()}) {
    EXPECT_NE(std::find(cids.begin(), cids.end(), c), cids.end()) << c;
  }
}
}  // namespace
}  // namespace quorbelle::shell
