#pragma once
// The legacy value rules under which recipes, catalogues, receipts and identity objects are
// compared and named: true equals 1, 2 equals 2.0, member order does not matter; and the value
// text (`repr`) whose SHA-256 names cache and overlay folders, so it must not change by a byte.
// None of these functions fails or changes its arguments.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_base::pyvalue {

// The one static null that lookups return for a missing key, so that a lookup result is always
// a readable value. It is not called NULL: NULL is a macro in C/C++.
extern const JsonValue kNull;
const JsonValue& null_value() noexcept;

// Equality: null only equals null; booleans and numbers form one numeric group (false is 0,
// true is 1; an integer equals a float only when the float is finite, whole and exactly that
// integer; floats compare as IEEE values, so NaN equals nothing); texts by bytes; arrays in
// order; objects with objects_eq.
bool py_eq(const JsonValue& a, const JsonValue& b) noexcept;
// Same number of members, and each member of `a` has an equal value under the same key in `b`.
bool objects_eq(const JsonObject& a, const JsonObject& b) noexcept;
bool eq_int(const JsonValue& value, std::uint64_t integer) noexcept;

// The member's value, or kNull for a missing key.
const JsonValue& get(const JsonObject& object, std::string_view key) noexcept;
// py_eq of get(object, key) and `expected`: a missing key compares as null.
bool get_eq(const JsonObject& object, std::string_view key, const JsonValue& expected) noexcept;
// Exactly as many members as keys listed, and every listed key present.
bool has_keys(const JsonObject& object, std::span<const std::string_view> keys) noexcept;
bool has_keys(const JsonObject& object, std::initializer_list<std::string_view> keys) noexcept;
// A text of exactly 64 characters, each 0-9 or a-f.
bool is_hex_digest(const JsonValue& value) noexcept;

// Null is false; numbers are true unless zero (NaN is true); texts, arrays and objects are true
// unless empty.
bool truthy(const JsonValue& value) noexcept;

// The value text: None, True, False, integers in decimal, floats as python_float_repr with
// inf, -inf and nan, texts with repr_str, "[a, b]", and "{'k': v}" in insertion order.
std::string repr(const JsonValue& value);
// The quoted text: apostrophes unless the text holds an apostrophe and no quotation mark;
// \t \n \r \\ and the quote escaped, other characters below U+0020 and U+007F as \xhh, every
// other character as it is (bytes that are not UTF-8 as U+FFFD).
std::string repr_str(std::string_view text);
// A text's own characters; any other value's repr.
std::string py_str(const JsonValue& value);

}  // namespace kelvo_base::pyvalue
