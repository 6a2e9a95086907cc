#pragma once
// One entry point for every command answer and event payload the page receives:
// to_json(x) writes a record, a list of records, a map keyed by text (content ids,
// message ids), an optional record (null when empty), a bare string ("p2p-sync"),
// a number or null, all with the rules of json_writer.h.
//
// A record is any type with `void serialize(JsonWriter&) const`, or a type of
// another module whose JSON form is given here by specialising JsonForm<T> with
// `static void write(JsonWriter&, const T&)`. Records that hold other records or
// lists call write_json on them, so nesting needs no extra code.
// Events that embed a record in a larger payload build it with a JsonWriter and
// write_json (or raw_value of an earlier to_json); there is no nlohmann detour,
// which would change the float and escaping rules.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/ui/json_writer.h"

namespace quorbelle::ui {

template <class T>
concept JsonRecord = requires(const T& record, JsonWriter& w) { record.serialize(w); };

// The JSON form of a record type that another module owns (it cannot know this
// writer); specialised next to the other records of its kind.
template <class T>
struct JsonForm {};

template <class T>
concept HasJsonForm = requires(const T& record, JsonWriter& w) { JsonForm<T>::write(w, record); };

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept TextKeyedMap = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
} && std::is_convertible_v<const typename T::key_type&, std::string_view>;

template <class T>
concept List = requires(const T& v) {
  v.begin();
  v.end();
};

}  // namespace detail

template <class T>
void write_json(JsonWriter& w, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (JsonRecord<U>) {
    value.serialize(w);
  } else if constexpr (HasJsonForm<U>) {
    JsonForm<U>::write(w, value);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    w.null_value();
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    w.string_value(value);
  } else if constexpr (std::is_same_v<U, bool>) {
    w.bool_value(value);
  } else if constexpr (std::is_same_v<U, char>) {
    static_assert(detail::kAlwaysFalse<U>, "write a char as text or as a number explicitly");
  } else if constexpr (std::is_floating_point_v<U>) {
    w.float_value(static_cast<double>(value));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    w.int_value(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<U>) {
    w.uint_value(static_cast<std::uint64_t>(value));
  } else if constexpr (detail::IsOptional<U>::value) {
    if (value) {
      write_json(w, *value);
    } else {
      w.null_value();
    }
  } else if constexpr (detail::TextKeyedMap<U>) {
    w.begin_object();
    for (const auto& [k, v] : value) {
      w.key(k);
      write_json(w, v);
    }
    w.end_object();
  } else if constexpr (detail::List<U>) {
    w.begin_array();
    for (const auto& element : value) write_json(w, element);
    w.end_array();
  } else {
    static_assert(detail::kAlwaysFalse<U>, "no JSON form for this type");
  }
}

// The compact JSON text of `value`.
template <class T>
std::string to_json(const T& value) {
  JsonWriter w;
  write_json(w, value);
  return w.take();
}

// Writes `key` and then `value` as one member of the current object.
template <class T>
void write_member(JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  write_json(w, value);
}

}  // namespace quorbelle::ui
