/*
 * Answers two dispatcher commands that work on a content id. The share command reads one stored
 * message that carries the media, copies its media fields into a new message for each target group
 * and posts these one after another. The lookup command gathers groups from the local store first
 * and then from nerves, in the order lookup_nerves gives, and the first entry seen for a group id
 * wins. Both run as coroutines on the shared app state, and registration ties them to their
 * command names.
 */
#include "desktop/commands/media_share.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/ui/media_records.h"
#include "core/ui/to_json.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/media_posting.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

using runtime::Task;

// Targets are posted in the order given, and the first failed post ends the command with that
// error. Nothing here undoes the posts made before it, so an error answer can follow a partly
// finished share.
Task<CommandReply> share_media_to_groups(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  // args is a by-value parameter and so lives in the coroutine frame across the co_awaits below.
  // Taking it by reference could leave cid and targets dangling.
  const std::string& cid = args.string(0);
  const std::vector<std::string>& targets = args.strings(1);
  log::info(kMediaTarget, "[SHARE] share_media_to_groups: cid={} to {} groups", first_chars(cid, 16), targets.size());

  auto source = s.store->messages().get_message_by_media(cid);
  if (!source) co_return CommandReply::error("Error buscando mensaje original: " + source.error().message());
  if (!*source) co_return CommandReply::error("Media no encontrada");
  const wire::ChatMessage& original = **source;

  std::string name = co_await copy_display_name(s);
  std::vector<ui::MessageView> views;
  views.reserve(targets.size());
  for (const std::string& group_id : targets) {
    // A fresh message per group: the original's id, sender and timestamp are not carried over,
    // just its media fields.
    wire::ChatMessage m;
    m.group_id = group_id;
    m.media_cid = original.media_cid;
    m.media_type = original.media_type;
    m.media_filename = original.media_filename;
    m.media_size = original.media_size;
    m.media_width = original.media_width;
    m.media_height = original.media_height;
    m.thumb_cid = original.thumb_cid;
    m.thumb_data = original.thumb_data;
    m.hls_manifest = original.hls_manifest;
    m.hls_init_cid = original.hls_init_cid;
    m.hls_segment_cids = original.hls_segment_cids;
    // Links the new post to a message in the target group that already has this media. When there
    // is none, or the lookup fails, the field keeps its default and the share goes on.
    if (auto first = s.store->messages().first_message_with_media(group_id, original.media_cid); first && *first)
      m.reshare_of_msg_id = **first;

    auto posted = co_await post_into_group(s, std::move(m), name);
    if (!posted) co_return error_answer(posted.error());
    views.push_back(std::move(posted->view));
    log::info(kMediaTarget, "[SHARE] Shared media {} to group {}", first_chars(cid, 16), first_chars(group_id, 16));
  }
  co_return json_answer(ui::to_json(views));
}

// The nerves to ask, in order: the lines of "nerve_nodes.txt" as the user wrote
// them, then the nerves found on the network not already listed.
Task<std::vector<std::string>> lookup_nerves(state::AppState& s) {
  std::vector<std::string> list = ::quorbelle::discovery::read_list_file(s.data_dir / nerve::kNerveNodesFile);
  std::vector<std::string> found;
  {
    // The URLs are copied out inside this block so that the lock is released before the merge and
    // before the caller's HTTP requests. If the lock can't be had, the file's entries alone are
    // used.
    auto nerves = co_await s.nerves->lock();
    if (nerves) {
      for (const state::NerveEntry& n : **nerves) found.push_back(n.http_url);
    }
  }
  for (const std::string& url : found) {
    std::string address(nerve::without_trailing_slashes(url));
    if (address.empty() || std::find(list.begin(), list.end(), address) != list.end()) continue;
    list.push_back(std::move(address));
  }
  co_return list;
}

Task<CommandReply> get_media_groups(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& cid = args.string(0);

  std::unordered_set<std::string> joined;
  // A failed store read here or below does not end the command: without the group list, is_joined
  // is false throughout, and the nerves are still asked.
  if (auto groups = s.store->groups().list_groups(); groups) {
    for (const wire::Group& g : *groups) joined.insert(g.id);
  }
  std::unordered_set<std::string> seen;
  std::vector<ui::MediaGroupRef> out;
  auto add = [&](const std::string& id, std::string name) {
    // The first caller's name stays. Local rows are added first, so a nerve can't rename a group
    // the store already listed.
    if (!seen.insert(id).second) return;
    out.push_back(ui::MediaGroupRef{id, std::move(name), joined.contains(id)});
  };
  if (auto local = s.store->messages().list_groups_with_media(cid); local) {
    for (const store::GroupWithMedia& row : *local) add(row.group_id, row.display_name);
  }

  const std::vector<std::string> nerves = co_await lookup_nerves(s);
  for (const std::string& entry : nerves) {
    const std::string url = nerve::nerve_base_address(entry) + "/lookup-media?cid=" + nerve::url_component(cid);
    const nerve::GetLimits limits{.total = nerve::kNerveRequestLimit, .max_body = kLookupBodyLimit};
    auto body = co_await nerve::http_get(url, limits);
    if (!body) {
      log::warn(kMediaTarget, "[MEDIA-LOOKUP] Nerve {} failed: {}", entry, body.error().message());
      continue;
    }
    // This nerve answered: its groups, whatever they are, end the lookup.
    const nlohmann::json answer = nlohmann::json::parse(*body, nullptr, false);
    // With exceptions off, malformed text parses to a discarded value, for which is_object() is
    // false. It adds nothing and still reaches the break.
    if (answer.is_object()) {
      auto groups = answer.find("groups");
      if (groups != answer.end() && groups->is_array()) {
        for (const nlohmann::json& g : *groups) {
          if (!g.is_object()) continue;
          auto id = g.find("group_id");
          // The type test must come before get_ref, which throws on a value that is not a string.
          if (id == g.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
          auto name = g.find("group_name");
          add(id->get<std::string>(), name != g.end() && name->is_string() ? name->get<std::string>() : std::string());
        }
      }
    }
    break;
  }
  co_return json_answer(ui::to_json(out));
}

}  // namespace

void register_media_share_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("share_media_to_groups", share_media_to_groups);
  dispatcher.set_body("get_media_groups", get_media_groups);
}

}  // namespace quorbelle::desktop::commands
