#include "desktop/commands/diagnostics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/store/store.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/platform/user_folders.h"
#include "desktop/state/app_state.h"
#include "desktop/state/storage_volume_runtime.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorbelle_desktop::commands::system";
constexpr const char* kJsDebugFile = "js_debug.log";

CommandReply text_reply(const std::string& text) { return CommandReply::value(nlohmann::json(text).dump()); }

std::string utc_millis_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, millis);
}

std::string local_stamp() {
  const std::time_t secs = std::time(nullptr);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Appends one line; the page may call at any rate, so the file is bounded and the
// appends of concurrent calls never interleave.
Status append_debug_line(const fs::path& data_dir, const std::string& line) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  const fs::path path = data_dir / kJsDebugFile;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size + line.size() > kJsDebugLogLimit) {
    fs::rename(path, data_dir / (std::string(kJsDebugFile) + ".1"), ec);
    if (ec) return io_error(ec.message());
  }
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) return io_error(std::error_code(errno, std::generic_category()).message());
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.close();
  if (!out) return io_error(std::error_code(errno, std::generic_category()).message());
  return {};
}

runtime::Task<CommandReply> js_debug_log(const DispatchContext& ctx, Args args) {
  const fs::path data_dir = ctx.state->data_dir;
  std::string line = fmt::format("{} {}\n", utc_millis_stamp(), args.string(0));
  auto written = co_await runtime::spawn_blocking([&] { return append_debug_line(data_dir, line); });
  if (!written) co_return CommandReply::error(written.error().message());
  co_return CommandReply::value("null");
}

runtime::Task<CommandReply> export_logs(const DispatchContext& ctx, Args) {
  state::AppState& app = *ctx.state;
  const std::string tag = peer_id_file_tag(app.local_peer_id.to_base58());
  auto copied = co_await runtime::spawn_blocking([&]() -> Result<std::string> {
    const fs::path log_path = app.data_dir / log::kLogFileName;
    std::error_code ec;
    (void)fs::status(log_path, ec);
    if (ec || !fs::exists(log_path, ec)) return io_error("No se encontro el archivo de log");
    auto folder = platform::downloads_dir();
    if (!folder) return folder.error();
    const fs::path target = *folder / fmt::format("quorbelle-logs-{}-{}.txt", tag, local_stamp());
    fs::copy_file(log_path, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return io_error(ec.message());
    return state::path_text(target);
  });
  if (!copied) co_return CommandReply::error(copied.error().message());
  log::info(kTarget, "[CMD] export_logs: log copied to the Downloads folder");
  co_return text_reply(*copied);
}

// Only an absolute path reaches the file manager: xdg-open would open a URL (or a
// "file:" or "javascript:" text) that the page handed it in a browser.
runtime::Task<CommandReply> reveal_in_explorer(const DispatchContext& ctx, Args args) {
  const fs::path path(args.string(0));
  if (!path.is_absolute()) co_return CommandReply::error("La ruta debe ser absoluta");
  const platform::Launcher launch = ctx.launch ? ctx.launch : platform::Launcher(platform::spawn_detached);
  auto started = co_await runtime::spawn_blocking(
      [&] { return launch("xdg-open", {state::path_text(platform::reveal_target(path))}); });
  if (!started) co_return CommandReply::error(started.error().message());
  co_return CommandReply::value("null");
}

runtime::Task<CommandReply> get_config_value(const DispatchContext& ctx, Args args) {
  state::AppState& app = *ctx.state;
  const std::string key = args.string(0);
  auto value = co_await runtime::spawn_blocking([&] { return app.store->settings().get_config(key); });
  // An absent key and a failed read both answer the empty text.
  co_return text_reply(value && value->has_value() ? **value : std::string());
}

// The settings the page keeps in the node rather than in the browser, so that
// the window and any browser on the same node share them. Only these keys are
// written from the page; every other setting has a command of its own.
constexpr std::array<std::string_view, 1> kPageSettingKeys = {"ui:local_mode"};
constexpr std::size_t kPageSettingValueLimit = 64;

runtime::Task<CommandReply> set_config_value(const DispatchContext& ctx, Args args) {
  state::AppState& app = *ctx.state;
  const std::string key = args.string(0);
  const std::string value = args.string(1);
  if (std::find(kPageSettingKeys.begin(), kPageSettingKeys.end(), key) == kPageSettingKeys.end()) {
    co_return CommandReply::error("this setting cannot be written from the page");
  }
  if (value.size() > kPageSettingValueLimit) co_return CommandReply::error("setting value too long");
  const Status written =
      co_await runtime::spawn_blocking([&] { return app.store->settings().set_config(key, value); });
  if (!written) co_return CommandReply::error(written.error().message());
  co_return CommandReply::value("null");
}

}  // namespace

std::string peer_id_file_tag(std::string_view peer_id) {
  return std::string(peer_id.size() > 12 ? peer_id.substr(peer_id.size() - 8) : peer_id);
}

namespace {

// What start-up found and dealt with (a damaged profile, a database made anew):
// the page asks once it is up, the later notices come as events.
runtime::Task<CommandReply> get_app_notices(const DispatchContext& ctx, Args) {
  co_return CommandReply::value(state::notices_json(ctx.state->startup_notices));
}

}  // namespace

void register_diagnostics_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("get_app_notices", get_app_notices);
  dispatcher.set_body("js_debug_log", js_debug_log);
  dispatcher.set_body("export_logs", export_logs);
  dispatcher.set_body("reveal_in_explorer", reveal_in_explorer);
  dispatcher.set_body("get_config_value", get_config_value);
  dispatcher.set_body("set_config_value", set_config_value);
}

}  // namespace quorbelle::desktop::commands
