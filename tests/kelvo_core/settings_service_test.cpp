/*
 * Exercises reading and changing the texture settings kept in the runtime's JSON configuration,
 * using files on disk. The fixture works out the configuration path and creates its folder; its
 * tests mostly write a text there, call texture_settings or apply_texture_change, and check the
 * returned settings or error. Where a change is refused or alters nothing, the file's bytes are
 * compared too, since the text on disk must survive exactly.
 */
#include <gtest/gtest.h>

#include "kelvo_base/os/files.hpp"
#include "kelvo_core/installation/settings_service.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace settings = kelvo_core::settings_service;
using kelvo_base::ErrorKind;
using kelvo_test::read_file;
using kelvo_test::write_file;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // Creates only the parent folder. The configuration file itself stays absent until a test writes
  // it, which MissingFile relies on.
  void SetUp() override {
    path_ = settings::runtime_config(t_.path(), false);
    fs::create_directories(path_.parent_path());
  }
  std::string where() const { return kelvo_base::os::path_to_utf8(path_); }
  // Matches the whole message, path prefix included, and requires the paths, reason and OS code to
  // be empty. The operation is SettingsSave even when the error came from texture_settings, which
  // only reads.
  void expect_refused(const kelvo_base::KelvoError& e, const std::string& detail) {
    EXPECT_EQ(e.kind, ErrorKind::InvalidSettings);
    EXPECT_EQ(e.operation, kelvo_base::ErrorOperation::SettingsSave);
    EXPECT_EQ(e.message, where() + ": " + detail);
    EXPECT_TRUE(e.paths.empty());
    EXPECT_FALSE(e.reason);
    EXPECT_FALSE(e.os_code);
  }
  kelvo_test::TempDir t_;
  fs::path path_;
};

}  // namespace

TEST(RuntimeConfig, FileNames) {
  EXPECT_EQ(settings::runtime_config("d", false), fs::path("d") / "config" / "Ostrelin.json");
  EXPECT_EQ(settings::runtime_config("d", true), fs::path("d") / "config" / "Ostrelin.android.json");
  settings::TextureSettings s{"C:/packs", true};
  // The initializer gives the directory first and the load flag second. This form uses snake_case
  // keys, unlike the LoadCustomTextures and LoadDirectory members of the configuration file.
  EXPECT_EQ(s.to_value(), kelvo_base::JsonValue(kelvo_base::JsonObject{{"load_custom_textures", true},
                                                                       {"load_directory", "C:/packs"}}));
}

TEST_F(SettingsTest, MissingFile) {
  auto read = settings::texture_settings(path_);
  ASSERT_TRUE(read);
  // Two layers: the outer result succeeded, while the inner optional is empty because there is no
  // file. Reading treats that as normal; the change below treats it as an error.
  EXPECT_FALSE(*read);
  auto changed = settings::apply_texture_change(path_, true, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, ErrorKind::InvalidSettings);
  // Searching backwards from position 0 makes this a prefix test, so the text after the last colon
  // is left unchecked.
  EXPECT_EQ(changed.error().message.rfind(where() + ": Cannot read " + where() + ": ", 0), 0u)
      << changed.error().message;
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SettingsTest, SchemaVersionsAndGraphics) {
  // Versions 9 and 15 are the accepted ends, with 8 and 16 the first refused on either side. A
  // version must be a non-negative integer: 12.0 lies within the range yet counts as no version,
  // just like "12" or a missing member.
  struct Case {
    const char* text;
    const char* detail;  // null: accepted
  } cases[] = {
      {R"({"Graphics": {"SchemaVersion": 9}})", nullptr},
      {R"({"Graphics": {"SchemaVersion": 15}})", nullptr},
      {R"({"Graphics": {"SchemaVersion": 8}})", "the graphics settings are from an older Ostrelin; start the game once"},
      {R"({"Graphics": {"SchemaVersion": 16}})", "a newer Ostrelin wrote these settings; change them in the game's menu"},
      {R"({"Graphics": {"SchemaVersion": 12.0}})", "the graphics settings have no schema version"},
      {R"({"Graphics": {"SchemaVersion": -1}})", "the graphics settings have no schema version"},
      {R"({"Graphics": {"SchemaVersion": "12"}})", "the graphics settings have no schema version"},
      {R"({"Graphics": {}})", "the graphics settings have no schema version"},
      {R"({"Graphics": []})", "the graphics settings are missing; start the game once"},
      {R"({})", "the graphics settings are missing; start the game once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path_, c.text);
    auto read = settings::texture_settings(path_);
    auto changed = settings::apply_texture_change(path_, false, true);
    if (!c.detail) {
      ASSERT_TRUE(read);
      ASSERT_TRUE(changed);
      // File bytes are not compared for accepted cases, because the change sets the load flag and
      // so rewrites the text.
      continue;
    }
    ASSERT_FALSE(read);
    expect_refused(read.error(), c.detail);
    ASSERT_FALSE(changed);
    expect_refused(changed.error(), c.detail);
    EXPECT_EQ(read_file(path_), c.text) << "a refused file stays untouched";
  }
}

TEST_F(SettingsTest, ReadingTolerantValues) {
  // Values of the wrong type read as defaults instead of failing: the number 1 does not count as
  // true, and 5 becomes an empty directory.
  write_file(path_, R"({"Graphics": {"SchemaVersion": 10, "TexturePacks": {"Azahar": {"LoadCustomTextures": 1, "LoadDirectory": 5}}}})");
  auto read = settings::texture_settings(path_);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (settings::TextureSettings{"", false}));
  write_file(path_, R"({"Graphics": {"SchemaVersion": 10, "TexturePacks": {"Azahar": {"LoadCustomTextures": true, "LoadDirectory": "D:/p"}}}})");
  EXPECT_EQ(**settings::texture_settings(path_), (settings::TextureSettings{"D:/p", true}));
  // Reading takes a TexturePacks that is not an object as defaults, whereas apply_texture_change
  // refuses one.
  write_file(path_, R"({"Graphics": {"SchemaVersion": 10, "TexturePacks": 3}})");
  EXPECT_EQ(**settings::texture_settings(path_), (settings::TextureSettings{"", false}));
  write_file(path_, "[]");
  auto bad = settings::texture_settings(path_);
  ASSERT_FALSE(bad);
  // The detail itself starts with the path, so the full message names it twice.
  expect_refused(bad.error(), where() + " does not contain a JSON object: JSON document is not an object");
}

