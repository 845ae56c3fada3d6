/*
 * Checks the helpers that read catalog JSON and report a wrong shape as an ArtifactIntegrity error
 * beginning "Malformed catalog data: ". index demands a member, attr_get tolerates its absence,
 * and list demands an array; their messages use the type names tested first. On success they give
 * access to the document's own values and not copies, which the tests check by address, so the
 * document has to outlive the result.
 */
#include <gtest/gtest.h>

#include "kelvo_catalog/pyjson.hpp"
#include "catalog_test_support.hpp"

namespace {

using catalog_test::fails_with;
using catalog_test::json;
using kelvo_base::ErrorKind;
using kelvo_base::JsonValue;
namespace pyjson = kelvo_catalog::pyjson;

TEST(PyjsonTypeNames, EveryKindHasItsLegacyName) {
  // The way a number is written decides its name: 1.0 and 1e3 are float although their values are
  // whole.
  const struct {
    const char* text;
    const char* name;
  } cases[] = {{"null", "NoneType"}, {"true", "bool"},  {"false", "bool"}, {"2", "int"},   {"-2", "int"},
               {"2.5", "float"},     {"1.0", "float"},  {"1e3", "float"},  {"\"x\"", "str"}, {"[]", "list"},
               {"{}", "dict"}};
  for (const auto& c : cases) EXPECT_EQ(pyjson::type_name(json(c.text)), c.name) << c.text;
}

TEST(PyjsonIndex, ReturnsTheMemberItselfEvenWhenNull) {
  const JsonValue doc = json(R"({"a": null, "b": [1]})");
  auto a = pyjson::index(doc, "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE((*a)->is_null());
  // Same address as the member itself. A null member is found like any other, and this is what
  // sets it apart from a missing one.
  EXPECT_EQ(*a, doc.as_object()->find("a"));
  auto b = pyjson::index(doc, "b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, doc.as_object()->find("b"));
}

TEST(PyjsonIndex, MissingMembersAndWrongKindsAreMalformedCatalogData) {
  // Member names are case-sensitive, so Recipe does not satisfy recipe. The key is quoted and
  // escaped in the message, a newline becoming \n.
  const struct {
    const char* value;
    const char* key;
    const char* message;
  } cases[] = {
      {R"({"Recipe": 1})", "recipe", "Malformed catalog data: missing \"recipe\""},
      {"[1]", "titles", "Malformed catalog data: expected an object with \"titles\", found list"},
      {"[1]", "pack", "Malformed catalog data: expected an object with \"pack\", found list"},
      {"\"x\"", "titles", "Malformed catalog data: expected an object with \"titles\", found str"},
      {"null", "titles", "Malformed catalog data: expected an object with \"titles\", found NoneType"},
      {"2", "titles", "Malformed catalog data: expected an object with \"titles\", found int"},
      {"2.5", "titles", "Malformed catalog data: expected an object with \"titles\", found float"},
      {"true", "titles", "Malformed catalog data: expected an object with \"titles\", found bool"},
      {"{}", "a\"b\\c\n", "Malformed catalog data: missing \"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(fails_with(pyjson::index(json(c.value), c.key), {ErrorKind::ArtifactIntegrity, c.message}))
        << c.value << " " << c.key;
}

// An absent member gives a pointer to a null value and not a null pointer, so a caller can
// dereference a successful result without a further test. Use index where absence has to be an
// error.
TEST(PyjsonAttrGet, AbsentAndNullBothGiveNullButWrongKindsFail) {
  const JsonValue doc = json(R"({"a": null, "b": 3})");
  auto absent = pyjson::attr_get(doc, "missing");
  auto null_member = pyjson::attr_get(doc, "a");
  ASSERT_TRUE(absent.has_value());
  ASSERT_TRUE(null_member.has_value());
  EXPECT_TRUE((*absent)->is_null());
  EXPECT_TRUE((*null_member)->is_null());
  // The shared null is not a member of the document.
  EXPECT_NE(*absent, doc.as_object()->find("a"));
  EXPECT_EQ((*pyjson::attr_get(doc, "b"))->as_u64(), 3u);
  EXPECT_TRUE(fails_with(pyjson::attr_get(json("[]"), "source_inputs"),
                         {ErrorKind::ArtifactIntegrity,
                          "Malformed catalog data: expected an object with \"source_inputs\", found list"}));
}

TEST(PyjsonList, ArraysGiveTheirElementsAndAnythingElseFails) {
  const JsonValue doc = json(R"([1, "a", null])");
  auto items = pyjson::list(doc, "dependencies");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  // The element is the one inside the document, not a copy of it.
  EXPECT_EQ(&(*items)[1], &(*doc.as_array())[1]);
  // The parsed array is a temporary that ends with this statement, so the checks below ask for
  // emptiness and touch no element.
  auto empty = pyjson::list(json("[]"), "dependencies");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // A text that merely looks like a list is still a text, and null does not count as an empty
  // list.
  for (const char* text : {"{}", "null", "\"[]\"", "3"})
    EXPECT_TRUE(fails_with(pyjson::list(json(text), "dependencies"),
                           {ErrorKind::ArtifactIntegrity, "Malformed catalog data: dependencies is not a list"}))
        << text;
}

TEST(PyjsonMalformed, PrefixesTheDetail) {
  EXPECT_TRUE(catalog_test::is_failure(pyjson::malformed("runtime is missing"),
                                       {ErrorKind::ArtifactIntegrity, "Malformed catalog data: runtime is missing"}));
}

}  // namespace
