/*
 * Exercises the settings methods against a real store and the parsers of config values without
 * one. The store tests set up rows through the methods or, for states these don't produce, through
 * raw SQL, then read back both by key and by row count. The parser test pins which spellings are
 * accepted, including the limits of 64 bits.
 */
#include "core/store/settings.h"

#include <gtest/gtest.h>

#include "core/store/config_keys.h"
#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, ConfigAbsentSetAndReplace) {
  // The star unwraps the Result, so a missing key is a successful read that holds nullopt; an
  // empty value, as stored next, stays distinct from it.
  EXPECT_EQ(*store_->settings().get_config("never"), std::nullopt);
  ASSERT_TRUE(store_->settings().set_config("k", ""));
  EXPECT_EQ(*store_->settings().get_config("k"), std::optional<std::string>(""));
  ASSERT_TRUE(store_->settings().set_config("k", "second"));
  EXPECT_EQ(*store_->settings().get_config("k"), std::optional<std::string>("second"));
  // Replacing must leave a single row for the key.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM config WHERE key = 'k'"), 1);
}

TEST_F(StoreTest, SetConfigsWritesAllOrNone) {
  const std::pair<std::string_view, std::string_view> both[] = {{"a", "1"}, {"b", "2"}};
  ASSERT_TRUE(store_->settings().set_configs(both));
  EXPECT_EQ(*store_->settings().get_config("b"), std::optional<std::string>("2"));
  // The trigger fails the second insert of the batch below, after "a" has already been overwritten
  // inside the transaction.
  exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON config WHEN NEW.key = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  const std::pair<std::string_view, std::string_view> half[] = {{"a", "changed"}, {"bad", "x"}};
  EXPECT_FALSE(store_->settings().set_configs(half));
  // Still "1" shows that the overwrite was rolled back, not merely that the batch stopped.
  EXPECT_EQ(*store_->settings().get_config("a"), std::optional<std::string>("1"));
  EXPECT_EQ(*store_->settings().get_config("bad"), std::nullopt);
}

TEST_F(StoreTest, ConfigValueOfWrongClassIsAnError) {
  // x'05' is a blob, which SQLite keeps as a blob even in a text column, so the typed read fails
  // instead of converting it or reporting the key as absent.
  exec("INSERT INTO config (key, value) VALUES ('n', x'05');");
  EXPECT_FALSE(store_->settings().get_config("n"));
}

TEST_F(StoreTest, RenamePrefixKeepsExistingNewKeys) {
  ASSERT_TRUE(store_->settings().set_config("stash:enabled", "true"));
  ASSERT_TRUE(store_->settings().set_config("stash:capacity_gb", "20"));
  // Already present under the new prefix, so the copy of "stash:enabled" is ignored and "false"
  // survives; the old row is deleted all the same.
  ASSERT_TRUE(store_->settings().set_config("lethe:enabled", "false"));
  ASSERT_TRUE(store_->settings().set_config("other:key", "x"));
  ASSERT_TRUE(store_->settings().rename_config_prefix("stash:", "lethe:"));
  EXPECT_EQ(*store_->settings().get_config("lethe:enabled"), std::optional<std::string>("false"));
  EXPECT_EQ(*store_->settings().get_config("lethe:capacity_gb"), std::optional<std::string>("20"));
  EXPECT_EQ(*store_->settings().get_config("stash:enabled"), std::nullopt);
  EXPECT_EQ(*store_->settings().get_config("other:key"), std::optional<std::string>("x"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM config WHERE key LIKE 'stash:%'"), 0);
  ASSERT_TRUE(store_->settings().rename_config_prefix("stash:", "lethe:"));  // nothing left: no change
  EXPECT_EQ(*store_->settings().get_config("lethe:capacity_gb"), std::optional<std::string>("20"));
}

TEST(ConfigParseTest, NumbersAndBooleans) {
  using namespace config_keys;
  EXPECT_EQ(parse_unsigned("50"), 50u);
  EXPECT_EQ(parse_unsigned("+7"), 7u);
  // One leading plus is fine, but spaces, exponents and a second sign are not. The last entry is
  // 2^64, one more than 64 unsigned bits hold.
  for (auto bad : {"", "-5", " 5", "5 ", "abc", "1e3", "++1", "18446744073709551616"}) {
    EXPECT_EQ(parse_unsigned(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_signed("-5"), -5);
  // The lowest value has no positive counterpart in 64 bits: the same digits without the minus
  // must be refused.
  EXPECT_EQ(parse_signed("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_signed("+-1"), std::nullopt);
  EXPECT_EQ(parse_signed("-+1"), std::nullopt);
  EXPECT_TRUE(parse_bool("true"));
  EXPECT_FALSE(parse_bool("TRUE"));
  EXPECT_FALSE(parse_bool("1"));
  EXPECT_EQ(rep_first_seen_key("g", "p"), "rep:first_seen:g:p");
}

}  // namespace
}  // namespace quorbelle::store
