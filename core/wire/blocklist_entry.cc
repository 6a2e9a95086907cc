/*
 * Turns a JSON blocklist into entries while the parser runs, without building a document tree. The
 * parser calls BlocklistSax for each token; depth and the pending key decide whether a token is a
 * field, part of a skipped value or an error. Both entry forms start in begin_entry, store through
 * set_field and end in finish_entry. A handler that returns false stops the parse, and
 * parse_blocklist_document then returns the recorded error instead of any entries.
 */
#include "core/wire/blocklist_entry.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorbelle::wire {
namespace {

using Json = nlohmann::json;

// The position here is also the field's place in the array form, its index in set_field and its
// bit in seen_, so the order must match in all of them.
constexpr std::array<std::string_view, 3> kFields = {"hash", "type", "category"};

// Builds the entries straight from the parser's events. Depth 1 is the document's
// array, depth 2 an entry; values of keys we do not know are skipped whole.
class BlocklistSax {
 public:
  std::vector<BlocklistEntry> entries;
  std::string error;

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(Json::number_integer_t) { return scalar("integer"); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar("integer"); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar("floating point"); }
  bool binary(Json::binary_t&) { return scalar("bytes"); }

  bool string(Json::string_t& value) {
    if (skip_depth_ > 0) return true;
    if (depth_ == 2 && in_object_) {
      if (field_ < 0) {  // value of an unknown key
        pending_unknown_ = false;
        return true;
      }
      set_field(static_cast<std::size_t>(field_), std::move(value));
      field_ = -1;
      return true;
    }
    if (depth_ == 2 && !in_object_) {
      // Refused when the fourth string arrives, so the text says 4 however many would follow.
      if (array_items_ >= kFields.size()) return fail("invalid length 4, expected an array of 3 strings");
      set_field(array_items_++, std::move(value));
      return true;
    }
    return scalar("string");
  }

  bool start_object(std::size_t) {
    // The first bracket after an unknown key starts a skip, and nested brackets deepen it. For
    // {"x":{"a":[1]}} skip_depth_ goes 1, 2, 1, 0, and then normal reading resumes.
    if (skip_depth_ > 0 || (depth_ == 2 && in_object_ && field_ == -1 && pending_unknown_)) {
      ++skip_depth_;
      pending_unknown_ = false;
      return true;
    }
    if (depth_ == 0) return fail("invalid type: map, expected a sequence");
    if (depth_ == 2) return fail(fmt::format("invalid type: map, expected a string at `{}`", current_name()));
    ++depth_;
    in_object_ = true;
    begin_entry();
    return true;
  }
  bool key(Json::string_t& name) {
    if (skip_depth_ > 0) return true;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (name == kFields[i]) {
        // The bit is set when the value is stored, which happens before the parser can deliver
        // another key of this entry.
        if (seen_ & (1u << i)) return fail(fmt::format("duplicate field `{}`", kFields[i]));
        field_ = static_cast<int>(i);
        pending_unknown_ = false;
        return true;
      }
    }
    field_ = -1;
    pending_unknown_ = true;
    return true;
  }
  bool end_object() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // Only an entry's object gets here: an object as the document was refused at its start.
    --depth_;
    in_object_ = false;
    return finish_entry();
  }
  bool start_array(std::size_t) {
    if (skip_depth_ > 0 || (depth_ == 2 && in_object_ && field_ == -1 && pending_unknown_)) {
      ++skip_depth_;
      pending_unknown_ = false;
      return true;
    }
    if (depth_ == 2) return fail(fmt::format("invalid type: sequence, expected a string at `{}`", current_name()));
    ++depth_;
    if (depth_ == 2) {
      in_object_ = false;
      array_items_ = 0;
      begin_entry();
    }
    return true;
  }
  bool end_array() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    --depth_;
    // After the decrement, 1 means an entry's array has closed and 0 means the document's array
    // has.
    if (depth_ == 1) {
      if (array_items_ != kFields.size()) {
        return fail(fmt::format("invalid length {}, expected an array of 3 strings", array_items_));
      }
      return finish_entry();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  bool scalar(std::string_view type) {
    if (skip_depth_ > 0) return true;
    if (depth_ == 2 && in_object_ && field_ == -1) {
      pending_unknown_ = false;
      return true;  // value of an unknown key
    }
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected a sequence", type));
    if (depth_ == 1) return fail(fmt::format("invalid type: {}, expected a blocklist entry", type));
    return fail(fmt::format("invalid type: {}, expected a string at `{}`", type, current_name()));
  }
  bool fail(std::string message) {
    // The number is the count of finished entries, so a fault in the third entry reads "(entry
    // 2)".
    error = fmt::format("{} (entry {})", message, entries.size());
    return false;
  }
  std::string_view current_name() const {
    if (in_object_) return field_ >= 0 ? kFields[static_cast<std::size_t>(field_)] : "?";
    return array_items_ < kFields.size() ? kFields[array_items_] : "?";
  }
  void begin_entry() {
    current_ = BlocklistEntry{};
    seen_ = 0;
    field_ = -1;
    pending_unknown_ = false;
  }
  void set_field(std::size_t index, std::string value) {
    // With hash and category set, seen_ is binary 101, and finish_entry reports `type` as missing.
    seen_ |= 1u << index;
    (index == 0 ? current_.hash : index == 1 ? current_.type : current_.category) = std::move(value);
  }
  bool finish_entry() {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (!(seen_ & (1u << i))) return fail(fmt::format("missing field `{}`", kFields[i]));
    }
    // The moved-from entry is reset by begin_entry before it is filled again.
    entries.push_back(std::move(current_));
    return true;
  }

  int depth_ = 0;
  bool in_object_ = false;
  int field_ = -1;                // the known field whose value comes next
  bool pending_unknown_ = false;  // an unknown key's value comes next
  std::size_t skip_depth_ = 0;    // inside a skipped value
  std::size_t array_items_ = 0;
  std::uint32_t seen_ = 0;
  BlocklistEntry current_;
};

}  // namespace

Result<std::vector<BlocklistEntry>> parse_blocklist_document(std::string_view json) {
  BlocklistSax sax;
  // The last two arguments demand that the input ends after the array and refuse comments in the
  // JSON.
  const bool ok = Json::sax_parse(json.begin(), json.end(), &sax, Json::input_format_t::json, true, false);
  if (!ok) return invalid_data(sax.error.empty() ? "invalid JSON" : sax.error);
  return std::move(sax.entries);
}

}  // namespace quorbelle::wire
