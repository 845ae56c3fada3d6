// The rom_recognize job end to end: the request, the stage events, the package's runtime
// (the fake program) asked for the languages, and a dump left exactly as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/catalog_fixture.hpp"
#include "fixtures/rom_image.hpp"
#include "fixtures/title_fixture.hpp"
#include "job_runs.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_core_test::quoted;
using kelvo_core_test::run_job;

// The two adjacent raw literals join into one line of JSON with no break inside. "selected" names
// the second language on purpose: a job that simply took the first entry would report "en" and
// fail the check for "de".
constexpr const char* kAnswer =
    R"({"format": "ostrelin_game_language_v1", "available": [{"code": "en", "label": "English", "system_id": 1},)"
    R"( {"code": "de", "label": "Deutsch", "system_id": 3}], "selected": "de"})";

// Every entry under the folder with its size, time and bytes: any write shows.
std::map<std::string, std::string> tree(const fs::path& folder) {
  // An ordered map keyed by relative path, so two snapshots compare equal whatever order the
  // iterator returns the entries in.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // A folder has no bytes of its own, so the word "dir" stands in for them. Its write time is
    // still added below.
    std::string facts = entry.is_directory() ? std::string("dir") : kelvo_test::read_file(entry.path());
    facts.push_back('|');
    // The raw tick count of the write time is kept, so rewriting a file with the very same bytes
    // still makes two snapshots differ.
    facts.append(std::to_string(entry.last_write_time().time_since_epoch().count()));
    out[kelvo_base::os::path_to_utf8(fs::relative(entry.path(), folder))] = facts;
  }
  return out;
}

// The temporary folder is declared first because the other paths are built from it. It is
// therefore also destroyed last, after the fake runtime placed inside it.
struct Fixture {
  kelvo_test::TempDir dir;
  fs::path dumps = dir / "dumps";
  fs::path package_root = dir / "package";
  std::optional<kelvo_test::FakeProgram> runtime;

  Fixture() {
    auto title = kelvo_fixtures::make_synthetic_title(11);
    kelvo_fixtures::ImageParams params;
    params.title = kelvo_fixtures::sample_title();
    // The card image takes the program id and code of the synthetic title, so that both forms of
    // the dump describe the same title.
    params.title.program_id = title.program_id;
    params.title.code = title.code;
    fs::create_directories(dumps / "extracted");
    const auto image = kelvo_fixtures::write_image_file(params, dumps / "game.3ds");
    // Must come before write_to and exact_recipe: the folder and the recipe then carry the same
    // exheader that was written into the card image, and one recipe can match both dumps.
    title.exheader = image.slots[0]->exheader;
    title.write_to(dumps / "extracted");
    kelvo_fixtures::PackageOptions options;
    options.target = std::string(kelvo_catalog::platform::host_row().target);
    kelvo_fixtures::make_fixture_package(package_root, {kelvo_fixtures::exact_recipe("rev-eur", title)}, options);
    // The fake program takes the place of the package's runtime and answers the query.
    const fs::path placed = kelvo_core::layout::installed_runtime_path(package_root, kelvo_core::layout::host_release());
    // The program can be placed only once the package exists, hence the optional. The stem passes
    // the name without any extension the runtime has on this host.
    runtime.emplace(placed.parent_path(), kelvo_base::os::path_to_utf8(placed.stem()));
    // The scenario text ends with a backslash and an "n" as two plain characters, followed by a
    // real newline that closes the scenario line.
    runtime->scenario(std::string("out ") + kAnswer + "\\n\n");
  }

  // Builds the request by joining text. The extra part goes in unquoted just before the closing
  // brace, so it has to begin with a comma, as in the failure test's source_kind member.
  kelvo_core_test::JobRun recognize(const fs::path& source, const std::string& extra = "") const {
    auto job = kelvo_core::jobs::start(R"({"format": "ostrelin_kelvo_request_v1", "job": "rom_recognize", "source": {"path": )" +
                                       quoted(kelvo_base::os::path_to_utf8(source)) + "}, \"package_root\": " +
                                       quoted(kelvo_base::os::path_to_utf8(package_root)) + ", \"data_root\": " +
                                       quoted(kelvo_base::os::path_to_utf8(dir / "data")) + extra + "}");
    EXPECT_TRUE(job.has_value()) << job.error().message;
    return run_job(std::move(*job));
  }
};

