/*
 * Checks that both list filters keep the valid items in order and drop the rest silently.
 */
#include "desktop/network/collections.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace quorbelle::network {
namespace {

TEST(CollectionsTest, MultiaddrLines) {
  const std::string peer = "12D3KooWRBhwfeP2Y7TCx1Q6YJ3JX6xTyxL2eRdwwwPw5EV2Ue2f";
  // Four lines go in: an address ended by CR LF, an empty one, text that is no address, and a last
  // address without a line end; the first and last come back.
  auto got = parse_multiaddr_lines("/ip4/1.2.3.4/tcp/1/p2p/" + peer + "\r\n\nnot an address\n/ip4/5.6.7.8/tcp/2");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to_string(), "/ip4/1.2.3.4/tcp/1/p2p/" + peer);
  EXPECT_EQ(got[1].to_string(), "/ip4/5.6.7.8/tcp/2");
  EXPECT_TRUE(parse_multiaddr_lines("/ip4/1.2.3.4/tcp/1 \n").empty());  // no trimming
  EXPECT_TRUE(parse_multiaddr_lines("").empty());
}

TEST(CollectionsTest, JsonStringItems) {
  std::vector<nlohmann::json> values = {1, "music", nlohmann::json::object({{"a", "b"}}), nullptr, "art",
                                        nlohmann::json::array({"x"})};
  EXPECT_EQ(json_string_items(values), (std::vector<std::string>{"music", "art"}));
}

}  // namespace
}  // namespace quorbelle::network
