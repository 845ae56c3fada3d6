// Recognition of a dump: the revision, label, program id and languages of a card image and
// of an extracted folder, the language query it makes, and every refusal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/catalog_fixture.hpp"
#include "fixtures/rom_image.hpp"
#include "fixtures/title_fixture.hpp"
#include "core_test_helpers.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_core/install/recognize.hpp"
#include "kelvo_native/scripted_services.hpp"
#include "kelvo_prepare/paths.hpp"
#include "android_library_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = kelvo_core::recognize;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core::install::InstallSource;
using kelvo_test::ScriptedServices;

constexpr const char* kAnswer =
    R"({"format": "ostrelin_game_language_v1", "available": [)"
    R"({"code": "en", "label": "English", "system_id": 1}, {"code": "fr", "label": "Fran\u00e7ais", "system_id": 2}],)"
    R"( "selected": "en"})";

using core_test::resolved;

// In insertion order: the order of the members is part of the result.
std::string dumps(const JsonValue& v) {
  kelvo_base::legacy_json::DumpOptions options;
  options.sort_keys = false;
  return kelvo_base::legacy_json::dumps(v, options);
}

// A synthetic title as a card image ("game.3ds") and as an extracted folder ("dump"), and a
// package whose one recipe is that title.
struct Dump {
  // Declared first, so the temporary folder exists before the other members are filled from it and
  // is removed after they are destroyed.
  kelvo_test::TempDir dir;
  kelvo_fixtures::SyntheticTitle title;
  kelvo_fixtures::FixturePackage package;
  kelvo_fixtures::ImageInfo image;

  // Builds both forms of the dump from one title, so they share code, ExHeader and program id and
  // one recipe matches either. The order matters: the image is written first, its ExHeader is
  // taken back into the title, and the folder and the recipe are then made from that.
  explicit Dump(std::uint64_t program_id = 0x000400000F0C5E00ull) {
    title = kelvo_fixtures::make_synthetic_title(7, program_id);
    kelvo_fixtures::ImageParams params;
    params.title = kelvo_fixtures::sample_title();
    params.title.program_id = program_id;
    params.title.code = title.code;
    image = kelvo_fixtures::write_image_file(params, rom());
    // The card image's ExHeader is the one an extraction of it gives.
    title.exheader = image.slots[0]->exheader;
    // Must come after the ExHeader is taken from the image. Written earlier, the folder would hold
    // a different ExHeader from the one the recipe below is made from.
    title.write_to(folder());
    kelvo_fixtures::PackageOptions options;
    // The package is made for the machine running the test, so the runtime path expected later can
    // be read from the same host row.
    options.target = std::string(kelvo_catalog::platform::host_row().target);
    package = kelvo_fixtures::make_fixture_package(dir / "package", {kelvo_fixtures::exact_recipe("rev-eur", title)},
                                                   options);
  }
  fs::path rom() const { return dir / "game.3ds"; }
  fs::path folder() const { return dir / "dump"; }

  // Replaces the whole recipe list and writes the file again, because recognition reads the
  // package from disk. The list's order is kept, and one test depends on it.
  void set_recipes(std::vector<JsonObject> list) {
    kelvo_base::JsonArray array;
    for (auto& r : list) array.emplace_back(std::move(r));
    package.recipes.insert_or_assign("recipes", JsonValue(std::move(array)));
    package.write_recipes();
  }

  // The data folder is named but not created, so by default there is no stored language choice to
  // merge. The last member is left empty, which makes this a request without an Android target.
  rec::RecognizeRequest request(InstallSource source) const {
    return rec::RecognizeRequest{std::move(source), package.root, dir / "data", std::nullopt};
  }
};

// Keeps the stage reports beside the result, so a test can check how far a recognition went as
// well as how it ended.
struct Outcome {
  kelvo_base::Result<JsonValue> result;
  std::vector<std::string> stages;
};

