#pragma once
// The demo's package as the demo tests change it before an install.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "support/temp_dir.hpp"

namespace demo_test {

// Makes every recipe of the package at `package` name `archive`, by its size and digest, as the
// interface pack's archive "hud.zip", so that an import of those bytes under that name is one a
// user can make.
inline void name_interface_pack_archive(const std::filesystem::path& package, const std::string& archive) {
  using kelvo_base::JsonObject;
  using kelvo_base::JsonValue;
  const std::filesystem::path recipes = package / "recipes" / "dir3o.json";
  auto document = kelvo_base::legacy_json::load_object(kelvo_test::read_file(recipes));
  ASSERT_TRUE(document.has_value());
  JsonValue* list = document->find("recipes");
  ASSERT_TRUE(list && list->as_array());
  for (JsonValue& recipe : *list->as_array())
    recipe.as_object()->insert_or_assign(
        "optional_inputs",
        JsonObject{{"vanilla_ui_hud_3_2_archive",
                    JsonValue(JsonObject{{"name", JsonValue("hud.zip")},
                                         {"bytes", JsonValue(static_cast<unsigned long long>(archive.size()))},
                                         {"sha256", JsonValue(kelvo_base::hashing::sha256_hex(archive))}})}});
  kelvo_test::write_file(recipes, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(*document)));
}

}  // namespace demo_test
