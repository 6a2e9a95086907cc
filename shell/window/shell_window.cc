/*
 * Runs the application's GTK window around a WebKit view that shows the embedded page, and carries
 * messages between the page and the native side. Page calls arrive in on_message and are answered
 * through their reply object, at once or later from a coroutine or file chooser. Events travel the
 * other way: the hub hands them to WindowSink, which queues them and has the GTK thread run them
 * in the page as script. Work from other threads is queued to the GTK thread, and a shared alive
 * flag tells late callbacks that the window is gone.
 */
#include "shell/window/shell_window.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "shell/bridge/http_bridge.h"
#include "shell/bridge/page_files.h"

namespace quorbelle::shell {
namespace {

constexpr std::string_view kLogTarget = "quorbelle_desktop::window";
constexpr const char* kScheme = "quorbelle";
// The detail of the message signal connected in build has to be this same word, or on_message
// never receives the page's messages.
constexpr const char* kHandlerName = "quorbelle";
constexpr int kDefaultWidth = 1100, kDefaultHeight = 700;
constexpr int kMinWidth = 800, kMinHeight = 500;
// Events waiting for the GTK thread, progress reports folded; a page that far
// behind loses its subscriptions, and is told to subscribe again.
constexpr int kEventQueue = 4096;
// How long a closing window waits for WebKit's helper processes to end.
constexpr auto kHelperExitLimit = std::chrono::seconds(10);

// Queues `fn` for the GTK thread (the default main context). Always queued, even
// from the GTK thread itself, so events keep the order in which they were emitted.
void run_on_gtk(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // The closure lives on the heap until GLib calls the destroy notifier, which also runs if the
  // source is removed before it fired. Sources of equal priority run in the order they were added,
  // and the default priority puts them ahead of GTK's redraws.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The default window icon: a 16 x 16 RGBA disc, made here rather than shipped.
GdkPixbuf* make_icon() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      double dx = x - 7.5, dy = y - 7.5;
      // The centre lies between pixels, at 7.5, 7.5. Pixel (1, 7) has 42.25 + 0.25 = 42.5 and is
      // inside, pixel (0, 7) has 56.25 + 0.25 = 56.5 and is outside, so the disc covers columns 1
      // to 14.
      bool inside = dx * dx + dy * dy <= 56.0;
      p[0] = 0x6d, p[1] = 0x4a, p[2] = 0xd6, p[3] = inside ? 0xff : 0x00;
    }
  }
  return pixbuf;
}

