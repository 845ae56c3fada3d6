#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kb = kelvo_base;
using kb::JsonArray;
using kb::JsonObject;
using kb::JsonValue;
using Kind = JsonValue::Kind;

namespace {

std::vector<std::string> keys_of(const JsonObject& o) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : o) keys.push_back(key);
  return keys;
}

using Keys = std::vector<std::string>;

}  // namespace

// Whatever the C++ type, 0 and above is UInt and only values below 0 are NegInt, so that the
// writer and the legacy equality never see two spellings of one integer.
TEST(JsonValue, IntegerConstructorsChooseTheKindBySign) {
  struct Case {
    JsonValue value;
    Kind kind;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {JsonValue(0), Kind::UInt, 0u, 0},
      {JsonValue(-1), Kind::NegInt, std::nullopt, -1},
      {JsonValue(7L), Kind::UInt, 7u, 7},
      {JsonValue(0LL), Kind::UInt, 0u, 0},
      {JsonValue(std::int64_t{i64_min}), Kind::NegInt, std::nullopt, i64_min},
      {JsonValue(std::int64_t{i64_max}), Kind::UInt, static_cast<std::uint64_t>(i64_max), i64_max},
      {JsonValue(std::uint64_t{u64_max}), Kind::UInt, u64_max, std::nullopt},
      {JsonValue(static_cast<std::uint64_t>(i64_max) + 1), Kind::UInt,
       static_cast<std::uint64_t>(i64_max) + 1, std::nullopt},
      {JsonValue(3u), Kind::UInt, 3u, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with i64 " << c.i64.value_or(0));
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.as_u64(), c.u64);
    EXPECT_EQ(c.value.as_i64(), c.i64);
    EXPECT_TRUE(c.value.is_integer());
    EXPECT_FALSE(c.value.as_float().has_value());
  }
}

TEST(JsonValue, TypedAccessorsAnswerOnlyForTheirKind) {
  const JsonValue f(2.5), b(true), s("text"), n(nullptr), a(JsonArray{1, 2}),
      o(JsonObject{{"k", 1}});
  EXPECT_EQ(f.as_float(), 2.5);
  EXPECT_EQ(f.as_f64(), 2.5);
  EXPECT_FALSE(f.as_i64().has_value());
  EXPECT_FALSE(f.as_u64().has_value());
  EXPECT_EQ(JsonValue(-3).as_f64(), -3.0);

  // A boolean is not a number here; the legacy equality handles true == 1 separately.
  EXPECT_EQ(b.as_bool(), true);
  EXPECT_FALSE(b.as_u64().has_value());
  EXPECT_FALSE(b.as_f64().has_value());
  EXPECT_FALSE(b.is_number());

  ASSERT_NE(s.as_string(), nullptr);
  EXPECT_EQ(*s.as_string(), "text");
  EXPECT_EQ(JsonValue(std::string_view("view")), JsonValue("view"));
  EXPECT_TRUE(n.is_null());
  EXPECT_EQ(JsonValue(), n);
  ASSERT_NE(a.as_array(), nullptr);
  EXPECT_EQ(a.as_array()->size(), 2u);
  ASSERT_NE(o.as_object(), nullptr);
  EXPECT_TRUE(o.as_object()->contains("k"));

  for (const JsonValue* v : {&f, &b, &s, &n, &a, &o}) {
    int answers = (v->as_string() != nullptr) + (v->as_array() != nullptr) +
                  (v->as_object() != nullptr) + v->as_bool().has_value() +
                  v->as_float().has_value() + v->is_null();
    EXPECT_EQ(answers, 1);
  }
}

TEST(JsonValue, IdentityComparesFloatBitsAndMemberOrder) {
  EXPECT_NE(JsonValue(0.0), JsonValue(-0.0));
  EXPECT_EQ(JsonValue(std::numeric_limits<double>::quiet_NaN()),
            JsonValue(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_NE(JsonValue(1), JsonValue(1.0));
  EXPECT_NE(JsonValue(1), JsonValue(true));
  EXPECT_NE(JsonValue(JsonObject{{"a", 1}, {"b", 2}}), JsonValue(JsonObject{{"b", 2}, {"a", 1}}));
  EXPECT_EQ(JsonValue(JsonArray{1, "x", nullptr}), JsonValue(JsonArray{1, "x", nullptr}));
}

TEST(JsonValue, AssigningAPartOfItselfKeepsThePart) {
  JsonValue v(JsonArray{JsonObject{{"inner", "kept"}}, 2});
  v = (*v.as_array())[0];
  EXPECT_EQ(v, JsonValue(JsonObject{{"inner", "kept"}}));

  v = std::move((*v.as_object())["inner"]);
  EXPECT_EQ(v, JsonValue("kept"));

  JsonValue copy = v;
  *v.as_string() = "changed";
  EXPECT_EQ(copy, JsonValue("kept"));

  JsonValue moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): moved-from is null by design
  EXPECT_EQ(moved, JsonValue("kept"));
}

TEST(JsonObject, KeepsInsertionOrderThroughEveryChange) {
  JsonObject o;
  o["b"] = 1;
  o.insert_or_assign("a", JsonArray{});
  o["c"];  // appends a null
  EXPECT_EQ(keys_of(o), (Keys{"b", "a", "c"}));
  EXPECT_TRUE(o.find("c")->is_null());

  // Replacing a value keeps its member where it stands.
  o.insert_or_assign("b", "new");
  o["a"] = 2;
  EXPECT_EQ(keys_of(o), (Keys{"b", "a", "c"}));
  EXPECT_EQ(*o.find("b"), JsonValue("new"));

  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(keys_of(o), (Keys{"b", "c"}));
  EXPECT_EQ(o.find("a"), nullptr);
  EXPECT_FALSE(o.contains("a"));
  EXPECT_EQ(o.size(), 2u);

  // Keys are exact bytes: no folding, and an embedded NUL is part of the key.
  o[std::string_view("k\0", 2)] = 1;
  EXPECT_FALSE(o.contains("k"));
  EXPECT_FALSE(o.contains("B"));
  EXPECT_TRUE(o.contains(std::string_view("k\0", 2)));
}

TEST(JsonObject, RepeatedKeyInAListKeepsTheFirstPositionAndTheLastValue) {
  const JsonObject o{{"x", 1}, {"y", 2}, {"x", 3}};
  EXPECT_EQ(keys_of(o), (Keys{"x", "y"}));
  EXPECT_EQ(*o.find("x"), JsonValue(3));
}