// Runs one recognition and records each report as "stage: message". The on_stage hook is called
// from inside the report, so a test that cancels there does so while recognition is under way.
Outcome recognize(rec::RecognizeRequest request, const ScriptedServices& services,
                  const kelvo_base::CancelToken& cancel = {},
                  const std::function<void(std::string_view)>& on_stage = {}) {
  // A placeholder failure fills the result until the call returns.
  Outcome out{kelvo_base::fail(kelvo_base::KelvoError::internal("not run")), {}};
  out.result = rec::recognize_rom(
      std::move(request), services,
      [&](std::string_view stage, std::string_view message) {
        out.stages.push_back(std::string(stage) + ": " + std::string(message));
        // Calling an empty std::function throws, and most tests pass no hook, so it is tested
        // first.
        if (on_stage) on_stage(stage);
      },
      cancel);
  return out;
}

ScriptedServices answering(const std::string& text = kAnswer) {
  ScriptedServices s;
  s.answer = ScriptedServices::output(text);
  return s;
}

// Runs the card image and the extracted folder through the same checks. The result must be
// identical for both; what differs is where the language query tells the runtime to look for the
// RomFS.
TEST(Recognize, CardImageAndFolderNameTheRevisionAndLanguages) {
  Dump setup;
  for (bool from_rom : {true, false}) {
    SCOPED_TRACE(from_rom ? "card image" : "extracted folder");
    ScriptedServices services = answering();
    auto source = from_rom ? InstallSource::rom(setup.rom()) : InstallSource::directory(setup.folder());
    auto out = recognize(setup.request(std::move(source)), services);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message;
    // The result is compared as text, which fixes the order of its members as well as their
    // values. language_error has to be present and null on success, not left out.
    EXPECT_EQ(dumps(*out.result),
              std::string(R"j({"recipe":"rev-eur","label":"Synthetic Title (EUR)","program_id":"000400000F0C5E00",)j") +
                  R"("languages":{"format":"ostrelin_game_language_v1","available":[{"code":"en","label":"English",)" +
                  R"("system_id":1},{"code":"fr","label":"Fran\u00e7ais","system_id":2}],"selected":"en"},)" +
                  R"("language_error":null})");
    EXPECT_EQ(out.stages, (std::vector<std::string>{"identify: Reading the cartridge layout",
                                                    "verify: Identifying the supported game revision...",
                                                    "languages: Reading the game languages..."}));
    ASSERT_EQ(services.language_calls.size(), 1u);
    const auto& [runtime, query] = services.language_calls[0];
    // The digest is that of the title's code, the same for both sources, since the image and the
    // folder were built from one title.
    EXPECT_EQ(query.code_sha256, kelvo_fixtures::sha256_hex_of(setup.title.code));
    if (from_rom) {
      // For an image the query names the whole file plus the offset and size of the RomFS inside
      // it. For a folder it names romfs.bin itself and gives no window, because that file is all
      // RomFS.
      EXPECT_EQ(query.path, resolved(setup.rom()));
      const auto& slot = *setup.image.slots[0];
      EXPECT_EQ(query.romfs_window, (std::pair{slot.romfs_offset, slot.romfs_size}));
    } else {
      EXPECT_EQ(query.path, resolved(setup.folder()) / "romfs.bin");
      EXPECT_FALSE(query.romfs_window.has_value());
    }
    EXPECT_EQ(runtime, resolved(setup.package.root / kelvo_catalog::platform::host_row().runtime));
  }
}

TEST(Recognize, ProgramIdHasSixteenUppercaseDigits) {
  // Small ids show the padding: 4 becomes fifteen zeros and a 4, and 0xABC becomes thirteen zeros
  // and ABC. The letters in the second also show that the digits are uppercase.
  for (auto [id, text] : {std::pair{std::uint64_t{4}, "0000000000000004"}, std::pair{std::uint64_t{0xABC}, "0000000000000ABC"}}) {
    Dump setup(id);
    ScriptedServices services = answering();
    auto out = recognize(setup.request(InstallSource::directory(setup.folder())), services);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message;
    EXPECT_EQ(*out.result->as_object()->find("program_id")->as_string(), text);
  }
}

