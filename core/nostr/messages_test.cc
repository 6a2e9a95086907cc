/*
 * Checks the message code in both directions: requests are compared with their exact text, one
 * sample event is run against a table of filters, and good and malformed frames go through the two
 * parsers. Good frames are unwrapped with value() and inspected field by field. Refused relay
 * frames must also carry the invalid-data code, while refused client frames need only fail.
 */
#include "core/nostr/messages.h"

#include <gtest/gtest.h>

namespace quorbelle::nostr {
namespace {

TEST(NostrMessages, WritesRequestsWithTheGivenAttributesOnly) {
  Filter filter;
  filter.kinds = {10100};
  filter.d_tags = {"qrbl3"};
  filter.since = 1700000000;
  filter.limit = 2000;
  // Comparing the whole text pins the attribute order and the absence of spaces, and shows that
  // unset attributes leave no trace.
  EXPECT_EQ(req_message("s1", {filter}),
            R"(["REQ","s1",{"kinds":[10100],"#d":["qrbl3"],"since":1700000000,"limit":2000}])");
  // A quote inside the id has to come out escaped, or it would end the JSON string early.
  EXPECT_EQ(req_message("s\"2", {Filter{}}), R"(["REQ","s\"2",{}])");
  EXPECT_EQ(close_message("s1"), R"(["CLOSE","s1"])");
  // What the relay reads back is what was asked.
  auto parsed = parse_client_message(req_message("s1", {filter})).value();
  ASSERT_EQ(parsed.filters.size(), 1u);
  EXPECT_EQ(parsed.filters[0], filter);
}

TEST(NostrMessages, MatchesFilters) {
  Event e;
  e.id = "aa";
  e.pubkey = "bb";
  e.kind = 10100;
  e.created_at = 100;
  // The first tag has the wanted value under another name, and the second has the right name with
  // another value, so by_d can only match at the third. wrong_d finds no hit and so also reaches
  // the last tag, which has no value to read.
  e.tags = {{"t", "qrbl3"}, {"d", "other"}, {"d", "qrbl3"}, {"d"}};
  struct Case {
    Filter filter;
    bool matches;
  };
  Filter by_d;
  by_d.d_tags = {"qrbl3"};
  Filter wrong_d;
  wrong_d.d_tags = {"nope"};
  Filter kinds;
  kinds.kinds = {1, 10100};
  Filter wrong_kind;
  wrong_kind.kinds = {1};
  // The event is dated 100, so a since of 100 must match and 101 must not; likewise an until of 99
  // excludes it.
  Filter since_equal;
  since_equal.since = 100;
  Filter since_after;
  since_after.since = 101;
  Filter until_before;
  until_before.until = 99;
  Filter author;
  author.authors = {"bb"};
  Filter wrong_id;
  wrong_id.ids = {"cc"};
  const Case cases[] = {{Filter{}, true},     {by_d, true},         {wrong_d, false},
                        {kinds, true},        {wrong_kind, false},  {since_equal, true},
                        {since_after, false}, {until_before, false}, {author, true},
                        {wrong_id, false}};
  for (const auto& c : cases) EXPECT_EQ(c.filter.matches(e), c.matches) << c.filter.to_json();
}

TEST(NostrMessages, ParsesRelayMessages) {
  auto ok = parse_relay_message(R"(["OK","abc",false,"blocked: no"])").value();
  EXPECT_EQ(ok.type, RelayMessage::Type::kOk);
  EXPECT_EQ(ok.event_id, "abc");
  EXPECT_FALSE(ok.accepted);
  EXPECT_EQ(ok.message, "blocked: no");
  auto eose = parse_relay_message(R"(["EOSE","s1"])").value();
  EXPECT_EQ(eose.type, RelayMessage::Type::kEose);
  EXPECT_EQ(eose.subscription_id, "s1");
  auto closed = parse_relay_message(R"(["CLOSED","s1","error: bye"])").value();
  EXPECT_EQ(closed.type, RelayMessage::Type::kClosed);
  EXPECT_EQ(closed.message, "error: bye");
  auto notice = parse_relay_message(R"(["NOTICE","hi"])").value();
  EXPECT_EQ(notice.message, "hi");
  auto event = parse_relay_message(
                   R"(["EVENT","s1",{"id":"i","pubkey":"p","created_at":5,"kind":1,"tags":[["d","x"]],"content":"c","sig":"s"}])")
                   .value();
  EXPECT_EQ(event.type, RelayMessage::Type::kEvent);
  EXPECT_EQ(event.event.tags[0][1], "x");
}

TEST(NostrMessages, RefusesMalformedRelayMessages) {
  // The cases cover wrong outer types, missing or mistyped elements, a byte that is not UTF-8, a
  // cut-off frame and one byte over the size limit. The last case is 200000 bytes, below that
  // limit, so its deep nesting does reach the JSON parser.
  const std::string cases[] = {
      "",
      "not json",
      "{}",
      "[]",
      "[1]",
      R"(["WHAT","x"])",
      R"(["EVENT"])",
      R"(["EVENT","s1"])",
      R"(["EVENT","s1",[]])",
      R"(["EVENT",5,{}])",
      R"(["OK","id"])",
      R"(["OK","id","true",""])",
      R"(["EOSE"])",
      R"(["NOTICE"])",
      R"(["NOTICE",{"a":1}])",
      std::string("[\"NOTICE\",\"\xff\"]"),
      "[\"EOSE\",\"s1\"",
      std::string(kMaxMessageBytes + 1, '['),
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const auto& text : cases) {
    auto parsed = parse_relay_message(text);
    // Only the first 40 characters are printed, as some cases are very long. ASSERT stops here
    // because the next line reads the error, which exists only after a failure.
    ASSERT_FALSE(parsed) << text.substr(0, 40);
    EXPECT_EQ(parsed.error().code(), ErrorCode::kInvalidData);
  }
}

TEST(NostrMessages, ParsesClientMessages) {
  auto close = parse_client_message(R"(["CLOSE","s1"])").value();
  EXPECT_EQ(close.type, ClientMessage::Type::kClose);
  EXPECT_FALSE(parse_client_message(R"(["REQ",""])"));
  // 65 characters is one more than the longest id allowed.
  EXPECT_FALSE(parse_client_message("[\"REQ\",\"" + std::string(65, 'x') + "\"]"));
  EXPECT_FALSE(parse_client_message(R"(["REQ","s",{"kinds":["1"]}])"));
  EXPECT_FALSE(parse_client_message(R"(["REQ","s",{"since":"yesterday"}])"));
}

}  // namespace
}  // namespace quorbelle::nostr
