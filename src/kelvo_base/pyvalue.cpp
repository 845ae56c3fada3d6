/*
 * Compares, tests and prints JSON values by Python's rules. Equality starts in py_eq(), which
 * settles booleans and numbers by exact value and walks arrays and objects recursively; the lookup
 * helpers build on it. Printing starts in repr(), which appends into one string through
 * append_repr(). Nothing here changes the values passed in.
 */
#include "kelvo_base/pyvalue.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "kelvo_base/legacy_json.hpp"

namespace kelvo_base::pyvalue {

// Initialized at compile time, so get() can hand out a reference to it even while other statics
// are still being built.
constinit const JsonValue kNull{};

const JsonValue& null_value() noexcept { return kNull; }

namespace {

using Kind = JsonValue::Kind;

// Booleans count as numbers, as in Python: true equals 1 and 1.0.
bool in_numeric_group(const JsonValue& v) { return v.is_bool() || v.is_number(); }

// A boolean or an integer as one exact value: its sign and magnitude.
struct Integer {
  bool negative;
  std::uint64_t magnitude;
};

// Takes booleans and integers only; numeric_eq() keeps floats away from it. For -5 the unsigned
// cast gives 2^64 - 5, and subtracting that from 0 wraps to 5.
Integer integer_of(const JsonValue& v) {
  if (v.is_bool()) return {false, *v.as_bool() ? 1u : 0u};
  if (v.is_neg_int()) {
    // Two's complement magnitude; exact for the smallest value too.
    return {true, 0 - static_cast<std::uint64_t>(*v.as_i64())};
  }
  return {false, *v.as_u64()};
}

// Compares without turning the integer into a double, which would round it: 9007199254740993 would
// become 9007199254740992.0 and seem equal to that float. Here the float becomes an integer
// instead, and the two magnitudes differ.
bool integer_eq_float(Integer i, double f) {
  if (!std::isfinite(f) || f != std::trunc(f)) return false;
  constexpr double two_64 = 18446744073709551616.0;
  const double magnitude = std::fabs(f);
  // Converting a double of 2^64 or more to uint64_t is undefined, so this has to come before the
  // cast below.
  if (magnitude >= two_64) return false;
  // -0.0 is 0, so only the magnitude's sign matters for zero.
  if (i.magnitude == 0) return magnitude == 0;
  return std::signbit(f) == i.negative && static_cast<std::uint64_t>(magnitude) == i.magnitude;
}

bool numeric_eq(const JsonValue& a, const JsonValue& b) {
  const auto fa = a.as_float();
  const auto fb = b.as_float();
  // NaN equals nothing, itself included, so an array holding one is not even equal to itself.
  if (fa && fb) return *fa == *fb;
  if (fa) return integer_eq_float(integer_of(b), *fa);
  if (fb) return integer_eq_float(integer_of(a), *fb);
  const Integer ia = integer_of(a);
  const Integer ib = integer_of(b);
  return ia.magnitude == ib.magnitude && (ia.negative == ib.negative || ia.magnitude == 0);
}

void append_repr(std::string& out, const JsonValue& value);

void append_repr_str(std::string& out, std::string_view text) {
  const bool has_apostrophe = text.find('\'') != std::string_view::npos;
  const bool has_quote = text.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has an apostrophe and no double quote: it's prints
  // as "it's". With both present, apostrophes delimit and the inner ones are escaped.
  const char quote = has_apostrophe && !has_quote ? '"' : '\'';
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      // Every character above U+007F as it is; bytes that are not UTF-8 give U+FFFD.
      const std::size_t start = i;
      // The call moves i past what it has read, so start to i is the character's own bytes. A real
      // U+FFFD in the text takes the first branch too, with the same output.
      if (legacy_json::next_code_point(text, i) == U'\uFFFD') out += "\xEF\xBF\xBD";
      else out.append(text.data() + start, i - start);
      continue;
    }
    ++i;
    if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (b < 0x20 || b == 0x7F) {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      // Two digits, high half first: byte 0x1F gives \x1f.
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += static_cast<char>(b);
    }
  }
  out += quote;
}

