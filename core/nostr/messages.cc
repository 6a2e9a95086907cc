/*
 * Turns filters, requests and events into compact JSON text, and turns received frames back into
 * typed messages. Writing appends to one string by hand, which fixes the attribute order and
 * leaves out spaces. Reading parses the whole frame without exceptions, checks that it is an array
 * led by a type string, then branches on that type and checks each element before using it. The
 * first mismatch ends the parse with an invalid-data error, so a caller does not receive a
 * half-filled message.
 */
#include "core/nostr/messages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quorbelle::nostr {

namespace detail {
// Takes a JSON value that is already parsed, so an event nested in a frame need not be written out
// and parsed again. It is declared by hand here, so this signature has to agree with the
// definition.
Result<Event> event_from_value(const nlohmann::json& value);
}

namespace {

using nlohmann::json;

// The caller passes the same `first` to every append for one object; it tells whether a comma is
// due. An empty list returns before touching it, so the next attribute written still gets no
// leading comma. The name is written without escaping and must need none.
void append_string_list(std::string& out, const char* name, const std::vector<std::string>& items, bool& first) {
  if (items.empty()) return;
  if (!first) out += ',';
  first = false;
  out += '"';
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, items[i]);
  }
  out += ']';
}

// The 64-bit parameter holds both the signed times and the unsigned 32-bit limit without loss.
void append_number(std::string& out, const char* name, std::int64_t value, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += name;
  out += "\":";
  out += std::to_string(value);
}

bool contains(const std::vector<std::string>& items, std::string_view value) {
  return std::find(items.begin(), items.end(), value) != items.end();
}

// One item that is not a string refuses the whole list, so a filter is not silently applied with
// part of its values. The name only serves the error text.
Result<std::vector<std::string>> string_list(const json& value, const char* name) {
  if (!value.is_array()) return invalid_data(std::string("filter ") + name + " is not an array");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return invalid_data(std::string("filter ") + name + " holds a value that is not a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<Filter> filter_from_value(const json& value) {
  if (!value.is_object()) return invalid_data("filter is not a JSON object");
  Filter filter;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    // These three share one reader. The conditional expression further down yields the chosen
    // member itself, not a copy, so the list is moved straight into the filter.
    if (key == "ids" || key == "authors" || key == "#d") {
      auto list = string_list(*it, key.c_str());
      if (!list) return list.error();
      (key == "ids" ? filter.ids : key == "authors" ? filter.authors : filter.d_tags) = std::move(*list);
    } else if (key == "kinds") {
      if (!it->is_array()) return invalid_data("filter kinds is not an array");
      for (const auto& k : *it) {
        // The type test has to come first, because get() throws on a string or an array. The range
        // is tested on the signed value before the cast: -1 would otherwise turn into 4294967295.
        // A number written as 1.0 is not an integer here and is refused.
        if (!k.is_number_integer() || k.get<std::int64_t>() < 0 || k.get<std::int64_t>() > 65535) {
          return invalid_data("filter kind is not an integer from 0 to 65535");
        }
        filter.kinds.push_back(static_cast<std::uint32_t>(k.get<std::int64_t>()));
      }
    } else if (key == "since" || key == "until" || key == "limit") {
      if (!it->is_number_integer()) return invalid_data("filter " + key + " is not an integer");
      const auto number = it->get<std::int64_t>();
      if (key == "since") filter.since = number;
      if (key == "until") filter.until = number;
      // An out-of-range limit is pulled to the nearest bound instead of being refused: -5 becomes
      // 0 and 5000000000 becomes 4294967295. Without the clamp the cast would wrap.
      if (key == "limit") filter.limit = static_cast<std::uint32_t>(std::clamp<std::int64_t>(number, 0, UINT32_MAX));
    }
    // Other tag filters and unknown attributes are not ours to serve.
  }
  return filter;
}

// The size is tested before the element is touched, since indexing a const array past its end is
// undefined. `what` completes the error sentence, so callers pass a phrase such as "an event id".
Result<std::string> string_at(const json& array, std::size_t index, const char* what) {
  if (array.size() <= index || !array[index].is_string()) {
    return invalid_data(std::string("relay message without ") + what);
  }
  return array[index].get<std::string>();
}

}  // namespace

