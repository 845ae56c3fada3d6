/*
 * Checks that the HD pack counts as enabled unless the preferences file holds a literal false for
 * it. Each case gets a fresh temporary folder, so no stored value reaches the next one.
 */
#include "kelvo_core/enhancements/enhancements.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

TEST(HdPackPreference, OnlyAStoredFalseTurnsThePackOff) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {R"({"format": "ostrelin_kelvo_preferences_v1", "hd_interface_pack": false})", false},
      {R"({"hd_interface_pack": true})", true},
      {R"({"hd_interface_pack": "no"})", true},
      {R"({"hd_interface_pack": 0})", true},
      {R"({"other": false})", true},
      {"not json", true},
      {"[false]", true},
      {"", true},
  };
  for (const auto& [text, enabled] : cases) {
    // A missing file and an empty one are separate cases: nullopt writes nothing, while "" creates
    // a file of zero bytes. Both leave the pack on, as do wrongly typed values such as "no" and 0.
    SCOPED_TRACE(text.value_or("<no file>"));
    kelvo_test::TempDir dir;
    if (text) {
      std::filesystem::create_directories(dir / "config");
      kelvo_test::write_file(dir / "config" / "kelvo.json", *text);
    }
    EXPECT_EQ(kelvo_core::enhancements::hd_pack_enabled(dir.path()), enabled);
  }
  // A folder where the file should be is not a preferences file.
  kelvo_test::TempDir dir;
  std::filesystem::create_directories(dir / "config" / "kelvo.json");
  EXPECT_TRUE(kelvo_core::enhancements::hd_pack_enabled(dir.path()));
}

}  // namespace
