// DHT query results: the answers the waiting record and provider lookups get, and
// the log lines of the other queries.
#include "core/log/log.h"
#include <algorithm>
#include <unordered_map>

#include "core/wire/group.h"
#include "desktop/events/net_events.h"

namespace quorbelle::events {

namespace {


// The key as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string key_text(ByteView key) {
  // This is the UTF-8 encoding of U+FFFD. A key is arbitrary bytes, and this conversion keeps the
  // log lines that print it valid text.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < key.size()) {
    const std::uint8_t b = key[i];
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
    }
    // A length still 0 here means a stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up,
    // neither of which can start a sequence. The size test keeps key[i + k] in bounds when the key
    // ends in the middle of a sequence.
    bool valid = length != 0 && i + length <= key.size();
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
    // and 4. For E2 82 AC the code starts as 0x2, becomes 0x82, then 0x20AC.
    std::uint32_t code = length ? (b & (0x7F >> length)) : 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const std::uint8_t next = key[i + k];
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    // Well-formed bits are not enough: min refuses overlong forms (C0 80 would give 0, below
    // 0x80), and the rest refuses surrogates and values past the end of Unicode.
    valid = valid && code >= min && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(reinterpret_cast<const char*>(key.data() + i), length);
      i += length;
    } else {
      out += kReplacement;
      // Just one byte is skipped, so the bytes after it are judged afresh: E2 82 41 becomes two
      // replacements and then "A", and the "A" is not swallowed.
      ++i;
    }
  }
  return out;
}

// What a finished lookup answers: a file's holders as found; a group's members
// as group_members sees them.
void answer_provider_lookup(network::ProviderLookup lookup, HandlerContext& c) {
  if (!lookup.members) {
    (void)lookup.reply.send(std::move(lookup.providers));
    return;
  }
  // A failed read counts as not joined, which takes this node out of the answer.
  auto joined = c.store().groups().get_group(lookup.subject);
  std::unordered_map<PeerId, std::vector<std::string>> topics;
  for (const PeerId& peer : lookup.providers) {
    // Peers that are not connected get no entry, and group_members keeps a provider it has no
    // entry for.
    if (c.swarm().is_connected(peer)) topics.emplace(peer, c.node().behaviour.gossipsub->router().peer_topics(peer));
  }
  (void)lookup.reply.send(group_members(std::move(lookup.providers), lookup.subject, c.local_peer_id(),
                                        joined && *joined, topics));
}

// Runs for each progress step of one query. Holders gather in the table entry under the query's
// id, and taking the entry out, on an error or at the last step, is what limits the lookup to one
// answer.
void provider_step(const p2p::kad::OutboundQueryProgressed& progress, HandlerContext& c) {
  auto& table = c.loop.pending.provider_lookups;
  const auto& outcome = progress.result.outcome;
  if (const auto* error = progress.result.error()) {
    log::debug(kTarget, "[DHT] GetProviders failed: {}", error->to_string());
    // A lookup that runs out of time has still found whom it found: this node
    // itself and the peers that answered. An empty answer would count a group
    // with members as one without any.
    if (auto lookup = table.take(progress.id)) answer_provider_lookup(std::move(*lookup), c);
    return;
  }
  if (const auto* found = std::get_if<p2p::kad::FoundProviders>(&outcome)) {
    if (auto* lookup = table.find_mut(progress.id)) lookup->providers.insert(found->providers.begin(), found->providers.end());
  }
  // Tested after the merge above, since the last step may itself carry providers.
  if (!progress.step.last) return;
  if (auto lookup = table.take(progress.id)) answer_provider_lookup(std::move(*lookup), c);
}

