/*
 * Checks how a JSON object naming a cache identity becomes a key, and how a recipe's source digest
 * is looked up. The key tests pass JSON through identity_text, which writes the pairs sorted by
 * name as a Python list of tuples, and expect identity_key to be the SHA-256 of that text. The
 * refusal table pins which error wins when several pairs are bad. The recipe table covers a lookup
 * that answers with a pointer, null when there is no usable digest.
 */
#include "kelvo_assets/pyvalue.hpp"

#include <gtest/gtest.h>

#include "assets_test_support.hpp"
#include "kelvo_base/hashing.hpp"

namespace {

using assets_test::fails_plainly;
using assets_test::json;
using assets_test::object;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace pyvalue = kelvo_assets::pyvalue;

std::string sha(std::string_view text) { return kelvo_base::hashing::sha256_hex(text); }

// Names sort by byte value, so Z (0x5A) comes before a (0x61), and both input orders of a and b
// yield one text. Strings are quoted as Python's repr does: double quotes only when the text holds
// a single quote and no double one.
TEST(IdentityKey, IsTheDigestOfTheSortedPairList) {
  const struct {
    const char* identity;
    const char* text;
  } cases[] = {
      {R"({})", "[]"},
      {R"({"version": 1, "generator": null, "romfs": "ab"})", "[('generator', None), ('romfs', 'ab'), ('version', 1)]"},
      {R"({"b": 1, "a": "x"})", "[('a', 'x'), ('b', 1)]"},
      {R"({"a": "x", "b": 1})", "[('a', 'x'), ('b', 1)]"},
      {R"({"a_b": 0, "a": true, "Z": false})", "[('Z', False), ('a', True), ('a_b', 0)]"},
      {R"({"n": -9223372036854775808, "u": 18446744073709551615})",
       "[('n', -9223372036854775808), ('u', 18446744073709551615)]"},
      {R"({"q": "it's", "b": "a\\b"})", R"([('b', 'a\\b'), ('q', "it's")])"},
      {R"({"both": "'\"", "t": "\t\u0001\u007f"})", R"([('both', '\'"'), ('t', '\t\x01\x7f')])"},
      {R"({"it's": 1})", R"([("it's", 1)])"},
  };
  for (const auto& c : cases) {
    auto text = pyvalue::identity_text(object(c.identity));
    ASSERT_TRUE(text.has_value()) << c.identity << ": " << text.error().message;
    EXPECT_EQ(*text, c.text) << c.identity;
    auto key = pyvalue::identity_key(object(c.identity));
    ASSERT_TRUE(key.has_value());
    // The hash is taken of the expected text, not of the produced one, so the key is tied to the
    // exact bytes in the table.
    EXPECT_EQ(*key, sha(c.text));
  }
  // Python treats True and 1 as equal, but they are written differently here, so the two
  // identities must not share a key.
  EXPECT_NE(*pyvalue::identity_key(object(R"({"v": true})")), *pyvalue::identity_key(object(R"({"v": 1})")));
}

TEST(IdentityKey, RefusesUnsupportedValuesAndTextsAboveAscii) {
  const struct {
    const char* identity;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {R"({"v": 1.0})", ErrorKind::Internal, "Unsupported value in a cache identity"},
      {R"({"v": [1]})", ErrorKind::Internal, "Unsupported value in a cache identity"},
      {R"({"v": {}})", ErrorKind::Internal, "Unsupported value in a cache identity"},
      {R"({"name": "\u00e9"})", ErrorKind::InvalidInput, "Cache identity is not ASCII: \"\xC3\xA9\""},
      {R"({"\u00e9": 1})", ErrorKind::InvalidInput, "Cache identity is not ASCII: \"\xC3\xA9\""},
      {R"({"v": "\u00e9\t\"\\\n\r\u0000\u0001\u200b\ud83d\ude00"})", ErrorKind::InvalidInput,
       "Cache identity is not ASCII: \"\xC3\xA9\\t\\\"\\\\\\n\\r\\0\\u{1}\\u{200b}\xF0\x9F\x98\x80\""},
      {R"({"v": "\u00e9'"})", ErrorKind::InvalidInput, "Cache identity is not ASCII: \"\xC3\xA9'\""},
      // The first offending pair in key order decides, and a key is examined before its value.
      {R"({"b": 1.0, "a": "\u00e9"})", ErrorKind::InvalidInput, "Cache identity is not ASCII: \"\xC3\xA9\""},
      {R"({"b": "\u00e9", "a": 1.0})", ErrorKind::Internal, "Unsupported value in a cache identity"},
      {R"({"\u00ea": 1.0})", ErrorKind::InvalidInput, "Cache identity is not ASCII: \"\xC3\xAA\""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_plainly(pyvalue::identity_key(object(c.identity)), c.kind, c.message)) << c.identity;
  }
}

// Truthiness is Python's: empty text, null, false and 0 give no source, while 5 and [0] do,
// because the digest's type is not checked. A list or text where an object is needed on the way
// also gives none.
TEST(RecipeRomfsSource, IsTheTruthyDigestMember) {
  const struct {
    const char* recipe;
    std::optional<const char*> source;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"inputs": {"romfs": {}}})", std::nullopt},
      {R"({"inputs": {"romfs": "ab"}})", std::nullopt},
      {R"({"inputs": [{"romfs": {"sha256": "ab"}}]})", std::nullopt},
      {R"({"inputs": {"romfs": {"sha256": ""}}})", std::nullopt},
      {R"({"inputs": {"romfs": {"sha256": null}}})", std::nullopt},
      {R"({"inputs": {"romfs": {"sha256": false}}})", std::nullopt},
      {R"({"inputs": {"romfs": {"sha256": 0}}})", std::nullopt},
      {R"({"inputs": {"romfs": {"sha256": "ab"}}})", R"("ab")"},
      {R"({"inputs": {"romfs": {"sha256": 5}}})", "5"},
      {R"({"inputs": {"romfs": {"sha256": [0]}}})", "[0]"},
  };
  for (const auto& c : cases) {
    // The recipe is a named local so that it outlives the returned pointer, which may point into
    // it.
    const JsonValue recipe = json(c.recipe);
    const JsonValue* got = pyvalue::recipe_romfs_source(recipe);
    if (!c.source) {
      EXPECT_EQ(got, nullptr) << c.recipe;
    } else {
      ASSERT_NE(got, nullptr) << c.recipe;
      EXPECT_EQ(*got, json(*c.source)) << c.recipe;
    }
  }
}

}  // namespace
