/*
 * Holds a JSON document in memory as two mutually nested types. An object is a vector of key/value
 * members kept in insertion order and searched from the front, while a value is a kind tag over
 * one shared piece of storage. The tag decides which member of that storage is alive, so
 * construction, copying, moving and destruction all switch on it, and the accessors test it before
 * they hand anything out. Copy and move fill a value that is null, and destroying returns it to
 * null.
 */
#include "kelvo_base/json.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>

namespace kelvo_base {

// ---- JsonObject ---------------------------------------------------------------------------

JsonObject::JsonObject() = default;
JsonObject::JsonObject(const JsonObject& other) = default;
JsonObject::JsonObject(JsonObject&& other) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject& other) = default;
JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
JsonObject::~JsonObject() = default;

JsonObject::JsonObject(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Going through the lookup keeps keys unique: for {"a", 1}, {"b", 2}, {"a", 3} the result is
  // a=3, b=2, with the later value in the earlier position.
  for (const Member& m : members) insert_or_assign(m.first, m.second);
}

std::size_t JsonObject::size() const noexcept { return members_.size(); }
bool JsonObject::empty() const noexcept { return members_.empty(); }
void JsonObject::clear() noexcept { members_.clear(); }
void JsonObject::reserve(std::size_t count) { members_.reserve(count); }

// Iteration runs straight over the vector's storage, so an insertion that reallocates it, or an
// erase, invalidates iterators as well as references and pointers to members.
JsonObject::iterator JsonObject::begin() noexcept { return members_.data(); }
JsonObject::iterator JsonObject::end() noexcept { return members_.data() + members_.size(); }
JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.data(); }
JsonObject::const_iterator JsonObject::end() const noexcept {
  return members_.data() + members_.size();
}

