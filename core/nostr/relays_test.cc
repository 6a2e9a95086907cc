/*
 * Checks the built-in relay list itself and how the setting's text replaces it or falls back to
 * it.
 */
#include "core/nostr/relays.h"

#include <gtest/gtest.h>

#include <set>

#include "core/nostr/client.h"

namespace quorbelle::nostr {
namespace {

TEST(NostrRelays, TheBuiltInListIsThirtyDistinctRelayAddresses) {
  // A set drops duplicates, so a size of 30 shows that no address is repeated.
  std::set<std::string_view> seen(DEFAULT_NOSTR_RELAYS.begin(), DEFAULT_NOSTR_RELAYS.end());
  EXPECT_EQ(seen.size(), 30u);
  for (auto url : DEFAULT_NOSTR_RELAYS) EXPECT_TRUE(parse_relay_url(url)) << url;
  EXPECT_EQ(relays_from_setting(default_relays_setting()), default_nostr_relays());
  // The first 26 characters run just past the first comma, which shows that no space follows it.
  EXPECT_EQ(default_relays_setting().substr(0, 26), R"(["wss://relay.damus.io","w)");
}

TEST(NostrRelays, TheSettingReplacesTheBuiltInList) {
  EXPECT_EQ(relays_from_setting(R"(["wss://127.0.0.1:7001","wss://127.0.0.1:7002"])"),
            (std::vector<std::string>{"wss://127.0.0.1:7001", "wss://127.0.0.1:7002"}));
  // An entry that is no relay address is kept for the pool to refuse and report.
  EXPECT_EQ(relays_from_setting(R"(["ws://plain"])"), std::vector<std::string>{"ws://plain"});
  // Absent, unparsable, empty and non-array settings all fall back. In the mixed array, the number
  // 1 makes the valid address beside it be dropped too.
  for (std::optional<std::string> unusable :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"[]"},
        std::optional<std::string>{"nonsense"}, std::optional<std::string>{R"(["wss://a",1])"},
        std::optional<std::string>{R"({"a":"wss://a"})"}}) {
    EXPECT_EQ(relays_from_setting(unusable), default_nostr_relays()) << unusable.value_or("(absent)");
  }
}

}  // namespace
}  // namespace quorbelle::nostr