void open_with_xdg(const std::string& target) {
  // No shell: the target is one argument of xdg-open.
  const gchar* argv[] = {"xdg-open", target.c_str(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    log::warn(kLogTarget, "xdg-open failed: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
}

// WebKit's helper processes (network, web, GPU) still running: children of this
// process named after WebKit's executables, in pid order.
std::vector<int> running_webkit_helpers() {
  std::vector<int> found;
  const pid_t self = getpid();
  std::error_code ec;
  // Processes come and go during the scan. One that ended since it was listed gives an empty stat
  // text, has no parenthesis and is skipped; an error of the iteration itself ends the loop with
  // what was found so far.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    char state = 0;
    int parent = 0;
    // Parsing starts behind the last parenthesis. For "4711 (WebKitWebProces) S 4200 ..." it reads
    // state S and parent 4200. The kernel cuts names to 15 characters, so the test below compares
    // just the start of the name.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    // A zombie has already ended and waits to be reaped, so it does not count as running.
    if (parent != self || state == 'Z' || state == 'X') continue;
    if (!std::string_view(stat).substr(open + 1, close - open - 1).starts_with("WebKit")) continue;
    found.push_back(std::stoi(pid));
  }
  // The set operations in without and wait_for_helpers need ascending numeric order, and
  // directory_iterator promises no order.
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<int> without(const std::vector<int>& all, const std::vector<int>& known) {
  std::vector<int> rest;
  std::set_difference(all.begin(), all.end(), known.begin(), known.end(), std::back_inserter(rest));
  return rest;
}

bool own_page(std::string_view uri) { return uri.starts_with("quorbelle://app/") || uri == "quorbelle://app"; }

}  // namespace

bool may_open_externally(std::string_view target) {
  auto has_prefix = [&](std::string_view p) {
    if (target.size() <= p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (g_ascii_tolower(target[i]) != p[i]) return false;
    }
    return true;
  };
  if (!(has_prefix("http://") || has_prefix("https://") || has_prefix("mailto:"))) return false;
  for (char c : target) {
    // The cast matters where char is signed: byte 0xc3, which begins many UTF-8 letters, would
    // otherwise be -61 and count as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Entry point for events on their way to the page. Any thread may call it, since it touches
// nothing but the locked queue and then posts a drain to the GTK thread; impl_ is dereferenced
// there, and not before the alive flag has been checked.
class WindowSink final : public EventSink {
 public:
  explicit WindowSink(ShellWindow::Impl* impl, std::shared_ptr<std::atomic<bool>> alive)
      : impl_(impl), alive_(std::move(alive)) {}
  bool deliver(std::string message) override { return deliver_latest({}, std::move(message)); }
  bool deliver_latest(std::string key, std::string message) override;

 private:
  // Events waiting for the GTK thread, progress reports folded, and whether a
  // drain is already queued there. Shared with that drain, which may outlive us.
  struct Pending {
    std::mutex mutex;
    EventQueue queue{kEventQueue};
    // True from the moment a drain is posted until one finds the queue empty, so at most one is
    // posted or running at a time.
    bool draining = false;
    // The hub dropped the page's subscriptions: once the queue is out, the page
    // hears so and subscribes again.
    bool lost = false;
  };
  static void drain(const std::shared_ptr<Pending>& pending, ShellWindow::Impl* impl,
                    const std::shared_ptr<std::atomic<bool>>& alive);

  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  ShellWindow::Impl* impl_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

struct ShellWindow::Impl {
  runtime::Executor executor;
  InvokeHandler handler;
  // Held by reference and used in the destructor, so the hub must outlive the window.
  EventHub& hub;
  WindowOptions options;
  // Shared with the sink and with pending command replies, which can run on the GTK thread after
  // this object is gone; they test the flag before they use the view or answer the page.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<WindowSink> sink;
  std::string csp;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool loaded = false;
  bool running = false;
  bool closed = false;
  int message_boxes = 0;
  int drop_x = 0, drop_y = 0;
  // The open dialog that waits for the user, and the page's call it answers.
  GtkFileChooserNative* chooser = nullptr;
  bool chooser_multiple = false;
  WebKitScriptMessageReply* chooser_reply = nullptr;
  JSCContext* chooser_js = nullptr;
  // WebKit's helpers that ran before this window's context existed, and the ones
  // its page started (known once the page has loaded).
  std::vector<int> helpers_before;
  std::optional<std::vector<int>> helpers;

  Impl(runtime::Executor ex, InvokeHandler h, EventHub& events, WindowOptions opts)
      : executor(std::move(ex)), handler(std::move(h)), hub(events), options(std::move(opts)) {}

  // The order counts. The flag goes down first so that callbacks still queued leave this object
  // alone; then the dialog and the hub's link to the sink go, then the window with its view, then
  // the content manager and the context. The wait comes last because it expects the view and
  // context to be gone already.
  ~Impl() {
    *alive = false;
    end_dialog();
    if (sink) hub.drop_sink(sink.get());
    if (window && !closed) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
    wait_for_helpers();
  }

  // After the first finished load the recorded list is used. Before that, for instance when a
  // window is dropped while loading, the list is worked out afresh from what runs now and did not
  // run before.
  std::vector<int> own_helpers() const {
    return helpers ? *helpers : without(running_webkit_helpers(), helpers_before);
  }

  // The page's storage (localStorage among it) is written by WebKit's network
  // process, which commits the page's writes a while after them, or as it closes
  // the page's storage or ends. Until then another window or the next start of
  // the app on the same data directory reads the storage without those writes, so
  // with its view and context gone the window waits for its helpers to end. The
  // loop keeps running meanwhile: WebKit's side of the shutdown runs on it.
  void wait_for_helpers() {
    const std::vector<int> mine = own_helpers();
    const auto deadline = std::chrono::steady_clock::now() + kHelperExitLimit;
    std::vector<int> left = mine;
    while (!left.empty()) {
      if (std::chrono::steady_clock::now() > deadline) {
        log::warn(kLogTarget, "{} of the web view's {} helper processes still run after {} s; the page's last "
                  "storage writes may not be on disk yet", left.size(), mine.size(), kHelperExitLimit.count());
        return;
      }
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::vector<int> running = running_webkit_helpers();
      std::vector<int> still;
      // Narrowing the old list, rather than scanning afresh, keeps helpers that started during the
      // wait out of it. With {10, 15} left and {15, 20} running, {15} remains.
      std::set_intersection(left.begin(), left.end(), running.begin(), running.end(), std::back_inserter(still));
      left = std::move(still);
    }
  }

  // The script that hands one event message to the page. Several go in one
  // script: a handler that throws must not cost the later ones their event, and
  // its error is still thrown, on its own.
  static void append_event_script(std::string& script, const std::string& message) {
    // The message is pasted in as a JavaScript expression, so it has to be valid JSON already. If
    // the page has not defined its handler yet, the call is skipped and that event is lost.
    script += "try{window.__quorbelle_event&&window.__quorbelle_event(";
    script += message;
    script += ");}catch(e){setTimeout(()=>{throw e;});}";
  }
  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Every request of the web view to the application-local origin.
  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    PageFile file = find_page_file(webkit_uri_scheme_request_get_path(request));
    // No destroy notifier is passed, so the stream reads the embedded bytes in place; they must
    // stay valid until WebKit has read them.
    GInputStream* stream = g_memory_input_stream_new_from_data(file.bytes.data(), static_cast<gssize>(file.bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // The response's MIME type is the bare type: with its charset parameter the web
    // view keeps no type at all, and under nosniff drops the style sheet. The full
    // text goes in the headers.
    std::string type(file.content_type);
    // "text/css; charset=utf-8" becomes "text/css"; a type without a semicolon, such as
    // "image/png", makes find return npos and stays whole.
    const std::string mime = type.substr(0, type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", self->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, so unlike the stream and the response they are
    // not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // A message of the page's bridge, answered through `reply` with one JSON object.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    char* text = jsc_value_to_json(value, 0);
    // A value with no JSON form gives a null text. The empty string put in its place fails to
    // parse like any malformed text: no exception, but a discarded value that the object test
    // below refuses.
    nlohmann::json msg = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    JSCContext* js = jsc_value_get_context(value);
    auto answer = [js](WebKitScriptMessageReply* r, const std::string& json) {
      JSCValue* v = jsc_value_new_from_json(js, json.c_str());
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
    };
    if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string()) {
      answer(reply, R"({"err":"bridge message without op"})");
      return TRUE;
    }
    std::string op = msg["op"];
    if (op == "invoke") {
      std::string name = msg.value("cmd", "");
      nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
      // Absent and null arguments both count as an empty object, while an array or a bare value is
      // refused with the command's name in the error.
      if (args.is_null()) args = nlohmann::json::object();
      if (!args.is_object()) {
        answer(reply, nlohmann::json{{"err", fmt::format("arguments of {} must be one JSON object", name)}}.dump());
        return TRUE;
      }
      self->invoke(std::move(name), args.dump(), reply, js);
    } else if (op == "listen" && msg.contains("event") && msg["event"].is_string()) {
      std::uint64_t id = self->hub.subscribe(msg["event"], self->sink);
      answer(reply, nlohmann::json{{"listening", id}}.dump());
    } else if (op == "unlisten" && msg.contains("id") && msg["id"].is_number_unsigned()) {
      self->hub.unsubscribe(msg.value("event", ""), msg["id"].get<std::uint64_t>(), self->sink.get());
      answer(reply, R"({"ok":null})");
    } else if (op == "open") {
      std::string target = msg.value("target", "");
      if (!may_open_externally(target)) {
        answer(reply, nlohmann::json{{"err", "only http, https and mailto links can be opened"}}.dump());
      } else {
        self->open_external(target);
        answer(reply, R"({"ok":null})");
      }
    } else if (op == "dialog") {
      self->open_dialog(msg.value("options", nlohmann::json::object()), reply, js);
    } else {
      answer(reply, nlohmann::json{{"err", "unknown bridge operation " + op}}.dump());
    }
    return TRUE;
  }

  // Runs a command on the executor and answers the page later. The reply and the JavaScript
  // context are referenced up front, because on_message returns before the command ends, and
  // released on the GTK thread after the answer, even when the window has gone and nobody is
  // answered.
  void invoke(std::string name, std::string args, WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto done = [reply, js, alive = alive](CommandReply r) {
      run_on_gtk([reply, js, alive, r = std::move(r)] {
        // A successful text is inserted as raw JSON, so handlers must return valid JSON: "[1,2]"
        // gives {"ok":[1,2]} and an empty text gives {"ok":null}. An error text is plain words and
        // is escaped by dump.
        std::string json = r.ok ? "{\"ok\":" + (r.text.empty() ? std::string("null") : r.text) + "}"
                                : nlohmann::json{{"err", r.text}}.dump();
        if (*alive) {
          JSCValue* v = jsc_value_new_from_json(js, json.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    // The coroutine gets everything as parameters, which are kept in its frame. Captures would
    // live in the temporary lambda object, which is destroyed at the end of this statement, while
    // the coroutine may still be suspended.
    runtime::spawn(executor, [](InvokeHandler h, std::string n, std::string a, auto finish) -> runtime::Task<void> {
      CommandReply r = co_await h(std::move(n), std::move(a));
      finish(std::move(r));
    }(handler, std::move(name), std::move(args), std::move(done)));
  }

  void open_external(const std::string& target) {
    if (options.open_external) {
      options.open_external(target);
    } else {
      open_with_xdg(target);
    }
  }

  // The page's open dialog. It does not block: the chooser answers the page's
  // promise when the user accepts or cancels, and the window keeps drawing and
  // delivering events meanwhile. One at a time, as the chooser is modal.
  void open_dialog(const nlohmann::json& opts, WebKitScriptMessageReply* reply, JSCContext* js) {
    if (!opts.is_object()) {
      return_json(reply, js, R"({"err":"the dialog options must be one object"})");
      return;
    }
    if (chooser) {
      return_json(reply, js, R"({"err":"a file dialog is already open"})");
      return;
    }
    auto flag = [&](const char* key) { return opts.contains(key) && opts[key].is_boolean() && opts[key].get<bool>(); };
    const bool directory = flag("directory");
    chooser_multiple = flag("multiple");
    std::string title = opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>() : "";
    chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), chooser_multiple);
    if (opts.contains("filters") && opts["filters"].is_array()) {
      for (const auto& f : opts["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string fname = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
        gtk_file_filter_set_name(filter, fname.c_str());
        if (f.contains("extensions") && f["extensions"].is_array()) {
          for (const auto& e : f["extensions"]) {
            // An extension "png" becomes the pattern "*.png"; entries that are not strings are
            // left out.
            if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
      }
    }
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    chooser_reply = reply;
    chooser_js = js;
    g_signal_connect(chooser, "response", G_CALLBACK(&Impl::on_dialog_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Stays null when the user cancels. An accepted dialog gives {"ok":["/a","/b"]} with multiple
    // set, an array even for a single file, and {"ok":"/a"} without.
    nlohmann::json choice = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self->chooser));
      nlohmann::json paths = nlohmann::json::array();
      for (GSList* it = files; it; it = it->next) {
        paths.push_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
      if (self->chooser_multiple) {
        choice = paths;
      } else if (!paths.empty()) {
        choice = paths[0];
      }
    }
    return_json(self->chooser_reply, self->chooser_js, nlohmann::json{{"ok", choice}}.dump());
    self->end_dialog();
  }

  // Drops the open chooser and the page's reply (unanswered when it was not yet).
  void end_dialog() {
    if (chooser_reply) webkit_script_message_reply_unref(chooser_reply);
    if (chooser_js) g_object_unref(chooser_js);
    chooser_reply = nullptr;
    chooser_js = nullptr;
    if (chooser) {
      GtkFileChooserNative* done = chooser;
      // Cleared before the destroy call, so code that runs during it already finds no dialog open.
      chooser = nullptr;
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(done));
      g_object_unref(done);
    }
  }

  static void return_json(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& json) {
    JSCValue* v = jsc_value_new_from_json(js, json.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A navigation within the page's own origin proceeds. A new-window request for the same
    // address does not pass here: it is ignored below and, as its scheme is not one for the
    // browser, opens nothing.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (own_page(uri) || uri == "about:blank")) return FALSE;
    // Everything else leaves the window: links in the default browser, and never
    // a navigation to a dropped or linked local file.
    webkit_policy_decision_ignore(decision);
    if (may_open_externally(uri)) self->open_external(uri);
    return TRUE;
  }

  // window.open: the default browser gets the address; no second window exists.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (may_open_externally(uri)) self->open_external(uri);
    return nullptr;
  }

  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      // The "%s" format keeps a percent sign in the page's message from being read as a
      // conversion. Returning TRUE below marks the alert as handled, so the page goes on while the
      // box is still open.
      case WEBKIT_SCRIPT_DIALOG_ALERT: {
        // A native message box that the page does not wait for.
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(self->window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                                webkit_script_dialog_get_message(dialog));
        gtk_window_set_title(GTK_WINDOW(box), std::string(kWindowTitle).c_str());
        ++self->message_boxes;
        g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        // Counting down on destroy covers both ways out: the OK button, whose handler destroys the
        // box, and the main window taking its boxes with it.
        g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) { --static_cast<Impl*>(d)->message_boxes; }),
                         self);
        gtk_widget_show(box);
        return TRUE;
      }
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        // Not granted to the page: answered "no" without asking.
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        return TRUE;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        webkit_script_dialog_prompt_set_text(dialog, nullptr);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      // A reloaded page subscribes again; the old page's subscriptions go.
      self->hub.drop_sink(self->sink.get());
      self->loaded = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      self->loaded = true;
      if (!self->helpers) self->helpers = without(running_webkit_helpers(), self->helpers_before);
    }
  }

  // File drags go to the page as the shell's drag events, never as a navigation
  // to the dropped file.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->hub.emit("drag-over", nlohmann::json{{"position", {{"x", x}, {"y", y}}}}.dump());
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    // TRUE accepts the position as a drop target and ends the emission before the view's own drag
    // handling runs.
    return TRUE;
  }
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    static_cast<Impl*>(data)->hub.emit("drag-leave", "null");
  }
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The file names arrive later, in on_drag_data, so the place of the drop is remembered until
    // then.
    self->drop_x = x;
    self->drop_y = y;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }
  static void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(selection)) {
      for (gchar** it = list; *it; ++it) uris.emplace_back(*it);
      g_strfreev(list);
    }
    self->drop(uris, self->drop_x, self->drop_y);
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    // This signal has no return value that would end the emission, so it is stopped by name;
    // otherwise the view's own handler would also see the data.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
  }

  void drop(const std::vector<std::string>& uris, int x, int y) {
    nlohmann::json paths = nlohmann::json::array();
    for (const std::string& uri : uris) {
      gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
      if (!path) continue;  // only local files become paths
      if (g_path_is_absolute(path)) paths.push_back(path);
      g_free(path);
    }
    hub.emit("drag-drop", nlohmann::json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}}.dump());
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->closed = true;
    self->window = nullptr;
    // gtk_main_quit needs a running gtk_main; the window can also be destroyed while pump_until
    // drives the loop, or from the destructor.
    if (self->running) gtk_main_quit();
  }

  // Builds the parts in dependency order: policy and sink first, since callbacks use them, then
  // the context with the page's scheme, the message handler, the view and the window. The load
  // comes at the very end, when the handlers are connected. On an error the destructor releases
  // what exists so far.
  Status build() {
    csp = page_security_policy(std::string("'self' ") + std::string(kPageOrigin), "", options.media_server_port);
    sink = std::make_shared<WindowSink>(this, alive);
    // Scanned before the context is created, because the difference to a later scan is what
    // identifies this window's own helpers.
    helpers_before = running_webkit_helpers();

    std::string data_dir = (options.data_dir / "webview" / "data").string();
    std::string cache_dir = (options.data_dir / "webview" / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                      "base-cache-directory", cache_dir.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, kScheme, &Impl::serve_page, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

    content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can come in without a receiver.
    g_signal_connect(content, "script-message-with-reply-received::quorbelle", G_CALLBACK(&Impl::on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr)) {
      return Error(ErrorCode::kInternal, "cannot register the page bridge's message handler");
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_html5_local_storage(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // New windows never open here: decide-policy hands them to the default browser.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    // The context, content manager and policies can be set at construction only, hence
    // g_object_new with properties instead of setters afterwards.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, "website-policies", policies, nullptr));
    g_object_unref(settings);
    g_object_unref(policies);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(&Impl::on_script_dialog), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::string title(kWindowTitle);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GdkPixbuf* icon = make_icon();
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (options.start_maximized) gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    std::string start = std::string(kPageOrigin) + "/index.html";
    webkit_web_view_load_uri(view, start.c_str());
    return {};
  }

  // Drives the GTK loop on the calling thread until done returns true or the time is up. The
  // condition is tested before the clock, so a timeout of 0 still succeeds when it already holds.
  // Iterations do not block; an idle loop sleeps 1 ms instead of spinning.
  bool pump_until(const std::function<bool()>& done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// Queues one message and makes sure a drain is on its way. A refused message sets lost and returns
// false to the hub, and may still start a drain, so that the page learns of the gap.
bool WindowSink::deliver_latest(std::string key, std::string message) {
  bool queued = false;
  bool start = false;
  {
    std::lock_guard lock(pending_->mutex);
    queued = pending_->queue.push(std::move(key), std::move(message));
    if (!queued) pending_->lost = true;
    start = !pending_->draining;
    pending_->draining = true;
  }
  if (start) {
    run_on_gtk([pending = pending_, impl = impl_, alive = alive_] { drain(pending, impl, alive); });
  }
  return queued;
}

void WindowSink::drain(const std::shared_ptr<Pending>& pending, ShellWindow::Impl* impl,
                       const std::shared_ptr<std::atomic<bool>>& alive) {
  // A bounded batch per turn, handed to the page as one script, so that a long
  // queue leaves the window responsive; the rest follows in the next turn.
  constexpr int kBatch = 64;
  std::string script;
  bool more = true;
  // With 100 messages waiting, the first turn takes 64 and leaves more true; the second takes 36,
  // finds the queue empty on its next pop and stops. With exactly 64, the second turn just clears
  // draining and runs no script, unless subscriptions were lost.
  for (int n = 0; n < kBatch && more; ++n) {
    std::optional<std::string> next;
    bool lost = false;
    {
      std::lock_guard lock(pending->mutex);
      next = pending->queue.pop();
      if (!next) {
        // Cleared under the lock in which the queue was seen empty: a message pushed right after
        // finds no drain active and posts a new one, so it is not left waiting. lost is taken here
        // too, which puts the resubscribe request behind the events already queued.
        pending->draining = false;
        lost = std::exchange(pending->lost, false);
      }
    }
    if (next) {
      ShellWindow::Impl::append_event_script(script, *next);
    } else {
      if (lost) ShellWindow::Impl::append_event_script(script, R"({"resubscribe":true})");
      more = false;
    }
  }
  // The flag is read before impl is touched, because impl may point to a destroyed object once it
  // is false.
  if (!script.empty() && *alive && impl->view) impl->run_script(script);
  if (more) run_on_gtk([pending, impl, alive] { drain(pending, impl, alive); });
}

// Works without a ShellWindow. gtk_dialog_run keeps its own loop until the user answers. False
// means there was no display to show anything on, so the caller can report the error in another
// way.
bool show_error_dialog(std::string_view title, std::string_view text) {
  if (!ShellWindow::init_display()) return false;
  const std::string heading(title);
  const std::string body(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kWindowTitle).c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

// Must succeed before create is called, as build uses GTK without initialising it. An existing
// value of the variable is kept, so the environment can override the default. Returns false when
// there is no usable display.
bool ShellWindow::init_display() {
  // WebKit's DMA-BUF renderer needs a GPU that a virtual display lacks.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  return gtk_init_check(nullptr, nullptr);
}

ShellWindow::ShellWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShellWindow::~ShellWindow() = default;

Result<std::unique_ptr<ShellWindow>> ShellWindow::create(runtime::Executor executor, InvokeHandler handler,
                                                         EventHub& hub, WindowOptions options) {
  auto impl = std::make_unique<Impl>(std::move(executor), std::move(handler), hub, std::move(options));
  Status st = impl->build();
  if (!st) return st.error();
  return std::unique_ptr<ShellWindow>(new ShellWindow(std::move(impl)));
}

void ShellWindow::run() {
  // A window closed earlier, for example during wait_loaded, has had its destroy signal; gtk_main
  // would then have nobody to quit it.
  if (impl_->closed) return;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
}

void ShellWindow::close() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

bool ShellWindow::wait_loaded(int timeout_ms) {
  return impl_->pump_until([&] { return impl_->loaded; }, timeout_ms);
}

void ShellWindow::pump(int ms) {
  impl_->pump_until([] { return false; }, ms);
}

std::vector<int> ShellWindow::helper_processes() const { return impl_->own_helpers(); }

// Runs the script in the page and waits for its result as JSON text, pumping the GTK loop
// meanwhile. The script is the body of an async function, so it needs a return: "return 1+1" gives
// "2", and without one the result is "null".
Result<std::string> ShellWindow::evaluate(const std::string& script, int timeout_ms) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  // A second owner on the heap for the callback, which deletes it. When the wait times out, this
  // function returns while the script still runs, and the late callback then writes to an Outcome
  // that still exists.
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_call_async_javascript_function(
      impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::shared_ptr<Outcome>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          (*out)->json = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        } else {
          (*out)->error = error ? error->message : "script failed";
          if (error) g_error_free(error);
        }
        (*out)->done = true;
        delete out;
      },
      keep);
  if (!impl_->pump_until([&] { return outcome->done; }, timeout_ms)) {
    return Error(ErrorCode::kTimeout, "script did not finish");
  }
  if (!outcome->json) return Error(ErrorCode::kInvalidData, outcome->error);
  return *outcome->json;
}

ShellWindow::State ShellWindow::state() const {
  State s;
  if (!impl_->window) return s;
  GtkWindow* w = GTK_WINDOW(impl_->window);
  s.title = gtk_window_get_title(w);
  s.maximized = gtk_window_is_maximized(w);
  gtk_window_get_size(w, &s.width, &s.height);
  s.message_boxes = impl_->message_boxes;
  return s;
}

void ShellWindow::unmaximize() {
  if (impl_->window) gtk_window_unmaximize(GTK_WINDOW(impl_->window));
}

void ShellWindow::resize(int width, int height) {
  if (impl_->window) gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

// Saves the visible part of the page, not the whole document, as a PNG. The wait and the heap-held
// Outcome work as in evaluate.
Status ShellWindow::snapshot_png(const std::filesystem::path& file, int timeout_ms) {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::shared_ptr<Outcome>*>(data);
        GError* error = nullptr;
        (*out)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!(*out)->surface) (*out)->error = error ? error->message : "no snapshot";
        if (error) g_error_free(error);
        (*out)->done = true;
        delete out;
      },
      keep);
  if (!impl_->pump_until([&] { return outcome->done; }, timeout_ms)) {
    return Error(ErrorCode::kTimeout, "the snapshot did not finish");
  }
  if (!outcome->surface) return Error(ErrorCode::kInternal, outcome->error);
  const cairo_status_t written = cairo_surface_write_to_png(outcome->surface, file.c_str());
  cairo_surface_destroy(outcome->surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    return Error(ErrorCode::kIo, fmt::format("cannot write {}: {}", file.string(), cairo_status_to_string(written)));
  }
  return {};
}

