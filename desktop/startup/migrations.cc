/*
 * Reads start-up settings with their defaults and brings old settings and folder layouts to the
 * present form. All settings are read through read_setting, which makes a failed read look like an
 * absent key, so each reader needs just one fallback. The folder repair first settles the media
 * root and the Vezuz root, then moves stray fragments into the latter, and last registers it for
 * the process. The "stash:" keys must be renamed before the Vezuz settings are read, since the
 * readers look only under the new prefix.
 */
#include "desktop/startup/migrations.h"

#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/decimal.h"
#include "core/lethe/shard.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/storage_upkeep.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "desktop/startup/startup.h"

namespace quorbelle::desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kDefaultCapacityGb = 50;
constexpr std::uint8_t kDefaultShardBits = 8;
// More shard folders than this beside the media folder are a Vezuz root left in
// the wrong place.
constexpr std::uint64_t kOrphanShardThreshold = 9;

// The file system can compare the two only if they exist; otherwise the spelling decides after "."
// and ".." are folded, so "/d/x/../lethe" equals "/d/lethe".
bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

NerveSettings migrate_nerve_scope(store::Store& store) {
  NerveSettings out;
  // Only the exact text "true" enables the role; an absent key, "1" or "TRUE" leaves it off.
  out.enabled = read_setting(store, store::config_keys::kNerveEnabled) == std::optional<std::string>("true");
  const auto scope = read_setting(store, store::config_keys::kNerveScope);
  // Nothing to write here: `out` already carries "all", and no path below changes its scope.
  if (!scope || *scope == "all") return out;
  if (*scope == "my_groups" && out.enabled) {
    log::info(kStartupTarget,
              "[NERVE] migrating legacy scope=my_groups \u2192 disabled (opt-in again for full contribution)");
    const std::pair<std::string_view, std::string_view> writes[] = {{store::config_keys::kNerveEnabled, "false"},
                                                                    {store::config_keys::kNerveScope, "all"}};
    // Both keys or neither: a half-done migration would keep the legacy scope.
    // Not saved, it runs again at the next start; this run goes on with it done.
    if (auto written = store.settings().set_configs(writes); !written) {
      log::warn(kStartupTarget, "[NERVE] scope migration not saved: {}", written.error().message());
    }
    out.enabled = false;
    return out;
  }
  // Reached by other old scopes and by "my_groups" with the role already off. Only the scope is
  // rewritten, and `enabled` keeps its stored value.
  if (auto written = store.settings().set_config(store::config_keys::kNerveScope, "all"); !written) {
    log::warn(kStartupTarget, "[NERVE] scope migration not saved: {}", written.error().message());
  }
  return out;
}

void rename_stash_settings(store::Store& store) {
  auto renamed = store.settings().rename_config_prefix(store::config_keys::kLegacyStashPrefix, store::config_keys::kLethePrefix);
  if (!renamed) {
    log::warn(kStartupTarget, "[MIGRATION] stash: \u2192 lethe: config rename failed: {}", renamed.error().message());
  }
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  const auto value = parse_decimal_u64(text);
  if (!value || *value > max) return std::nullopt;
  return value;
}