void record_step(const p2p::kad::OutboundQueryProgressed& progress, HandlerContext& c) {
  auto& table = c.loop.pending.record_lookups;
  const auto& outcome = progress.result.outcome;
  if (const auto* error = progress.result.error()) {
    log::warn(kTarget, "[DHT] GetRecord failed: {}", error->to_string());
    // The waiting party gets the same empty answer for a failed query, no record and an
    // undecodable one; the log alone tells them apart.
    if (auto reply = table.take(progress.id)) (void)reply->send(std::nullopt);
    return;
  }
  if (const auto* found = std::get_if<p2p::kad::FoundRecord>(&outcome)) {
    log::info(kTarget, "[DHT] GetRecord found: {}", key_text(found->record.key));
    // Only the first record reaches the waiting party.
    auto reply = table.take(progress.id);
    // The entry is gone after the first record, so later records of the query end here.
    if (!reply) return;
    auto group = wire::Group::decode(found->record.value);
    if (group) {
      log::info(kTarget, "[DHT] Decoded group '{}' from DHT record", group->name);
      (void)reply->send(std::optional<wire::Group>(std::move(*group)));
    } else {
      log::warn(kTarget, "[DHT] Failed to decode group from record: {}", group.error().message());
      (void)reply->send(std::nullopt);
    }
    return;
  }
  // After a found record the take yields nothing, so this closing step cannot answer a second
  // time.
  if (std::holds_alternative<p2p::kad::FinishedWithNoAdditionalRecord>(outcome) || progress.step.last) {
    if (auto reply = table.take(progress.id)) (void)reply->send(std::nullopt);
  }
}

}  // namespace

// Starts from the DHT's providers and drops those whose live subscriptions contradict them, then
// sets this node's own entry from `joined`.
state::PeerSet group_members(state::PeerSet providers, std::string_view group_id, const PeerId& local, bool joined,
                             const std::unordered_map<PeerId, std::vector<std::string>>& connected_topics) {
  const std::string topic = wire::group_topic(group_id);
  const std::string directory = wire::directory_topic();
  std::erase_if(providers, [&](const PeerId& peer) {
    auto it = connected_topics.find(peer);
    if (peer == local || it == connected_topics.end()) return false;
    const auto& topics = it->second;
    // Absence from the group's topic counts only once the peer is seen on the directory topic, a
    // sign that its subscriptions have arrived. A connected peer with {directory} is dropped; one
    // with {directory, group topic}, or with an empty list, stays.
    const bool told = std::find(topics.begin(), topics.end(), directory) != topics.end();
    return told && std::find(topics.begin(), topics.end(), topic) == topics.end();
  });
  // What the DHT says of this node is what it said before a leave: the node
  // itself knows better.
  if (joined) {
    providers.insert(local);
  } else {
    providers.erase(local);
  }
  return providers;
}

// Sends each query result to the step that answers its waiting lookup; the kinds nobody waits for
// here are just logged.
void handle_kad_event(p2p::kad::Event event, HandlerContext& c) {
  using p2p::kad::QueryKind;
  auto* progress = std::get_if<p2p::kad::OutboundQueryProgressed>(&event);
  if (!progress) {
    log::debug(kTarget, "[DHT] event: {}", p2p::kad::to_string(event));
    return;
  }
  const auto& result = progress->result;
  switch (result.kind) {
    case QueryKind::kGetProviders:
      provider_step(*progress, c);
      return;
    case QueryKind::kGetRecord:
      record_step(*progress, c);
      return;
    case QueryKind::kStartProviding:
      if (const auto* error = result.error()) {
        log::debug(kTarget, "[DHT] StartProviding error: {}", error->to_string());
      } else if (const auto* ok = std::get_if<p2p::kad::KeyOk>(&result.outcome)) {
        log::debug(kTarget, "[DHT] Now providing: {}", key_text(ok->key));
      }
      return;
    case QueryKind::kPutRecord:
      if (const auto* error = result.error()) {
        log::warn(kTarget, "[DHT] PutRecord failed: {}", error->to_string());
      } else if (const auto* ok = std::get_if<p2p::kad::KeyOk>(&result.outcome)) {
        log::info(kTarget, "[DHT] Record stored: {}", key_text(ok->key));
      }
      return;
    case QueryKind::kBootstrap:
    case QueryKind::kGetClosestPeers:
    case QueryKind::kRepublishProvider:
    case QueryKind::kRepublishRecord:
      log::debug(kTarget, "[DHT] {}", result.to_string());
      return;
  }
}

}  // namespace quorbelle::events
