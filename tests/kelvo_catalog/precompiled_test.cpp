/*
 * Runs the precompiled-title catalog code against a synthetic package written to a temporary
 * folder. The pattern is to build a good package, damage one thing in its catalog, recipe or
 * files, write the catalog and compare the outcome with an exact Failure. Loading checks the shape
 * of the catalog without touching the artifacts; selecting or validating a title also compares it
 * with the recipe and verifies the files on disk. A catalog can be handed in or, with a null or
 * empty one, read from the package. The last test covers the record of the installed runtime.
 */
#include <gtest/gtest.h>

#include <functional>

#include "catalog_test_support.hpp"
#include "fixtures/catalog_fixture.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_test::Failure;
using catalog_test::fails_with;
using catalog_test::json;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
namespace platform = kelvo_catalog::platform;
namespace precompiled = kelvo_catalog::precompiled;

constexpr auto kPackageVerify = ErrorOperation::PackageVerify;

// Expected failure of a package check, of kind ArtifactIntegrity under the PackageVerify
// operation. Failures spelled out below with just a kind and a message name no operation, for
// example those for malformed data, an unsupported target or cancellation.
Failure integrity(std::string message, std::optional<ErrorReason> reason = std::nullopt) {
  return {ErrorKind::ArtifactIntegrity, std::move(message), kPackageVerify, reason};
}

// Given to select_title as the host row, so the cases expect the same results whichever system
// runs the tests.
const platform::ReleasePlatform& windows_row() { return platform::table()[0]; }

class PrecompiledTest : public ::testing::Test {
 protected:
  // Builds a package with three recipes: "exact" and "fam" share the first synthetic title and
  // "adapted" uses the second. The titles are function statics, so they are generated once and
  // reused for every package. The method is static and takes a root so that a test can give each
  // case a folder of its own.
  static fx::FixturePackage make(const fs::path& root, const fx::PackageOptions& options = {}) {
    static const fx::SyntheticTitle a = fx::make_synthetic_title(41);
    static const fx::SyntheticTitle b = fx::make_synthetic_title(42);
    return fx::make_fixture_package(
        root, {fx::exact_recipe("exact", a), fx::family_recipe("fam", a), fx::adapter_recipe(root, "adapted", b).recipe},
        options);
  }
  // Writes into the fixture's own folder. Calling it again within one test builds the package anew
  // over the files already there.
  fx::FixturePackage make(const fx::PackageOptions& options = {}) { return make(dir_.path(), options); }
  kelvo_test::TempDir dir_;
};

