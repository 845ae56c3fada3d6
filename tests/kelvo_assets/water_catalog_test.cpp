// The water texture catalog of a fixture RomFS (folder and image forms), built with the built-in
// rules and with a profile, and its receipt-guarded cache folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/model_files.hpp"
#include "fixtures/romfs_builder.hpp"
#include "fixtures/romfs_level3.hpp"
#include "kelvo_assets/romfs.hpp"
#include "kelvo_assets/water.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using assets_test::fails_plainly;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_test::read_file;

// Hashes checked by an independent reading of the fixture files in Python.
constexpr const char* kBuiltinGolden =
    "ostrelin-water-textures 1\n"
    "7ac3ddda79008f7b 32 32 3\n"  // one image as "Water_pool" (1) and "kawa_pool" (2)
    "7ac3ddda79008f7b 64 16 1\n"  // the same image at another size
    "8de4dde54151c6bf 16 32 4\n"  // "taki_fall"
    "dcfe2883edc4c76c 8 8 8\n"    // "uvwater_01"
    "e136924cae6e30c7 16 8 2\n";  // "riv_flow"

// Lines run in ascending hash order. The same fixture scores differently here than under the
// built-in rules: dcfe2883edc4c76c, the "uvwater_01" image, ends in 8 there but in 1 here, as the
// profile's own name rules decide the last number.
constexpr const char* kProfileGolden =
    "ostrelin-water-textures 1\n"
    "0033c378ba4bf78e 16 16 1\n"
    "527071f1244a2a84 16 16 1\n"
    "554c1c74b19d9f32 8 8 1\n"
    "5742242092df7383 16 16 1\n"
    "7ac3ddda79008f7b 32 32 1\n"
    "8de4dde54151c6bf 16 32 4\n"
    "c023d38abcf1ed66 16 16 1\n"
    "dcfe2883edc4c76c 8 8 1\n";

// Shaped like a SHA-256 digest but not computed from the fixture. The cache tests pass it in
// through the recipe, so the digest stands for the RomFS there, whatever the files on disk hold.
const std::string kRomfsSha(64, 'a');

// The fixture's model files beside files that are no models, as a tree.
kelvo_fixtures::Level3Tree fixture_tree() {
  kelvo_fixtures::Level3Tree tree;
  // "empty" gets no file at all, and "scene/deeper" gets only the eight zero bytes added below, so
  // a walk meets a bare folder and a nested one.
  tree.directories = {"scene/deeper", "empty"};
  kelvo_fixtures::add_model_files(tree, 7);
  // This name ends like a model's but lies one folder too deep, and the next one lies at the root.
  // Were either taken for a model, the model_files counts in the golden test would change.
  tree.files.push_back({"scene/deeper/nested_info.zsi", std::vector<std::uint8_t>(8, 0)});
  tree.files.push_back({"top_info.zsi", std::vector<std::uint8_t>(8, 0)});
  tree.files.push_back({"scene/readme.txt", std::vector<std::uint8_t>{'h', 'i'}});
  return tree;
}

fs::path write_folder(const fs::path& root, const kelvo_fixtures::Level3Tree& tree) {
  // Folders come first and on their own, because one without files would otherwise be missing from
  // the tree on disk.
  for (const auto& d : tree.directories) fs::create_directories(root / d);
  for (const auto& f : tree.files) {
    // The parent is created again for each file, since a file's folder need not be listed in
    // tree.directories. Creating an existing folder is no error.
    fs::create_directories((root / f.path).parent_path());
    assets_test::write_bytes(root / f.path, f.data);
  }
  return root;
}

fs::path write_image(const fs::path& file, const kelvo_fixtures::Level3Tree& tree, bool ivfc) {
  kelvo_fixtures::Level3Packing packing;
  packing.ivfc = ivfc;
  // The bare form is also packed in reverse order. Both images are compared with the same golden
  // text, so a catalog that depended on the packing order would fail for one of them.
  packing.reverse_order = !ivfc;
  assets_test::write_bytes(file, kelvo_fixtures::build_level3(tree, packing).bytes);
  return file;
}

// Builds the smallest recipe the cache tests need: the digest at inputs.romfs.sha256 and, if
// given, a profile under water_catalog. A null pointer leaves that key out altogether, which
// differs from passing a pointer to a JSON null.
JsonValue recipe(const std::string& romfs_sha, const JsonValue* profile = nullptr) {
  JsonObject r{{"inputs", JsonValue(JsonObject{{"romfs", JsonValue(JsonObject{{"sha256", JsonValue(romfs_sha)}})}})}};
  if (profile != nullptr) r.insert_or_assign("water_catalog", *profile);
  return JsonValue(std::move(r));
}