ui::LetheConfig read_lethe_config(store::Store& store, const crypto::PeerId& local_peer) {
  // Absent, malformed and too large values all come back as none, so each caller states its
  // default once.
  auto number = [&](std::string_view key, std::uint64_t max) -> std::optional<std::uint64_t> {
    const auto text = read_setting(store, key);
    if (!text) return std::nullopt;
    return parse_unsigned_decimal(*text, max);
  };
  ui::LetheConfig config;
  config.enabled = read_setting(store, store::config_keys::kLetheEnabled) == std::optional<std::string>("true");
  // The limit makes the cast lossless: "5000000000" is above 4,294,967,295 and gives the default
  // 50, not a wrapped number.
  config.capacity_gb = static_cast<std::uint32_t>(number(store::config_keys::kLetheCapacityGb, UINT32_MAX).value_or(kDefaultCapacityGb));
  config.shard_bits = kDefaultShardBits;
  // Two checks: the limit of 255 keeps the cast from turning 256 into 0, and validate_shard_bits
  // then decides whether the width is usable. Failing either leaves the default of 8.
  if (auto bits = number(store::config_keys::kLetheShardBits, UINT8_MAX)) {
    const auto candidate = static_cast<std::uint8_t>(*bits);
    if (lethe::validate_shard_bits(candidate)) config.shard_bits = candidate;
  }
  bool have_prefixes = false;
  if (auto text = read_setting(store, store::config_keys::kLetheShardPrefixes)) {
    // With exceptions off, broken JSON gives a discarded value, which is not an array and so leads
    // to the node's own prefix.
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_array()) {
      // A stored empty array counts as a choice and stays empty; the node's own prefix is not
      // added to it.
      have_prefixes = true;
      for (const auto& item : parsed) {
        // One element that is not text voids the whole list: ["3f", 7] does not keep "3f" but
        // falls back to the node's own prefix.
        if (!item.is_string()) {
          have_prefixes = false;
          config.shard_prefixes.clear();
          break;
        }
        config.shard_prefixes.push_back(item.template get<std::string>());
      }
    }
  }
  // Must follow the reading of shard_bits, because the width decides how the prefix is cut.
  if (!have_prefixes) {
    // The node's shard is taken from its peer id text everywhere in the Vezuz code.
    std::string own = lethe::shard_prefix_of(local_peer.to_base58(), config.shard_bits);
    if (!own.empty()) config.shard_prefixes.push_back(std::move(own));
  }
  config.updated_at = number(store::config_keys::kLetheUpdatedAt, UINT64_MAX).value_or(0);
  log::info(kStartupTarget, "Vezuz config loaded: enabled={} capacity={}GB bits={} prefixes={}", config.enabled,
            config.capacity_gb, config.shard_bits, quoted_list(config.shard_prefixes));
  return config;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Dumping as JSON adds the quotes and escapes. The replace handler substitutes invalid UTF-8,
    // where the default one would throw over a mere log line.
    out += nlohmann::json(items[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += "]";
  return out;
}

fs::path repair_media_and_lethe_folders(store::Store& store, const fs::path& data_dir) {
  const auto media_custom = read_setting(store, store::config_keys::kMediaCustomPath);
  auto lethe_custom = read_setting(store, store::config_keys::kLetheCustomPath);
  const fs::path media_root = media::media_root_dir(data_dir, media_custom);
  // The folder that holds "media", or the media root itself under any other name: "/d/media" gives
  // "/d", "/e/Fotos" gives "/e/Fotos". Older shard and stash folders are looked for here.
  const fs::path base =
      media_root.filename() == "media" && media_root.has_parent_path() ? media_root.parent_path() : media_root;

  // Writes a killed process cut short (an upload stopped mid-file) are never
  // finished by anyone: their temporary files go now. The flat store and the
  // shared files stay in the data folder when the media folder is elsewhere.
  std::vector<fs::path> write_folders{media_root};
  // Added only when it differs from the media root, so that one folder is not listed twice.
  if (const fs::path flat = media::flat_media_dir(data_dir); flat != media_root) write_folders.push_back(flat);
  const auto swept = media::sweep_unfinished_writes(data_dir, write_folders);
  if (swept.files > 0) {
    log::info(kStartupTarget, "[MEDIA] Removed {} unfinished write(s) of earlier runs ({} bytes)", swept.files,
              swept.bytes);
  }
  if (!swept.record_error.empty()) {
    log::warn(kStartupTarget, "[MEDIA] This run's unfinished writes will not be found at the next start: {}",
              swept.record_error);
  }

  // A Vezuz folder setting that names a folder holding "media" names a data folder.
  if (lethe_custom && !lethe_custom->empty()) {
    fs::path configured = fs::path(*lethe_custom);
    // A trailing slash leaves the file name empty. Without this step "/d/lethe/" would not be
    // recognised as already ending in "lethe".
    if (!configured.has_filename()) configured = configured.parent_path();
    // With "/d/media" present, a setting of "/d" becomes "/d/lethe".
    if (configured.filename() != "lethe" && is_dir(configured / "media")) {
      const fs::path corrected = configured / "lethe";
      auto written = store.settings().set_config(store::config_keys::kLetheCustomPath, corrected.string());
      if (!written) {
        log::warn(kStartupTarget, "[LETHE-PATH] failed to persist corrected path: {}", written.error().message());
      }
      log::info(kStartupTarget, "[LETHE-PATH] auto-corrected misconfigured custom path: {} \u2192 {}",
                *lethe_custom, corrected.string());
      // This run uses the corrected folder even if saving it failed; the next start then finds the
      // old value and corrects it again.
      lethe_custom = corrected.string();
    }
  }

  // The same root the Vezuz folder commands and the media folder's moves derive
  // from the settings: one taken from the data folder alone would, with a custom
  // media folder, hide at every start the fragments placed where they point.
  const fs::path lethe_root = media::lethe_root_dir(media_root, lethe_custom);

  // Nine shard folders are left alone, ten are moved. When `base` is itself the Vezuz root they
  // already lie where they belong.
  if (media::count_shard_dirs(base) > kOrphanShardThreshold && !same_path(base, lethe_root)) {
    if (const auto moved = media::recover_orphan_shard_dirs(base, lethe_root); moved > 0) {
      log::info(kStartupTarget, "[LETHE-PATH] auto-recovered {} orphan shard dirs ({} \u2192 {})", moved,
                base.string(), lethe_root.string());
    }
  }

  for (const fs::path& legacy : {base / "_stash", media_root / "_stash"}) {
    // A root that is itself named "_stash" must not be migrated into itself.
    if (!is_dir(legacy) || same_path(legacy, lethe_root)) continue;
    if (const auto moved = media::migrate_stash_fragments(legacy, lethe_root); moved > 0) {
      log::info(kStartupTarget, "[LETHE-PATH] migrated {} legacy _stash fragments \u2192 {}", moved,
                lethe_root.string());
    }
  }

  const fs::path stash = base / "stash";
  // Asked only now, because the moves above may have created the root. If it is absent, the whole
  // "stash" folder is renamed into its place; if it exists, the fragments are merged into it.
  if (!path_exists(lethe_root) && is_dir(stash)) {
    std::error_code ec;
    if (lethe_root.has_parent_path()) fs::create_directories(lethe_root.parent_path(), ec);
    // The rename sets `ec` afresh, so a parent folder that could not be created shows up as a
    // failed rename.
    fs::rename(stash, lethe_root, ec);
    if (!ec) {
      log::info(kStartupTarget, "[LETHE-PATH] migrated stash \u2192 lethe at {}", lethe_root.string());
    } else {
      log::warn(kStartupTarget, "[LETHE-PATH] stash \u2192 lethe rename {} \u2192 {} failed: {}", stash.string(),
                lethe_root.string(), ec.message());
    }
  } else if (path_exists(lethe_root) && is_dir(stash) && !same_path(stash, lethe_root)) {
    // Fragments still in the leftover folder move first, so deleting it loses none.
    (void)media::migrate_stash_fragments(stash, lethe_root);
    std::error_code ec;
    fs::remove_all(stash, ec);
    if (ec) log::warn(kStartupTarget, "[LETHE-PATH] cleanup leftover stash/ {} failed: {}", stash.string(), ec.message());
  }

  log::info(kStartupTarget, "[LETHE-PATH] resolved root: {}", lethe_root.string());
  // No step above returns early, so a repair that failed still ends with a root registered, the
  // same one the caller gets.
  media::set_lethe_root_override(lethe_root);
  return lethe_root;
}

std::optional<std::string> read_setting(store::Store& store, std::string_view key) {
  auto value = store.settings().get_config(key);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace quorbelle::desktop
