// The node lists the page edits (bootstrap and nerve nodes), connecting to a node
// by hand, the bootstrap volunteer switch, and the version check against a nerve.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text_lines.h"
#include "core/log/log.h"
#include "core/runtime/wall_clock.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/ui/status_records.h"
#include "core/ui/to_json.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/platform/http_client.h"
#include "desktop/state/app_state.h"
#include "quorbelle/version.h"

namespace quorbelle::desktop::commands {
namespace {

using runtime::Task;

// Reads and edits two text lists in the data directory, one of bootstrap nodes and one of nerve
// nodes, and answers the page with JSON, null or an error. List files, name lookups and version
// requests are handled through counted_blocking, so the command coroutines only wait for them. The
// list commands share list_answer and remove_entry and differ just in the file they pass. The
// version check prefers the shared set s.nerve_urls; when that is empty it walks the nerve list
// and puts the first nerve that answers into the set, which later checks then use.
constexpr std::string_view kTarget = "quorbelle_desktop::commands::network";
constexpr std::string_view kSystemTarget = "quorbelle_desktop::commands::system";
// Limit for a single version request, not for the whole command: when check_latest_version walks
// the list, three nerves that never answer can take about 15 seconds.
constexpr std::chrono::seconds kVersionLimit{5};

std::filesystem::path bootstrap_file(const state::AppState& s) { return s.data_dir / discovery::kBootstrapNodesFile; }
std::filesystem::path nerve_file(const state::AppState& s) { return s.data_dir / discovery::kNerveNodesFile; }

// The path is taken by value because a coroutine keeps its by-value parameters in its own frame,
// so it outlives the caller's temporary while the read is awaited.
Task<CommandReply> list_answer(std::filesystem::path file) {
  auto read = [file] { return discovery::read_list_file(file); };
  const std::vector<std::string> lines = co_await counted_blocking(std::move(read));
  co_return json_answer(nlohmann::json(lines).dump());
}

Task<CommandReply> get_bootstrap_nodes(const DispatchContext& ctx, Args) {
  co_return co_await list_answer(bootstrap_file(app_state(ctx)));
}

Task<CommandReply> get_nerve_nodes(const DispatchContext& ctx, Args) {
  co_return co_await list_answer(nerve_file(app_state(ctx)));
}

// Removes every entry equal to the address (as given) and rewrites the list.
Task<CommandReply> remove_entry(std::filesystem::path file, std::string address) {
  // The comparison is exact, so a different spelling of the same node stays in the list. An
  // address that is not there erases nothing and is not treated as an error here.
  auto edit = [file, address] {
    return discovery::edit_list_file(file, [&](std::vector<std::string> lines) {
      std::erase(lines, address);
      return lines;
    });
  };
  auto written = co_await counted_blocking(std::move(edit));
  if (!written) co_return error_answer(written.error());
  co_return null_answer();
}

Task<CommandReply> remove_bootstrap_node(const DispatchContext& ctx, Args args) {
  co_return co_await remove_entry(bootstrap_file(app_state(ctx)), args.string(0));
}

Task<CommandReply> remove_nerve_node(const DispatchContext& ctx, Args args) {
  co_return co_await remove_entry(nerve_file(app_state(ctx)), args.string(0));
}

// Resolves, dials and only then saves: a failed lookup or dial returns before the bootstrap list
// is touched, so a node that could not be reached is not added.
Task<CommandReply> connect_to_node(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string given = args.string(0);
  // The host-name lookup blocks: on the blocking pool.
  auto resolve = [given] { return discovery::resolve_node_address(given, discovery::system_resolver()); };
  auto target = co_await counted_blocking(std::move(resolve));
  if (!target) co_return error_answer(target.error());
  log::info(kTarget, "Dialing: {} (resolved from '{}')", target->address.to_string(), given);
  const Status dialled = co_await s.network.dial_address_confirmed(target->address);
  if (!dialled) co_return CommandReply::error(fmt::format("Error al conectar: {}", dialled.error().message()));
  log::info(kTarget, "Dial initiated successfully");
  // The result of saving is dropped on purpose of order: the dial has already succeeded, so a list
  // that cannot be written does not turn the answer into an error. The text is copied into the
  // lambda because target is read again for the answer.
  auto save = [file = bootstrap_file(s), saved = target->saved_text] { return discovery::add_list_entry(file, saved); };
  (void)co_await counted_blocking(std::move(save));
  // The page gets the text that was handed to the list, which may differ from what the user typed.
  co_return json_answer(nlohmann::json(target->saved_text).dump());
}

Task<CommandReply> add_nerve_node(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  // Trimming comes before both checks, so input made only of spaces counts as empty, and the
  // trimmed text is what gets stored and answered.
  const std::string address(trim_unicode_space(args.string(0)));
  if (address.empty()) co_return CommandReply::error("Direccion vacia");
  // A line break would write two lines; another scheme would be fetched from.
  if (!nerve::is_acceptable_nerve_line(address)) {
    co_return CommandReply::error("Direccion invalida: solo http:// o https://, o host:puerto");
  }
  log::info(kTarget, "Testing nerve connection: {}/health", nerve::nerve_base_address(address));
  auto add = [file = nerve_file(s), address] { return discovery::add_list_entry(file, address); };
  auto added = co_await counted_blocking(std::move(add));
  if (!added) co_return error_answer(added.error());
  co_return json_answer(nlohmann::json(address).dump());
}

// Stores the switch as the text "true" or "false". A failed write is answered as an error, before
// the change is logged.
Task<CommandReply> toggle_bootstrap_volunteer(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const bool enabled = args.boolean(0);
  if (auto written = s.store->settings().set_config(store::config_keys::kBootstrapVolunteer, enabled ? "true" : "false");
      !written) {
    co_return error_answer(written.error());
  }
  log::info(kTarget, "Bootstrap volunteer toggled: {}", enabled ? "true" : "false");
  co_return null_answer();
}

// ---- check_latest_version

std::string without_dirty(std::string_view id) {
  while (id.ends_with("-dirty")) id.remove_suffix(6);
  return std::string(id);
}

// What one nerve says of the latest release: "latest" (required) and a support
// link, passed on only as an https URL (the page opens nothing else).
struct VersionAnswer {
  std::string latest;
  std::string telegram;
};

// Blocks until the request ends, so it belongs on the blocking pool. Each failure, from creating
// the client to a missing field, comes back as an Error with its own text.
Result<VersionAnswer> ask_version(const std::string& url) {
  auto client = platform::HttpClient::create({.total = kVersionLimit,
                                              .max_body = nerve::kSmallBodyLimit,
                                              .address_allowed = platform::remote_host_filter(url)});
  if (!client) return client.error();
  auto response = (*client)->get(url);
  if (!response) return Error(response.error().code(), fmt::format("request failed: {}", response.error().message()));
  if (!response->is_success()) return Error(ErrorCode::kIo, fmt::format("nerve returned {}", response->status_text));
  // A response can have a success status and still break off while its body is read, so this is
  // checked before parsing.
  if (response->body_error) {
    return Error(ErrorCode::kIo, fmt::format("read body failed: {}", response->body_error->message()));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    return Error(ErrorCode::kInvalidData, fmt::format("parse failed: {}", e.what()));
  }
  VersionAnswer answer;
  // JSON that is not an object, or fields that are not strings, leave the answer empty; that ends
  // in the missing 'latest' error below.
  if (doc.is_object()) {
    if (auto it = doc.find("latest"); it != doc.end() && it->is_string()) answer.latest = it->get<std::string>();
    if (auto it = doc.find("telegram"); it != doc.end() && it->is_string()) answer.telegram = it->get<std::string>();
  }
  if (answer.latest.empty()) return Error(ErrorCode::kInvalidData, "nerve /version missing 'latest'");
  if (!answer.telegram.starts_with("https://") || answer.telegram.find_first_of(" \t\r\n\"<>") != std::string::npos) {
    answer.telegram.clear();
  }
  return answer;
}

// Any difference between the ids counts as an update; there is no notion of older or newer. With
// current "abc-dirty" and latest "abc" the flag is false, with "abc" and "def" it is true. The ids
// themselves are passed on with their suffixes.
ui::VersionInfo version_info(const VersionAnswer& a) {
  const std::string current(kCommitId);
  return {current, a.latest, a.telegram, without_dirty(current) != without_dirty(a.latest), true};
}

Task<CommandReply> check_latest_version(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  const state::StringSet healthy = s.nerve_urls->get();
  const std::vector<std::string> list(healthy.begin(), healthy.end());
  // With a known nerve just one is asked, and its failure is the command's answer: neither the
  // other urls nor the list file is tried.
  if (!list.empty()) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The part of the clock below one second picks the nerve. With 250,000,007 ns and three urls
    // the index is 2. A clock before 1970 gives 0, because a negative remainder would become a
    // huge index once cast to size_t.
    const auto nanos = since_epoch.count() < 0 ? 0
                                               : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                                     1'000'000'000;
    const std::string& via = list[static_cast<std::size_t>(nanos) % list.size()];
    const std::string url = std::string(nerve::without_trailing_slashes(via)) + "/version";
    auto ask = [url] { return ask_version(url); };
    auto answer = co_await counted_blocking(std::move(ask));
    if (!answer) co_return error_answer(answer.error());
    const ui::VersionInfo info = version_info(*answer);
    log::info(kSystemTarget, "[UPDATE-CHECK] current={} latest={} update_available={} via={}", info.current,
              info.latest, info.update_available, via);
    co_return json_answer(ui::to_json(info));
  }
  auto read = [file = nerve_file(s)] { return discovery::read_list_file(file); };
  const std::vector<std::string> lines = co_await counted_blocking(std::move(read));
  // Asks one nerve after another in list order and stops at the first valid answer; failures are
  // skipped silently.
  for (const std::string& line : lines) {
    const std::string base = nerve::nerve_base_address(line);
    auto ask = [url = base + "/version"] { return ask_version(url); };
    auto answer = co_await counted_blocking(std::move(ask));
    if (!answer) continue;
    // The base address is stored, not the raw line, because the branch above appends "/version"
    // straight to what it finds in the set.
    s.nerve_urls->with([&](state::StringSet& set) { set.insert(base); });
    co_return json_answer(ui::to_json(version_info(*answer)));
  }
  // Reached when the list is empty or no nerve answered. This is no error: the own commit stands
  // in as latest, and the final false tells the page apart from a real answer, where version_info
  // sets true.
  const std::string current(kCommitId);
  co_return json_answer(ui::to_json(ui::VersionInfo{current, current, "", false, false}));
}

}  // namespace

void register_node_list_commands(Dispatcher& d) {
  d.set_body("connect_to_node", connect_to_node);
  d.set_body("get_bootstrap_nodes", get_bootstrap_nodes);
  d.set_body("remove_bootstrap_node", remove_bootstrap_node);
  d.set_body("get_nerve_nodes", get_nerve_nodes);
  d.set_body("add_nerve_node", add_nerve_node);
  d.set_body("remove_nerve_node", remove_nerve_node);
  d.set_body("toggle_bootstrap_volunteer", toggle_bootstrap_volunteer);
  d.set_body("check_latest_version", check_latest_version);
}

}  // namespace quorbelle::desktop::commands
