// The install job end to end for a dump of the title's other region: the package's recipe takes
// it through its input adapter, so the pipeline adapts it (code rewritten, RomFS renamed into the
// served revision's view) and installs the adapted inputs; the "adapt" stage is public and the
// result carries the adaptation's receipt.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "job_runs.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/install_job.hpp"
#include "support/installable_package.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core_test::member_text;
using kelvo_core_test::quoted;

TEST(InstallJobSecondRegion, AdaptsTheDumpAndInstallsItEndToEnd) {
  kelvo_test::InstallableSetup f{kelvo_test::InstallableSetup::SecondRegion{}};
  for (const char* source : {"game.3ds", "extracted"}) {
    SCOPED_TRACE(source);
    const std::string request =
        R"({"format": "ostrelin_kelvo_request_v1", "job": "install", "source": {"path": )" +
        quoted(kelvo_base::os::path_to_utf8(f.dumps / source)) + R"(}, "source_kind": )" +
        quoted(std::string(source) == "game.3ds" ? "rom" : "extracted_directory") + R"(, "package_root": )" +
        quoted(kelvo_base::os::path_to_utf8(f.package.root)) + R"(, "data_root": )" +
        quoted(kelvo_base::os::path_to_utf8(f.data)) + R"(, "download_hd_textures": false})";
    auto job = kelvo_core::jobs::start(request);
    ASSERT_TRUE(job.has_value()) << job.error().message;
    const auto run = kelvo_core_test::run_job(std::move(*job));
    ASSERT_EQ(run.final_kind(), "succeeded") << kelvo_base::legacy_json::dumps(run.final(), {});

    std::vector<std::string> stages;
    std::string adapt_message;
    for (const auto& e : run.events) {
      if (member_text(e, "event") != "stage") continue;
      stages.push_back(member_text(e, "stage"));
      if (stages.back() == "adapt") adapt_message = member_text(e, "message");
      if (stages.back() == "activate") break;
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"preflight", "extract", "verify", "adapt", "prepare", "activate"}));
    EXPECT_EQ(adapt_message, "Adapting this ROM for the existing title module (no compilation)...");

    const JsonObject& result = run.result();
    EXPECT_EQ(*result.find("status")->as_string(), "ready");
    const JsonValue* adaptation = result.find("adaptation");
    ASSERT_TRUE(adaptation && adaptation->as_object()) << kelvo_base::legacy_json::dumps(run.final(), {});
    const JsonObject& receipt = *adaptation->as_object();
    EXPECT_EQ(*receipt.find("format")->as_string(), "ostrelin_input_adaptation_receipt_v1");
    EXPECT_EQ(*receipt.find("recipe")->as_string(), "rev-eur");
    EXPECT_EQ(*receipt.find("objects_compiled"), JsonValue(0));
    ASSERT_NE(receipt.find("wall_seconds"), nullptr);
    EXPECT_TRUE(receipt.find("wall_seconds")->is_number());
    // The published inputs are the adapted ones: the code is the served revision's.
    const JsonObject& code = *f.package.recipe("rev-eur").find("inputs")->as_object()->find("code")->as_object();
    EXPECT_EQ(*receipt.find("execution_inputs")->as_object()->find("code"), JsonValue(code));
    EXPECT_FALSE(f.staging_left());
    EXPECT_TRUE(fs::is_regular_file(f.data / "active-title.json"));
  }
}

}  // namespace