struct Reports {
  std::vector<std::string> lines;
  // The returned callback captures this, so the Reports object must outlive it and stay in place.
  // The views are copied into one string, for example "water: Cataloguing water textures...",
  // because they need not last beyond the call.
  kelvo_assets::Report report() {
    return [this](std::string_view stage, std::string_view message) {
      lines.push_back(std::string(stage) + ": " + std::string(message));
    };
  }
};

TEST(WaterCatalog, GoldenCatalogsOfTheFixtureInEveryRomfsForm) {
  kelvo_test::TempDir tmp;
  const auto tree = fixture_tree();
  // The same tree in three forms: loose files, an image with the ivfc setting and a bare image.
  // All three have to give identical text and counts.
  const fs::path forms[] = {write_folder(tmp / "folder", tree), write_image(tmp / "ivfc.bin", tree, true),
                            write_image(tmp / "bare.bin", tree, false)};
  for (const fs::path& romfs : forms) {
    auto builtin = kelvo_assets::water::build_catalog(romfs, {});
    ASSERT_TRUE(builtin.has_value()) << builtin.error().message;
    EXPECT_EQ(builtin->text, kBuiltinGolden) << romfs;
    // water_textures equals the number of catalog lines after the first: five in the built-in
    // golden text. textures is larger because it also counts those the rules do not pick.
    EXPECT_EQ(builtin->summary, assets_test::object(R"({"model_files": 3, "textures": 9, "water_textures": 5})"));
    auto profiled =
        kelvo_assets::water::build_catalog_with_profile(romfs, JsonValue(kelvo_fixtures::water_profile()), {});
    ASSERT_TRUE(profiled.has_value()) << profiled.error().message;
    EXPECT_EQ(profiled->text, kProfileGolden) << romfs;
    // The profile reaches six model files where the built-in rules reach three, so the two paths
    // differ in which files they open as well as in how they rate names.
    EXPECT_EQ(profiled->summary, assets_test::object(R"({"model_files": 6, "textures": 12, "water_textures": 8})"));
  }
}

// The RomFS of the synthetic game images (and of the demo) carries the same models.
TEST(WaterCatalog, GameImageRomfsCarriesTheModels) {
  kelvo_test::TempDir tmp;
  kelvo_fixtures::RomfsTree tree = kelvo_fixtures::sample_tree(0x10000, 3);
  kelvo_fixtures::add_model_files(tree, 7);
  assets_test::write_bytes(tmp / "romfs.bin", kelvo_fixtures::build_romfs(tree));
  auto builtin = kelvo_assets::water::build_catalog(tmp / "romfs.bin", {});
  ASSERT_TRUE(builtin.has_value()) << builtin.error().message;
  EXPECT_EQ(builtin->text, kBuiltinGolden);
  auto room = kelvo_assets::romfs::read_level3_file(tmp / "romfs.bin", "scene/spot00_room_1.zsi");
  // Two layers are checked: the outer result tells whether reading worked, the inner optional
  // whether the path exists in the image. Only then is the double dereference below valid.
  ASSERT_TRUE(room.has_value() && room->has_value());
  auto unpacked = kelvo_assets::model_catalog::unpack_lzs(**room);
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_EQ(unpacked->at(0), 0x15);  // an LzS-compressed room whose content is a ZSI file
  // Had the data been stored unpacked and passed through unchanged, the sizes would be equal. The
  // growth shows that the fixture really exercises decompression.
  EXPECT_GT(unpacked->size(), (*room)->size());
}

TEST(WaterCatalog, RomfsWithoutWaterGivesTheFirstLineAlone) {
  kelvo_test::TempDir tmp;
  fs::create_directories(tmp / "romfs" / "scene");
  // One model with a single texture named "stone", which matches no water rule. It is therefore
  // counted under model_files and textures but adds no catalog line.
  assets_test::write_bytes(tmp / "romfs" / "scene" / "a_info.zsi",
                           kelvo_fixtures::build_zsi(1, {kelvo_fixtures::build_cmb({kelvo_fixtures::TextureSpec{
                                                            "stone", 8, 8, kelvo_fixtures::kEtc1Format, 0,
                                                            kelvo_fixtures::texture_image(8, 8, 4, 1)}})}));
  auto built = kelvo_assets::water::build_catalog(tmp / "romfs", {});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->text, "ostrelin-water-textures 1\n");
  EXPECT_EQ(built->summary, assets_test::object(R"({"model_files": 1, "textures": 1, "water_textures": 0})"));
}

