/*
 * Builds a JSON DOM while noting repeated keys, and offers checked readers that turn a DOM value
 * into a C++ value or an error naming its key. The parser sends its events to DuplicateKeySax,
 * which updates its depth and key sets before passing them to nlohmann's DOM builder;
 * parse_strict_json then moves the notes into the result. Repeated keys do not fail the parse, so
 * refusing them is up to the caller.
 */
#include "core/wire/strict_json.h"

#include <set>

#include <fmt/format.h>

namespace quorbelle::wire {
namespace {

using Json = nlohmann::json;

// Forwards every event to nlohmann's own DOM builder and watches the keys of the
// outermost object and of each object directly inside the outermost value.
class DuplicateKeySax {
 public:
  // The false turns off exceptions in the DOM builder, so bad text ends in a false return through
  // parse_error. The builder fills root in place, so root must outlive this object.
  explicit DuplicateKeySax(Json& root) : dom_(root, false) {}

  bool null() {
    child();
    return dom_.null();
  }
  bool boolean(bool v) {
    child();
    return dom_.boolean(v);
  }
  bool number_integer(Json::number_integer_t v) {
    child();
    return dom_.number_integer(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    child();
    return dom_.number_unsigned(v);
  }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    child();
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) {
    child();
    return dom_.string(v);
  }
  bool binary(Json::binary_t& v) {
    child();
    return dom_.binary(v);
  }
  bool start_object(std::size_t n) {
    // The object is a child of the level around it, so child() must run before the depth goes up.
    child();
    ++depth_;
    // Each child object starts with an empty key set; otherwise [{"a":1},{"a":2}] would report a
    // repeat.
    if (depth_ == 2) child_keys_.clear();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (depth_ == 1 && !top_keys_.insert(k).second) repeated.push_back(k);
    if (depth_ == 2 && !child_keys_.insert(k).second) {
      // The last child counted is the object being read, so its list is the last entry. In
      // [1,{"a":1,"a":2}] children_ is 2: the list grows to an empty entry for 1 and one holding
      // "a".
      child_repeated.resize(children_);
      child_repeated.back().push_back(k);
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    child();
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return dom_.parse_error(pos, token, ex);
  }

  std::vector<std::string> repeated;
  std::vector<std::vector<std::string>> child_repeated;
  std::size_t children_ = 0;
  std::string error;

 private:
  // Counts the values directly inside the outermost one.
  void child() {
    // The outermost value arrives at depth 0 and is not counted. Counting follows the text, so
    // {"a":1,"a":2} has two children here although the DOM keeps one member.
    if (depth_ == 1) ++children_;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::set<std::string> top_keys_;
  std::set<std::string> child_keys_;
};

}  // namespace

Result<StrictJson> parse_strict_json(std::string_view text) {
  StrictJson out;
  DuplicateKeySax sax(out.value);
  // The true makes anything but whitespace after the value an error; the last false makes comments
  // in the text errors too.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return invalid_data(sax.error.empty() ? "invalid JSON" : sax.error);
  out.repeated_keys = std::move(sax.repeated);
  out.child_repeated_keys = std::move(sax.child_repeated);
  // key() grows the list only as far as the last child with a repeat; this adds empty entries for
  // the children after it, so that every child has one.
  out.child_repeated_keys.resize(sax.children_);
  return out;
}

std::string json_type_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error json_invalid_type(const Json& value, std::string_view expected, std::string_view key) {
  return invalid_data(fmt::format("invalid type: {}, expected {} at `{}`", json_type_text(value), expected, key));
}

Result<std::uint64_t> json_unsigned(const Json& value, std::uint64_t max, std::string_view key) {
  std::uint64_t v;
  // This test must come first: is_number_integer() is also true for unsigned values, and reading
  // 2^63 as int64_t would turn it negative. The parser stores integers from 0 up as unsigned, and
  // one beyond 64 bits as floating point, which ends in the type error below.
  if (value.is_number_unsigned()) {
    v = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    v = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else if (value.is_number_integer()) {
    return invalid_data(fmt::format("invalid value: integer `{}`, expected an unsigned integer at `{}`",
                                    value.get<std::int64_t>(), key));
  } else {
    return json_invalid_type(value, "an unsigned integer", key);
  }
  if (v > max) return invalid_data(fmt::format("invalid value: integer `{}`, expected at most {} at `{}`", v, max, key));
  return v;
}

Result<std::string> json_string(const Json& value, std::string_view key) {
  if (!value.is_string()) return json_invalid_type(value, "a string", key);
  return value.get<std::string>();
}

Result<std::vector<std::string>> json_string_list(const Json& value, std::string_view key) {
  if (!value.is_array()) return json_invalid_type(value, "a sequence", key);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // The first item of another type refuses the whole list. The error shows that item but names
    // the list's key, not the item's position.
    if (!item.is_string()) return json_invalid_type(item, "a string", key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace quorbelle::wire
