/*
 * Runs the job that reads a cartridge image and describes its layout, on images built by the
 * fixtures. The helper wraps a path in a request and collects the events up to the final one. The
 * answers are compared with what the image builder says it wrote, and unreadable input has to end
 * the job as "failed". The last test checks the program id text by itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures/rom_image.hpp"
#include "job_runs.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/jobs/rom_jobs.hpp"
#include "support/temp_dir.hpp"

namespace {

using kelvo_core_test::quoted;

// The path goes through quoted because it becomes a JSON string, where a backslash needs escaping.
kelvo_core_test::JobRun identify(const std::filesystem::path& p) {
  return kelvo_core_test::run_request(
      R"({"format": "ostrelin_kelvo_request_v1", "job": "rom_identify", "source": {"path": )" + quoted(p.string()) + "}}");
}

TEST(RomIdentify, CardImageAndBareNcch) {
  kelvo_test::TempDir dir;
  for (bool bare : {false, true}) {
    kelvo_fixtures::ImageParams params;
    params.bare_ncch = bare;
    params.title = kelvo_fixtures::sample_title();
    // A short id, so that the answer shows the padding to 16 digits.
    params.title.program_id = 0xABC;
    const auto path = dir / (bare ? "bare.cxi" : "card.3ds");
    const auto info = kelvo_fixtures::write_image_file(params, path);
    auto run = identify(path);
    ASSERT_EQ(run.final_kind(), "succeeded") << kelvo_base::legacy_json::dumps(run.final(), {});
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(*run.events[0].find("stage")->as_string(), "identify");
    EXPECT_EQ(*run.events[0].find("message")->as_string(), "Reading the cartridge layout");
    const auto& r = run.result();
    // The order of the members is part of the answer, so the names are compared as a list.
    std::vector<std::string> keys;
    for (const auto& m : r) keys.push_back(m.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"container", "partition", "program_id", "compressed_code", "code_size",
                                              "romfs_size", "file_size"}));
    EXPECT_EQ(*r.find("container")->as_string(), bare ? "NCCH" : "NCSD");
    EXPECT_EQ(r.find("partition")->as_u64(), 0u);
    EXPECT_EQ(*r.find("program_id")->as_string(), "0000000000000ABC");
    EXPECT_EQ(r.find("compressed_code")->as_bool(), info.code_compressed);
    // The size of the code as stored in the image, which is the compressed size when the code is
    // compressed.
    EXPECT_EQ(r.find("code_size")->as_u64(), info.stored_code.size());
    EXPECT_EQ(r.find("romfs_size")->as_u64(), info.slots[0]->romfs_size);
    EXPECT_EQ(r.find("file_size")->as_u64(), info.size);
  }
}

TEST(RomIdentify, FailuresEndTheJob) {
  kelvo_test::TempDir dir;
  // A file that opens and has content, so the failure comes from what it holds.
  kelvo_test::write_file(dir / "notes.txt", std::string(0x4000, 'n'));
  auto foreign = identify(dir / "notes.txt");
  EXPECT_EQ(foreign.final_kind(), "failed");
  EXPECT_FALSE(foreign.error_message().empty());
  auto missing = identify(dir / "absent.3ds");
  EXPECT_EQ(missing.final_kind(), "failed");
  EXPECT_TRUE(missing.error_message().starts_with("Cannot open ")) << missing.error_message();
}

TEST(RomIdentify, ProgramIdText) {
  EXPECT_EQ(kelvo_catalog::recipes::program_id_text(4), "0000000000000004");
  EXPECT_EQ(kelvo_catalog::recipes::program_id_text(0x0004000000F70C00ull), "0004000000F70C00");
}

}  // namespace