TEST(WaterCatalog, CancellationStopsTheWalk) {
  kelvo_test::TempDir tmp;
  const auto tree = fixture_tree();
  kelvo_base::CancelToken cancel;
  // The token is set before the call, so the build has to notice it by itself and return an error
  // instead of a partial catalog.
  cancel.cancel();
  for (const fs::path& romfs : {write_folder(tmp / "folder", tree), write_image(tmp / "ivfc.bin", tree, true)}) {
    EXPECT_TRUE(fails_plainly(kelvo_assets::water::build_catalog(romfs, cancel), ErrorKind::Cancelled,
                              "The operation was cancelled"));
  }
}

// Each test gets a fresh temporary folder with the RomFS under "romfs" and the cache under "data".
// reports_ gathers lines over all prepare calls of a test, so its size tells how many builds have
// been announced so far.
class WaterCache : public ::testing::Test {
 protected:
  void SetUp() override { romfs_ = write_folder(tmp_ / "romfs", fixture_tree()); }

  // There are three outcomes to tell apart: an error, success without a path when the recipe has
  // no usable digest, and success with the path of the catalog file.
  kelvo_base::Result<std::optional<fs::path>> prepare(const JsonValue& r) {
    return kelvo_assets::water::prepare_water_textures(tmp_ / "data", r, romfs_, reports_.report(), {});
  }

  kelvo_test::TempDir tmp_;
  fs::path romfs_;
  Reports reports_;
};

TEST_F(WaterCache, FirstRunWritesCatalogAndReceiptSecondReusesThemWithoutReadingModels) {
  auto first = prepare(recipe(kRomfsSha));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_value());
  const fs::path catalog = **first;
  EXPECT_EQ(catalog.filename(), "water_textures.txt");
  // The first parent step drops the file name, the second the folder named by the identity key,
  // which leaves the cache root shared by all catalogs.
  EXPECT_EQ(catalog.parent_path().parent_path(), tmp_ / "data" / "cache" / "water");
  EXPECT_EQ(read_file(catalog), kBuiltinGolden);
  EXPECT_EQ(reports_.lines, (std::vector<std::string>{"water: Cataloguing water textures..."}));
  const JsonObject receipt = *kelvo_base::fsutil::load_json_object(catalog.parent_path() / "receipt.json");
  EXPECT_EQ(*receipt.find("source"),
            assets_test::json(R"({"catalog_version": 1, "romfs_sha256": ")" + kRomfsSha + R"("})"));
  EXPECT_EQ(*receipt.find("summary"), assets_test::json(R"({"model_files": 3, "textures": 9, "water_textures": 5})"));
  EXPECT_EQ(receipt.find("catalog_sha256")->as_string()->size(), 64u);

  // Read before the counter is sampled, so that the test's own reading falls outside the measured
  // span.
  const std::string receipt_bytes = read_file(catalog.parent_path() / "receipt.json");
  // The counter is a running total, so only the difference around the second call tells what that
  // call read.
  const std::uint64_t before = kelvo_base::os::bytes_read_total();
  auto second = prepare(recipe(kRomfsSha));
  const std::uint64_t read = kelvo_base::os::bytes_read_total() - before;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(**second, catalog);
  EXPECT_EQ(reports_.lines.size(), 1u);  // no progress on a reuse
  // Only the receipt and the catalog were read: no model file was opened.
  EXPECT_EQ(read, receipt_bytes.size() + std::string(kBuiltinGolden).size());
}

