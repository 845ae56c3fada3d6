/*
 * Checks the built-in records of the two games, the recognition of a game by the digest of its
 * code, and the message given when a runtime lacks a title. Code identities may be unset in a
 * build, so the recognition tests inject fixed ones into a copy of the records, or clear them.
 * foreign_title and runtime_title_error are then run over tables of accepted and refused input.
 */
#include <gtest/gtest.h>

#include "catalog_test_support.hpp"
#include "kelvo_catalog/title.hpp"

namespace {

using catalog_test::json;
namespace title = kelvo_catalog::title;

// Two well-formed identities of 64 lowercase hex digits that cannot be confused. The second mixes
// digits with a letter, so changing its case changes just its last character.
const std::string kDir3oCode(64, 'a');
const std::string kMm3dCode = std::string(63, '0') + "b";

// The built-in records with code identities injected, as a release sets them.
title::KnownTitles injected() {
  // This is a copy, so the shared built-in records stay as they are for the other tests.
  title::KnownTitles known = title::builtin_titles();
  known.dir3o.code_identities = {kDir3oCode};
  known.mm3d.code_identities = {kMm3dCode};
  return known;
}

// Changes ASCII letters only and does not depend on the locale; digits pass through.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(KnownTitles, RecordsDescribeBothGames) {
  const auto& t = title::builtin_titles();
  EXPECT_EQ(t.dir3o.id, "dir3o");
  EXPECT_EQ(t.dir3o.display_name, "The Legend of Zelda: Ocarina of Time 3D");
  EXPECT_EQ(t.dir3o.recipe_path, "recipes/dir3o.json");
  EXPECT_EQ(t.dir3o.fallback_recipe_path, "tools/ostrelin_release/supported_revisions.json");
  EXPECT_EQ(t.dir3o.runtime_product_name, "Ostrelin");
  EXPECT_EQ(t.dir3o.tool_name, "Ostrelin Kelvo");
  EXPECT_EQ(t.dir3o.further_title, "");
  EXPECT_TRUE(t.dir3o.first_flag && t.dir3o.second_flag);
  EXPECT_EQ(t.mm3d.id, "mm3d");
  EXPECT_EQ(t.mm3d.display_name, "The Legend of Zelda: Majora's Mask 3D");
  EXPECT_EQ(t.mm3d.recipe_path, "recipes/mm3d.json");
  EXPECT_EQ(t.mm3d.fallback_recipe_path, "titles/mm3d/kelvo/supported_revisions.json");
  EXPECT_EQ(t.mm3d.runtime_product_name, "Ostrelin-MM3D");
  EXPECT_EQ(t.mm3d.tool_name, "Ostrelin Kelvo for Majora's Mask 3D");
  EXPECT_EQ(t.mm3d.further_title, "mm3d");
  EXPECT_FALSE(t.mm3d.first_flag || t.mm3d.second_flag);
  EXPECT_EQ(t.dir3o.default_language, "auto");
  EXPECT_EQ(t.mm3d.default_language, "auto");
  // Compares addresses: the current title has to be the built-in record itself, not an equal copy.
  EXPECT_EQ(&title::current_title(), &t.dir3o);
  // The code identities come from the build; whatever is set is a whole lowercase digest.
  for (const auto* record : {&t.dir3o, &t.mm3d})
    for (const auto& id : record->code_identities) {
      // With no identities set the loop has nothing to check, and the test still passes.
      EXPECT_EQ(id.size(), 64u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(ForeignTitle, RecognisesOnlyTheOtherGame) {
  // Has to outlive the table, which holds pointers into it. Results are compared by address, so
  // foreign_title must be given this same object.
  const auto known = injected();
  const struct {
    const title::TitleInfo* current;
    std::string digest;
    const title::TitleInfo* want;
  } cases[] = {
      {&known.dir3o, kMm3dCode, &known.mm3d},
      {&known.dir3o, upper(kMm3dCode), &known.mm3d},  // compared in ASCII lowercase
      {&known.dir3o, kDir3oCode, nullptr},            // never foreign to itself
      {&known.mm3d, kDir3oCode, &known.dir3o},
      {&known.mm3d, kMm3dCode, nullptr},
      {&known.dir3o, kMm3dCode.substr(1), nullptr},   // 63 digits
      {&known.dir3o, kMm3dCode + "0", nullptr},       // 65 digits
      {&known.dir3o, "", nullptr},
      {&known.dir3o, std::string(64, 'c'), nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(title::foreign_title(*c.current, c.digest, known), c.want) << c.current->id << " " << c.digest;
}

TEST(ForeignTitle, WithoutCodeIdentitiesNothingIsForeign) {
  title::KnownTitles known = title::builtin_titles();
  known.dir3o.code_identities.clear();
  known.mm3d.code_identities.clear();
  EXPECT_EQ(title::foreign_title(known.dir3o, kMm3dCode, known), nullptr);
  // A well-formed digest that matches no record gives no title either.
  EXPECT_EQ(title::foreign_title(known.mm3d, std::string(64, '0'), known), nullptr);
}

// An absent list is accepted for this title, but a JSON null is a list of the wrong type. In the
// last case the number is passed over and "DIR3O" does not match, because ids are compared with
// their case.
TEST(RuntimeTitleError, ChecksTheRuntimeListsTheTitle) {
  const auto& dir3o = title::builtin_titles().dir3o;
  const std::string missing_dir3o =
      "This Ostrelin runtime does not contain The Legend of Zelda: Ocarina of Time 3D (dir3o); Ostrelin Kelvo needs "
      "a runtime built with that title.";
  const struct {
    const char* titles;  // nullptr: the member is absent
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {R"(["mm3d", "dir3o"])", std::nullopt},
      {"[]", missing_dir3o},
      {R"("dir3o")", "Runtime product information lists its titles incorrectly"},
      {"null", "Runtime product information lists its titles incorrectly"},
      {R"([1, "DIR3O"])", missing_dir3o},
  };
  for (const auto& c : cases) {
    // A null pointer stands for the absent member; it can be neither parsed as JSON nor streamed
    // as text.
    if (c.titles == nullptr) {
      EXPECT_EQ(title::runtime_title_error(dir3o, nullptr), c.want);
    } else {
      const auto value = json(c.titles);
      EXPECT_EQ(title::runtime_title_error(dir3o, &value), c.want) << c.titles;
    }
  }
}

TEST(RuntimeTitleError, AnUnlistingRuntimeCountsOnlyForTheFirstTitle) {
  const auto& mm3d = title::builtin_titles().mm3d;
  // The same absent list that dir3o accepts is an error here, so this title has to be listed by
  // name.
  EXPECT_EQ(title::runtime_title_error(mm3d, nullptr),
            "This Ostrelin runtime does not contain The Legend of Zelda: Majora's Mask 3D (mm3d); Ostrelin Kelvo for "
            "Majora's Mask 3D needs a runtime built with that title.");
  const auto listed = json(R"(["mm3d"])");
  EXPECT_EQ(title::runtime_title_error(mm3d, &listed), std::nullopt);
}

}  // namespace
