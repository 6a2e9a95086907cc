// Any bytes as a whole request to the media server, over a real socket ("@"
// stands for the server's port, so that a seed's Host field can name it): each
// is answered with one HTTP/1.1 response or closed unanswered, and the server
// holds no connection afterwards. The store holds one picture, whose id the
// seeds use.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/media/media_store.h"
#include "core/media/server/server_testing.h"

namespace {

using namespace quorbelle;
using media::server::testing::ServerFixture;

ServerFixture& server() {
  static ServerFixture* fx = [] {
    ServerFixture::Options options;
    options.limits.head_timeout = std::chrono::milliseconds(100);  // for heads that never end
    auto* made = new ServerFixture(options);
    Bytes picture(1000);
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
    (void)media::store_media_bytes(made->data_dir(), picture, "image/png");
    return made;
  }();
  return *fx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ServerFixture& fx = server();
  std::string request;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '@') {
      request += std::to_string(fx.port());
    } else {
      request += static_cast<char>(data[i]);
    }
  }
  const std::string answer = fx.request_driven(request);
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  while (fx.hls_fetches().try_recv()) {
  }
  while (fx.seeks().try_recv()) {
  }
  for (int i = 0; i < 1000 && fx.server().connection_count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fx.server().connection_count() > 0) std::abort();
  return 0;
}
