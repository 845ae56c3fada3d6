/*
 * Checks publish_topscreen_config on a settings file in a temporary folder, in three situations:
 * no file yet, a file to be left alone, and a file whose HUD layout is to be reset. The tests set
 * the file up, publish through the fixture's helper and read the file back, comparing bytes to
 * detect a rewrite and parsed members to check content. In the reset test the order matters,
 * because its inputs and expected text derive from the file that a first publish creates.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/install/publish.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace publish = kelvo_core::publish;
using kelvo_base::JsonObject;
using publish::HudLayout;

// Dereferences the result unchecked, so it is only for text already known to hold a JSON object.
JsonObject parse(const std::string& text) { return *kelvo_base::legacy_json::load_object(text); }

class TopScreenConfig : public ::testing::Test {
 protected:
  // Must stay declared above `file`, whose initializer calls dir.path(): members are initialized
  // in declaration order.
  kelvo_test::TempDir dir;
  const fs::path file = dir.path() / "config" / "topscreen_ui.json";

  // Takes the layout first so that `android` can have a default; the published function takes them
  // the other way round.
  kelvo_base::Status publish_with(HudLayout layout, bool android = false) const {
    return publish::publish_topscreen_config(file, android, layout);
  }
};

TEST_F(TopScreenConfig, AMissingFileGetsTheStandardDocumentWhateverTheChoice) {
  for (const bool android : {false, true}) {
    for (const HudLayout layout : {HudLayout::Keep, HudLayout::Standard}) {
      // The previous round left a file behind, and publishing must find none; on the first round
      // there is nothing to remove, which is not an error.
      fs::remove(file);
      ASSERT_TRUE(publish_with(layout, android));
      const std::string written = kelvo_test::read_file(file);
      JsonObject expected = *publish::standard_topscreen();
      if (android) expected = publish::android_topscreen(std::move(expected));
      // The file form, never the built-in text.
      EXPECT_EQ(written, kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::JsonValue(expected)));
      const JsonObject doc = parse(written);
      // `expected` comes from the publish functions themselves, so fixed numbers pin the content
      // independently: 37 members, plus touch_layout on Android.
      EXPECT_EQ(doc.size(), android ? 38u : 37u);
      EXPECT_EQ(kelvo_base::legacy_json::dumps(*doc.find("hud_scale"), {}), android ? "1.0" : "0.7");
      EXPECT_EQ(doc.find("free_camera_enabled")->as_bool(), android);
      EXPECT_EQ(doc.contains("touch_layout"), android);
    }
  }
  // The handheld form keeps the members' places and appends the new one.
  const JsonObject handheld = publish::android_topscreen(*publish::standard_topscreen());
  EXPECT_EQ((handheld.begin() + 2)->first, "hud_scale");
  EXPECT_EQ((handheld.end() - 1)->first, "touch_layout");
}

TEST_F(TopScreenConfig, KeepNeverReadsOrRewritesAnExistingFile) {
  fs::create_directories(file.parent_path());
  for (const std::string& text : {std::string("not JSON at all"), std::string(R"({"hud_layout": "wide"})")}) {
    kelvo_test::write_file(file, text);
    EXPECT_TRUE(publish_with(HudLayout::Keep));
    EXPECT_TRUE(publish_with(HudLayout::Keep, true));
    EXPECT_EQ(kelvo_test::read_file(file), text);
  }
  // A reset has to read it, and refuses what is not an object.
  kelvo_test::write_file(file, "[1, 2]");
  auto refused = publish_with(HudLayout::Standard);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("does not contain a JSON object"), std::string::npos) << refused.error().message;
  // The refusal must leave the user's text untouched.
  EXPECT_EQ(kelvo_test::read_file(file), "[1, 2]");
}

// A reset rewrites the file only when a value changes; the user's text stays byte for byte
// otherwise (a rewrite would sort the keys and indent them).
TEST_F(TopScreenConfig, StandardResetsTheLayoutOnlyWhenItDiffers) {
  std::string standard_file;
  {
    // No file exists yet, so even Keep writes the standard document, which becomes the baseline.
    ASSERT_TRUE(publish_with(HudLayout::Keep));
    standard_file = kelvo_test::read_file(file);
  }
  std::string same_by_value = standard_file;
  // The count 17 is the length of the text searched for, as 18 is below. If a default changes,
  // find gives npos and replace throws instead of testing the wrong input.
  same_by_value.replace(same_by_value.find("\"hud_margin_x\": 4"), 17, "\"hud_margin_x\": 4.0");
  same_by_value.replace(same_by_value.find("\"render_hud\": true"), 18, "\"render_hud\": 1");
  struct Case {
    const char* name;
    std::string user;
    bool rewritten;
  };
  // With a different schema or none, even a "wide" layout is left alone; under the standard schema
  // a missing HUD key counts as a difference.
  const Case cases[] = {
      {"already standard", standard_file, false},
      {"equal under the legacy rules", same_by_value, false},
      {"another schema", R"({"schema": "dir3o_topscreen_ui_v1", "hud_layout": "wide"})", false},
      {"no schema", R"({"hud_layout": "wide"})", false},
      {"a HUD key deleted", [&] {
         JsonObject doc = parse(standard_file);
         doc.erase("render_items_hint");
         return kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::JsonValue(doc));
       }(),
       true},
      {"a scale of 0.5", [&] {
         std::string t = standard_file;
         t.replace(t.find("\"hud_scale\": 0.7"), 16, "\"hud_scale\": 0.5");
         return t;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::write_file(file, c.user);
    ASSERT_TRUE(publish_with(HudLayout::Standard));
    const std::string after = kelvo_test::read_file(file);
    if (!c.rewritten) {
      EXPECT_EQ(after, c.user);
    } else {
      // What a reset writes is the standard file again: the user had nothing else.
      EXPECT_EQ(after, standard_file);
    }
  }

  // The user's other settings survive a reset, unknown keys included.
  kelvo_test::write_file(file, R"({"schema": "dir3o_topscreen_ui_v2", "hud_layout": "wide", "hud_scale": 1,)"
                               R"( "minimap_visible": false, "dpad_child": ["view"], "mine": {"a": 1}})");
  ASSERT_TRUE(publish_with(HudLayout::Standard));
  const JsonObject reset = parse(kelvo_test::read_file(file));
  EXPECT_EQ(*reset.find("hud_layout")->as_string(), "normal");
  // A scale of 1 is kept, whereas the 0.5 above went back to 0.7.
  EXPECT_EQ(reset.find("hud_scale")->as_i64(), 1);
  EXPECT_EQ(reset.find("minimap_visible")->as_bool(), false);
  EXPECT_EQ(reset.find("dpad_child")->as_array()->size(), 1u);
  EXPECT_TRUE(reset.contains("mine"));
  EXPECT_TRUE(reset.contains("render_items_hint"));
  EXPECT_FALSE(reset.contains("camera_zoom_percent"));
  // Six members from the user plus thirteen from the reset, less hud_layout, which is in both,
  // make 18. That is short of the standard 37, so a reset does not fill in every default.
  EXPECT_EQ(reset.size(), 6u + 13u - 1u);
}

}  // namespace
