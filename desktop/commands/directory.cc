// The directory commands: the local copy of the group directory listed newest
// first, searched by text and tag, paged, ordered by members, and counted.
#include "desktop/commands/directory.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "core/ui/message_records.h"
#include "core/ui/to_json.h"
#include "desktop/commands/command_support.h"
#include "desktop/events/command_projections.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

using runtime::Task;

// Collects the ids into a lookup set, which the card collectors take along with the directory
// entries.
events::JoinedGroupIds joined_ids(const std::vector<wire::Group>& joined) {
  events::JoinedGroupIds ids;
  for (const wire::Group& g : joined) ids.insert(g.id);
  return ids;
}

// The query must already be in lower case, as apply_directory_filters passes it; only the card's
// fields are lowered here. A match anywhere inside any one of the four fields is enough.
bool query_matches(const ui::GroupCard& card, const std::string& query) {
  for (const std::string* field : {&card.id, &card.name, &card.description, &card.creator_name}) {
    if (unicode_lower(*field).find(query) != std::string::npos) return true;
  }
  return false;
}

// Compares whole tags, unlike the text query: "art" does not match a card tagged "arte". The tag
// must arrive in lower case.
bool tag_matches(const ui::GroupCard& card, const std::string& tag) {
  return std::any_of(card.tags.begin(), card.tags.end(),
                     [&](const std::string& t) { return unicode_lower(t) == tag; });
}

// A null query means no filtering. The tag is read only when the query is given, so a caller
// passes both pointers or neither.
Task<CommandReply> answer_listing(const DispatchContext& ctx, const std::string* query,
                                  const std::string* tag) {
  auto cards = directory_listing(*app_state(ctx).store);
  if (!cards) co_return error_answer(cards.error());
  if (query != nullptr) apply_directory_filters(*cards, *query, *tag);
  co_return json_answer(ui::to_json(*cards));
}

Task<CommandReply> discover_groups(const DispatchContext& ctx, Args) {
  CommandReply reply = co_await answer_listing(ctx, nullptr, nullptr);
  co_return reply;
}

Task<CommandReply> search_groups(const DispatchContext& ctx, Args args) {
  // The pointers stay valid across the await because args is a parameter held in this coroutine's
  // frame until it finishes.
  CommandReply reply = co_await answer_listing(ctx, &args.string(0), &args.string(1));
  co_return reply;
}

Task<CommandReply> search_groups_remote(const DispatchContext& ctx, Args args) {
  const std::uint64_t page_size = directory_page_size(args.u64(4));
  auto cards = directory_listing(*app_state(ctx).store);
  if (!cards) co_return error_answer(cards.error());
  apply_directory_filters(*cards, args.string(0), args.string(1));
  // Counted after filtering but before the page is cut, so the page learns how many cards match in
  // total.
  const std::uint64_t total = cards->size();
  const std::uint64_t offset = args.u64(3);
  std::vector<ui::GroupCard> page;
  // An offset at or past the end answers an empty page with the true total. The check also keeps
  // total - offset from wrapping around. With 45 matches, offset 40 and a page size of 20, min(20,
  // 5) takes cards 40 to 44.
  if (offset < total) {
    const auto first = cards->begin() + static_cast<std::ptrdiff_t>(offset);
    const auto last = first + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(page_size, total - offset));
    page.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  co_return json_answer(ui::to_json(ui::DirectoryPage::make(std::move(page), total, offset)));
}

Task<CommandReply> get_trending_groups(const DispatchContext& ctx, Args args) {
  store::Store& store = *app_state(ctx).store;
  auto joined = store.groups().list_groups();
  if (!joined) co_return error_answer(joined.error());
  auto entries = store.groups().list_directory();
  if (!entries) co_return error_answer(entries.error());
  std::vector<ui::TrendingGroup> cards = events::collect_trending_cards(*entries, joined_ids(*joined));
  // Sorting has to come before the cut, or groups with many members could be dropped. Groups of
  // equal size keep the order the collector gave them.
  std::stable_sort(cards.begin(), cards.end(), [](const ui::TrendingGroup& a, const ui::TrendingGroup& b) {
    return a.member_count > b.member_count;
  });
  // Taking the smaller of the two sizes means resize can only shorten the list, never pad it with
  // blank cards.
  cards.resize(std::min<std::size_t>(cards.size(), trending_count(args.u64(0))));
  co_return json_answer(ui::to_json(cards));
}

Task<CommandReply> get_directory_stats(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  auto count = s.store->groups().count_directory();
  // A failed count is answered as 0 instead of an error, so the peer count still reaches the page.
  // The reply is a two-element array, entries first and peers second.
  const std::uint64_t entries = count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
  const std::vector<crypto::PeerId> connected = co_await s.network.get_connected_peers();
  const std::uint64_t peers = connected.size();
  co_return json_answer(ui::to_json(std::vector<std::uint64_t>{entries, peers}));
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Fails if either read fails, so a listing is never built without the joined groups. Cards with
// the same created_at keep the collector's order.
Result<std::vector<ui::GroupCard>> directory_listing(store::Store& store) {
  auto entries = store.groups().list_directory();
  if (!entries) return entries.error();
  auto joined = store.groups().list_groups();
  if (!joined) return joined.error();
  std::vector<ui::GroupCard> cards = events::collect_directory_cards(*entries, joined_ids(*joined));
  std::stable_sort(cards.begin(), cards.end(), [](const ui::GroupCard& a, const ui::GroupCard& b) {
    return a.created_at > b.created_at;
  });
  return cards;
}

void apply_directory_filters(std::vector<ui::GroupCard>& cards, std::string_view query,
                             std::string_view tag) {
  const std::string q = unicode_lower(query);
  const std::string t = unicode_lower(tag);
  if (!q.empty()) std::erase_if(cards, [&](const ui::GroupCard& c) { return !query_matches(c, q); });
  if (!t.empty() && t != "todos")
    std::erase_if(cards, [&](const ui::GroupCard& c) { return !tag_matches(c, t); });
}

// Zero selects the default page size instead of an empty page; larger requests are capped at the
// maximum.
std::uint64_t directory_page_size(std::uint64_t limit) {
  if (limit == 0) return kDefaultDirectoryPage;
  return std::min(limit, kMaxDirectoryPage);
}

// Zero selects the default here too, so a caller cannot ask for an empty list.
std::uint64_t trending_count(std::uint64_t limit) {
  if (limit == 0) return kDefaultTrending;
  return std::min(limit, kMaxTrending);
}

void register_directory_commands(Dispatcher& d) {
  d.set_body("discover_groups", discover_groups);
  d.set_body("search_groups", search_groups);
  d.set_body("search_groups_remote", search_groups_remote);
  d.set_body("get_trending_groups", get_trending_groups);
  d.set_body("get_directory_stats", get_directory_stats);
}

}  // namespace quorbelle::desktop::commands