// Recurses once for each level of nesting, so very deep values cost stack.
void append_repr(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case Kind::Null: out += "None"; return;
    case Kind::Bool: out += *value.as_bool() ? "True" : "False"; return;
    case Kind::UInt:
    case Kind::NegInt: {
      // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters
      // each, so to_chars cannot run out of room.
      char digits[24];
      const auto end = value.is_uint()
                           ? std::to_chars(digits, digits + sizeof digits, *value.as_u64()).ptr
                           : std::to_chars(digits, digits + sizeof digits, *value.as_i64()).ptr;
      out.append(digits, end);
      return;
    }
    case Kind::Float: {
      const double f = *value.as_float();
      // NaN and the infinities are written here, so python_float_repr() gets finite values only.
      if (std::isnan(f)) out += "nan";
      else if (std::isinf(f)) out += f < 0 ? "-inf" : "inf";
      else out += legacy_json::python_float_repr(f);
      return;
    }
    case Kind::String: append_repr_str(out, *value.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& element : *value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, element);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *value.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_repr_str(out, key);
        out += ": ";
        append_repr(out, member);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

bool py_eq(const JsonValue& a, const JsonValue& b) noexcept {
  // One numeric side is enough to decide here: true against the string "1" is unequal. Below this
  // point neither side is a boolean or a number.
  if (in_numeric_group(a) || in_numeric_group(b)) {
    return in_numeric_group(a) && in_numeric_group(b) && numeric_eq(a, b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::String: return *a.as_string() == *b.as_string();
    case Kind::Array: {
      const JsonArray& x = *a.as_array();
      const JsonArray& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (!py_eq(x[k], y[k])) return false;
      }
      return true;
    }
    case Kind::Object: return objects_eq(*a.as_object(), *b.as_object());
    default: return false;
  }
}

bool objects_eq(const JsonObject& a, const JsonObject& b) noexcept {
  // The loop looks only for a's keys, so this is what catches members that b has in addition. The
  // order of members does not matter.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const JsonValue* other = b.find(key);
    if (other == nullptr || !py_eq(value, *other)) return false;
  }
  return true;
}

// Follows py_eq(), so for 1 both true and 1.0 match as well.
bool eq_int(const JsonValue& value, std::uint64_t integer) noexcept {
  return py_eq(value, JsonValue(static_cast<unsigned long long>(integer)));
}

// A missing key and a stored null look the same to the caller. The reference may point into the
// object, so it must not outlive it or a change to it.
const JsonValue& get(const JsonObject& object, std::string_view key) noexcept {
  const JsonValue* found = object.find(key);
  return found != nullptr ? *found : kNull;
}

// An expected null therefore matches a missing key too.
bool get_eq(const JsonObject& object, std::string_view key, const JsonValue& expected) noexcept {
  return py_eq(get(object, key), expected);
}

// True when the object has exactly these keys, in any order. The keys must be distinct, because
// their count is compared with the object's size.
bool has_keys(const JsonObject& object, std::span<const std::string_view> keys) noexcept {
  if (object.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

bool has_keys(const JsonObject& object, std::initializer_list<std::string_view> keys) noexcept {
  return has_keys(object, std::span<const std::string_view>(keys.begin(), keys.size()));
}

// Accepts a string of exactly 64 lowercase hex digits; uppercase digits are refused.
bool is_hex_digest(const JsonValue& value) noexcept {
  const std::string* text = value.as_string();
  if (text == nullptr || text->size() != 64) return false;
  for (const char c : *text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool truthy(const JsonValue& value) noexcept {
  switch (value.kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return *value.as_bool();
    case Kind::UInt: return *value.as_u64() != 0;
    // Taken as nonzero without looking at the value.
    case Kind::NegInt: return true;
    case Kind::Float: return *value.as_float() != 0.0;  // NaN is true
    case Kind::String: return !value.as_string()->empty();
    case Kind::Array: return !value.as_array()->empty();
    case Kind::Object: return !value.as_object()->empty();
  }
  return false;
}

std::string repr(const JsonValue& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string repr_str(std::string_view text) {
  std::string out;
  append_repr_str(out, text);
  return out;
}

std::string py_str(const JsonValue& value) {
  // Only a string at the top is given bare: "a" yields a, while an array holding it yields ['a'].
  if (const std::string* text = value.as_string()) return *text;
  return repr(value);
}

}  // namespace kelvo_base::pyvalue