TEST_F(WaterCache, FolderNamesAreTheIdentityKeys) {
  // Keys computed by Python from the identity texts, the profile's text from json.dumps with
  // sorted keys and no white space.
  std::string ab;
  // Thirty-two times two characters gives the 64 of a SHA-256 digest in hex.
  for (int i = 0; i < 32; ++i) ab += "ab";
  auto plain = prepare(recipe(ab));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  // Pins the exact identity text behind the key. Any change to its wording, key order or spacing
  // gives another folder name, and existing caches would no longer be found.
  EXPECT_EQ((*plain)->parent_path().filename(), "15a948a57fba05c34bdf95251e128fc0832b20232ccf9d963044b78fce9a1549");
  const JsonValue profile(kelvo_fixtures::water_profile());
  auto profiled = prepare(recipe(ab, &profile));
  ASSERT_TRUE(profiled.has_value()) << profiled.error().message;
  EXPECT_EQ((*profiled)->parent_path().filename(), "530b4fe8b44a27a4bad6878235184e9b269bede7bd11f6b7325d0140d406fad8");
  EXPECT_EQ(read_file(**profiled), kProfileGolden);
  const JsonObject receipt = *kelvo_base::fsutil::load_json_object((*profiled)->parent_path() / "receipt.json");
  // With a profile the receipt's source also holds a digest of the profile, so a receipt can be
  // tied to the rules that produced its catalog.
  EXPECT_EQ(*receipt.find("source")->as_object()->find("profile_sha256"),
            JsonValue("5e8ae7358b322564d427056aef835602e44f738fcba22dcd42c5b1af25724857"));
  // A null profile is no profile.
  const JsonValue null_profile;
  // Here the recipe does contain water_catalog, with a JSON null as its value. It has to lead to
  // the same folder as a recipe without the key.
  auto with_null = prepare(recipe(ab, &null_profile));
  ASSERT_TRUE(with_null.has_value());
  EXPECT_EQ(**with_null, **plain);
}

TEST_F(WaterCache, ChangedInputsGetNewFoldersAndNeverOverwriteOldOnes) {
  auto first = prepare(recipe(kRomfsSha));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const fs::path old_folder = (*first)->parent_path();
  const std::string old_catalog = read_file(old_folder / "water_textures.txt");
  const std::string old_receipt = read_file(old_folder / "receipt.json");

  // Another RomFS digest, a profile, and the same profile written as an array: three new folders.
  const JsonValue object_profile(kelvo_fixtures::water_profile());
  // It means the same as the object form and yields the same catalog, yet gets a folder of its
  // own: the key follows the profile's JSON text, not its meaning.
  const JsonValue array_profile = assets_test::json(
      R"(["fixture", 1, ["scene", "actor"], [".zsi", ".gar", ".gar.lzs"], "15020a1e", [6, 68, 44, 64],
          [["kabe", "niwa"], [[["taki"], 4], [["water", "wat", "sea0"], 1], [["riv", "kawa"], 2]]]])");
  std::vector<fs::path> folders{old_folder};
  // The files on disk stay the same for all three. The first recipe differs from the original only
  // in its digest, which alone is enough for a new folder.
  for (const JsonValue& r : {recipe(std::string(64, 'b')), recipe(kRomfsSha, &object_profile),
                             recipe(kRomfsSha, &array_profile)}) {
    auto made = prepare(r);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    const fs::path folder = (*made)->parent_path();
    // folders holds the original and every folder made so far, so a count of 0 rules out a clash
    // with any of them.
    EXPECT_EQ(std::count(folders.begin(), folders.end(), folder), 0) << folder;
    folders.push_back(folder);
  }
  // Index 0 is the original folder and 1 the one for the other digest, so 2 and 3 are the object
  // and array profiles.
  EXPECT_EQ(read_file(folders[2] / "water_textures.txt"), kProfileGolden);
  EXPECT_EQ(read_file(folders[3] / "water_textures.txt"), kProfileGolden);
  // One line from the first build and one from each of the three new ones: none was served from an
  // existing folder.
  EXPECT_EQ(reports_.lines.size(), 4u);
  EXPECT_EQ(read_file(old_folder / "water_textures.txt"), old_catalog);
  EXPECT_EQ(read_file(old_folder / "receipt.json"), old_receipt);
}