TEST(Recognize, RomPathWithTildeIsExpandedFirst) {
  Dump setup;
  kelvo_test::ScopedEnv env;
  const std::string home = kelvo_base::os::path_to_utf8(setup.dir.path());
  // Both variables are set because systems differ in which one names the home folder. The test
  // then behaves the same on all of them.
  env.set("HOME", home).set("USERPROFILE", home);
  ScriptedServices services = answering();
  auto found = recognize(setup.request(InstallSource::rom(fs::path("~") / "game.3ds")), services);
  ASSERT_TRUE(found.result.has_value()) << found.result.error().message;
  // The failing case shows the order: the message carries the expanded path and not "~", so
  // expansion happens before the file is looked for.
  auto missing = recognize(setup.request(InstallSource::rom(fs::path("~") / "absent.3ds")), services);
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error().message,
            "the selected ROM does not exist: " + kelvo_base::os::path_to_utf8(resolved(setup.dir.path()) / "absent.3ds"));
}

TEST(Recognize, ExtensionsInAnyLetterCaseAreAccepted) {
  Dump setup;
  // Both names hold the same valid image, so a refusal could only come from the letter case of the
  // extension.
  for (const char* name : {"GAME.3DS", "game.CCI"}) {
    // A folder of its own: on Windows GAME.3DS and game.3ds are one file.
    const fs::path copy = setup.dir / "copies" / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(setup.rom(), copy, fs::copy_options::overwrite_existing);
    ScriptedServices services = answering();
    auto out = recognize(setup.request(InstallSource::rom(copy)), services);
    EXPECT_TRUE(out.result.has_value()) << name << ": " << out.result.error().message;
  }
}

