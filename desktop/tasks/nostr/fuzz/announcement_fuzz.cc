// Any bytes as the tags of a relay's announcement (a line per tag, its texts
// apart by tabs): the registry record they describe keeps its bounds and is
// never seen later than now.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/lethe/registry.h"
#include "desktop/tasks/nostr/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle;
  nostr::Tags tags;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    nostr::Tag& tag = tags.emplace_back();
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t end = std::min(line.find('\t', at), line.size());
      tag.emplace_back(line.substr(at, end - at));
      at = end + 1;
    }
  }
  const auto parsed = desktop::tasks::parse_announcement(tags);
  (void)desktop::tasks::short_peer_id(parsed.peer_id);
  constexpr std::int64_t kNow = 1'700'000'000;
  for (const std::int64_t created_at : {kNow - 60, kNow + 3600, std::int64_t{-1}}) {
    auto record = desktop::tasks::lethe_peer_from(parsed, created_at, kNow);
    if (!record) continue;
    if (record->multiaddrs.size() > lethe::kMaxPeerAddresses) std::abort();
    if (record->shard_prefixes.size() > lethe::kMaxPeerPrefixes) std::abort();
    if (record->last_seen > static_cast<std::uint64_t>(kNow)) std::abort();
  }
  return 0;
}
