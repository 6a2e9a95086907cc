#pragma once
// The local copy of the group directory as the explore view reads it: every
// entry as a card marked when joined, newest first, and the text and tag
// filters that searching applies. Comparison is on the full Unicode lower-case
// mapping of both sides, so "AMI" finds "Amigos" and "Camila", and accents
// count ("Fútbol" is not "futbol").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/ui/message_records.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop::commands {

inline constexpr std::uint64_t kDefaultDirectoryPage = 20;
inline constexpr std::uint64_t kMaxDirectoryPage = 100;
inline constexpr std::uint64_t kDefaultTrending = 10;
inline constexpr std::uint64_t kMaxTrending = 50;

// The full Unicode lower-case mapping (ICU, root locale) of UTF-8 text.
std::string unicode_lower(std::string_view text);

// Every directory entry as a card, is_joined marked, sorted by created_at,
// newest first; entries of equal time keep the store's order.
Result<std::vector<ui::GroupCard>> directory_listing(store::Store& store);

// Keeps the cards whose id, name, description or creator name holds the
// lower-cased query (no query filter when it is empty), then those with a tag
// equal to the lower-cased tag (none when it is empty or "todos").
void apply_directory_filters(std::vector<ui::GroupCard>& cards, std::string_view query, std::string_view tag);

// A page of the paged search: 0 gives 20, more than 100 gives 100.
std::uint64_t directory_page_size(std::uint64_t limit);
// The trending list: 0 gives 10, more than 50 gives 50.
std::uint64_t trending_count(std::uint64_t limit);

}  // namespace quorbelle::desktop::commands