// Each refusal: what is done to the setup, the source, and the failure expected.
TEST(Recognize, Refusals) {
  // The message field has two forms. A plain text must match in full, while a leading "*" compares
  // just the beginning, for messages that end in a path or whose wording is left open.
  struct Case {
    std::string name;
    std::function<InstallSource(Dump&)> prepare;
    ErrorKind kind;
    std::string message;  // the whole message; "*" + text: the message starts with text
    std::string stage;
  };
  using kelvo_test::write_file;
  // Puts the extracted folder into one faulty state. No value removes the member, while an empty
  // string writes an empty file, and the two lead to different messages for code.bin.
  auto folder_with = [](Dump& s, const std::string& member, std::optional<std::string> bytes) {
    if (bytes) write_file(s.folder() / member, *bytes);
    else fs::remove(s.folder() / member);
    return InstallSource::directory(s.folder());
  };
  // The first two cases fix an order: a missing game.txt is reported as not existing, and only an
  // existing one as having the wrong extension. The ExHeader sizes 2047 and 2049 lie on either
  // side of the required 2048, so neither a short nor an overlong file gets through.
  const std::vector<Case> cases = {
      {"missing file with a foreign extension",
       [](Dump& s) { return InstallSource::rom(s.dir / "game.txt"); }, ErrorKind::InvalidInput,
       "*the selected ROM does not exist: ", "identify"},
      {"existing file with a foreign extension",
       [](Dump& s) {
         fs::copy_file(s.rom(), s.dir / "game.txt");
         return InstallSource::rom(s.dir / "game.txt");
       },
       ErrorKind::UnsupportedFormat, "Kelvo accepts decrypted ROMs with .3ds or .cci extension", "identify"},
      {"a folder named as a ROM",
       [](Dump& s) {
         // The name has the right extension and the path exists, but a folder does not count as a
         // ROM file, so the message is the same as for a missing one.
         fs::create_directory(s.dir / "folder.3ds");
         return InstallSource::rom(s.dir / "folder.3ds");
       },
       ErrorKind::InvalidInput, "*the selected ROM does not exist: ", "identify"},
      {"a file that is no card image",
       [](Dump& s) {
         // 16384 bytes of one letter get past the name and existence checks, so the refusal comes
         // from the content. The expected message is a bare "*", which leaves its wording open.
         write_file(s.dir / "notes.3ds", std::string(0x4000, 'n'));
         return InstallSource::rom(s.dir / "notes.3ds");
       },
       ErrorKind::UnsupportedFormat, "*", "identify"},
      {"folder missing", [](Dump& s) { return InstallSource::directory(s.dir / "absent"); }, ErrorKind::InvalidInput,
       "Select a regular extracted-data directory", "identify"},
      {"folder given as a file", [](Dump& s) { return InstallSource::directory(s.rom()); }, ErrorKind::InvalidInput,
       "Select a regular extracted-data directory", "identify"},
      {"code.bin missing", [&](Dump& s) { return folder_with(s, "code.bin", std::nullopt); }, ErrorKind::InvalidInput,
       "Extracted data requires a local code.bin file", "identify"},
      {"exheader.bin missing", [&](Dump& s) { return folder_with(s, "exheader.bin", std::nullopt); },
       ErrorKind::InvalidInput, "Extracted data requires a local exheader.bin file", "identify"},
      {"romfs.bin missing", [&](Dump& s) { return folder_with(s, "romfs.bin", std::nullopt); },
       ErrorKind::InvalidInput, "Extracted data requires a local romfs.bin file", "identify"},
      {"code and ExHeader missing: the code is named first",
       [&](Dump& s) {
         fs::remove(s.folder() / "exheader.bin");
         return folder_with(s, "code.bin", std::nullopt);
       },
       ErrorKind::InvalidInput, "Extracted data requires a local code.bin file", "identify"},
      {"ExHeader of 2047 bytes", [&](Dump& s) { return folder_with(s, "exheader.bin", std::string(2047, 'x')); },
       ErrorKind::InvalidInput, "Extracted ExHeader must contain exactly 2048 bytes", "identify"},
      {"ExHeader of 2049 bytes", [&](Dump& s) { return folder_with(s, "exheader.bin", std::string(2049, 'x')); },
       ErrorKind::InvalidInput, "Extracted ExHeader must contain exactly 2048 bytes", "identify"},
      {"empty code", [&](Dump& s) { return folder_with(s, "code.bin", std::string()); }, ErrorKind::InvalidInput,
       "Extracted code.bin has an invalid size", "identify"},
      {"an open document",
       [](Dump& s) { return InstallSource(InstallSource::OpenRom{*kelvo_base::os::File::open_read(s.rom())}); },
       ErrorKind::IncompatibleTarget, "Opened ROM documents are read only on Android", "identify"},
      {"no recipe matches",
       [&](Dump& s) { return folder_with(s, "code.bin", std::string(0x3000, 'c')); }, ErrorKind::UnsupportedRevision,
       "*", "verify"},
      {"two matching recipes with different labels",
       [](Dump& s) {
         // Both recipes match the same title, and their labels differ, so there is no telling
         // which revision to name. With equal labels the first recipe is taken instead, as a later
         // test shows.
         s.set_recipes({kelvo_fixtures::exact_recipe("rev-eur", s.title, "EUR"),
                        kelvo_fixtures::exact_recipe("rev-usa", s.title, "USA")});
         return InstallSource::directory(s.folder());
       },
       ErrorKind::ArtifactIntegrity, "the decrypted ROM matches multiple revision recipes", "verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a dump of its own because the preparations delete and overwrite its files.
    Dump setup;
    ScriptedServices services = answering();
    // The preparation runs while the request is being built, so the dump is already in its faulty
    // state when recognition starts.
    auto out = recognize(setup.request(c.prepare(setup)), services);
    ASSERT_FALSE(out.result.has_value());
    const auto& e = out.result.error();
    EXPECT_EQ(e.kind, c.kind) << e.message;
    // With "*" alone, substr(1) is empty and each message starts with it, so such a case checks
    // the kind and the stage but not the text.
    if (c.message.starts_with("*")) EXPECT_TRUE(e.message.starts_with(c.message.substr(1))) << e.message;
    else EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.stage, c.stage);
    EXPECT_EQ(e.operation, ErrorOperation::Recognize);
    // A refused dump must never reach the runtime, even though this one has a good answer ready.
    EXPECT_TRUE(services.language_calls.empty());
  }
}

