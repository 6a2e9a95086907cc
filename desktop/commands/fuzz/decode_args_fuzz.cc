// Any bytes as the arguments the page sends with a command (the first byte picks
// the command, the rest is the JSON text or, with the byte's high bit, a bytes
// payload): decoding gives one value per declared argument or an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/commands/dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::desktop::commands;
  if (size == 0) return 0;
  const auto table = command_table();
  const CommandSpec& spec = table[data[0] % table.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Payload payload = (data[0] & 0x80) != 0 ? Payload(quorbelle::Bytes(data + 1, data + size))
                                          : Payload(nlohmann::json::parse(text, nullptr, false));
  auto args = decode_args(spec, payload);
  if (args && args->size() != spec.arguments().size()) std::abort();
  return 0;
}
