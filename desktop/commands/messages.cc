// The message commands: the pages of a group's messages, its media messages,
// and sending a text message.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/crypto/uuid.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/ui/to_json.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/message_view.h"
#include "desktop/nerve/nerve_push.h"
#include "desktop/state/app_state.h"
#include "p2p/gossipsub/router.h"

namespace quorbelle::desktop::commands {
namespace {

using runtime::Task;

inline constexpr std::uint64_t kDefaultPage = 50;

// The page size asked for: 50 when absent. The store reads a negative limit as
// "no limit", so a size beyond its range is the largest it has.
std::int64_t page_limit(const Args& args, std::size_t index) {
  // The clamp must come before the cast: 18446744073709551615 becomes 9223372036854775807, where a
  // bare cast would give -1. A size of 0 passes through unchanged and gives an empty page.
  const std::uint64_t asked = args.present(index) ? args.u64(index) : kDefaultPage;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(asked, std::numeric_limits<std::int64_t>::max()));
}

// The caller makes one context for the whole page, so the media root setting is read once and not
// for each message. The order of the messages is kept.
std::string views_json(const std::vector<wire::ChatMessage>& messages, const MessageViewContext& ctx) {
  std::vector<ui::MessageView> views;
  views.reserve(messages.size());
  for (const wire::ChatMessage& m : messages) views.push_back(to_ui_message(m, ctx));
  return ui::to_json(views);
}

Task<CommandReply> get_messages(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& group_id = args.string(0);
  auto page = s.store->messages().list_recent_messages(group_id, page_limit(args, 1));
  if (!page) {
    log::error(kMessagesTarget, "[CMD] get_messages ERROR for group {}: {}", group_id,
               page.error().message());
    co_return error_answer(page.error());
  }
  log::info(kMessagesTarget, "[CMD] get_messages group={} returned {} msgs", first_chars(group_id, 12),
            page->size());
  co_return json_answer(views_json(*page, message_view_context(s)));
}

// The cursor is a timestamp plus an optional message id. The id separates messages of the same
// timestamp; without it, all messages of that timestamp are left out of the page.
Task<CommandReply> get_messages_before(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string before_id = args.present(2) ? args.string(2) : std::string();
  auto page =
      s.store->messages().list_messages_before(args.string(0), args.i64(1), before_id, page_limit(args, 3));
  if (!page) co_return error_answer(page.error());
  co_return json_answer(views_json(*page, message_view_context(s)));
}

// Takes no page size, unlike the two paging commands.
Task<CommandReply> get_group_media(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string& group_id = args.string(0);
  auto media = s.store->messages().list_group_media_messages(group_id);
  if (!media) co_return error_answer(media.error());
  std::string json = views_json(*media, message_view_context(s));
  log::info(kMessagesTarget, "[CMD] get_group_media group={} returned {} media items",
            first_chars(group_id, 12), media->size());
  co_return json_answer(std::move(json));
}

// The reply reference to keep: a message known to be of another group (and not
// of this one) cannot be answered here, so the reference is dropped; one that is
// not stored here (older history) is kept as given.
std::string reply_reference(store::Store& store, const std::string& group_id, std::string reply_to_id) {
  if (reply_to_id.empty()) return reply_to_id;
  auto here = store.messages().get_message_sender(group_id, reply_to_id);
  // A failed lookup keeps the reference, as does a sender found in this group. Only a lookup that
  // worked and found no one goes on to the next question.
  if (!here || *here) return reply_to_id;
  // This lookup takes no group, so a text found here after the miss above must belong to a message
  // of another group.
  if (store.messages().get_message_text(reply_to_id)) {
    log::warn(kMessagesTarget,
              "[CMD] send_message: reply target {} belongs to another group; sent as no reply",
              first_chars(reply_to_id, 8));
    return {};
  }
  return reply_to_id;
}

Task<CommandReply> send_message(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  std::string sender_name;
  {
    // The inner block ends the lock on the profile before the store and network work begins.
    // Without a profile the sender name stays empty.
    auto profile = co_await s.profile->lock();
    if (profile) sender_name = (*profile)->display_name;
  }

  wire::ChatMessage message;
  message.group_id = args.string(0);
  message.sender_peer_id = s.local_peer_id.to_bytes();
  message.sender_name = std::move(sender_name);
  message.text = args.string(1);
  message.reply_to_id =
      reply_reference(*s.store, message.group_id, args.present(2) ? args.string(2) : std::string());
  // answered_key is handed the message as filled so far, so the group and the settled reply target
  // must be in place first. Id and timestamp come from one stamp and must be used together.
  wire::MessageKey stamp = wire::next_message_stamp(runtime::unix_millis(), answered_key(*s.store, message));
  message.id = std::move(stamp.id);
  message.timestamp = stamp.timestamp;

  wire::GossipEnvelope envelope;
  envelope.envelope_type = static_cast<std::int32_t>(wire::EnvelopeType::kChat);
  envelope.payload = message.encode();
  envelope.sender_peer_id = message.sender_peer_id;
  envelope.timestamp = message.timestamp;
  // Encoded once: the same bytes are measured, published and pushed.
  Bytes bytes = envelope.encode();
  // Gossip would refuse it and no one would receive it: it is not sent, and not
  // kept as sent either.
  const std::string topic = wire::group_topic(message.group_id);
  // The size tested is that of the whole encoded envelope, not of the text alone.
  if (!p2p::gossipsub::publish_fits(p2p::gossipsub::Config{}, s.local_peer_id, topic, bytes.size())) {
    log::warn(kMessagesTarget, "[CMD] send_message: {} bytes are more than gossip carries; not sent", bytes.size());
    co_return CommandReply::error("El mensaje es demasiado grande para enviarlo");
  }

  // Storing comes before sending, so a failed insert returns with nothing sent. What happens to
  // the publication later does not undo the stored row.
  if (Status stored = s.store->messages().insert_message(message); !stored)
    co_return error_answer(stored.error());

  // This view does not go through to_ui_message, so the own-message mark is set by hand and no
  // local media lookup is made.
  ui::MessageView view = ui::MessageView::from_chat_message(message, s.local_peer_id.to_base58());
  view.is_own = true;

  // Publishing has to come before the next line, which moves the bytes away. A publication dropped
  // by a full channel does not change the reply.
  s.network.publish_to_topic(topic, bytes);
  // Spawned and not awaited, so the reply does not wait for the nerves to answer.
  runtime::spawn(ctx.executor, nerve::nerve_push(message.id, message.group_id, std::move(bytes), s.store, s.nerve_urls));
  co_return json_answer(ui::to_json(view));
}

}  // namespace

// Makes the bodies above callable by name. They read their arguments by position, for example the
// group at 0 and the limit at 1 for get_messages, so positions and bodies must change together.
void register_message_commands(Dispatcher& d) {
  d.set_body("get_messages", get_messages);
  d.set_body("get_messages_before", get_messages_before);
  d.set_body("get_group_media", get_group_media);
  d.set_body("send_message", send_message);
}

}  // namespace quorbelle::desktop::commands
