// Test tool for the browser tests: the page bridge with a few test commands,
// printing the page's address on its first line and serving until stdin closes.
//   echo          answers its arguments
//   fail          fails with a fixed text
//   emit          {"event": name, "count": n[, "pad": bytes]}: emits payloads 0..n-1
//                 (or {"i": i, "pad": "xx..."}), then answers n
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime/lanes.h"
#include "core/runtime/runtime.h"
#include "shell/bridge/http_bridge.h"

using namespace quorbelle;

int main() {
  runtime::Runtime rt(2, 2);
  shell::EventHub hub;
  shell::InvokeHandler handler = [&hub](std::string name, std::string args) -> runtime::Task<shell::CommandReply> {
    if (name == "echo") co_return shell::CommandReply::value(args);
    if (name == "fail") co_return shell::CommandReply::error("UPLOAD_CANCELLED");
    if (name == "emit") {
      nlohmann::json a = nlohmann::json::parse(args, nullptr, false);
      std::string event = a.value("event", "");
      int count = a.value("count", 0);
      // With "pad": {"i": i, "pad": that many x}, for a page that cannot keep up.
      std::size_t pad = std::min<std::size_t>(a.value("pad", std::size_t{0}), 64 * 1024);
      std::string filler(pad, 'x');
      for (int i = 0; i < count && i < 100000; ++i) {
        hub.emit(event, pad == 0 ? std::to_string(i) : nlohmann::json{{"i", i}, {"pad", filler}}.dump());
      }
      co_return shell::CommandReply::value(std::to_string(count));
    }
    co_return shell::CommandReply::error("Command " + name + " not found");
  };
  // The connections on lanes, as the application serves them.
  auto bridge = shell::HttpBridge::start(rt.executor(), handler, hub, {.lanes = runtime::start_lanes(rt, 2)});
  if (!bridge) {
    std::cerr << bridge.error().message() << "\n";
    return 1;
  }
  std::cout << (*bridge)->url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*bridge)->stop();
  return 0;
}
