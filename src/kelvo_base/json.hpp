#pragma once
// The in-memory JSON document shared by every module: null, boolean, three kinds of number,
// text, array and object. Objects keep their members in insertion order; only the writer
// sorts, and only when asked.
//
// This header is included nearly everywhere, so it declares and the definitions live in
// json.cpp.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_base {

class JsonValue;
using JsonArray = std::vector<JsonValue>;

// Members in insertion order, unique by key. Lookups scan the members: the documents the
// system handles are small, and order matters more than lookup speed.
class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;
  using iterator = Member*;
  using const_iterator = const Member*;

  JsonObject();
  JsonObject(std::initializer_list<Member> members);  // a repeated key: the later value wins
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void clear() noexcept;
  void reserve(std::size_t count);

  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  // The member's value, or nullptr when the key is missing.
  JsonValue* find(std::string_view key) noexcept;
  const JsonValue* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept;

  // The member's value; a missing key is appended with a null value first.
  JsonValue& operator[](std::string_view key);
  // Replaces the value of an existing key where it stands, else appends the member.
  JsonValue& insert_or_assign(std::string key, JsonValue value);
  // Removes the member, keeping the order of the others; whether there was one.
  bool erase(std::string_view key);
  // Appends without looking for the key, for a caller that knows it is new (the reader keeps
  // an index of its own so that large objects load in linear time).
  JsonValue& append_new(std::string key, JsonValue value);

  // Same members with identical values in the same order (see JsonValue::operator==).
  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  std::vector<Member> members_;
};

class JsonValue {
 public:
  // The three number kinds stay apart: UInt holds 0 and above, NegInt only values below 0,
  // Float any 64-bit float.
  enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

  constexpr JsonValue() noexcept : kind_(Kind::Null), uint_(0) {}
  constexpr JsonValue(std::nullptr_t) noexcept : kind_(Kind::Null), uint_(0) {}
  JsonValue(bool value) noexcept;
  // Integers: a value of 0 or above is always the UInt kind, whatever its C++ type.
  JsonValue(int value) noexcept;
  JsonValue(long value) noexcept;
  JsonValue(long long value) noexcept;
  JsonValue(unsigned value) noexcept;
  JsonValue(unsigned long value) noexcept;
  JsonValue(unsigned long long value) noexcept;
  JsonValue(double value) noexcept;
  JsonValue(const char* text);
  JsonValue(std::string_view text);
  JsonValue(std::string text) noexcept;
  JsonValue(JsonArray array) noexcept;
  JsonValue(JsonObject object) noexcept;
  // Other pointers would silently become booleans.
  JsonValue(const void*) = delete;

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_uint() const noexcept { return kind_ == Kind::UInt; }
  bool is_neg_int() const noexcept { return kind_ == Kind::NegInt; }
  bool is_integer() const noexcept { return kind_ == Kind::UInt || kind_ == Kind::NegInt; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_number() const noexcept { return is_integer() || is_float(); }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  std::optional<bool> as_bool() const noexcept;
  // An integer (never a float or a boolean) that fits the type.
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  // Any number as a float: a float as it is, an integer rounded to the nearest float.
  std::optional<double> as_f64() const noexcept;
  // Only the Float kind, unconverted.
  std::optional<double> as_float() const noexcept;

  const std::string* as_string() const noexcept;
  std::string* as_string() noexcept;
  const JsonArray* as_array() const noexcept;
  JsonArray* as_array() noexcept;
  const JsonObject* as_object() const noexcept;
  JsonObject* as_object() noexcept;

  // Identical documents: same kind, same value, floats with the same bits, object members in
  // the same order. The legacy equality (true == 1, 1 == 1.0, any member order) is
  // kelvo_base::pyvalue::py_eq.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  void destroy() noexcept;
  void copy_from(const JsonValue& other);
  void move_from(JsonValue&& other) noexcept;

  Kind kind_;
  union {
    bool bool_;
    std::uint64_t uint_;
    std::int64_t neg_;
    double float_;
    std::string string_;
    JsonArray array_;
    JsonObject object_;
  };
};

}  // namespace kelvo_base