TEST(RomRecognizeJob, CardImageAndFolderNameRevisionLabelProgramIdAndLanguages) {
  Fixture f;
  const auto before = tree(f.dumps);
  for (const char* source : {"game.3ds", "extracted"}) {
    SCOPED_TRACE(source);
    // Runs before each source, so that the record read below belongs to this pass and not to the
    // one before it.
    f.runtime->forget();
    auto run = f.recognize(f.dumps / source);
    ASSERT_EQ(run.final_kind(), "succeeded") << kelvo_base::legacy_json::dumps(run.final(), {});
    std::vector<std::string> stages;
    // Stops one short of the end because the last event is the final one, not a stage. Writing i +
    // 1 on the left also keeps an empty list from wrapping around, as size() - 1 would.
    for (std::size_t i = 0; i + 1 < run.events.size(); ++i) {
      EXPECT_EQ(*run.events[i].find("event")->as_string(), "stage");
      stages.push_back(*run.events[i].find("stage")->as_string());
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"identify", "verify", "languages"}));
    const auto& r = run.result();
    EXPECT_EQ(*r.find("recipe")->as_string(), "rev-eur");
    EXPECT_EQ(*r.find("label")->as_string(), "Synthetic Title (EUR)");
    EXPECT_EQ(*r.find("program_id")->as_string(), "000400000F0C5E00");
    EXPECT_TRUE(r.find("language_error")->is_null());
    const auto* languages = r.find("languages")->as_object();
    ASSERT_NE(languages, nullptr);
    EXPECT_EQ(*languages->find("selected")->as_string(), "de");
    EXPECT_EQ(languages->find("available")->as_array()->size(), 2u);
    // The runtime was asked about this dump's RomFS.
    auto record = f.runtime->record();
    ASSERT_TRUE(record.has_value());
    // Indexes 1 and 2 are read next, so a shorter argument list has to stop the test here.
    ASSERT_GE(record->args.size(), 3u);
    EXPECT_EQ(record->args[1], "--game-language-info");
    EXPECT_TRUE(record->args[2].ends_with(std::string(source) == "game.3ds" ? "game.3ds" : "romfs.bin")) << record->args[2];
  }
  // Compared after both passes, so a write made while recognizing either form of the dump shows
  // up.
  EXPECT_EQ(tree(f.dumps), before);
}

TEST(RomRecognizeJob, MissingRuntimeLeavesTheLanguagesOut) {
  Fixture f;
  // The fixture always places a runtime, so the test takes it away again. The job must still
  // succeed, with the languages null and the reason in language_error.
  fs::remove(f.runtime->path());
  auto run = f.recognize(f.dumps / "extracted");
  ASSERT_EQ(run.final_kind(), "succeeded") << kelvo_base::legacy_json::dumps(run.final(), {});
  EXPECT_TRUE(run.result().find("languages")->is_null());
  EXPECT_FALSE(run.result().find("language_error")->as_string()->empty());
}

TEST(RomRecognizeJob, RequestRefusals) {
  Fixture f;
  struct Case {
    std::string request;
    std::string message;
  };
  // The path "x" need not exist: these requests are refused by start() itself, before a job could
  // look for the file.
  const std::vector<Case> cases = {
      {R"({"format": "ostrelin_kelvo_request_v1", "job": "rom_recognize"})", "Request has no source"},
      {R"({"format": "ostrelin_kelvo_request_v1", "job": "rom_recognize", "source": {"path": "x"}, "source_kind": "zip"})",
       R"(source_kind must be "rom" or "extracted_directory")"},
      {R"({"format": "ostrelin_kelvo_request_v1", "job": "rom_recognize", "source": {"path": "x"}, "android": 1})",
       "android must be an object"},
  };
  for (const Case& c : cases) {
    auto job = kelvo_core::jobs::start(c.request);
    ASSERT_FALSE(job.has_value()) << c.request;
    EXPECT_EQ(job.error().message, c.message);
    EXPECT_EQ(job.error().operation, kelvo_base::ErrorOperation::RequestValidation);
  }
}

TEST(RomRecognizeJob, FailureCarriesStageAndOperation) {
  Fixture f;
  // The stated kind overrides what the path really is: the folder is treated as a ROM file and
  // fails in the first stage, after start() has accepted the request.
  auto run = f.recognize(f.dumps / "extracted", R"(, "source_kind": "rom")");
  ASSERT_EQ(run.final_kind(), "failed");
  const auto& error = *run.final().find("error")->as_object();
  // A folder is no ROM file, whatever its name.
  EXPECT_TRUE(error.find("message")->as_string()->starts_with("the selected ROM does not exist: "))
      << *error.find("message")->as_string();
  EXPECT_EQ(*error.find("stage")->as_string(), "identify");
  EXPECT_EQ(*error.find("operation")->as_string(), "recognize");
}

}  // namespace
