#pragma once
// Test-only: a card image of the served game and its extracted folder, and a fixture package
// for this host whose recipe describes them and whose runtime is the fake program answering
// the product and game-language queries. Header only: the programs that include it link the
// fixtures library.
#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/catalog_fixture.hpp"
#include "fixtures/second_region.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "support/fake_program.hpp"
#include "support/runtime_answers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

// The artifact record {"path", "bytes", "sha256"} of a file already in the package, named by its
// "/"-separated path below the package root.
inline kelvo_base::JsonObject artifact_record(const std::filesystem::path& package_root, const std::string& rel) {
  const std::string bytes = read_file(package_root / kelvo_base::os::path_from_utf8(rel));
  return kelvo_base::JsonObject{{"path", kelvo_base::JsonValue(rel)},
                                {"bytes", kelvo_base::JsonValue(static_cast<unsigned long long>(bytes.size()))},
                                {"sha256", kelvo_base::JsonValue(kelvo_base::hashing::sha256_hex(bytes))}};
}

// What an installable setup is made of, besides its recipe.
struct InstallableOptions {
  // Writes the card image and gives the title its extraction yields.
  kelvo_fixtures::SyntheticTitle (*write_image)(const std::filesystem::path&) = kelvo_fixtures::write_installable_image;
  // The package holds the single-screen pack's resources.
  bool topscreen_resources = false;
};

struct InstallableSetup {
  kelvo_test::TempDir dir;
  std::filesystem::path dumps = dir / "dumps";  // "game.3ds" and the folder "extracted"
  std::filesystem::path data = dir / "data";
  kelvo_fixtures::SyntheticTitle title;
  kelvo_fixtures::FixturePackage package;
  std::optional<kelvo_test::FakeProgram> runtime;

  // `edit_recipe` may change the recipe before the package is written.
  template <class EditRecipe>
  explicit InstallableSetup(EditRecipe edit_recipe, const InstallableOptions& setup = {}) {
    title = setup.write_image(dumps / "game.3ds");
    title.write_to(dumps / "extracted");
    kelvo_base::JsonObject recipe = kelvo_fixtures::exact_recipe("rev-eur", title);
    edit_recipe(recipe);
    finish(std::move(recipe), setup);
  }
  // The dump is the USA revision of the title, and the package's recipe "rev-eur" accepts it
  // through its input adapter.
  struct SecondRegion {};
  explicit InstallableSetup(SecondRegion) {
    title = kelvo_fixtures::write_second_region_image(dumps / "game.3ds");
    title.write_to(dumps / "extracted");
    finish(kelvo_fixtures::second_region_recipe(dir / "package", "rev-eur", title), {});
  }
  InstallableSetup() : InstallableSetup([](kelvo_base::JsonObject&) {}) {}

  void finish(kelvo_base::JsonObject recipe, const InstallableOptions& setup) {
    kelvo_fixtures::PackageOptions options;
    options.target = std::string(kelvo_catalog::platform::host_row().target);
    options.topscreen_resources = setup.topscreen_resources;
    package = kelvo_fixtures::make_fixture_package(dir / "package", {std::move(recipe)}, options);
    // The fake program takes the place of the package's runtime and answers both queries.
    const std::filesystem::path placed =
        kelvo_core::layout::installed_runtime_path(package.root, kelvo_core::layout::host_release());
    runtime.emplace(placed.parent_path(), kelvo_base::os::path_to_utf8(placed.stem()));
    runtime->scenario(runtime_answers_scenario());
    // The activation places the runtime under the playable title's name and asks that copy:
    // the copy reads the scenario beside itself.
    const std::filesystem::path playable =
        package.root / kelvo_base::os::path_from_utf8(std::string(kelvo_core::layout::host_release().playable_title));
    write_file(std::filesystem::path(playable).concat(".scenario"), runtime_answers_scenario());
    // The catalog names the runtime by size and digest: those of the fake now.
    package.catalog.insert_or_assign(
        "runtime", artifact_record(package.root, std::string(kelvo_catalog::platform::host_row().runtime)));
    package.write_catalog();
  }

  // Staging folders left under the data root's titles folder.
  bool staging_left() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data / "titles", ec))
      if (entry.path().filename().string().starts_with(".rom-import-")) return true;
    return false;
  }
};

}  // namespace kelvo_test