TEST_F(WaterCache, AReceiptThatDoesNotMatchIsNeverTrusted) {
  auto first = prepare(recipe(kRomfsSha));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const fs::path catalog = **first;
  const fs::path receipt = catalog.parent_path() / "receipt.json";
  const std::string good_receipt = read_file(receipt);

  // A catalog edited by hand: its digest no longer matches and it is rebuilt.
  kelvo_test::write_file(catalog, "ostrelin-water-textures 1\n0000000000000000 8 8 1\n");
  // The receipt was left untouched, so its source still fits and only the recorded catalog digest
  // can reveal the edit.
  ASSERT_TRUE(prepare(recipe(kRomfsSha)).has_value());
  EXPECT_EQ(read_file(catalog), kBuiltinGolden);
  EXPECT_EQ(reports_.lines.size(), 2u);

  // A receipt naming another source, with the forged catalog's digest: rebuilt as well.
  kelvo_test::write_file(catalog, "forged\n");
  JsonObject forged = *kelvo_base::fsutil::load_json_object(receipt);
  // The digest is made to fit the forged content, so that the source entry is the only mismatch
  // left. Otherwise this would merely repeat the digest case above.
  forged.insert_or_assign("catalog_sha256",
                          JsonValue(std::string("0ab55839dc48167751feca67b9256a6a088bc4d6787e91697c4f6aaae5753d7b")));
  forged.insert_or_assign("source", assets_test::json(R"({"catalog_version": 1, "romfs_sha256": "other"})"));
  ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(receipt, JsonValue(forged)).has_value());
  ASSERT_TRUE(prepare(recipe(kRomfsSha)).has_value());
  EXPECT_EQ(read_file(catalog), kBuiltinGolden);
  EXPECT_EQ(reports_.lines.size(), 3u);

  // Only the catalog, no receipt: rebuilt.
  fs::remove(receipt);
  ASSERT_TRUE(prepare(recipe(kRomfsSha)).has_value());
  EXPECT_EQ(reports_.lines.size(), 4u);
  // The new receipt equals the old one byte for byte, so it must not hold anything that changes
  // between runs, such as a time.
  EXPECT_EQ(read_file(receipt), good_receipt);

  // A receipt that is not JSON is stale like a missing one: rebuilt, not a failure.
  kelvo_test::write_file(receipt, "not json");
  auto broken = prepare(recipe(kRomfsSha));
  ASSERT_TRUE(broken.has_value()) << broken.error().message;
  EXPECT_EQ(reports_.lines.size(), 5u);
  EXPECT_EQ(read_file(catalog), kBuiltinGolden);
  EXPECT_EQ(read_file(receipt), good_receipt);
}

