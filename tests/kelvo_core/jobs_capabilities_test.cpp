#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/jobs/jobs.hpp"

namespace jobs = kelvo_core::jobs;
using kelvo_base::JsonValue;

namespace {

// Every job the tool runs, in the order the document lists them.
const std::vector<std::string> kFullOrder = {
    "spool_copy",         "rom_identify",         "rom_recognize",        "install",
    "game_language",      "data_plan",            "backup",               "restore_preview",
    "restore",            "restore_recover",      "clear_renderer_cache", "remove_prepared_game",
    "rebuild_prepared_assets", "refresh",         "repair",               "hud_layout_preview",
    "update_plan",        "update",               "update_recover",       "ui_pack_status",
    "ui_pack_download",   "ui_pack_import",       "enhancements_status",  "apply_enhancements",
    "texture_import",     "enhancement_settings",
};

TEST(Capabilities, DocumentMembersInOrder) {
  const JsonValue doc = jobs::capabilities();
  std::vector<std::string> keys;
  for (const auto& m : *doc.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "abi_version", "engine_version", "target", "input_formats",
                                            "encrypted_input", "jobs", "queries"}));
  const auto& o = *doc.as_object();
  EXPECT_EQ(*o.find("format")->as_string(), "ostrelin_kelvo_capabilities_v1");
  EXPECT_TRUE(o.find("abi_version")->is_uint());
  EXPECT_EQ(o.find("abi_version")->as_u64(), 4u);
  EXPECT_EQ(*o.find("engine_version")->as_string(), "0.1.0");
  EXPECT_EQ(*o.find("target")->as_string(), "x86_64-w64-windows-gnu");
  EXPECT_EQ(kelvo_base::legacy_json::dumps(*o.find("input_formats"), {}), R"(["3ds","cci","extracted_directory"])");
  EXPECT_EQ(o.find("encrypted_input")->as_bool(), false);
  EXPECT_EQ(kelvo_base::legacy_json::dumps(*o.find("queries"), {}), R"(["inspect","explain"])");
  EXPECT_EQ(doc, jobs::capabilities());
}

// The list is fixed: front ends read it to decide what to offer, so a job missing from the
// route table (or one added there by mistake) must show here, not only in the dispatcher.
TEST(Capabilities, ListsTheRunnableJobsOnceEachInTheDocumentOrder) {
  const JsonValue doc = jobs::capabilities();
  std::vector<std::string> listed;
  for (const JsonValue& name : *doc.as_object()->find("jobs")->as_array()) listed.push_back(*name.as_string());
  EXPECT_EQ(listed, kFullOrder);
  EXPECT_EQ(std::vector<std::string>(jobs::job_names().begin(), jobs::job_names().end()), kFullOrder);
}

}  // namespace