// An empty list or an unset bound restricts nothing, so a default Filter matches every event.
// Values within one list are alternatives, while the different conditions must all hold. Ids and
// authors are compared whole, not by prefix, and both time bounds are inclusive.
bool Filter::matches(const Event& event) const {
  if (!ids.empty() && !contains(ids, event.id)) return false;
  if (!authors.empty() && !contains(authors, event.pubkey)) return false;
  if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), event.kind) == kinds.end()) return false;
  if (since && event.created_at < *since) return false;
  if (until && event.created_at > *until) return false;
  if (!d_tags.empty()) {
    bool found = false;
    for (const auto& tag : event.tags) {
      // The size test guards tag[1], so a bare "d" tag without a value is passed over. An event
      // may carry several "d" tags, and one hit is enough.
      if (tag.size() >= 2 && tag[0] == "d" && contains(d_tags, tag[1])) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// A filter with kinds 10100 and since 5 gives {"kinds":[10100],"since":5}, and a default one gives
// {}. Reordering these calls changes the text, which the tests compare exactly.
std::string Filter::to_json() const {
  std::string out = "{";
  bool first = true;
  append_string_list(out, "ids", ids, first);
  append_string_list(out, "authors", authors, first);
  if (!kinds.empty()) {
    if (!first) out += ',';
    first = false;
    out += "\"kinds\":[";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (i != 0) out += ',';
      out += std::to_string(kinds[i]);
    }
    out += ']';
  }
  append_string_list(out, "#d", d_tags, first);
  // Presence is tested, not the value, so a since or limit of 0 is still written.
  if (since) append_number(out, "since", *since, first);
  if (until) append_number(out, "until", *until, first);
  if (limit) append_number(out, "limit", *limit, first);
  out += '}';
  return out;
}

bool is_valid_subscription_id(std::string_view id) { return !id.empty() && id.size() <= 64; }

// The id is escaped but not checked with is_valid_subscription_id; choosing one that
// parse_client_message accepts is up to the caller. Each filter becomes a further array element
// after the id.
std::string req_message(std::string_view subscription_id, const std::vector<Filter>& filters) {
  std::string out = "[\"REQ\",";
  append_json_string(out, subscription_id);
  for (const auto& filter : filters) {
    out += ',';
    out += filter.to_json();
  }
  out += ']';
  return out;
}

std::string close_message(std::string_view subscription_id) {
  std::string out = "[\"CLOSE\",";
  append_json_string(out, subscription_id);
  out += ']';
  return out;
}

std::string event_message(const Event& event) { return "[\"EVENT\"," + event_to_json(event) + "]"; }

Result<RelayMessage> parse_relay_message(std::string_view text) {
  // Checked before parsing, so an oversized frame costs no parsing work or memory.
  if (text.size() > kMaxMessageBytes) return invalid_data("relay message larger than 256 KiB");
  // The false argument turns exceptions off; bad input then yields a discarded value, which has to
  // be ruled out before anything else is read from it.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return invalid_data("relay message is not valid JSON (or not UTF-8)");
  if (!value.is_array() || value.empty() || !value[0].is_string()) {
    return invalid_data("relay message is not a JSON array led by its type");
  }
  const std::string type = value[0].get<std::string>();
  RelayMessage msg;
  if (type == "EVENT") {
    msg.type = RelayMessage::Type::kEvent;
    auto sub = string_at(value, 1, "a subscription id");
    if (!sub) return sub.error();
    msg.subscription_id = std::move(*sub);
    if (value.size() < 3) return invalid_data("relay EVENT without an event");
    auto event = detail::event_from_value(value[2]);
    if (!event) return event.error();
    msg.event = std::move(*event);
  } else if (type == "OK") {
    msg.type = RelayMessage::Type::kOk;
    auto id = string_at(value, 1, "an event id");
    if (!id) return id.error();
    msg.event_id = std::move(*id);
    // Only a real JSON boolean counts. The string "true" is refused rather than read as
    // acceptance.
    if (value.size() < 3 || !value[2].is_boolean()) return invalid_data("relay OK without its verdict");
    msg.accepted = value[2].get<bool>();
    // The message is required by NIP-01; a relay that leaves it out still said yes or no.
    if (value.size() >= 4 && value[3].is_string()) msg.message = value[3].get<std::string>();
  } else if (type == "EOSE") {
    msg.type = RelayMessage::Type::kEose;
    auto sub = string_at(value, 1, "a subscription id");
    if (!sub) return sub.error();
    msg.subscription_id = std::move(*sub);
  } else if (type == "CLOSED") {
    msg.type = RelayMessage::Type::kClosed;
    auto sub = string_at(value, 1, "a subscription id");
    if (!sub) return sub.error();
    msg.subscription_id = std::move(*sub);
    // The reason is optional here; without it the message stays empty and the frame still parses.
    if (value.size() >= 3 && value[2].is_string()) msg.message = value[2].get<std::string>();
  } else if (type == "NOTICE") {
    msg.type = RelayMessage::Type::kNotice;
    auto text_value = string_at(value, 1, "a notice text");
    if (!text_value) return text_value.error();
    msg.message = std::move(*text_value);
  } else {
    return invalid_data("relay message of unknown type");
  }
  return msg;
}

// Stricter on subscription ids than parse_relay_message, which takes any string there: here the id
// must also pass is_valid_subscription_id.
Result<ClientMessage> parse_client_message(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return invalid_data("client message larger than 256 KiB");
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return invalid_data("client message is not valid JSON");
  if (!value.is_array() || value.empty() || !value[0].is_string()) {
    return invalid_data("client message is not a JSON array led by its type");
  }
  const std::string type = value[0].get<std::string>();
  ClientMessage msg;
  if (type == "EVENT") {
    msg.type = ClientMessage::Type::kEvent;
    if (value.size() < 2) return invalid_data("EVENT without an event");
    auto event = detail::event_from_value(value[1]);
    if (!event) return event.error();
    msg.event = std::move(*event);
  } else if (type == "REQ" || type == "CLOSE") {
    msg.type = type == "REQ" ? ClientMessage::Type::kReq : ClientMessage::Type::kClose;
    // The tests run left to right: the element must exist and be a string before get() may read
    // it, as get() throws on other types.
    if (value.size() < 2 || !value[1].is_string() || !is_valid_subscription_id(value[1].get<std::string>())) {
      return invalid_data(type + " without a valid subscription id");
    }
    msg.subscription_id = value[1].get<std::string>();
    // Filters start at index 2, after the type and the id. The type test in the condition keeps
    // the loop from running for CLOSE, whose further elements are ignored. A REQ without filters
    // is accepted with an empty list, and one bad filter refuses the whole request.
    for (std::size_t i = 2; msg.type == ClientMessage::Type::kReq && i < value.size(); ++i) {
      auto filter = filter_from_value(value[i]);
      if (!filter) return filter.error();
      msg.filters.push_back(std::move(*filter));
    }
  } else {
    return invalid_data("client message of unknown type");
  }
  return msg;
}

}  // namespace quorbelle::nostr