TEST_F(WaterCache, NothingWithoutARomfsDigest) {
  // The digest is absent, unusable or out of reach in each of these, down to inputs being a number
  // instead of an object. All count as nothing to do, not as an error.
  for (const char* text : {R"({})", R"({"inputs": {"romfs": {}}})", R"({"inputs": {"romfs": {"sha256": ""}}})",
                           R"({"inputs": {"romfs": {"sha256": null}}})", R"({"inputs": 5})"}) {
    auto r = prepare(assets_test::json(text));
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_FALSE(r->has_value()) << text;
  }
  EXPECT_TRUE(reports_.lines.empty());
  // Not even the data folder may appear, so the digest has to be checked before anything is
  // created.
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

TEST_F(WaterCache, FailuresLeaveEarlierFoldersAsTheyWere) {
  ASSERT_TRUE(prepare(recipe(kRomfsSha)).has_value());
  // Takes a snapshot of the cache: one string per entry, with a file's content after its path.
  // Leftover temporary files and empty folders would show up as well as changed bytes. Sorting is
  // needed because directory iteration has no fixed order.
  const auto listing = [&] {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(tmp_ / "data")) {
      std::string entry = kelvo_base::os::path_to_utf8(e.path());
      if (e.is_regular_file()) entry.append(1, ':').append(read_file(e.path()));
      all.push_back(std::move(entry));
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto before = listing();

  // A profile that fails its checks: refused before the cache is looked at.
  const JsonValue bad_profile = assets_test::json(R"(["t", 0, ["scene"], [".zsi"], "15020a1e", [6, 68, 44, 64], [[], []]])");
  EXPECT_TRUE(fails_plainly(prepare(recipe(kRomfsSha, &bad_profile)), ErrorKind::InvalidInput,
                            "invalid water catalog profile bounds"));
  // A model file the profile's readers refuse: the whole catalog is given up.
  assets_test::write_bytes(romfs_ / "scene" / "broken.gar", {'G', 'A', 'R', 2, 8, 0, 0, 0, 0});
  const JsonValue profile(kelvo_fixtures::water_profile());
  EXPECT_TRUE(fails_plainly(prepare(recipe(std::string(64, 'c'), &profile)), ErrorKind::InvalidInput,
                            "unsupported GAR header"));
  // A built-in model whose texture chunk lacks its magic.
  std::vector<std::uint8_t> model = kelvo_fixtures::build_cmb({});
  // The byte at 44 is itself used as the position to overwrite, the start of the texture chunk.
  // Reading one byte is enough only while that offset stays below 256, which this model without
  // textures has to keep to.
  model[model[44]] = 'X';
  assets_test::write_bytes(romfs_ / "actor" / "zz.zar", kelvo_fixtures::build_zar({{"m.cmb", model}}));
  EXPECT_TRUE(fails_plainly(prepare(recipe(std::string(64, 'd'))), ErrorKind::InvalidInput,
                            "CMB texture chunk is missing"));
  EXPECT_EQ(listing(), before);
  // One line comes from the first build and one from each of the two model failures. The bad
  // profile added none, as it was refused before a rebuild began.
  EXPECT_EQ(reports_.lines.size(), 3u);  // each rebuild attempt announced itself
}

}  // namespace

namespace {

// Which files a profile hands over, from a folder and from an image of the same tree.
TEST(WaterProfileFiles, SelectionBySuffixInFolderAndImage) {
  kelvo_test::TempDir tmp;
  kelvo_fixtures::Level3Tree tree;
  tree.directories = {"scene/sub", "actor"};
  // Each path tests one rule: .ZSI the letter case, scene/sub the depth, actor and other the
  // folder list, g.zsi the root. b stands before a so that sorted output cannot come from
  // insertion order.
  for (const char* path : {"scene/b.zsi", "scene/upper.ZSI", "scene/a.zsi", "scene/c.gar.lzs", "scene/sub/d.zsi",
                           "actor/e.zsi", "other/f.zsi", "g.zsi"}) {
    tree.files.push_back({path, std::vector<std::uint8_t>{1, 2, 3}});
  }
  const fs::path folder = write_folder(tmp / "folder", tree);
  const fs::path image = write_image(tmp / "romfs.bin", tree, true);
  auto json = kelvo_fixtures::water_profile();
  json["directories"] = assets_test::json(R"(["scene", "scene"])");
  // ".lzs" matches the end of "scene/c.gar.lzs", so a suffix need not cover the whole double
  // extension.
  json["suffixes"] = assets_test::json(R"([".zsi", ".lzs"])");
  const auto profile = kelvo_assets::model_catalog::Profile::parse(JsonValue(json));
  ASSERT_TRUE(profile.has_value());
  const auto selected = [&](const fs::path& romfs) {
    std::vector<std::string> names;
    auto walked = profile->files(romfs, {}, [&](std::string_view name, std::vector<std::uint8_t> bytes) {
      // Every file in the tree was written with three bytes, so this checks that contents arrive
      // whole along with the name.
      EXPECT_EQ(bytes.size(), 3u);
      names.emplace_back(name);
      return kelvo_base::Status{};
    });
    EXPECT_TRUE(walked.has_value());
    return names;
  };
  // A folder named twice is listed twice; the image walk hands each folder over once.
  // Neither form selects a suffix in another letter case, a deeper folder or another folder.
  EXPECT_EQ(selected(folder), (std::vector<std::string>{"scene/a.zsi", "scene/b.zsi", "scene/c.gar.lzs",
                                                        "scene/a.zsi", "scene/b.zsi", "scene/c.gar.lzs"}));
  auto from_image = selected(image);
  // Only the image result is sorted before comparing, as this test does not rely on the order of
  // an image walk. The folder result above is compared as it comes, which fixes its order by name.
  std::sort(from_image.begin(), from_image.end());
  EXPECT_EQ(from_image, (std::vector<std::string>{"scene/a.zsi", "scene/b.zsi", "scene/c.gar.lzs"}));

  // The callback's first error ends the walk; a set token stops it before the first entry.
  int calls = 0;
  const auto refuse = [&](std::string_view, std::vector<std::uint8_t>) -> kelvo_base::Status {
    ++calls;
    return kelvo_base::fail(kelvo_base::KelvoError::invalid("stop here"));
  };
  for (const fs::path& romfs : {folder, image}) {
    EXPECT_TRUE(fails_plainly(profile->files(romfs, {}, refuse), ErrorKind::InvalidInput, "stop here"));
    kelvo_base::CancelToken cancel;
    cancel.cancel();
    EXPECT_TRUE(fails_plainly(profile->files(romfs, cancel, refuse), ErrorKind::Cancelled,
                              "The operation was cancelled"));
  }
  // One call for each form, both from the walks without a set token. Three files match in each, so
  // going on after the error would give more, as would any file handed over after cancellation.
  EXPECT_EQ(calls, 2);
}

}  // namespace
