/*
 * Checks how a ROM dump is paired with a recipe from a JSON list, and how that list is read,
 * labelled and located. Synthetic titles are built in memory, written to a temporary folder beside
 * a generated list, and handed to the matchers with their sizes and digests; the result is
 * compared by recipe id or by failure. Exact matching goes first, and matching by content family
 * follows when nothing matched exactly. The tests of the list reader use literal JSON and need no
 * dump. Each fixture test has a temporary folder of its own, so no files pass from one test to
 * another.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "catalog_test_support.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/inputs.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_test::Failure;
using catalog_test::fails_with;
using catalog_test::json;
using catalog_test::object;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
namespace recipes = kelvo_catalog::recipes;
namespace title = kelvo_catalog::title;

// Built on first use and then shared, so a test must copy it before changing anything, as
// broken_romfs_a and rebuilt do. The reference stays valid for the whole run, which lets the case
// table hold its address.
const fx::SyntheticTitle& title_a() {
  static const fx::SyntheticTitle t = fx::make_synthetic_title(21);
  return t;
}
// Has its own program ID as well as its own seed, so a recipe made for it does not fit a dump of
// title A; the mismatch rows rely on that.
const fx::SyntheticTitle& title_b() {
  static const fx::SyntheticTitle t = fx::make_synthetic_title(22, 0x000400000F0C5F00ull);
  return t;
}
const fx::SyntheticTitle& other_edition() {
  static const fx::SyntheticTitle t = fx::make_other_edition_title(23);
  return t;
}

// The built-in titles with the other game's code identity set to the synthetic one.
title::KnownTitles known_titles() {
  // Works on a copy and replaces the whole identity list, so the synthetic edition's code digest
  // is the only one listed for mm3d.
  title::KnownTitles known = title::builtin_titles();
  known.mm3d.code_identities = {fx::sha256_hex_of(other_edition().code)};
  return known;
}

// The digits are the program ID of title A, so refusals that expect this text must use title A or
// a copy of it with the ID unchanged.
const char* const kNoMatchA =
    "the decrypted ROM does not match any supported game revision (program ID 000400000F0C5E00)";
const char* const kOtherGame =
    "this is a dump of The Legend of Zelda: Majora's Mask 3D (mm3d); this Ostrelin Kelvo prepares only The Legend "
    "of Zelda: Ocarina of Time 3D (dir3o). Use the Kelvo for The Legend of Zelda: Majora's Mask 3D.";
// Expected where two recipes fit one dump: match_extracted_recipe returns a single recipe and
// fails instead of taking the first.
const char* const kSeveral = "the decrypted ROM matches multiple revision recipes";

class RecipesTest : public ::testing::Test {
 protected:
  // Writes a valid list under a fixed name, so a second call replaces the first file, and a path
  // from an earlier call then leads to the newer list. The earlier list must have been read by
  // that time.
  fs::path write_recipes(JsonArray list) {
    const fs::path path = dir_ / "recipes.json";
    auto written = kelvo_base::fsutil::atomic_write_json(
        path, JsonValue(JsonObject{{"format", JsonValue("ostrelin_supported_revisions_v1")},
                                   {"recipes", JsonValue(std::move(list))}}));
    EXPECT_TRUE(written.has_value());
    return path;
  }

  // Takes raw text, so malformed entries can be written too. The names are numbered
  // recipes-0.json, recipes-1.json and so on, which lets several lists exist side by side in one
  // test.
  fs::path write_text_file(const std::string& text) {
    const fs::path path = dir_ / ("recipes-" + std::to_string(files_++) + ".json");
    kelvo_test::write_file(path, text);
    return path;
  }

  // Writes the title's parts below the temporary folder but takes sizes and digests from the bytes
  // in memory. A damaged title therefore gets the digest of its damaged bytes, and the damage
  // shows only when the contents are parsed.
  kelvo_catalog::inputs::TitleInputs inputs_of(const fx::SyntheticTitle& t, const std::string& name) {
    const fs::path folder = dir_ / name;
    t.write_to(folder);
    const auto file = [&](const char* n, const std::vector<std::uint8_t>& bytes) {
      return kelvo_catalog::inputs::InputFile{folder / n, bytes.size(), fx::sha256_hex_of(bytes)};
    };
    return {file("code.bin", t.code), file("exheader.bin", t.exheader), file("romfs.bin", t.romfs), t.program_id};
  }

  kelvo_test::TempDir dir_;
  int files_ = 0;
};

// Dereferences both lookups without a check, so the recipe must have an id and that id must be a
// string.
std::string id_of(const JsonObject& recipe) { return *recipe.find("id")->as_string(); }

TEST_F(RecipesTest, MatchingExtractedInputs) {
  // Same content as title A in another layout: the RomFS bytes differ, which rules out an exact
  // match and leaves the content family.
  const auto repacked_a = title_a().repacked({.dir_buckets = 1, .file_buckets = 1, .data_gap = 16, .ivfc = false});
  auto broken_romfs_a = title_a();
  // Code and ExHeader stay those of title A, so the family recipe remains a candidate and the
  // matcher gets as far as the RomFS, where 64 zero bytes fail as a header.
  broken_romfs_a.romfs.assign(64, 0);
  auto adapter_bad_format = fx::exact_recipe("late", title_b());
  // Only the adapter's format is replaced. The row using it lists a matching recipe for title A
  // first, so the expected failure shows that a bad adapter is refused even when an earlier entry
  // already fits.
  adapter_bad_format["input_adapter"] = json(R"({"format": "ostrelin_revision_input_adapter_v0"})");
  auto loose_entry = fx::exact_recipe("loose", title_a());
  {
    // A reference into loose_entry, so the edits below change the recipe itself. The size becomes
    // a floating-point number and the digest upper case, and the entry must still match.
    auto& code = *(*loose_entry["inputs"].as_object())["code"].as_object();
    code["bytes"] = JsonValue(static_cast<double>(title_a().code.size()));
    std::string upper = *code["sha256"].as_string();
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    code["sha256"] = JsonValue(upper);
  }
  // The size that remains must not be enough for a match. contract_digest reads a missing digest
  // as empty text, which equals no computed digest.
  auto no_digest = fx::exact_recipe("nodigest", title_a());
  (*(*no_digest["inputs"].as_object())["romfs"].as_object()).erase("sha256");

  const struct {
    const char* name;
    // Called when its row runs, so the adapter recipe is made only then and the list is written
    // fresh for that row.
    std::function<JsonArray()> recipes;
    const fx::SyntheticTitle* dump;
    std::string want_id;  // empty: a failure
    // Left at its default in rows that expect a recipe, since it is compared only when want_id is
    // empty.
    Failure failure{ErrorKind::InvalidInput, ""};
  } cases[] = {
      {"exact", [] { return JsonArray{JsonValue(fx::exact_recipe("exact", title_a()))}; }, &title_a(), "exact"},
      {"content family of a repacked RomFS",
       [] { return JsonArray{JsonValue(fx::exact_recipe("b", title_b())), JsonValue(fx::family_recipe("fam", title_a()))}; },
       &repacked_a, "fam"},
      {"exact match keeps the family pass from running",
       [] { return JsonArray{JsonValue(fx::exact_recipe("exact", title_a())), JsonValue(fx::family_recipe("fam", title_a()))}; },
       &title_a(), "exact"},
      {"adapter source inputs",
       [this] {
         return JsonArray{JsonValue(fx::exact_recipe("a", title_a())),
                          JsonValue(fx::adapter_recipe(dir_.path(), "adapted", title_b()).recipe)};
       },
       &title_b(), "adapted"},
      {"entry read loosely: float size and upper-case digest",
       [&] { return JsonArray{JsonValue(loose_entry)}; }, &title_a(), "loose"},
      {"elements that are not recipes are skipped",
       [] { return JsonArray{JsonValue("x"), JsonValue(3), JsonValue(fx::exact_recipe("exact", title_a()))}; },
       &title_a(), "exact"},
      {"duplicate ids both match",
       [] { return JsonArray{JsonValue(fx::exact_recipe("dup", title_a())), JsonValue(fx::exact_recipe("dup", title_a()))}; },
       &title_a(), "", {ErrorKind::ArtifactIntegrity, kSeveral}},
      {"several content families",
       [] { return JsonArray{JsonValue(fx::family_recipe("f1", title_a())), JsonValue(fx::family_recipe("f2", title_a()))}; },
       &repacked_a, "", {ErrorKind::ArtifactIntegrity, kSeveral}},
      {"none", [] { return JsonArray{JsonValue(fx::exact_recipe("b", title_b()))}; }, &title_a(), "",
       {ErrorKind::UnsupportedRevision, kNoMatchA, std::nullopt, ErrorReason::IdentityMismatch}},
      {"a missing digest never matches", [&] { return JsonArray{JsonValue(no_digest)}; }, &title_a(), "",
       {ErrorKind::UnsupportedRevision, kNoMatchA, std::nullopt, ErrorReason::IdentityMismatch}},
      {"none, empty list", [] { return JsonArray{}; }, &title_a(), "",
       {ErrorKind::UnsupportedRevision, kNoMatchA, std::nullopt, ErrorReason::IdentityMismatch}},
      {"the other game", [] { return JsonArray{JsonValue(fx::exact_recipe("a", title_a()))}; }, &other_edition(), "",
       {ErrorKind::UnsupportedRevision, kOtherGame, std::nullopt, ErrorReason::IdentityMismatch}},
      {"a broken import contract late in the file",
       [&] { return JsonArray{JsonValue(fx::exact_recipe("a", title_a())), JsonValue(adapter_bad_format)}; },
       &title_a(), "", {ErrorKind::InvalidInput, "Unsupported revision input adapter"}},
      {"a family candidate with a damaged RomFS",
       [] { return JsonArray{JsonValue(fx::family_recipe("fam", title_a()))}; }, &broken_romfs_a, "",
       {ErrorKind::InvalidInput, "Invalid RomFS Level-3 header"}},
  };
  // Numbers the dump folders, dump0 to dump13 for the 14 rows, so no row finds the files of
  // another.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path path = write_recipes(c.recipes());
    const auto inputs = inputs_of(*c.dump, "dump" + std::to_string(n++));
    // The adjusted titles are passed for the sake of the other-edition row, whose synthetic code
    // has to be recognised as mm3d.
    auto got = recipes::match_extracted_recipe(inputs, path, CancelToken(), known_titles());
    if (c.want_id.empty()) {
      EXPECT_TRUE(fails_with(got, c.failure)) << c.name;
    } else {
      // ASSERT ends the whole test, because *got may not be read without a value; a wrong failure
      // in the branch above lets the later rows run.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(id_of(*got), c.want_id) << c.name;
    }
  }
}

TEST_F(RecipesTest, TheContentFamilyReadIsCancellable) {
  const auto repacked = title_a().repacked({.reverse_order = true});
  const fs::path path = write_recipes(JsonArray{JsonValue(fx::family_recipe("fam", title_a()))});
  // Set before the call, so the outcome does not depend on timing, only on the token being looked
  // at during the family read.
  CancelToken cancel;
  cancel.cancel();
  EXPECT_TRUE(fails_with(recipes::match_extracted_recipe(inputs_of(repacked, "d"), path, cancel),
                         {ErrorKind::Cancelled, "The operation was cancelled"}));
  // Exact matching reads no file, so a set token does not stop it.
  EXPECT_TRUE(recipes::match_extracted_recipe(inputs_of(title_a(), "e"),
                                              write_recipes(JsonArray{JsonValue(fx::exact_recipe("x", title_a()))}), cancel)
                  .has_value());
}

TEST_F(RecipesTest, RecognitionFromCodeAndExheader) {
  // This RomFS entry describes a file that title A does not have. The recipe must still be
  // recognised, because the call receives code and ExHeader and has no RomFS to compare.
  auto other_romfs = fx::exact_recipe("other-romfs", title_a());
  (*other_romfs["inputs"].as_object())["romfs"] = json(R"({"bytes": 1, "sha256": ")" + std::string(64, '1') + R"("})");
  auto rebuilt = title_a();
  rebuilt.exheader[0x0D] ^= 0x01;  // recompressed: only the family sees it as the same
  // The two edits change the ExHeader's plain digest, so the exact recipe of title A no longer
  // fits, while the normalised digest used by the family stays the same.
  rebuilt.exheader[0x400] ^= 0xFF;
  // Each call rewrites the same recipes.json and reads it before returning, so the calls must stay
  // one after another.
  const auto recognize = [&](JsonArray list, const fx::SyntheticTitle& t) {
    return recipes::recognize_recipes(t.program_id, t.code, t.exheader, write_recipes(std::move(list)), known_titles());
  };

  auto exact = recognize({JsonValue(other_romfs)}, title_a());
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ(id_of(exact->front()), "other-romfs");

  // Recognition returns several matches in file order instead of refusing them: of one, b and two,
  // only b is dropped.
  auto several = recognize({JsonValue(fx::exact_recipe("one", title_a())), JsonValue(fx::exact_recipe("b", title_b())),
                            JsonValue(fx::exact_recipe("two", title_a()))},
                           title_a());
  ASSERT_TRUE(several.has_value());
  ASSERT_EQ(several->size(), 2u);
  EXPECT_EQ(id_of((*several)[0]), "one");
  EXPECT_EQ(id_of((*several)[1]), "two");

  // The exact recipe is listed first but no longer fits the rebuilt ExHeader, so the family pass
  // runs and yields fam alone.
  auto family = recognize({JsonValue(fx::exact_recipe("exact", title_a())), JsonValue(fx::family_recipe("fam", title_a()))},
                          rebuilt);
  ASSERT_TRUE(family.has_value()) << family.error().message;
  ASSERT_EQ(family->size(), 1u);
  EXPECT_EQ(id_of(family->front()), "fam");

  auto adapted = recognize({JsonValue(fx::adapter_recipe(dir_.path(), "adapted", title_b()).recipe)}, title_b());
  ASSERT_TRUE(adapted.has_value());
  EXPECT_EQ(id_of(adapted->front()), "adapted");

  // No match comes back as a failure with a reason, not as an empty list.
  EXPECT_TRUE(fails_with(recognize({JsonValue(fx::exact_recipe("b", title_b()))}, title_a()),
                         {ErrorKind::UnsupportedRevision, kNoMatchA, std::nullopt, ErrorReason::IdentityMismatch}));
  // The same list gives a different message here, because the code digest of this dump is the one
  // known_titles lists for mm3d.
  EXPECT_TRUE(fails_with(recognize({JsonValue(fx::exact_recipe("b", title_b()))}, other_edition()),
                         {ErrorKind::UnsupportedRevision, kOtherGame, std::nullopt, ErrorReason::IdentityMismatch}));
  // An ExHeader of another length has no normalised digest: nothing matches by family.
  auto short_exheader = rebuilt;
  // One byte fewer is enough. The uncut copy matches this recipe in the family check above, so the
  // length alone decides.
  short_exheader.exheader.pop_back();
  EXPECT_TRUE(fails_with(recognize({JsonValue(fx::family_recipe("fam", title_a()))}, short_exheader),
                         {ErrorKind::UnsupportedRevision, kNoMatchA, std::nullopt, ErrorReason::IdentityMismatch}));
}

TEST(UnsupportedRevision, NamesTheProgramIdInSixteenUpperCaseDigits) {
  // Decimal 26 is 1A in hexadecimal, which shows base, letter case and zero padding at once. The
  // largest 64-bit value fills all sixteen digits and needs no padding.
  const struct {
    std::uint64_t id;
    const char* digits;
  } cases[] = {{26, "000000000000001A"}, {4, "0000000000000004"}, {0xABC, "0000000000000ABC"},
               {0xFFFFFFFFFFFFFFFFull, "FFFFFFFFFFFFFFFF"}};
  for (const auto& c : cases)
    EXPECT_TRUE(catalog_test::is_failure(
        recipes::unsupported_revision_for(c.id, std::string(64, 'f')),
        {ErrorKind::UnsupportedRevision,
         std::string("the decrypted ROM does not match any supported game revision (program ID ") + c.digits + ")",
         std::nullopt, ErrorReason::IdentityMismatch}));
}

TEST_F(RecipesTest, ReadingTheFile) {
  // Reuses r.json on each call, so a text must be loaded before the next one is written.
  const auto write_text = [&](const std::string& text) {
    const fs::path path = dir_ / "r.json";
    kelvo_test::write_file(path, text);
    return path;
  };
  // The first row has both an unknown format and a recipes value that is no list; getting the
  // format message shows that the format is checked first. A missing format and a numeric one are
  // refused in the same way.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {R"({"format": "ostrelin_supported_revisions_v2", "recipes": 1})", "unsupported supported-revision recipe format"},
      {R"({"recipes": []})", "unsupported supported-revision recipe format"},
      {R"({"format": 1, "recipes": []})", "unsupported supported-revision recipe format"},
      {R"({"format": "ostrelin_supported_revisions_v1"})", "supported-revision recipe list is malformed"},
      {R"({"format": "ostrelin_supported_revisions_v1", "recipes": {}})", "supported-revision recipe list is malformed"},
  };
  for (const auto& c : refused)
    EXPECT_TRUE(fails_with(recipes::load_recipes(write_text(c.text)), {ErrorKind::ArtifactIntegrity, c.message})) << c.text;

  // The number 1 is no recipe, yet loading keeps it and the size is 2. Such elements are skipped
  // later, by the matchers and by the option list.
  auto loaded = recipes::load_recipes(write_text(R"({"format": "ostrelin_supported_revisions_v1", "recipes": [1, {"id": "a"}]})"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->size(), 2u);
  // A file that cannot be read is invalid input, whereas an unknown format or a malformed list is
  // an integrity failure.
  auto missing = recipes::load_recipes(dir_ / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidInput);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read ")) << missing.error().message;
  const fs::path not_object = write_text("[1]");
  auto wrong = recipes::load_recipes(not_object);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message.starts_with(kelvo_base::os::path_to_utf8(not_object) + " does not contain a JSON object: "))
      << wrong.error().message;
}

TEST_F(RecipesTest, SelectingOneRecipeAndListingOptions) {
  const fs::path path = write_text_file(R"({"format": "ostrelin_supported_revisions_v1", "recipes": [
      {"id": "eur", "title": "Ocarina", "region": " EUR "},
      {"id": "dup"}, {"id": "dup", "title": "Second"},
      {"id": 7, "title": "numbered"}, "text",
      {"id": "usa", "region": "USA"}]})");
  // The recipe is returned as stored: the spaces around EUR are trimmed only when a label is made.
  auto eur = recipes::load_recipe(path, "eur");
  ASSERT_TRUE(eur.has_value());
  EXPECT_EQ(*eur, object(R"({"id": "eur", "title": "Ocarina", "region": " EUR "})"));
  // Each id fails for its own reason: dup occurs twice, missing not at all, 7 exists only as a
  // number and is not compared as text, and EUR is a region.
  for (const char* id : {"dup", "missing", "7", "EUR"})
    EXPECT_TRUE(fails_with(recipes::load_recipe(path, id),
                           {ErrorKind::UnsupportedRevision, std::string("unknown or duplicate revision recipe: ") + id}))
        << id;
  // The entry with a numeric id and the bare text are left out, so six elements give four options.
  // Both dup entries stay, although load_recipe refuses that id, and the one without a title is
  // labelled with its id.
  auto options = recipes::load_recipe_options(path);
  ASSERT_TRUE(options.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& o : *options) got.emplace_back(o.id, o.label);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"eur", "Ocarina (EUR)"}, {"dup", "dup"}, {"dup", "Second"}, {"usa", "usa (USA)"}}));
  // Its one entry has a numeric id, so nothing can be offered, and that is a failure rather than
  // an empty list.
  const fs::path empty = write_text_file(R"({"format": "ostrelin_supported_revisions_v1", "recipes": [{"id": 1}]})");
  EXPECT_TRUE(fails_with(recipes::load_recipe_options(empty),
                         {ErrorKind::ArtifactIntegrity, "no supported title revisions are available"}));
}

TEST(RecipeLabel, TitleAndTrimmedRegion) {
  // A title is used as written, while the region is trimmed and put in brackets unless nothing is
  // left. Values that are not strings follow Python: 0 and 0.0 count as absent, true becomes True,
  // and a list is shown with single quotes. Trimming covers U+001C, which Python's strip removes
  // although it lacks the White_Space property.
  const struct {
    const char* recipe;
    const char* fallback;
    const char* want;
  } cases[] = {
      {R"({"title": "Ocarina", "region": " EUR "})", "x", "Ocarina (EUR)"},
      {R"({"region": "USA"})", "x", "x (USA)"},
      {R"({"title": "", "region": ""})", "x", "x"},
      {R"({"title": " T ", "region": null})", "x", " T "},
      {R"({"title": "T", "region": 3})", "x", "T (3)"},
      {R"({"title": "T", "region": "\u001c"})", "x", "T"},
      {R"({"title": "T", "region": "\u3000J\u00a0P\u2029"})", "x", "T (J\u00a0P)"},  // inner spaces stay
      {R"({"title": "T", "region": "\u200bJP"})", "x", "T (\u200bJP)"},             // no White_Space
      {R"({"title": 0, "region": 0.0})", "x", "x"},
      {R"({"title": true, "region": [1, "a"]})", "x", "True ([1, 'a'])"},
  };
  for (const auto& c : cases) {
    auto value = json(c.recipe);
    EXPECT_EQ(recipes::recipe_label(*value.as_object(), c.fallback), c.want) << c.recipe;
  }
}

TEST(ContractDigest, TheDigestAsLowerCaseText) {
  // The conversion resembles Python's str followed by lower: null turns into none, while a missing
  // field gives empty text, so the two stay distinct.
  EXPECT_EQ(recipes::contract_digest(object(R"({"sha256": "ABCdef"})")), "abcdef");
  EXPECT_EQ(recipes::contract_digest(object(R"({"sha256": 12})")), "12");
  EXPECT_EQ(recipes::contract_digest(object(R"({"sha256": null})")), "none");
  EXPECT_EQ(recipes::contract_digest(object(R"({"bytes": 1})")), "");
}

TEST(DefaultRecipes, PrefersThePackagesFile) {
  kelvo_test::TempDir package, fallback;
  // This path is expected although nothing exists there: default_recipes does not require the
  // fallback file to be present.
  const fs::path fallback_file = fallback.path() / "tools" / "ostrelin_release" / "supported_revisions.json";
  EXPECT_EQ(kelvo_catalog::recipes::default_recipes(package.path(), fallback.path()), fallback_file);
  fs::create_directories(package.path() / "recipes" / "dir3o.json");  // a folder is not the file
  EXPECT_EQ(kelvo_catalog::recipes::default_recipes(package.path(), fallback.path()), fallback_file);
  // A file cannot be created under a name that a folder holds. Only the inner folder goes; its
  // parent recipes stays for the write below.
  fs::remove(package.path() / "recipes" / "dir3o.json");
  // An empty object is no usable recipe list, so the choice rests on the file being there and not
  // on its content.
  kelvo_test::write_file(package.path() / "recipes" / "dir3o.json", "{}");
  EXPECT_EQ(kelvo_catalog::recipes::default_recipes(package.path(), fallback.path()),
            package.path() / "recipes" / "dir3o.json");
}

}  // namespace
