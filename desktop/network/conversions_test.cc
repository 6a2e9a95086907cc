/*
 * Checks the conversions against fixed results, with missing and malformed inputs beside the good
 * ones. The clock test changes TZ for the whole process and puts it back at its end, so nothing
 * that reads local time should run beside it in the same process. The other tests build their
 * inputs in place and share no state.
 */
#include "desktop/network/conversions.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quorbelle::network {
namespace {

TEST(ConversionsTest, ClockTextInLocalTime) {
  const char* before = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer getenv returned.
  std::string saved = before ? before : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // EXPECT rather than ASSERT lets a failed check still reach the code that restores TZ.
  EXPECT_EQ(format_time_hhmm(0), "00:00");
  EXPECT_EQ(format_time_hhmm(13 * 3600 + 7 * 60 + 59), "13:07");
  ::setenv("TZ", "UTC-2", 1);  // two hours east
  ::tzset();
  EXPECT_EQ(format_time_hhmm(0), "02:00");
  // No calendar year holds it.
  EXPECT_EQ(format_time_hhmm(INT64_MAX), std::nullopt);
  // An unset TZ and an empty one mean different things to tzset, so the variable is removed again
  // if it was not there before.
  if (before) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ConversionsTest, SendersCreatorsAndRegistry) {
  const PeerId peer = PeerId::random();
  EXPECT_EQ(*peer_id_result_text(PeerId::from_bytes(peer.to_bytes())), peer.to_base58());
  // Three bytes do not parse as a peer id, which gives a real error whose message must come
  // through unchanged.
  auto bad = PeerId::from_bytes(Bytes{1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(peer_id_result_text(bad).error().message(), bad.error().message());

  const Bytes stored = peer.to_bytes();
  EXPECT_EQ(stored_text_equals(std::nullopt, stored), Answer::kAbsent);
  EXPECT_EQ(stored_text_equals(stored, stored), Answer::kYes);
  EXPECT_EQ(stored_text_equals(stored, PeerId::random().to_bytes()), Answer::kNo);
  // A stored value that is only a prefix of the given one must not count as equal.
  EXPECT_EQ(stored_text_equals(Bytes{1, 2}, Bytes{1, 2, 3}), Answer::kNo);

  std::vector<wire::LethePeer> registry{wire::LethePeer{peer}};
  EXPECT_EQ(is_registered_lethe_peer(nullptr, peer), Answer::kAbsent);  // busy: not had at once
  EXPECT_EQ(is_registered_lethe_peer(&registry, peer), Answer::kYes);
  EXPECT_EQ(is_registered_lethe_peer(&registry, PeerId::random()), Answer::kNo);
}

TEST(ConversionsTest, GroupsImagesAndFiles) {
  wire::Group group;
  group.id = std::string(64, 'a');
  group.name = "Cocina";
  group.description = "Recetas";
  EXPECT_EQ(group_name_of(group), "Cocina");
  EXPECT_EQ(group_name_of(std::nullopt), std::nullopt);
  EXPECT_EQ(group_name_and_description(group), std::make_pair(std::string("Cocina"), std::string("Recetas")));
  wire::Group other = group;
  other.id = std::string(64, 'b');
  // Three groups with two distinct ids: the repeated one collapses.
  EXPECT_EQ(group_id_set({group, other, group}).size(), 2u);

  EXPECT_EQ(image_dimensions(media::decode_image(Bytes{'n', 'o', 't'})), std::nullopt);
  EXPECT_EQ(make_inline_thumbnail(std::nullopt), std::nullopt);
  EXPECT_EQ(make_inline_thumbnail(Bytes{'n', 'o', 't'}), std::nullopt);

  EXPECT_EQ(file_name_text("/tmp/fotos/playa.jpg"), "playa.jpg");
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  EXPECT_EQ(file_name_text(std::filesystem::path("/tmp/\xff\xfe.jpg")), std::nullopt);

  Result<int> failed = io_error("disco lleno");
  EXPECT_EQ(save_error_text(std::move(failed)).error().message(), "Error guardando: disco lleno");
  EXPECT_EQ(*save_error_text(Result<int>(7)), 7);
}

TEST(ConversionsTest, ConnectionTexts) {
  PeerConnectionLabels two{{3, {"DIRECT:/ip4/1.2.3.4/tcp/1", TimePoint{}}}, {5, {"RELAY:/dns4/x/tcp/1", TimePoint{}}}};
  auto text = available_conns_text(&two);
  ASSERT_TRUE(text);
  // Table order is not defined; both entries, joined without a space.
  EXPECT_TRUE(*text == "conn=3:DIRECT:/ip4/1.2.3.4/tcp/1,conn=5:RELAY:/dns4/x/tcp/1" ||
              *text == "conn=5:RELAY:/dns4/x/tcp/1,conn=3:DIRECT:/ip4/1.2.3.4/tcp/1")
      << *text;
  // A null table gives nullopt, which the marker then replaces.
  EXPECT_EQ(text_or_none_marker(available_conns_text(nullptr)), "<none>");
  EXPECT_EQ(text_or_none_marker(std::string("x")), "x");
}

}  // namespace
}  // namespace quorbelle::network
