// What may stand at the name of a catalog, table or recipe file instead of the document: a huge
// file, a FIFO without a writer, a link to an endless device. Each reader answers at once, never
// waits, and never takes the planted file into memory.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>

#include "assets_test_support.hpp"
#include "kelvo_assets/catalog_cache.hpp"
#include "kelvo_assets/model_catalog.hpp"
#include "kelvo_assets/precomputed_tables.hpp"
#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_assets/scene_lights/catalog.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace bounded_catalogs_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace cache = kelvo_assets::catalog_cache;
using kelvo_base::JsonObject;

enum class Planted { Huge, Fifo, EndlessDevice };

// Puts the planted thing at `at`; empty on success, else why it cannot be made here.
std::string plant(Planted what, const fs::path& at) {
  std::error_code ec;
  fs::remove(at, ec);
  switch (what) {
    case Planted::Huge:
      kelvo_test::write_file(at, "");
      fs::resize_file(at, std::uint64_t{1} << 30);  // sparse: costs no disk
      return {};
    case Planted::Fifo:
      return kelvo_test::make_fifo(at);
    case Planted::EndlessDevice:
      if (os::host_family() == os::HostFamily::Windows) return "no /dev/zero";
      return kelvo_test::make_symlink("/dev/zero", at);
  }
  return "?";
}

const char* planted_name(Planted what) {
  switch (what) {
    case Planted::Huge: return "a 1 GiB file";
    case Planted::Fifo: return "a FIFO";
    case Planted::EndlessDevice: return "a link to /dev/zero";
  }
  return "?";
}

// The bounded reader's refusal of the file, after the reader's own "Cannot read <path>: ".
std::string refusal(Planted what, const fs::path& at, std::uint64_t limit) {
  const std::string shown = os::path_to_utf8(at);
  return "Cannot read " + shown + ": " + shown +
         (what == Planted::Huge ? " is larger than " + std::to_string(limit) + " bytes" : " is not a regular file");
}

bool is_regular(const fs::path& p) {
  const auto status = os::status_follow(p);
  const auto own = os::attributes_nofollow(p);
  return status && status->type == os::FileType::Regular && own && !own->is_link;
}

struct Document {
  const char* name;
  // Lays out a folder in which the document is read, and gives the name to plant at.
  std::function<fs::path(const fs::path& root)> prepare;
  // Reads it as the tool does; the failure's message, or empty when the reader went on without it.
  std::function<std::string(const fs::path& root)> read;
  // The answer: the failure's message, or empty when the document is rebuilt over the planted
  // thing (it is then a regular file again).
  std::function<std::string(Planted, const fs::path& at)> answer;
};

const JsonObject kIdentity = assets_test::object(R"({"catalog_version": 1, "romfs_sha256": "ab"})");

// A cached catalog whose receipt names this identity, so that the catalog itself is read.
fs::path prepare_cache(const fs::path& root, const char* cache_name, const char* file_name) {
  const fs::path folder = root / "cache" / cache_name / *kelvo_assets::pyvalue::identity_key(kIdentity);
  fs::create_directories(folder);
  kelvo_test::write_file(folder / "receipt.json",
                         R"({"catalog_sha256": "00", "source": {"catalog_version": 1, "romfs_sha256": "ab"}})");
  return folder / file_name;
}

std::string run_cache(const fs::path& root, const char* cache_name, const char* file_name, std::uint64_t limit) {
  auto made = cache::prepare_impl(
      root, cache_name, file_name, kIdentity,
      []() -> kelvo_base::Result<cache::Produced> { return cache::Produced{"catalog", kelvo_base::JsonValue()}; }, false,
      limit);
  return made ? std::string() : made.error().message;
}

std::string cache_answer(Planted, const fs::path&, std::uint64_t) {
  // The catalog is the tool's own: what the bounded reader refuses unread, or what is no
  // regular file at all, is a stale cache and is built over.
  return {};
}

TEST(BoundedCatalogReads, EachDocumentRefusesWhatIsPlantedAtItsName) {
  const std::uint64_t scene_limit = cache::kSceneLightsLimit;
  const std::uint64_t water_limit = cache::kCatalogLimit;
  const std::uint64_t recipes_limit = kelvo_catalog::recipes::kRecipesLimit;
  const std::uint64_t room_limit = kelvo_assets::model_catalog::kMaxRomfsFileBytes;
  const Document documents[] = {
      {"the scene light catalog",
       [](const fs::path& root) { return prepare_cache(root, "scene-lights", "scene_lights.json"); },
       [=](const fs::path& root) { return run_cache(root, "scene-lights", "scene_lights.json", scene_limit); },
       [=](Planted what, const fs::path& at) { return cache_answer(what, at, scene_limit); }},
      {"the water texture catalog",
       [](const fs::path& root) { return prepare_cache(root, "water", "water_textures.txt"); },
       [=](const fs::path& root) { return run_cache(root, "water", "water_textures.txt", water_limit); },
       [=](Planted what, const fs::path& at) { return cache_answer(what, at, water_limit); }},
      {"the scene-lights table", [](const fs::path& root) { return root / "table.json"; },
       [](const fs::path& root) {
         auto read = kelvo_assets::precomputed_tables::read_scene_lights_table(root / "table.json");
         return read ? std::string() : read.error().message;
       },
       [](Planted, const fs::path&) { return std::string("Invalid scene-light table file"); }},
      {"the supported-revision recipes", [](const fs::path& root) { return root / "dir3o.json"; },
       [](const fs::path& root) {
         auto read = kelvo_catalog::recipes::load_recipes(root / "dir3o.json");
         return read ? std::string() : read.error().message;
       },
       [=](Planted what, const fs::path& at) { return refusal(what, at, recipes_limit); }},
      {"a room file of an extracted RomFS",
       [](const fs::path& root) {
         fs::create_directories(root / "romfs" / "scene");
         return root / "romfs" / "scene" / "spot00_3_info.zsi";
       },
       [](const fs::path& root) {
         auto walked = kelvo_assets::scene_lights::romfs_room_files(
             root / "romfs", kelvo_base::CancelToken(),
             [](std::string_view, std::span<const std::uint8_t>) -> kelvo_base::Status { return {}; });
         return walked ? std::string() : walked.error().message;
       },
       [=](Planted what, const fs::path& at) { return refusal(what, at, room_limit); }},
  };
  for (const Document& document : documents) {
    for (const Planted what : {Planted::Huge, Planted::Fifo, Planted::EndlessDevice}) {
      SCOPED_TRACE(std::string(document.name) + " as " + planted_name(what));
      kelvo_test::TempDir dir;
      const fs::path at = document.prepare(dir.path());
      if (const std::string why = plant(what, at); !why.empty()) {
        std::cout << "[ SKIPPED  ] " << document.name << " as " << planted_name(what) << ": " << why << "\n";
        continue;
      }
      assets_test::reset_largest_allocation();
      const std::string got = document.read(dir.path());
      EXPECT_LT(assets_test::largest_allocation(), std::size_t{1} << 20) << "the planted file was read";
      const std::string expected = document.answer(what, at);
      EXPECT_EQ(got, expected);
      if (expected.empty()) {
        EXPECT_TRUE(is_regular(at)) << "the catalog was built over it";
      }
    }
  }
}

}  // namespace bounded_catalogs_test
