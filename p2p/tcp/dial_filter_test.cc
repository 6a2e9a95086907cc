/*
 * Checks the dial filter against chosen subnet lists, and how interface addresses are condensed
 * into such a list. The list and the loopback variable belong to the whole process, so the fixture
 * clears the variable around each test and restores the earlier list afterwards. Addresses are
 * parsed from text, and a parse failure is reported by itself rather than passing for a refusal.
 */
#include "p2p/tcp/dial_filter.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace p2p::tcp {
namespace {

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

bool allows(const char* text) {
  auto addr = Multiaddr::from_string(text);
  EXPECT_TRUE(addr) << text;
  return addr && dial_filter_allows(*addr);
}

class DialFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is saved but not emptied, so a test whose result depends on it must install its own
    // first.
    saved_ = local_subnets();
    ::unsetenv(kAllowLoopbackEnv);
  }
  void TearDown() override {
    replace_local_subnets(saved_);
    ::unsetenv(kAllowLoopbackEnv);
  }
  std::vector<Subnet> saved_;
};

TEST_F(DialFilter, CensusSortsMasksAndDropsDuplicatesAndLocalOnlyAddresses) {
  auto list = census_subnets({{ip(192, 168, 1, 23), 24},
                              {ip(10, 20, 30, 40), 8},
                              {ip(192, 168, 1, 99), 24},
                              {ip(127, 0, 0, 1), 8},
                              {ip(169, 254, 3, 4), 16},
                              {ip(0, 0, 0, 0), 0},
                              {ip(8, 8, 8, 8), 40}});
  std::vector<Subnet> expected = {
      {ip(8, 8, 8, 8), 0xFFFFFFFFu}, {ip(10, 0, 0, 0), 0xFF000000u}, {ip(192, 168, 1, 0), 0xFFFFFF00u}};
  EXPECT_EQ(list, expected);
  EXPECT_TRUE(replace_local_subnets(list));
  EXPECT_FALSE(replace_local_subnets(list));
}

TEST_F(DialFilter, AddressesAgainstTwoLocalSubnets) {
  replace_local_subnets(census_subnets({{ip(192, 168, 1, 23), 24}, {ip(10, 20, 30, 40), 8}}));
  struct Case {
    const char* addr;
    bool allowed;
  };
  const Case cases[] = {
      {"/ip6/2001:db8::1/tcp/4001", false},
      {"/ip6/::1/udp/4001/quic-v1", false},
      {"/dns4/example.com/tcp/4001/p2p-circuit/ip6/::1", false},
      {"/ip4/192.168.1.77/tcp/4001", true},
      {"/ip4/10.9.9.9/tcp/4001", true},
      {"/ip4/192.168.2.5/tcp/4001", false},
      {"/ip4/172.20.0.5/tcp/4001", false},
      {"/ip4/172.32.0.5/tcp/4001", true},
      {"/ip4/100.128.0.1/tcp/4001", true},
      {"/ip4/100.64.1.1/tcp/4001", false},
      {"/ip4/169.254.10.1/tcp/4001", false},
      {"/ip4/0.0.0.0/tcp/4001", false},
      {"/ip4/127.0.0.1/tcp/4001", false},
      {"/dns4/example.com/tcp/4001", true},
  };
  for (const auto& c : cases) EXPECT_EQ(allows(c.addr), c.allowed) << c.addr;
}

TEST_F(DialFilter, EmptyListAllowsPrivateButNotLinkLocal) {
  replace_local_subnets({});
  EXPECT_TRUE(allows("/ip4/192.168.2.5/tcp/4001"));
  EXPECT_TRUE(allows("/ip4/172.20.0.5/tcp/4001"));
  EXPECT_FALSE(allows("/ip4/169.254.10.1/tcp/4001"));
  EXPECT_FALSE(allows("/ip4/0.0.0.0/tcp/4001"));
}

// Loopback is decided before the subnet list is consulted, so this test need not install one.
TEST_F(DialFilter, LoopbackOnlyWithTheEnvironmentSwitchEvenWhenEmpty) {
  EXPECT_FALSE(allows("/ip4/127.0.0.1/tcp/4001"));
  ::setenv(kAllowLoopbackEnv, "", 1);
  EXPECT_TRUE(allows("/ip4/127.0.0.1/tcp/4001"));
  ::setenv(kAllowLoopbackEnv, "\xff", 1);
  // The byte 0xFF cannot occur in valid UTF-8, so this value counts as unset.
  EXPECT_FALSE(allows("/ip4/127.0.0.1/tcp/4001"));
}

}  // namespace
}  // namespace p2p::tcp
