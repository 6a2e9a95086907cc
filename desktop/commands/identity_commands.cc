#include "desktop/commands/identity_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/file_io.h"
#include "core/identity/identity.h"
#include "core/log/log.h"
#include "core/runtime/mutex.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/wire/peer_text.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/commands/diagnostics.h"
#include "desktop/platform/user_folders.h"
#include "desktop/state/app_state.h"
#include "desktop/state/storage_volume_runtime.h"
#include "quorbelle/build_time.h"

namespace quorbelle::desktop::commands {
namespace {

constexpr std::string_view kNetworkTarget = "quorbelle_desktop::commands::network";
constexpr std::string_view kIdentityTarget = "quorbelle_desktop::commands::identity";
constexpr const char* kFreshFolder = "_new_tmp";
constexpr std::string_view kNoSeedPhraseText =
    "Esta identidad no tiene frase semilla: se cargó solo de identity.key, sin identity.mnemonic. Si tienes tu "
    "frase, restáurala en «Cambiar de Usuario».";

// Two replacements never interleave their file writes, the profile deletion and
// the held phrase: the last one to start decides all of them.
runtime::Mutex& replacement_mutex() {
  static runtime::Mutex m;
  return m;
}

CommandReply json_reply(const nlohmann::json& value) { return CommandReply::value(value.dump()); }

// The files of a new identity are on disk; now the rest of the data directory and
// the settings follow it. The profile belongs to the running peer id: when the new
// peer id differs it goes, and the next start makes one for the new id.
void settle_replacement(state::AppState& app, const identity::NodeIdentity& fresh, std::string_view acknowledged) {
  const crypto::PeerId peer = fresh.peer_id();
  const bool changed = !(peer == app.local_peer_id);
  if (changed) {
    std::error_code ec;
    std::filesystem::remove(app.data_dir / identity::kProfileFile, ec);
  }
  if (app.replaced_peer_id) {
    app.replaced_peer_id->with([&](std::optional<crypto::PeerId>& replaced) {
      replaced = changed ? std::optional<crypto::PeerId>(peer) : std::nullopt;
    });
  }
  if (app.store) {
    auto written = app.store->settings().set_config(store::config_keys::kIdentitySeedAcknowledged, acknowledged);
    if (!written) log::warn(kIdentityTarget, "[IDENTITY] seed acknowledgement not saved: {}", written.error().message());
  }
}

runtime::Task<void> hold_phrase(state::AppState& app, std::string phrase) {
  auto guard = co_await app.mnemonic->lock();
  if (guard) **guard = std::move(phrase);
}

runtime::Task<CommandReply> get_node_info(const DispatchContext& ctx, Args) {
  state::AppState& app = *ctx.state;
  log::info(kNetworkTarget, "[CMD] get_node_info called");
  std::string name;
  {
    auto guard = co_await app.profile->lock();
    if (guard) name = (*guard)->display_name;
  }
  auto groups = co_await runtime::spawn_blocking([&app] { return app.store->groups().list_groups(); });
  if (!groups) co_return CommandReply::error(groups.error().message());
  const std::string peer = app.local_peer_id.to_base58();
  std::size_t peers = 0;
  if (app.network.desktop_peer_ids) peers = app.network.desktop_peer_ids->with([](const auto& set) { return set.size(); });
  std::vector<std::string> listeners = co_await app.network.get_listen_addrs();
  log::info(kNetworkTarget, "[CMD] get_node_info OK: peers={}, groups={}", peers, groups->size());
  nlohmann::ordered_json info;
  info["peer_id"] = peer;
  info["peer_id_short"] = wire::short_peer_id(peer);
  info["display_name"] = name;
  info["connected_peers"] = peers;
  info["listeners"] = listeners;
  info["groups_count"] = groups->size();
  info["build_timestamp"] = std::string(kBuildTimeStamp);
  co_return CommandReply::value(info.dump());
}

// The connected peers that identified themselves as desktop instances.
runtime::Task<CommandReply> get_peers(const DispatchContext& ctx, Args) {
  state::AppState& app = *ctx.state;
  log::info(kNetworkTarget, "[CMD] get_peers called");
  state::PeerIdSet connected;
  if (app.connected_peers) connected = app.connected_peers->with([](const state::PeerIdSet& set) { return set; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (app.network.desktop_peer_ids) {
    app.network.desktop_peer_ids->with([&](const state::StringSet& desktop) {
      for (const crypto::PeerId& peer : connected) {
        const std::string text = peer.to_base58();
        if (!desktop.contains(text)) continue;
        nlohmann::ordered_json item;
        item["peer_id"] = text;
        item["short_id"] = wire::short_peer_id(text);
        list.push_back(std::move(item));
      }
    });
  }
  co_return CommandReply::value(list.dump());
}

runtime::Task<CommandReply> get_identity_status(const DispatchContext& ctx, Args) {
  state::AppState& app = *ctx.state;
  bool acknowledged = false;
  if (app.store) {
    auto value = co_await runtime::spawn_blocking(
        [&app] { return app.store->settings().get_config(store::config_keys::kIdentitySeedAcknowledged); });
    // A failed read counts as not acknowledged, as an absent value does.
    acknowledged = value && value->has_value() && **value == "true";
  }
  nlohmann::ordered_json status;
  status["is_new"] = app.identity_is_new;
  status["seed_acknowledged"] = acknowledged;
  co_return CommandReply::value(status.dump());
}

runtime::Task<CommandReply> get_seed_phrase(const DispatchContext& ctx, Args) {
  auto guard = co_await ctx.state->mnemonic->lock();
  if (!guard) co_return CommandReply::error(guard.error().message());
  // An identity loaded from its key file alone has no phrase to show: an empty
  // answer would read as one, and a person would take nothing for their backup.
  if ((**guard).empty()) co_return CommandReply::error(std::string(kNoSeedPhraseText));
  co_return json_reply(**guard);
}

// The phrase goes to the Downloads folder owner-only, under the tag of the peer id
// it derives (not the running one, which a replacement leaves behind), so a backup
// of an earlier phrase is never overwritten by a newer one.
runtime::Task<CommandReply> export_identity_key(const DispatchContext& ctx, Args) {
  state::AppState& app = *ctx.state;
  auto guard = co_await app.mnemonic->lock();
  if (!guard) co_return CommandReply::error(guard.error().message());
  const std::string phrase = **guard;
  auto written = co_await runtime::spawn_blocking([&phrase]() -> Result<std::string> {
    if (phrase.empty()) return invalid_argument(std::string(kNoSeedPhraseText));
    auto pair = identity::keypair_from_mnemonic(phrase);
    if (!pair) return pair.error();
    auto folder = platform::downloads_dir();
    if (!folder) return folder.error();
    const std::string tag = peer_id_file_tag(crypto::PeerId::from_ed25519(pair->public_key()).to_base58());
    const std::filesystem::path path = *folder / fmt::format("quorbelle-seed-{}.txt", tag);
    auto saved = write_file_atomic(path, as_bytes(phrase), AtomicWriteOptions{.mode = 0600, .temp_suffix = ".tmp"});
    if (!saved) return saved.error();
    return state::path_text(path);
  });
  if (!written) co_return CommandReply::error(written.error().message());
  log::info(kIdentityTarget, "[IDENTITY] seed phrase exported to the Downloads folder");
  co_return json_reply(*written);
}

runtime::Task<CommandReply> acknowledge_seed_phrase(const DispatchContext& ctx, Args) {
  state::AppState& app = *ctx.state;
  auto written = co_await runtime::spawn_blocking(
      [&app] { return app.store->settings().set_config(store::config_keys::kIdentitySeedAcknowledged, "true"); });
  if (!written) co_return CommandReply::error(written.error().message());
  co_return CommandReply::value("null");
}

runtime::Task<CommandReply> set_display_name(const DispatchContext& ctx, Args args) {
  state::AppState& app = *ctx.state;
  const std::string name = args.string(0);
  auto guard = co_await app.profile->lock();
  if (!guard) co_return CommandReply::error(guard.error().message());
  wire::UserIdentity& profile = **guard;
  std::optional<crypto::PeerId> replaced;
  if (app.replaced_peer_id) replaced = app.replaced_peer_id->with([](const auto& p) { return p; });
  auto saved = co_await runtime::spawn_blocking([&]() -> Status {
    if (!replaced) return identity::save_profile(profile, name, app.data_dir);
    // The data directory holds another identity now: the name is kept for it, and
    // the running profile changes in memory only, so the next start does not find
    // a profile of the old peer id.
    profile.display_name = name;
    auto next = identity::load_or_create_profile(app.data_dir, replaced->to_bytes());
    if (!next) return next.error();
    return identity::save_profile(*next, name, app.data_dir);
  });
  if (!saved) co_return CommandReply::error(saved.error().message());
  co_return CommandReply::value("null");
}

// Neither replacement logs the phrase or any word of it; the identity module's
// errors name words by position only.
runtime::Task<CommandReply> restore_from_seed_phrase(const DispatchContext& ctx, Args args) {
  state::AppState& app = *ctx.state;
  const std::string phrase = args.string(0);
  auto gate = co_await replacement_mutex().lock();
  if (!gate) co_return CommandReply::error(gate.error().message());
  auto restored = co_await runtime::spawn_blocking([&]() -> Result<identity::NodeIdentity> {
    auto r = identity::restore_identity_from_mnemonic(app.data_dir, phrase);
    if (r) settle_replacement(app, *r, "true");
    return r;
  });
  if (!restored) co_return CommandReply::error(restored.error().message());
  co_await hold_phrase(app, restored->mnemonic);
  const std::string peer = restored->peer_id().to_base58();
  log::info(kIdentityTarget, "[IDENTITY] restored identity {} written; it runs from the next start",
            wire::short_peer_id(peer));
  co_return json_reply(peer);
}

runtime::Task<CommandReply> generate_fresh_identity(const DispatchContext& ctx, Args) {
  state::AppState& app = *ctx.state;
  auto gate = co_await replacement_mutex().lock();
  if (!gate) co_return CommandReply::error(gate.error().message());
  auto made = co_await runtime::spawn_blocking([&]() -> Result<identity::NodeIdentity> {
    const std::filesystem::path folder = app.data_dir / kFreshFolder;
    auto fresh = identity::load_or_create_identity(folder);
    if (!fresh) return fresh.error();
    std::string phrase = fresh->identity.mnemonic;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    auto r = identity::restore_identity_from_mnemonic(app.data_dir, phrase);
    if (r) settle_replacement(app, *r, "false");
    return r;
  });
  if (!made) co_return CommandReply::error(made.error().message());
  co_await hold_phrase(app, made->mnemonic);
  const std::string peer = made->peer_id().to_base58();
  log::info(kIdentityTarget, "[IDENTITY] new identity {} written; it runs from the next start", wire::short_peer_id(peer));
  co_return json_reply(peer);
}

}  // namespace

void register_identity_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("get_node_info", get_node_info);
  dispatcher.set_body("get_peers", get_peers);
  dispatcher.set_body("get_identity_status", get_identity_status);
  dispatcher.set_body("get_seed_phrase", get_seed_phrase);
  dispatcher.set_body("acknowledge_seed_phrase", acknowledge_seed_phrase);
  dispatcher.set_body("export_identity_key", export_identity_key);
  dispatcher.set_body("set_display_name", set_display_name);
  dispatcher.set_body("restore_from_seed_phrase", restore_from_seed_phrase);
  dispatcher.set_body("generate_fresh_identity", generate_fresh_identity);
}

}  // namespace quorbelle::desktop::commands
