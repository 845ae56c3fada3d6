/*
 * Checks how the TopScreen configuration is reset to the standard layout and how changes in a
 * config folder are reported. The first tests work on JSON documents in memory: the standard
 * document, the parsing of the layout choice and the merge of a user's document with the standard.
 * The snapshot test then records a folder before and after some edits and compares the classified
 * differences as JSON text. The last test sends a preview request through the job runner and reads
 * its final event. Tests that need files make their own temporary directory, so they share no
 * state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "job_runs.hpp"
#include "kelvo_core/install/publish.hpp"
#include "kelvo_core/installation/config_report.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = kelvo_core::config_report;
namespace publish = kelvo_core::publish;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core_test::quoted;

// Dereferences the result unchecked, so the text must be a valid JSON object.
JsonObject object(const std::string& text) { return *kelvo_base::legacy_json::load_object(text); }

// Keys stay in the order in which to_value() adds them, so the expected texts below pin the order
// of the members as well as that of the changes.
std::string changes_text(const std::vector<cr::ConfigChange>& changes) {
  kelvo_base::JsonArray list;
  for (const auto& c : changes) list.push_back(c.to_value());
  return kelvo_base::legacy_json::dumps(list, {.sort_keys = false, .ensure_ascii = true});
}

TEST(Publish, StandardDocument) {
  auto standard = publish::standard_topscreen();
  ASSERT_TRUE(standard);
  // The count and the first and last keys catch an added, lost or moved setting, because the
  // document keeps its order.
  EXPECT_EQ(standard->size(), 37u);
  EXPECT_EQ(standard->begin()->first, "schema");
  EXPECT_EQ((standard->end() - 1)->first, "items_shortcut_order");
  EXPECT_TRUE(standard->find("hud_scale")->is_float());
  EXPECT_EQ(standard->find("dpad_offset_y")->as_i64(), -1);
}

TEST(Publish, HudLayoutChoice) {
  // A null pointer stands for an absent value and gives Keep, just as an explicit JSON null does,
  // so leaving the choice out changes nothing.
  EXPECT_EQ(*publish::HudLayoutChoice::parse(nullptr), publish::HudLayout::Keep);
  const JsonValue null, keep("keep"), standard("standard"), capital("Standard"), yes(true);
  EXPECT_EQ(*publish::HudLayoutChoice::parse(&null), publish::HudLayout::Keep);
  EXPECT_EQ(*publish::HudLayoutChoice::parse(&keep), publish::HudLayout::Keep);
  EXPECT_EQ(*publish::HudLayoutChoice::parse(&standard), publish::HudLayout::Standard);
  // The match is case-sensitive, and a boolean gets the same message as a wrong string.
  for (const JsonValue* bad : {&capital, &yes})
    EXPECT_EQ(publish::HudLayoutChoice::parse(bad).error().message, "hud_layout must be \"keep\" or \"standard\"");
}

TEST(Publish, StandardLayoutKeepsScalesAndOtherSettings) {
  const auto standard = *publish::standard_topscreen();
  struct Case {
    std::string scale;
    std::string expected;
  };
  // The first four scales must survive the reset as written, the boolean included; 0.5 and the
  // string are replaced by the standard 0.7. Comparing dumped text also catches a 1 that turns
  // into 1.0.
  for (const Case& c : {Case{"1", "1"}, Case{"0.7", "0.7"}, Case{"1.0000004", "1.0000004"}, Case{"true", "true"},
                        Case{"0.5", "0.7"}, Case{"\"big\"", "0.7"}}) {
    auto user = object(R"({"schema": "dir3o_topscreen_ui_v2", "hud_scale": )" + c.scale +
                       R"(, "minimap_visible": false, "extra": 1, "hud_layout": "wide"})");
    // The user's document lacks most standard keys. The reset fills them in, as render_items_hint
    // shows, puts hud_layout back to normal and keeps the unknown key "extra".
    auto reset = *publish::standard_topscreen_layout(user, standard);
    EXPECT_EQ(kelvo_base::legacy_json::dumps(*reset.find("hud_scale"), {}), c.expected) << c.scale;
    EXPECT_EQ(reset.find("minimap_visible")->as_bool(), false);
    EXPECT_EQ(*reset.find("hud_layout")->as_string(), "normal");
    EXPECT_TRUE(reset.contains("render_items_hint"));
    EXPECT_TRUE(reset.contains("extra"));
  }
  auto other = object(R"({"schema": "dir3o_topscreen_ui_v1", "hud_layout": "wide"})");
  // A document with another schema comes back unchanged, even though its hud_layout is not the
  // standard one.
  EXPECT_EQ(*publish::standard_topscreen_layout(other, standard), other);
  JsonObject broken = standard;
  // The standard is checked too: a missing key in it is an error that names the key, although the
  // user's document is acceptable.
  broken.erase("render_hud");
  EXPECT_EQ(publish::standard_topscreen_layout(object(R"({"schema": "dir3o_topscreen_ui_v2"})"), broken).error().message,
            "default TopScreen configuration is invalid: missing \"render_hud\"");
}

TEST(ConfigReport, SnapshotsAndChanges) {
  kelvo_test::TempDir dir;
  // A root without a config folder gives an empty snapshot and no failure.
  EXPECT_TRUE(cr::ConfigSnapshot::take(dir.path()).entries.empty());
  EXPECT_TRUE(cr::config_changes({}, {}, true, true).empty());
  const fs::path config = dir / "config";
  fs::create_directories(config / "sub");
  kelvo_test::write_file(config / "exact", std::string(cr::kContentLimit, 'x'));
  // Starts exactly at the limit, where the content itself is still kept. One byte more later turns
  // the entry into a digest, so the comparison has to work across the two kinds.
  kelvo_test::write_file(config / "grows", std::string(cr::kContentLimit, 'g'));
  kelvo_test::write_file(config / "gone.json", "{}");
  kelvo_test::write_file(config / "game_language.json", R"({"selected": "en"})");
  kelvo_test::write_file(config / "topscreen_ui.json", R"({"hud_scale": 0.5, "hud_layout": "wide", "keep": 1})");
  // Has the same name as the known file but lies in a subfolder, so its change must be reported as
  // unexpected even when a new layout was asked for.
  kelvo_test::write_file(config / "sub" / "topscreen_ui.json", "{}");
  const auto before = cr::ConfigSnapshot::take(dir.path());
  EXPECT_EQ(before.entries.at("exact").kind, cr::SnapshotEntry::Kind::Content);
  kelvo_test::write_file(config / "grows", std::string(cr::kContentLimit + 1, 'g'));
  fs::remove(config / "gone.json");
  kelvo_test::write_file(config / "new.json", "{}");
  kelvo_test::write_file(config / "game_language.json", R"({"selected": "fr"})");
  // The step from 1 to 1.0 in "keep" must not count as a difference; otherwise this would not pass
  // as a pure layout change with two fields.
  kelvo_test::write_file(config / "topscreen_ui.json", R"({"hud_scale": 0.7, "hud_layout": "normal", "keep": 1.0})");
  kelvo_test::write_file(config / "sub" / "topscreen_ui.json", R"({"a": 1})");
  const auto after = cr::ConfigSnapshot::take(dir.path());
  EXPECT_EQ(after.entries.at("grows").kind, cr::SnapshotEntry::Kind::Digest);
  // Changes come sorted by path, and "exact" is missing because it did not change. The fields are
  // sorted as well: hud_layout comes before hud_scale, although the file has them the other way
  // round.
  EXPECT_EQ(changes_text(cr::config_changes(before, after, true, true)),
            R"([{"file":"config/game_language.json","change":"language_selected"},)"
            R"({"file":"config/gone.json","change":"removed"},)"
            R"({"file":"config/grows","change":"unexpected"},)"
            R"({"file":"config/new.json","change":"created"},)"
            R"({"file":"config/sub/topscreen_ui.json","change":"unexpected"},)"
            R"({"file":"config/topscreen_ui.json","change":"standard_hud_layout","fields":["hud_layout","hud_scale"]}])");
  // With both flags off, the language and the layout change become unexpected and lose their
  // details, while created and removed stay as they were.
  EXPECT_EQ(changes_text(cr::config_changes(before, after, false, false)),
            R"([{"file":"config/game_language.json","change":"unexpected"},)"
            R"({"file":"config/gone.json","change":"removed"},)"
            R"({"file":"config/grows","change":"unexpected"},)"
            R"({"file":"config/new.json","change":"created"},)"
            R"({"file":"config/sub/topscreen_ui.json","change":"unexpected"},)"
            R"({"file":"config/topscreen_ui.json","change":"unexpected"}])");
  // Not JSON on one side: unexpected even when the standard layout was asked for.
  auto broken = after;
  broken.entries["topscreen_ui.json"].data = "{";
  // back() relies on topscreen_ui.json sorting last among the changed files.
  EXPECT_EQ(cr::config_changes(before, broken, true, false).back().change, cr::ChangeKind::Unexpected);
}

// Runs the job on a data root. The call to quoted() supplies the quotes around the path, which the
// raw text leaves out.
kelvo_core_test::JobRun preview(const fs::path& data_root) {
  return kelvo_core_test::run_request(R"({"format": "ostrelin_kelvo_request_v1", "job": "hud_layout_preview", )"
                                      R"("data_root": )" + quoted(data_root.string()) + "}");
}

TEST(ConfigReport, HudLayoutPreviewJob) {
  kelvo_test::TempDir dir;
  auto none = preview(dir.path());
  ASSERT_EQ(none.final_kind(), "succeeded");
  EXPECT_EQ(none.events.size(), 1u);  // only the final event
  // If the result is not an object, a null value is dumped instead, so the comparison fails with a
  // readable text.
  EXPECT_EQ(kelvo_base::legacy_json::dumps(none.final().find("result")->as_object() ? JsonValue(none.result()) : JsonValue(), {}),
            R"({"differs":false,"fields":[]})");
  fs::create_directories(dir / "config");
  kelvo_test::write_file(dir / "config" / "topscreen_ui.json",
                         R"({"schema": "dir3o_topscreen_ui_v2", "hud_scale": 0.5, "render_hud": false})");
  auto differs = preview(dir.path());
  ASSERT_EQ(differs.final_kind(), "succeeded");
  const std::string text = kelvo_base::legacy_json::dumps(JsonValue(differs.result()), {.sort_keys = false});
  // A key missing from the user's file counts as a difference and is shown with null as the user's
  // value.
  EXPECT_TRUE(text.starts_with(R"({"differs":true,"fields":[{"name":"button_group_offset_x","yours":null,"standard":0},)"))
      << text;
  EXPECT_NE(text.find(R"({"name":"hud_scale","yours":0.5,"standard":0.7})"), std::string::npos);
  EXPECT_NE(text.find(R"({"name":"render_hud","yours":false,"standard":true})"), std::string::npos);
  kelvo_test::write_file(dir / "config" / "topscreen_ui.json", "not json");
  // A file that is not JSON gives the same answer as a missing one: no differences.
  EXPECT_EQ(kelvo_base::legacy_json::dumps(JsonValue(preview(dir.path()).result()), {}), R"({"differs":false,"fields":[]})");
}

}  // namespace