// Each case edits the catalog in memory, writes it to the package and loads it back. A case
// without a failure must return the catalog exactly as written.
TEST_F(PrecompiledTest, LoadingTheCatalog) {
  using Edit = std::function<void(fx::FixturePackage&)>;
  // The value is JSON text, not a plain string, so a text member needs its own quotes: R"("x")"
  // sets the string x, while null sets a JSON null. Capturing the pointers is enough because the
  // callers pass literals.
  const auto set = [](const char* member, const char* value) {
    return [=](fx::FixturePackage& p) { p.catalog[member] = json(value); };
  };
  const auto drop = [](const char* member) { return [=](fx::FixturePackage& p) { p.catalog.erase(member); }; };
  // Shared by the cases where a title is not an object, or where its recipe is absent, empty, a
  // number or already used by an earlier title.
  const Failure revisions = integrity("Invalid or duplicate precompiled-title revisions");
  // An empty list, an absent member and a value that is not a list end in this same failure, with
  // MissingModule as its reason.
  const Failure no_titles =
      integrity("This release contains no precompiled titles; obtain a complete package", ErrorReason::MissingModule);
  const struct {
    const char* name;
    Edit edit;
    std::optional<Failure> failure;  // none: loads
  } cases[] = {
      {"as made", [](fx::FixturePackage&) {}, std::nullopt},
      {"without target: the Windows row", drop("target"), std::nullopt},
      {"other format", set("format", R"("ostrelin_precompiled_titles_v2")"), integrity("Unsupported precompiled-title catalog")},
      {"no format", drop("format"), integrity("Unsupported precompiled-title catalog")},
      {"other install model", set("install_model", R"("precompiled_title_rom_import_v2")"),
       integrity("Unsupported precompiled-title catalog")},
      {"unknown target", set("target", R"("x86_64-w64-windows-msvc")"),
       Failure{ErrorKind::IncompatibleTarget, "Unsupported release target: x86_64-w64-windows-msvc"}},
      {"target not a text", set("target", "null"), Failure{ErrorKind::IncompatibleTarget, "Unsupported release target: None"}},
      {"runtime missing", drop("runtime"), integrity("Invalid catalog runtime binding")},
      {"runtime at the old place",
       [](fx::FixturePackage& p) {
         // The artifact exists and its record describes it, yet the catalog is refused: the path
         // has to be the one the platform row names, runtime/Ostrelin.exe.
         p.catalog["runtime"] = JsonValue(fx::write_artifact(p.root, "Ostrelin.exe", 10, 1));
       },
       integrity("Invalid catalog runtime binding")},
      {"runtime not an object", set("runtime", R"("runtime/Ostrelin.exe")"), integrity("Invalid catalog runtime binding")},
      {"runtime path not a text", set("runtime", R"({"path": 1})"), integrity("Invalid catalog runtime binding")},
      {"game module missing", drop("native_module"), integrity("Invalid catalog native_module binding")},
      {"game module elsewhere", set("native_module", R"({"path": "kelvo/other.dll"})"),
       integrity("Invalid catalog native_module binding")},
      {"Android with a game module",
       [](fx::FixturePackage& p) {
         // The native_module of the Windows fixture is left in place. The Android row has no game
         // module, so having the member at all is the error here; the next case erases it and
         // loads.
         p.catalog["target"] = JsonValue("aarch64-linux-android");
         p.catalog["runtime"] = json(R"({"path": "lib/arm64-v8a/libOstrelin.so"})");
       },
       integrity("Invalid catalog native_module binding")},
      {"Android without one",
       [](fx::FixturePackage& p) {
         p.catalog["target"] = JsonValue("aarch64-linux-android");
         p.catalog["runtime"] = json(R"({"path": "lib/arm64-v8a/libOstrelin.so"})");
         p.catalog.erase("native_module");
       },
       std::nullopt},
      {"no titles", set("titles", "[]"), no_titles},
      {"titles missing", drop("titles"), no_titles},
      {"titles not a list", set("titles", "{}"), no_titles},
      {"a title that is a text", set("titles", R"(["exact"])"), revisions},
      {"a title without recipe", set("titles", R"([{"recipe": "a"}, {"id": "b"}])"), revisions},
      {"an empty recipe", set("titles", R"([{"recipe": ""}])"), revisions},
      {"a recipe that is a number", set("titles", R"([{"recipe": 1}])"), revisions},
      {"a repeated recipe", set("titles", R"([{"recipe": "a"}, {"recipe": "b"}, {"recipe": "a"}])"), revisions},
      {"no file is verified", [](fx::FixturePackage& p) { fs::remove(p.root / "runtime" / "Ostrelin.exe"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Made again for each case, so that an edit to the catalog does not carry over to the next
    // one.
    auto package = make();
    c.edit(package);
    package.write_catalog();
    auto loaded = precompiled::load_catalog(package.root);
    if (!c.failure) {
      EXPECT_TRUE(loaded.has_value()) << c.name << ": " << (loaded ? "" : loaded.error().message);
      if (loaded) {
        // Also shows that defaults are not written back: the case without a target must come back
        // without one, although the Windows row was used to check it.
        EXPECT_TRUE(kelvo_base::pyvalue::objects_eq(*loaded, package.catalog)) << c.name;
      }
    } else {
      EXPECT_TRUE(fails_with(loaded, *c.failure)) << c.name;
    }
  }
}

TEST_F(PrecompiledTest, AnUnreadableCatalogIsAMissingCatalogue) {
  // No package has been made in this test, so the folder has no catalog and the read itself fails.
  auto missing = precompiled::load_catalog(dir_.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(missing.error().operation, kPackageVerify);
  EXPECT_EQ(missing.error().reason, ErrorReason::NotFound);  // the OS error's own reason is kept
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read ")) << missing.error().message;

  fs::create_directories(dir_ / "recipes");
  // Valid JSON, but a list at the top. The read succeeds and there is no OS reason to keep, so the
  // reason becomes MissingCatalogue.
  kelvo_test::write_file(dir_ / "recipes" / "precompiled-titles.json", "[]");
  auto not_object = precompiled::load_catalog(dir_.path());
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(not_object.error().operation, kPackageVerify);
  EXPECT_EQ(not_object.error().reason, ErrorReason::MissingCatalogue);
  EXPECT_TRUE(not_object.error().message.ends_with(" does not contain a JSON object: JSON document is not an object"))
      << not_object.error().message;
}

// Each case edits the catalog, the requested recipe or the files, then selects the title for that
// recipe. Successful cases select twice, once with the catalog in memory and once with the one on
// disk, and both must agree.
TEST_F(PrecompiledTest, SelectingAndValidatingTitles) {
  using Edit = std::function<void(fx::FixturePackage&, JsonObject& recipe)>;
  // Covers a title whose inputs, abi_version or target do not match what the recipe and platform
  // call for.
  const Failure revision_abi = integrity("Precompiled title revision/ABI does not match the ROM recipe");
  // The result when the catalog has no single title for the recipe's id. An id of another kind,
  // such as the number 2, counts as no match and not as malformed data.
  const Failure no_module{ErrorKind::UnsupportedRevision,
                          "No precompiled module for this ROM revision; obtain a compatible release", kPackageVerify,
                          ErrorReason::MissingModule};
  // Three cases end here: 64 upper-case letters, 63 lower-case digits and 65 lower-case digits.
  // The identity must therefore have exactly 64 digits, and upper case is not accepted.
  const Failure translator = integrity("Precompiled title has no valid translator identity");
  // For a binding that is present but false or empty. An absent or null binding is accepted, since
  // a title need not come with a shader compiler.
  const Failure binding = integrity("Invalid renderer shader preparation binding");
  const Failure artifacts = integrity("Invalid renderer shader compiler artifacts");
  // Replaces one member of the "exact" title with parsed JSON. The value is a std::string held by
  // copy, because some callers build it on the spot and the edit runs later, in the loop.
  const auto title_set = [](const char* member, std::string value) {
    return [=](fx::FixturePackage& p, JsonObject&) { p.title("exact")[member] = json(value); };
  };
  // Returns a reference into the catalog so that edits reach the package; without the explicit
  // return type the lambda would return a copy. It needs the binding to be present, which the loop
  // ensures by asking for a shader compiler.
  const auto shader = [](fx::FixturePackage& p) -> JsonObject& {
    return *p.title("exact")["renderer_shader_preparation"].as_object();
  };
  // The ABI compares as a number: 2.0 is accepted for 2, while 3 and the text "2" are refused.
  // Targets compare exactly, including letter case.
  const struct {
    const char* name;
    const char* recipe;
    Edit edit;
    std::optional<Failure> failure;
  } cases[] = {
      {"exact", "exact", [](auto&, auto&) {}, std::nullopt},
      {"content family", "fam", [](auto&, auto&) {}, std::nullopt},
      {"adapter", "adapted", [](auto&, auto&) {}, std::nullopt},
      {"another platform",
       "exact",
       [](fx::FixturePackage& p, JsonObject&) {
         // Makes the catalog consistent for Linux, so that the mismatch with the Windows host row
         // is the one thing left to report. The unusable titles list shows that the platform is
         // compared first.
         p.catalog["target"] = JsonValue("x86_64-unknown-linux-gnu");
         p.catalog["runtime"] = json(R"({"path": "Ostrelin"})");
         p.catalog["native_module"] = json(R"({"path": "kelvo/dir3o_game_module.so"})");
         p.catalog["titles"] = json("[1]");  // not looked at
       },
       Failure{ErrorKind::IncompatibleTarget, "This package targets x86_64-unknown-linux-gnu, not this host"}},
      {"recipe without id", "exact", [](auto&, JsonObject& r) { r.erase("id"); },
       Failure{ErrorKind::ArtifactIntegrity, "Malformed catalog data: missing \"id\""}},
      {"no title for the recipe", "exact", [](auto&, JsonObject& r) { r["id"] = JsonValue("unknown"); }, no_module},
      {"a title recipe of another kind", "exact", [](auto&, JsonObject& r) { r["id"] = JsonValue(2); }, no_module},
      {"inputs differ", "exact",
       [](fx::FixturePackage& p, JsonObject&) { p.title("exact")["inputs"] = json("{}"); }, revision_abi},
      {"inputs in another member order", "exact",
       [](fx::FixturePackage& p, JsonObject&) {
         JsonObject& inputs = *p.title("exact")["inputs"].as_object();
         // The value has to be copied before the erase. Putting it back moves code to the end of
         // the object, and the inputs must still count as equal.
         JsonValue code = inputs["code"];
         inputs.erase("code");
         inputs["code"] = code;
       },
       std::nullopt},
      {"ABI 2.0", "exact", title_set("abi_version", "2.0"), std::nullopt},
      {"ABI 3", "exact", title_set("abi_version", "3"), revision_abi},
      {"ABI as text", "exact", title_set("abi_version", R"("2")"), revision_abi},
      {"target in other letter case", "exact", title_set("target", R"("X86_64-w64-windows-gnu")"), revision_abi},
      {"no target", "exact", [](fx::FixturePackage& p, JsonObject&) { p.title("exact").erase("target"); }, revision_abi},
      {"adapter differs", "adapted",
       [](fx::FixturePackage& p, JsonObject&) { p.title("adapted").erase("input_adapter"); },
       integrity("Precompiled title input adapter differs from the revision recipe")},
      {"content family differs", "fam",
       [](fx::FixturePackage& p, JsonObject&) { p.title("fam")["data_compatibility"] = JsonValue(); },
       integrity("Precompiled title content family differs from the recipe")},
      {"content family broken alike in both", "fam",
       [](fx::FixturePackage& p, JsonObject& r) {
         (*r["data_compatibility"].as_object())["format"] = JsonValue("other");
         // Title and recipe now carry the same broken contract, so the comparison between them
         // passes and the check of the contract itself must catch it. That gives InvalidInput,
         // where a plain difference gives ArtifactIntegrity.
         p.title("fam")["data_compatibility"] = r["data_compatibility"];
       },
       Failure{ErrorKind::InvalidInput, "Unsupported content-family contract"}},
      {"adapter broken alike in both", "adapted",
       [](fx::FixturePackage& p, JsonObject& r) {
         (*r["input_adapter"].as_object())["resource_algorithm"] = JsonValue("other");
         // As with the content family, equal copies get past the comparison and the adapter's own
         // check has to refuse the unknown algorithm.
         p.title("adapted")["input_adapter"] = r["input_adapter"];
       },
       Failure{ErrorKind::InvalidInput, "Unsupported revision input adapter"}},
      {"translator identity in upper case", "exact", title_set("translator_identity_sha256", "\"" + std::string(64, 'A') + "\""),
       translator},
      {"translator identity of 63 digits", "exact",
       title_set("translator_identity_sha256", "\"" + std::string(63, 'a') + "\""), translator},
      {"translator identity of 65 digits", "exact",
       title_set("translator_identity_sha256", "\"" + std::string(65, 'a') + "\""), translator},
      {"runtime with another digest", "exact",
       [](fx::FixturePackage& p, JsonObject&) { (*p.catalog["runtime"].as_object())["sha256"] = JsonValue(std::string(64, '0')); },
       integrity("Precompiled artifact failed integrity validation: runtime/Ostrelin.exe")},
      {"game module missing", "exact",
       [](fx::FixturePackage& p, JsonObject&) { fs::remove(p.root / "kelvo" / "dir3o_game_module.dll"); },
       integrity("Precompiled artifact is missing: kelvo/dir3o_game_module.dll", ErrorReason::MissingModule)},
      {"no plugin", "exact", [](fx::FixturePackage& p, JsonObject&) { p.title("exact").erase("plugin"); },
       Failure{ErrorKind::ArtifactIntegrity, "Malformed catalog data: missing \"plugin\""}},
      {"plugin of another size", "exact",
       [](fx::FixturePackage& p, JsonObject&) { (*p.title("exact")["plugin"].as_object())["bytes"] = JsonValue(1); },
       integrity("Precompiled artifact failed integrity validation: titles/exact/title-plugin.bin")},
      {"no shader compiler", "exact", [](fx::FixturePackage& p, JsonObject&) { p.title("exact").erase("renderer_shader_preparation"); },
       std::nullopt},
      {"null shader compiler", "exact", title_set("renderer_shader_preparation", "null"), std::nullopt},
      {"false shader compiler", "exact", title_set("renderer_shader_preparation", "false"), binding},
      {"empty shader compiler", "exact", title_set("renderer_shader_preparation", "{}"), binding},
      {"dependencies absent: the compiler alone", "exact",
       [&](fx::FixturePackage& p, JsonObject&) {
         // An absent list means there are no dependencies. The support file is removed too, so the
         // case would fail if it were still looked for. A null list, in the next case, is refused.
         shader(p).erase("dependencies");
         kelvo_test::remove_all(p.root / "shaders" / "exact" / "support-1.bin");
       },
       std::nullopt},
      {"dependencies null", "exact", [&](fx::FixturePackage& p, JsonObject&) { shader(p)["dependencies"] = JsonValue(); },
       artifacts},
      {"compiler not an object", "exact", [&](fx::FixturePackage& p, JsonObject&) { shader(p)["compiler"] = JsonValue("c"); },
       artifacts},
      {"a dependency that is a text", "exact",
       [&](fx::FixturePackage& p, JsonObject&) { shader(p)["dependencies"] = json(R"(["support.bin"])"); },
       integrity("Invalid renderer shader compiler artifact")},
      {"the compiler is verified before its dependencies", "exact",
       [&](fx::FixturePackage& p, JsonObject&) {
         // Two faults at once: a malformed dependency and a missing compiler. The expected message
         // names the compiler, which fixes the order of the checks.
         shader(p)["dependencies"] = json(R"(["support.bin"])");
         fs::remove(p.root / "shaders" / "exact" / "compiler.exe");
       },
       integrity("Precompiled artifact is missing: shaders/exact/compiler.exe", ErrorReason::MissingModule)},
      {"a damaged dependency", "exact",
       [&](fx::FixturePackage& p, JsonObject&) { kelvo_test::write_file(p.root / "shaders" / "exact" / "support-1.bin", "x"); },
       integrity("Precompiled artifact failed integrity validation: shaders/exact/support-1.bin")},
  };
  for (const auto& c : cases) {
    // A folder for each case, because some cases remove or damage files and the next one must not
    // find them that way.
    kelvo_test::TempDir root;
    auto package = make(root.path(), {.renderer_shader_compiler = true});
    // A copy, so an edit to the recipe changes what is asked for and leaves the package as it is.
    // Cases that need both sides changed do so themselves.
    JsonObject recipe = package.recipe(c.recipe);
    // Must come before the catalog is written, or the second selection below would read a catalog
    // without the edit.
    c.edit(package, recipe);
    package.write_catalog();
    auto title = precompiled::select_title(package.root, recipe, &package.catalog, windows_row(), CancelToken());
    if (c.failure) {
      EXPECT_TRUE(fails_with(title, *c.failure)) << c.name;
      continue;
    }
    ASSERT_TRUE(title.has_value()) << c.name << ": " << title.error().message;
    EXPECT_EQ(*title, package.title(c.recipe)) << c.name;
    // The package's own catalog, loaded, gives the same title.
    auto loaded = precompiled::select_title(package.root, recipe, nullptr, windows_row(), CancelToken());
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().message;
    EXPECT_TRUE(kelvo_base::pyvalue::objects_eq(*loaded, *title)) << c.name;
  }
}

// These faults need a catalog passed in by the caller. A repeated recipe or a title that is a text
// is already refused by load_catalog, with other messages, when the catalog comes from the
// package.
TEST_F(PrecompiledTest, OnlyAGivenCatalogCanListATitleTwiceOrBadly) {
  auto package = make();
  const JsonObject recipe = package.recipe("exact");
  JsonObject twice = package.catalog;
  // The second entry is identical to the first and still makes the choice ambiguous. Two matches
  // give the same failure as none.
  twice["titles"].as_array()->push_back(JsonValue(package.title("exact")));
  EXPECT_TRUE(fails_with(precompiled::validate_title(package.root, recipe, &twice, CancelToken()),
                         {ErrorKind::UnsupportedRevision,
                          "No precompiled module for this ROM revision; obtain a compatible release", kPackageVerify,
                          ErrorReason::MissingModule}));
  // Each variant starts from a fresh copy of the good catalog, so it holds a single fault.
  JsonObject texts = package.catalog;
  texts["titles"] = json(R"(["exact"])");
  EXPECT_TRUE(fails_with(precompiled::validate_title(package.root, recipe, &texts, CancelToken()),
                         {ErrorKind::ArtifactIntegrity, "Malformed catalog data: expected an object with \"recipe\", found str"}));
  JsonObject not_list = package.catalog;
  not_list["titles"] = json("{}");
  EXPECT_TRUE(fails_with(precompiled::validate_title(package.root, recipe, &not_list, CancelToken()),
                         {ErrorKind::ArtifactIntegrity, "Malformed catalog data: titles is not a list"}));
  JsonObject none = package.catalog;
  none.erase("titles");
  EXPECT_TRUE(fails_with(precompiled::validate_title(package.root, recipe, &none, CancelToken()),
                         {ErrorKind::ArtifactIntegrity, "Malformed catalog data: missing \"titles\""}));
  // An empty catalog given counts as none: the package's own is loaded.
  const JsonObject empty;
  EXPECT_TRUE(precompiled::validate_title(package.root, recipe, &empty, CancelToken()).has_value());
}

TEST_F(PrecompiledTest, ValidationStopsWhenCancelled) {
  auto package = make();
  CancelToken cancel;
  // Cancelled before the first call, so a validation that ignored the token would return a title
  // and fail the test. The adapted recipe is included because it has an input adapter to check as
  // well.
  cancel.cancel();
  for (const char* id : {"exact", "adapted"})
    EXPECT_TRUE(fails_with(precompiled::validate_title(package.root, package.recipe(id), nullptr, cancel),
                           {ErrorKind::Cancelled, "The operation was cancelled"}))
        << id;
}

TEST_F(PrecompiledTest, TheRuntimeRecordNamesTheInstalledExecutable) {
  auto package = make();
  auto record = precompiled::runtime_record(package.root, package.catalog);
  ASSERT_TRUE(record.has_value()) << record.error().message;
  // With the current layout in place the record is the catalog's own, path included.
  EXPECT_EQ(*record, *package.catalog["runtime"].as_object());

  // An older layout: the game executable stands in, with the catalogued size and digest.
  fs::remove(package.root / "runtime" / "Ostrelin.exe");
  // Neither runtime/Ostrelin.exe nor an old Ostrelin.exe exists now, so the lookup of the
  // installed runtime falls back to this file.
  kelvo_test::write_file(package.root / "Morrowgleam.exe", "game");
  JsonObject catalog = package.catalog;
  JsonObject& runtime = *catalog["runtime"].as_object();
  // Erasing and adding the path again moves it behind bytes and sha256. The keys checked below
  // must keep that order, and the path given here must be replaced by the one found on disk.
  runtime.erase("path");
  runtime["path"] = JsonValue("ignored");
  record = precompiled::runtime_record(package.root, catalog);
  ASSERT_TRUE(record.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *record) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "sha256", "path"}));
  EXPECT_EQ((*record)["path"], JsonValue("Morrowgleam.exe"));
  // Just the path changes, so the record still holds the size and digest of the real runtime. The
  // four bytes "game" do not match them, which is why checked_file refuses the record: naming the
  // file and verifying it are separate steps.
  EXPECT_EQ((*record)["sha256"], runtime["sha256"]);
  EXPECT_TRUE(fails_with(precompiled::checked_file(package.root, JsonValue(*record), CancelToken()),
                         integrity("Precompiled artifact failed integrity validation: Morrowgleam.exe")));

  // A null pointer stands for an absent member and gives "is missing". The text null is a member
  // that is present and gives "is NoneType".
  const struct {
    const char* runtime;
    const char* message;
  } refused[] = {{nullptr, "Malformed catalog data: runtime is missing"},
                 {"null", "Malformed catalog data: runtime is NoneType"},
                 {"3", "Malformed catalog data: runtime is int"},
                 {"2.5", "Malformed catalog data: runtime is float"},
                 {"[]", "Malformed catalog data: runtime is list"},
                 {"\"x\"", "Malformed catalog data: runtime is str"},
                 {"false", "Malformed catalog data: runtime is bool"}};
  for (const auto& c : refused) {
    JsonObject broken = package.catalog;
    if (c.runtime) broken["runtime"] = json(c.runtime);
    else broken.erase("runtime");
    EXPECT_TRUE(fails_with(precompiled::runtime_record(package.root, broken), {ErrorKind::ArtifactIntegrity, c.message}))
        << (c.runtime ? c.runtime : "absent");
  }
}

}  // namespace