// Linear scan that stops at the first match; the pointer points into the vector and lasts no
// longer than the member's place there.
JsonValue* JsonObject::find(std::string_view key) noexcept {
  for (Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

const JsonValue* JsonObject::find(std::string_view key) const noexcept {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

bool JsonObject::contains(std::string_view key) const noexcept { return find(key) != nullptr; }

// A missing key is added at the end with a null value, so even a lookup meant only for reading can
// grow the object; find() leaves it unchanged.
JsonValue& JsonObject::operator[](std::string_view key) {
  if (JsonValue* existing = find(key)) return *existing;
  members_.emplace_back(std::string(key), JsonValue());
  return members_.back().second;
}

JsonValue& JsonObject::insert_or_assign(std::string key, JsonValue value) {
  // An existing key keeps its position and only its value is replaced, so updating does not
  // reorder the members.
  if (JsonValue* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

// Skips the lookup, which saves a scan per member when building large objects. The key must not be
// present yet: a duplicate would be stored, but find() and erase() would reach only the first one.
JsonValue& JsonObject::append_new(std::string key, JsonValue value) {
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.first == key; });
  if (it == members_.end()) return false;
  // Later members shift down by one, which preserves their order.
  members_.erase(it);
  return true;
}

// Order counts, since the vectors are compared member by member: {a:1, b:2} differs from {b:2,
// a:1}.
bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

// ---- JsonValue ----------------------------------------------------------------------------

JsonValue::JsonValue(bool value) noexcept : kind_(Kind::Bool), bool_(value) {}

// Every signed constructor ends here, so that 0 and above are always UInt.
JsonValue::JsonValue(long long value) noexcept : kind_(Kind::UInt), uint_(0) {
  if (value < 0) {
    kind_ = Kind::NegInt;
    neg_ = value;
  } else {
    uint_ = static_cast<std::uint64_t>(value);
  }
}
JsonValue::JsonValue(int value) noexcept : JsonValue(static_cast<long long>(value)) {}
JsonValue::JsonValue(long value) noexcept : JsonValue(static_cast<long long>(value)) {}
// Unsigned input shares its kind with non-negative signed input, so values built from 7 and 7u
// compare equal.
JsonValue::JsonValue(unsigned value) noexcept : kind_(Kind::UInt), uint_(value) {}
JsonValue::JsonValue(unsigned long value) noexcept : kind_(Kind::UInt), uint_(value) {}
JsonValue::JsonValue(unsigned long long value) noexcept : kind_(Kind::UInt), uint_(value) {}
// A whole number given as a double stays Float: 1.0 is not readable through as_u64() and does not
// equal the integer 1.
JsonValue::JsonValue(double value) noexcept : kind_(Kind::Float), float_(value) {}
// `text` must not be null. Without this overload a string literal would convert to bool in
// preference to a string.
JsonValue::JsonValue(const char* text) : kind_(Kind::String), string_(text) {}
JsonValue::JsonValue(std::string_view text) : kind_(Kind::String), string_(text) {}
JsonValue::JsonValue(std::string text) noexcept : kind_(Kind::String), string_(std::move(text)) {}
JsonValue::JsonValue(JsonArray array) noexcept : kind_(Kind::Array), array_(std::move(array)) {}
JsonValue::JsonValue(JsonObject object) noexcept
    : kind_(Kind::Object), object_(std::move(object)) {}

JsonValue::JsonValue(const JsonValue& other) : kind_(Kind::Null), uint_(0) { copy_from(other); }
JsonValue::JsonValue(JsonValue&& other) noexcept : kind_(Kind::Null), uint_(0) {
  move_from(std::move(other));
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // Copy first: `other` may live inside this value.
    JsonValue copy(other);
    // The copy, the only step that can throw, is complete by now, so a failed allocation leaves
    // the old content untouched.
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // Take `other` out first: it may live inside this value.
    JsonValue taken;
    taken.move_from(std::move(other));
    // For v = std::move(v's own first element), this ends the array that held `other`; its content
    // is already in `taken`.
    destroy();
    move_from(std::move(taken));
  }
  return *this;
}

JsonValue::~JsonValue() { destroy(); }

// The language does not end members of the shared storage by itself, so the live one is destroyed
// by hand. Resetting the kind makes a repeated call harmless.
void JsonValue::destroy() noexcept {
  switch (kind_) {
    case Kind::String: string_.~basic_string(); break;
    case Kind::Array: array_.~vector(); break;
    case Kind::Object: object_.~JsonObject(); break;
    default: break;
  }
  kind_ = Kind::Null;
  uint_ = 0;
}

void JsonValue::copy_from(const JsonValue& other) {
  // Called only on a null value.
  switch (other.kind_) {
    case Kind::String: new (&string_) std::string(other.string_); break;
    case Kind::Array: new (&array_) JsonArray(other.array_); break;
    case Kind::Object: new (&object_) JsonObject(other.object_); break;
    case Kind::Null: break;
    case Kind::Bool: bool_ = other.bool_; break;
    case Kind::UInt: uint_ = other.uint_; break;
    case Kind::NegInt: neg_ = other.neg_; break;
    case Kind::Float: float_ = other.float_; break;
  }
  // Set last: if copying a string, array or object throws, the kind is still Null and no unbuilt
  // member is ever destroyed.
  kind_ = other.kind_;
}

void JsonValue::move_from(JsonValue&& other) noexcept {
  // Called only on a null value; leaves `other` null.
  switch (other.kind_) {
    case Kind::String: new (&string_) std::string(std::move(other.string_)); break;
    case Kind::Array: new (&array_) JsonArray(std::move(other.array_)); break;
    case Kind::Object: new (&object_) JsonObject(std::move(other.object_)); break;
    case Kind::Null: break;
    case Kind::Bool: bool_ = other.bool_; break;
    case Kind::UInt: uint_ = other.uint_; break;
    case Kind::NegInt: neg_ = other.neg_; break;
    case Kind::Float: float_ = other.float_; break;
  }
  kind_ = other.kind_;
  // A moved-from string, array or object still needs its destructor. This must follow the line
  // that reads other.kind_, because it resets that to Null.
  other.destroy();
}

std::optional<bool> JsonValue::as_bool() const noexcept {
  if (kind_ == Kind::Bool) return bool_;
  return std::nullopt;
}

std::optional<std::uint64_t> JsonValue::as_u64() const noexcept {
  if (kind_ == Kind::UInt) return uint_;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::as_i64() const noexcept {
  if (kind_ == Kind::NegInt) return neg_;
  // 9223372036854775807 is the largest UInt that passes; one more gives nullopt instead of
  // wrapping to a negative number.
  if (kind_ == Kind::UInt && uint_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(uint_);
  return std::nullopt;
}

// Accepts every numeric kind, but integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> JsonValue::as_f64() const noexcept {
  switch (kind_) {
    case Kind::UInt: return static_cast<double>(uint_);
    case Kind::NegInt: return static_cast<double>(neg_);
    case Kind::Float: return float_;
    default: return std::nullopt;
  }
}

// Unlike as_f64(), refuses integers, so a caller can tell 1.0 from 1.
std::optional<double> JsonValue::as_float() const noexcept {
  if (kind_ == Kind::Float) return float_;
  return std::nullopt;
}

// The pointer refers to storage inside this value and dangles once the value is assigned to, moved
// from or destroyed.
const std::string* JsonValue::as_string() const noexcept {
  return kind_ == Kind::String ? &string_ : nullptr;
}
std::string* JsonValue::as_string() noexcept { return kind_ == Kind::String ? &string_ : nullptr; }
const JsonArray* JsonValue::as_array() const noexcept {
  return kind_ == Kind::Array ? &array_ : nullptr;
}
JsonArray* JsonValue::as_array() noexcept { return kind_ == Kind::Array ? &array_ : nullptr; }
const JsonObject* JsonValue::as_object() const noexcept {
  return kind_ == Kind::Object ? &object_ : nullptr;
}
JsonObject* JsonValue::as_object() noexcept { return kind_ == Kind::Object ? &object_ : nullptr; }

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.bool_ == b.bool_;
    case JsonValue::Kind::UInt: return a.uint_ == b.uint_;
    case JsonValue::Kind::NegInt: return a.neg_ == b.neg_;
    case JsonValue::Kind::Float:
      // Comparing bits makes a NaN equal to an identical NaN, so a copy always equals its source,
      // while 0.0 and -0.0 differ.
      return std::bit_cast<std::uint64_t>(a.float_) == std::bit_cast<std::uint64_t>(b.float_);
    case JsonValue::Kind::String: return a.string_ == b.string_;
    case JsonValue::Kind::Array: return a.array_ == b.array_;
    case JsonValue::Kind::Object: return a.object_ == b.object_;
  }
  return false;
}

}  // namespace kelvo_base