// Takes the same way as a real drop from the URI list on; GTK's drag signals are left out.
void ShellWindow::deliver_drop(const std::vector<std::string>& uris, int x, int y) { impl_->drop(uris, x, y); }

namespace {

// The dialog behind the page's open dialog: a file chooser window of this process.
GtkWidget* find_chooser_dialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    auto* widget = static_cast<GtkWidget*>(it->data);
    // A hidden chooser dialog is passed over; if several are visible, the last one in the list
    // wins.
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

// The chooser's list of files: the one tree view inside the dialog.
GtkTreeView* find_tree_view(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget)) return GTK_TREE_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkTreeView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it && !found; it = it->next) found = find_tree_view(static_cast<GtkWidget*>(it->data));
  g_list_free(children);
  return found;
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = files; it; it = it->next) {
    out.emplace_back(static_cast<char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(files);
  return out;
}

}  // namespace

std::string ShellWindow::file_dialog_title() const {
  GtkWidget* dialog = impl_->chooser ? find_chooser_dialog() : nullptr;
  const char* title = dialog ? gtk_window_get_title(GTK_WINDOW(dialog)) : nullptr;
  return title ? title : "";
}

// Plays the user's part in an open dialog: waits for it, then cancels for an empty list or selects
// the paths and accepts. The time limit applies to the wait and again to the selection, and a last
// pick may run 500 ms over, so 1000 can mean up to about 2500 ms. False means that the dialog
// never came or the files could not be selected; in the second case it stays open.
bool ShellWindow::answer_file_dialog(const std::vector<std::string>& paths, int timeout_ms) {
  GtkWidget* dialog = nullptr;
  if (!impl_->pump_until([&] { return impl_->chooser && (dialog = find_chooser_dialog()) != nullptr; }, timeout_ms)) {
    return false;
  }
  if (paths.empty()) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return true;
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  GtkTreeView* list = find_tree_view(dialog);
  if (!list) return false;
  GtkTreeSelection* selection = gtk_tree_view_get_selection(list);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto chosen_are = [&](std::vector<std::string> want) {
    // Both sides are sorted, since the chooser may report the files in another order. Duplicates
    // stay in, so a path given twice never matches a selection that holds it once.
    std::sort(want.begin(), want.end());
    return [chooser, want = std::move(want)] {
      std::vector<std::string> got = chosen_paths(chooser);
      std::sort(got.begin(), got.end());
      return got == want;
    };
  };
  // Each path is picked as a click would pick it (the chooser loads the folder
  // first; a pick that did not take is made again after a while, never in a tight
  // loop that would keep the folder reloading), and its row is kept. The rows are
  // then selected together, as a ctrl-click adds to a selection.
  std::vector<GtkTreePath*> rows;
  bool ok = true;
  for (const std::string& path : paths) {
    bool picked = false;
    while (!picked && std::chrono::steady_clock::now() < deadline) {
      gtk_file_chooser_select_filename(chooser, path.c_str());
      // Waits up to 500 ms for the selection to be exactly this one file; a failed try is repeated
      // until the deadline.
      picked = impl_->pump_until(chosen_are({path}), 500);
    }
    if (!picked) {
      ok = false;
      break;
    }
    GList* selected = gtk_tree_selection_get_selected_rows(selection, nullptr);
    // The paths move into rows and are freed at the end; g_list_free drops the list cells alone.
    for (GList* it = selected; it; it = it->next) rows.push_back(static_cast<GtkTreePath*>(it->data));
    g_list_free(selected);
  }
  // A single path is already selected at this point. For several, each pick had to be the sole
  // selection, so the rows kept are now put together.
  if (ok && rows.size() > 1) {
    for (GtkTreePath* row : rows) gtk_tree_selection_select_path(selection, row);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left may be negative after a late pick; it is raised to 0, with which pump_until
    // still tests the condition once.
    ok = impl_->pump_until(chosen_are(paths), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  }
  for (GtkTreePath* row : rows) gtk_tree_path_free(row);
  if (!ok) return false;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return true;
}

}  // namespace quorbelle::shell