TEST(Recognize, UnsupportedDumpIsAnIdentityMismatch) {
  Dump setup;
  // 12288 bytes are accepted as a code size, so the dump passes the identify stage and is refused
  // because no recipe knows this code. The reason is a separate field from the kind and the
  // message.
  kelvo_test::write_file(setup.folder() / "code.bin", std::string(0x3000, 'c'));
  ScriptedServices services = answering();
  auto out = recognize(setup.request(InstallSource::directory(setup.folder())), services);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().reason, kelvo_base::ErrorReason::IdentityMismatch);
}

// An empty code.bin is refused, but an empty romfs.bin is let through: recognition needs the file
// to be there and leaves its content to the runtime, whose answer is scripted here.
TEST(Recognize, EmptyRomfsIsNotReadHere) {
  Dump setup;
  kelvo_test::write_file(setup.folder() / "romfs.bin", "");
  ScriptedServices services = answering();
  auto out = recognize(setup.request(InstallSource::directory(setup.folder())), services);
  EXPECT_TRUE(out.result.has_value()) << out.result.error().message;
}

TEST(Recognize, ReadLimitedStopsOneBytePastTheLimit) {
  kelvo_test::TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t limit;
    std::size_t read;
  };
  // Reading one byte more than allowed lets a caller tell a full file from one that is too large:
  // with a limit of 4, a 4-byte file gives 4 and a 100-byte file gives 5. The last case does the
  // same with a larger file, giving 2097153 bytes for a limit of 2097152.
  for (const Case& c : std::vector<Case>{{0, 4, 0}, {4, 4, 4}, {5, 4, 5}, {100, 4, 5}, {3 << 20, 2 << 20, (2 << 20) + 1}}) {
    kelvo_test::write_file(dir / "f", std::string(c.size, 'z'));
    auto got = rec::read_limited(dir / "f", c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->size(), c.read) << c.size << " bytes, limit " << c.limit;
  }
  auto missing = rec::read_limited(dir / "absent", 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read ")) << missing.error().message;
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidInput);
  // The system's error code is kept beside the message, so a caller can look at the cause without
  // parsing text.
  EXPECT_TRUE(missing.error().os_code.has_value());
}

// Two recipes that match under the same label are not treated as ambiguous. The result names rev-a
// because it comes first in the list, so the order of the recipes matters.
TEST(Recognize, SameLabelMatchesNameTheFirstRecipe) {
  Dump setup;
  setup.set_recipes({kelvo_fixtures::exact_recipe("rev-a", setup.title, "EUR"),
                     kelvo_fixtures::exact_recipe("rev-b", setup.title, "EUR")});
  ScriptedServices services = answering();
  auto out = recognize(setup.request(InstallSource::directory(setup.folder())), services);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message;
  EXPECT_EQ(*out.result->as_object()->find("recipe")->as_string(), "rev-a");
}

