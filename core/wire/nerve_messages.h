#pragma once
// Readers of nerve nodes' HTTP answers: a group's message list and the name in a
// group description. Both are lenient per member: a member of the wrong type or
// form counts as absent and its field keeps its default.
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/wire/chat_message.h"

namespace quorbelle::wire {

// {"messages":[{...}, ...]}: one ChatMessage per element, in order, whatever the
// element holds. Fails only with "JSON parse error: <reason>" or
// "No messages array found".
Result<std::vector<ChatMessage>> parse_nerve_messages(ByteView body);

// The string member "name" of a JSON object, or nothing.
std::optional<std::string> json_name_field(ByteView body);

}  // namespace quorbelle::wire