TEST_F(SettingsTest, AChangeCreatesTheDefaultsAndWritesTheFileForm) {
  write_file(path_, "{\"Zeta\": \"\xC3\xA9\", \"Graphics\": {\"SchemaVersion\": 11}}");
  auto changed = settings::apply_texture_change(path_, false, true);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, (settings::TextureSettings{"", true}));
  // Pins the written form: members sorted (Zeta came first in the input), two-space indentation,
  // non-ASCII escaped, a final newline, and the absent Azahar members filled in with defaults.
  EXPECT_EQ(read_file(path_),
            "{\n"
            "  \"Graphics\": {\n"
            "    \"SchemaVersion\": 11,\n"
            "    \"TexturePacks\": {\n"
            "      \"Azahar\": {\n"
            "        \"DumpDirectory\": \"\",\n"
            "        \"DumpTextures\": false,\n"
            "        \"LoadCustomTextures\": true,\n"
            "        \"LoadDirectory\": \"\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"Zeta\": \"\\u00e9\"\n"
            "}\n");
}

TEST_F(SettingsTest, ClearingTheDirectoryChangesOnlyIt) {
  write_file(path_, R"({"Graphics": {"SchemaVersion": 12, "TexturePacks": {"Azahar": {"LoadCustomTextures": true, "LoadDirectory": "D:/p", "Other": 1}}}})");
  // The second argument clears the directory; an empty third one leaves the load flag as it was,
  // here true.
  auto changed = settings::apply_texture_change(path_, true, std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (settings::TextureSettings{"", true}));
  // Members this code does not know must survive the rewrite.
  EXPECT_NE(read_file(path_).find("\"Other\": 1"), std::string::npos);
}

TEST_F(SettingsTest, ObjectsExpectedWhereTheyAreNot) {
  const char* packs = R"({"Graphics": {"SchemaVersion": 12, "TexturePacks": []}})";
  write_file(path_, packs);
  auto r = settings::apply_texture_change(path_, true, true);
  ASSERT_FALSE(r);
  expect_refused(r.error(), "Graphics.TexturePacks is not an object");
  EXPECT_EQ(read_file(path_), packs);
  const char* azahar = R"({"Graphics": {"SchemaVersion": 12, "TexturePacks": {"Azahar": "on"}}})";
  write_file(path_, azahar);
  r = settings::apply_texture_change(path_, true, true);
  ASSERT_FALSE(r);
  expect_refused(r.error(), "Graphics.TexturePacks.Azahar is not an object");
  EXPECT_EQ(read_file(path_), azahar);
}

// The runtime's own text is left alone when nothing changes.
TEST_F(SettingsTest, NoChangeNoRewrite) {
  // Compact, unsorted, with a raw non-ASCII letter and no Dump members, so any rewrite would show
  // in the byte comparison. The request asks for what is already there: an empty directory and
  // loading on.
  const std::string text =
      "{\"Graphics\":{\"TexturePacks\":{\"Azahar\":{\"LoadDirectory\":\"\",\"LoadCustomTextures\":true}},"
      "\"SchemaVersion\":13},\"Name\":\"\xC3\xA9\"}";
  write_file(path_, text);
  auto r = settings::apply_texture_change(path_, true, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (settings::TextureSettings{"", true}));
  EXPECT_EQ(read_file(path_), text);
}

// A file the reader could take only by dropping or rounding something is refused, never
// rewritten with that data lost.
TEST_F(SettingsTest, FilesThatCannotBeTakenWholeAreRefused) {
  // Repeated names are refused at either depth, even when both copies are equal. The numbers lie
  // just outside 64 bits: 2^64 is one above the unsigned maximum, and the negative one is one
  // below the signed minimum.
  struct Case {
    const char* text;
    const char* detail;
  } cases[] = {
      {R"({"Graphics": {"SchemaVersion": 12, "Scale": 1, "Scale": 2}})",
       "the settings name a member more than once; change them in the game's menu"},
      {R"({"Graphics": {"SchemaVersion": 12}, "Graphics": {"SchemaVersion": 12}})",
       "the settings name a member more than once; change them in the game's menu"},
      {R"({"Graphics": {"SchemaVersion": 12, "Seed": 18446744073709551616}})",
       "the settings hold a number too large to keep; change them in the game's menu"},
      {R"({"Graphics": {"SchemaVersion": 12, "Seed": -9223372036854775809}})",
       "the settings hold a number too large to keep; change them in the game's menu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path_, c.text);
    auto r = settings::apply_texture_change(path_, true, true);
    ASSERT_FALSE(r);
    expect_refused(r.error(), c.detail);
    EXPECT_EQ(read_file(path_), c.text);
  }
}
