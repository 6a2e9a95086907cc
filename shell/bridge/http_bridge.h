#pragma once
// The page bridge for a browser: the page and its commands over HTTP on 127.0.0.1.
//
//   shell::EventHub hub;
//   auto bridge = shell::HttpBridge::start(rt.executor(), handler, hub, {});
//   std::cout << (*bridge)->url() << "\n";   // http://127.0.0.1:<port>/?token=<token>
//
//   GET  /<path>            the embedded page files (the page's lookup rules)
//   POST /invoke/<command>  body: the argument object; answer {"ok":<value>} or {"err":"<text>"}
//   GET  /events            WebSocket: {"listen":"<event>","seq":n} answered {"listening":<id>,"seq":n},
//                           {"unlisten":"<event>","id":<id>}; events as {"event","id","payload"}
//
// Who may call: the page can reach every command (the seed phrase among them), so
// the server listens on 127.0.0.1 only, every request and the WebSocket must carry
// the per-run token (header "X-Quorbelle-Token", query "token", or the cookie that
// the first page load with the query sets), the Host must name this server and an
// Origin, when sent, must be this server's (no other local page, no DNS
// rebinding). Pages carry a content security policy that allows only this origin
// and the local media server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/runtime/task.h"
#include "shell/bridge/event_hub.h"

namespace quorbelle::shell {

inline constexpr std::string_view kTokenHeader = "X-Quorbelle-Token";

struct HttpBridgeOptions {
  std::uint16_t port = 0;               // 0: any free port
  std::uint16_t media_server_port = 0;  // allowed by the content security policy; 0: none
  std::string token;                    // empty: 32 random bytes in hex
  // A request that takes longer than this to arrive, or an answer to be taken,
  // ends its connection. A command's own run time does not count.
  std::chrono::milliseconds idle_limit{120'000};
  // Where the connections run: each new one on the lane with the fewest open
  // connections (one-thread loops, see runtime::Runtime::lane), and its commands
  // right there. A request on the shared threads hands its completions from
  // thread to thread, which costs more than a short command itself; a browser
  // keeps a few connections and sends one request at a time on each, so a lane
  // per connection loses no concurrency. Empty: each connection on a strand of
  // the bridge's executor.
  std::vector<runtime::Executor> lanes;
};

class HttpBridge {
 public:
  // Binds 127.0.0.1 and serves on `executor` until stop(). `hub` must live until
  // stop() or the destructor has returned; the bridge never touches it afterwards.
  static Result<std::unique_ptr<HttpBridge>> start(runtime::Executor executor, InvokeHandler handler,
                                                   EventHub& hub, HttpBridgeOptions options);
  ~HttpBridge();
  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // The page's address with the token, as printed for the user.
  std::string url() const;
  // Stops accepting, drops every subscription of the page's event sockets and
  // closes every connection (the connections end on their own strands). Idempotent.
  void stop();

  struct Impl;

 private:
  explicit HttpBridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The policy sent with every page file: scripts, styles, images, media and
// requests only from `self_sources` (the page's origin), the local media server and
// `connect_extra` (the event socket); no objects, frames or form targets.
std::string page_security_policy(std::string_view self_sources, std::string_view connect_extra,
                                 std::uint16_t media_server_port);
// The loopback server's policy.
std::string content_security_policy(std::uint16_t bridge_port, std::uint16_t media_server_port);

}  // namespace quorbelle::shell
