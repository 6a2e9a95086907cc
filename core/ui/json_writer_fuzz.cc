// Any bytes as a string, and any 8 bytes as a double, must give JSON that parses,
// and a finite double must read back to the same bits.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ui/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorbelle::ui::append_json_float;
  using quorbelle::ui::append_json_string;
  std::string text;
  append_json_string(text, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!nlohmann::json::parse(text, nullptr, false).is_string()) std::abort();

  if (size >= sizeof(double)) {
    double value;
    std::memcpy(&value, data, sizeof(value));
    std::string number;
    append_json_float(number, value);
    const auto parsed = nlohmann::json::parse(number, nullptr, false);
    if (parsed.is_discarded()) std::abort();
    if (parsed.is_number()) {
      const double back = std::strtod(number.c_str(), nullptr);
      if (std::bit_cast<std::uint64_t>(back) != std::bit_cast<std::uint64_t>(value)) std::abort();
    } else if (!parsed.is_null()) {
      std::abort();
    }
  }
  return 0;
}
