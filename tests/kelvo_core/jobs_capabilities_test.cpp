#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/jobs/jobs.hpp"

namespace jobs = kelvo_core::jobs;
using kelvo_base::JsonValue;

namespace {

// The order in which the document lists jobs once all of them run.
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

TEST(Capabilities, ListsTheRunnableJobsOnceEachInTheDocumentOrder) {
  const JsonValue doc = jobs::capabilities();
  const auto& listed = *doc.as_object()->find("jobs")->as_array();
  ASSERT_EQ(listed.size(), jobs::job_names().size());
  std::set<std::string> seen;
  std::size_t last = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string& name = *listed[i].as_string();
    EXPECT_EQ(name, jobs::job_names()[i]);
    EXPECT_TRUE(seen.insert(name).second) << name << " twice";
    auto at = std::find(kFullOrder.begin(), kFullOrder.end(), name);
    ASSERT_NE(at, kFullOrder.end()) << name << " is no job name";
    std::size_t index = static_cast<std::size_t>(at - kFullOrder.begin());
    if (i > 0) {
      EXPECT_GT(index, last) << name << " is out of order";
    }
    last = index;
  }
}

}  // namespace