// An adapted dump's code is not the code the runtime knows, so any adapter among the
// matches sends the query without a digest; a null adapter is none.
TEST(Recognize, CodeDigestOnlyWithoutAnInputAdapter) {
  struct Case {
    std::string name;
    std::function<std::vector<JsonObject>(Dump&)> recipes;
    bool digest;
  };
  const std::vector<Case> cases = {
      {"adapter only",
       [](Dump& s) { return std::vector{kelvo_fixtures::adapter_recipe(s.package.root, "rev-adapt", s.title).recipe}; },
       false},
      {"same label, one with an adapter",
       [](Dump& s) {
         // The region is set so that both recipes carry the same label. With different labels the
         // dump would be refused as matching several revisions, and the query would never be made.
         auto adapted = kelvo_fixtures::adapter_recipe(s.package.root, "rev-adapt", s.title).recipe;
         adapted.insert_or_assign("region", JsonValue("EUR"));
         return std::vector{kelvo_fixtures::exact_recipe("rev-eur", s.title), adapted};
       },
       false},
      {"null adapter",
       [](Dump& s) {
         auto r = kelvo_fixtures::exact_recipe("rev-eur", s.title);
         // The member is present but null, so testing for its presence alone would wrongly drop
         // the digest.
         r.insert_or_assign("input_adapter", JsonValue());
         return std::vector{r};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dump setup;
    // The case receives the setup because an adapter recipe is built against this dump's own
    // package folder. The new list then replaces the default recipe before recognition reads it.
    setup.set_recipes(c.recipes(setup));
    ScriptedServices services = answering();
    auto out = recognize(setup.request(InstallSource::directory(setup.folder())), services);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message;
    ASSERT_EQ(services.language_calls.size(), 1u);
    EXPECT_EQ(services.language_calls[0].second.code_sha256.has_value(), c.digest);
  }
}

// Failing to read the languages does not fail the recognition. The revision is still named,
// languages becomes null and language_error carries the reason. Cancellation is the exception and
// has a test of its own.
TEST(Recognize, LanguageFailuresAreReportedInTheResult) {
  struct Case {
    std::string name;
    // Holds either a failure to run at all or the output of a run that ended, which covers both
    // ways a query can go wrong.
    kelvo_base::Result<ScriptedServices::Output> answer;
    std::string error;
  };
  // The three cases fail at different points: the run never starts and its message is passed on as
  // it is; the run ends with status 1 and its text is put behind a fixed prefix; the run succeeds,
  // but "[]" is JSON without being a language document.
  const std::vector<Case> cases = {
      {"runtime cannot start", kelvo_base::fail(kelvo_base::KelvoError::invalid("Cannot start the runtime")),
       "Cannot start the runtime"},
      {"runtime fails", ScriptedServices::output("", "no RomFS here", 1), "Cannot inspect ROM languages: no RomFS here"},
      {"runtime answers nonsense", ScriptedServices::output("[]"), "Invalid game language document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dump setup;
    ScriptedServices services;
    services.answer = c.answer;
    auto out = recognize(setup.request(InstallSource::directory(setup.folder())), services);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message;
    const auto& r = *out.result->as_object();
    EXPECT_TRUE(r.find("languages")->is_null());
    EXPECT_EQ(*r.find("language_error")->as_string(), c.error);
    EXPECT_EQ(*r.find("recipe")->as_string(), "rev-eur");
  }
}

TEST(Recognize, StoredChoiceIsMergedAndABrokenOneIgnored) {
  struct Case {
    std::string stored;
    std::string selected;
  };
  // The first stored choice selects French, which the runtime also offers, so it replaces the
  // runtime's English. The second is not JSON, so the runtime's own selection stays and no error
  // is raised.
  for (const Case& c : std::vector<Case>{
           {R"({"format": "ostrelin_game_language_v1", "available": [{"code": "fr", "label": "F", "system_id": 2}],)"
            R"( "selected": "fr"})",
            "fr"},
           {"not json", "en"}}) {
    Dump setup;
    // The setup does not create the data folder, so the path has to be made before the stored
    // choice can be written.
    fs::create_directories(setup.dir / "data" / "config");
    kelvo_test::write_file(setup.dir / "data" / "config" / "game_language.json", c.stored);
    ScriptedServices services = answering();
    auto out = recognize(setup.request(InstallSource::directory(setup.folder())), services);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message;
    EXPECT_EQ(*out.result->as_object()->find("languages")->as_object()->find("selected")->as_string(), c.selected);
  }
}

TEST(Recognize, CancellationNamesTheStageUnderWay) {
  struct Case {
    std::string name;
    bool from_rom;
    std::string cancel_at;  // the stage report during which the token is set; empty: before the call
    std::string stage;
  };
  // A token set before the call is noticed during identify for both kinds of source. One set
  // during the verify report ends the work under that stage's name, before the runtime is asked.
  const std::vector<Case> cases = {
      {"while a ROM is read", true, "", "identify"},
      {"after a folder is read", false, "", "identify"},
      {"after the dump is read", false, "verify", "verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dump setup;
    ScriptedServices services = answering();
    kelvo_base::CancelToken token;
    if (c.cancel_at.empty()) token.cancel();
    auto source = c.from_rom ? InstallSource::rom(setup.rom()) : InstallSource::directory(setup.folder());
    // For the cases that cancel beforehand cancel_at is empty and equals no stage name, so this
    // hook does nothing there.
    auto out = recognize(setup.request(std::move(source)), services, token, [&](std::string_view stage) {
      if (stage == c.cancel_at) token.cancel();
    });
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(out.result.error().stage, c.stage);
    EXPECT_TRUE(services.language_calls.empty());
  }
}

// A cancelled query is kept apart from other query failures. Reporting it in language_error would
// return a finished result to a caller who had asked to stop, so the whole recognition fails under
// the languages stage.
TEST(Recognize, CancelledRuntimeQueryFailsTheRecognition) {
  Dump setup;
  ScriptedServices services;
  services.answer = kelvo_base::fail(kelvo_base::KelvoError::cancelled());
  auto out = recognize(setup.request(InstallSource::directory(setup.folder())), services);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(out.result.error().stage, "languages");
  EXPECT_EQ(out.result.error().operation, ErrorOperation::Recognize);
}

// An Android installation's runtime is the library in the application's own library folder,
// not the package's copy, and its data folder defaults to the profile's.
TEST(Recognize, AndroidTargetAsksTheApplicationsRuntimeLibrary) {
  Dump setup;
  const fs::path libraries = kelvo_test::fresh_android_library_dir();
  ScriptedServices services = answering();
  auto request = setup.request(InstallSource::directory(setup.folder()));
  // Cleared so that the default is used. With the setup's own data folder still set, the choice
  // stored under the profile would not be what is tested.
  request.data_root = std::nullopt;
  request.android = kelvo_core::install::AndroidTarget{libraries, setup.dir / "profile"};
  fs::create_directories(setup.dir / "profile" / "data" / "config");
  // The runtime's answer selects English, so French in the result can only have come from this
  // file, which shows that the profile's data folder was read.
  kelvo_test::write_file(setup.dir / "profile" / "data" / "config" / "game_language.json",
                         R"({"format": "ostrelin_game_language_v1", "available": [)"
                         R"({"code": "fr", "label": "Fr", "system_id": 2}], "selected": "fr"})");
  auto out = recognize(std::move(request), services);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message;
  ASSERT_EQ(services.language_calls.size(), 1u);
  EXPECT_EQ(services.language_calls[0].first, resolved(libraries) / "libOstrelin.so");
  EXPECT_EQ(*out.result->as_object()->find("recipe"), JsonValue("rev-eur"));
  // The choice stored in the profile's data folder selects among what the runtime found.
  const JsonValue* languages = out.result->as_object()->find("languages");
  // Ends the test here if the member is missing or is no object, before the line below goes
  // through both pointers.
  ASSERT_TRUE(languages && languages->as_object());
  EXPECT_EQ(*languages->as_object()->find("selected"), JsonValue("fr"));
}

}  // namespace
