/*
 * Tests the catalog cache by running it in a temporary folder with a producer that counts its
 * calls, then looking at the files left behind. The tests tell reuse from rebuilding in two ways:
 * by the producer's count, and by giving the files an old time that a rewrite would replace.
 * Several first make a valid cache and then damage or change one thing, so that the second run's
 * behaviour has a single cause.
 */
#include "kelvo_assets/catalog_cache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "assets_test_support.hpp"
#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "support/file_times.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace {

using assets_test::json;
using assets_test::object;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace cache = kelvo_assets::catalog_cache;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so each starts with an empty folder, the default
// catalog text and a count of zero.
class CatalogCacheTest : public ::testing::Test {
 protected:
  // Runs the cache with a producer that counts its calls and makes `catalog`.
  kelvo_base::Result<fs::path> run(const JsonObject& identity, bool tolerate = true) {
    // These names must agree with those in folder(), age() and untouched(), which work out the
    // paths on their own.
    return cache::prepare_impl(dir_.path(), "scene-lights", "scene_lights.json", identity,
                               [this]() -> kelvo_base::Result<cache::Produced> {
                                 // Reads `catalog_` when called, not when run() starts being used,
                                 // so a test can change the text between two runs.
                                 ++produced_;
                                 return cache::Produced{catalog_, json(R"({"rooms": 2})")};
                               },
                               tolerate);
  }
  // Dereferences the key unchecked, so it may only be given an identity for which a key can be
  // made.
  fs::path folder(const JsonObject& identity) {
    return dir_.path() / "cache" / "scene-lights" / *kelvo_assets::pyvalue::identity_key(identity);
  }
  // Marks both files with an old time, so that a rewrite shows.
  void age(const fs::path& f) {
    // Both files must exist already. A failed ASSERT here leaves this helper only; the calling
    // test goes on.
    for (const char* name : {"scene_lights.json", "receipt.json"})
      ASSERT_EQ(kelvo_test::set_last_write_time(f / name, 1000000000, 0), "");
  }
  // Means something only after age() on the same folder. A missing file counts as touched.
  bool untouched(const fs::path& f) {
    for (const char* name : {"scene_lights.json", "receipt.json"}) {
      auto status = kelvo_base::os::status_follow(f / name);
      if (!status || status->last_write.seconds != 1000000000) return false;
    }
    return true;
  }

  kelvo_test::TempDir dir_;
  std::string catalog_ = "{\"schema\": \"catalog\"}\n";
  int produced_ = 0;
};

const JsonObject kIdentity = assets_test::object(R"({"catalog_version": 1, "romfs_sha256": "ab", "generator": null})");

// The first run must produce, the second must not, and the receipt's exact bytes are fixed as
// well.
TEST_F(CatalogCacheTest, BuildsOnceThenReusesWithoutRewriting) {
  auto first = run(kIdentity);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const fs::path f = folder(kIdentity);
  EXPECT_EQ(*first, f / "scene_lights.json");
  EXPECT_EQ(produced_, 1);
  EXPECT_EQ(kelvo_test::read_file(*first), catalog_);
  const std::string receipt = kelvo_test::read_file(f / "receipt.json");
  // The expected text has its members in sorted order: "generator" stands before "romfs_sha256"
  // although the identity lists it last. The null member is kept, and the summary is what the
  // producer returned.
  EXPECT_EQ(receipt, "{\n  \"catalog_sha256\": \"" + kelvo_base::hashing::sha256_hex(std::string_view(catalog_)) +
                         "\",\n  \"source\": {\n    \"catalog_version\": 1,\n    \"generator\": null,\n"
                         "    \"romfs_sha256\": \"ab\"\n  },\n  \"summary\": {\n    \"rooms\": 2\n  }\n}\n");

  age(f);
  auto second = run(kIdentity);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(produced_, 1);
  EXPECT_TRUE(untouched(f));
}

TEST_F(CatalogCacheTest, AReceiptThatDoesNotMatchIsNeverTrusted) {
  const fs::path f = folder(kIdentity);
  const std::string digest = kelvo_base::hashing::sha256_hex(std::string_view(catalog_));
  // Each case damages a valid cache and says whether the producer must run again. The edited
  // catalog has the same length as the original, so a check of size alone would miss it.
  const struct {
    const char* name;
    std::function<void()> damage;
    bool rebuilds;
  } cases[] = {
      {"one byte of the catalog edited", [&] { kelvo_test::write_file(f / "scene_lights.json", "{\"schema\": \"catalof\"}\n"); }, true},
      {"receipt missing", [&] { fs::remove(f / "receipt.json"); }, true},
      {"catalog missing", [&] { fs::remove(f / "scene_lights.json"); }, true},
      {"receipt names another source",
       [&] {
         // The digest is right here, so only the differing "cd" for "ab" can cause the rebuild.
         kelvo_test::write_file(f / "receipt.json", R"({"catalog_sha256": ")" + digest +
                                                        R"(", "source": {"catalog_version": 1, "romfs_sha256": "cd", "generator": null}})");
       },
       true},
      {"receipt without a source",
       [&] { kelvo_test::write_file(f / "receipt.json", R"({"catalog_sha256": ")" + digest + R"("})"); }, true},
      {"digest not a text",
       [&] {
         kelvo_test::write_file(f / "receipt.json",
                                R"({"catalog_sha256": 1, "source": {"catalog_version": 1, "romfs_sha256": "ab", "generator": null}})");
       },
       true},
      {"digest in uppercase",
       [&] {
         // The same digest value in other letters: the comparison is by exact text, so this counts
         // as a mismatch.
         std::string upper = digest;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         kelvo_test::write_file(f / "receipt.json", R"({"catalog_sha256": ")" + upper +
                                                        R"(", "source": {"catalog_version": 1, "romfs_sha256": "ab", "generator": null}})");
       },
       true},
      {"receipt not JSON", [&] { kelvo_test::write_file(f / "receipt.json", "not json"); }, true},
      // The legacy equality: member order, 1.0 for 1 and true for 1 do not matter.
      {"source in another order with equal values",
       [&] {
         // An unknown member "extra" and the absence of "summary" do not prevent reuse either.
         kelvo_test::write_file(f / "receipt.json", R"({"source": {"generator": null, "romfs_sha256": "ab", "catalog_version": 1.0},
                                                        "catalog_sha256": ")" + digest + R"(", "extra": 5})");
       },
       false},
      {"source with true for 1",
       [&] {
         kelvo_test::write_file(f / "receipt.json", R"({"source": {"generator": null, "romfs_sha256": "ab", "catalog_version": true},
                                                        "catalog_sha256": ")" + digest + R"("})");
       },
       false},
  };
  for (const auto& c : cases) {
    // Repairs what the previous case left, so that every case starts from a cache that is valid.
    ASSERT_TRUE(run(kIdentity).has_value());
    c.damage();
    // Reset after the repairing run, which may itself have called the producer; only the run after
    // the damage is counted.
    produced_ = 0;
    auto again = run(kIdentity);
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().message;
    EXPECT_EQ(produced_, c.rebuilds ? 1 : 0) << c.name;
    // A rebuild must restore both files. In the uppercase case this also shows that the receipt
    // was written again with the lowercase digest. Reused caches keep the altered receipt, so they
    // are not checked here.
    if (c.rebuilds) {
      EXPECT_EQ(kelvo_test::read_file(*again), catalog_) << c.name;
      auto receipt = kelvo_base::fsutil::load_json_object(f / "receipt.json");
      ASSERT_TRUE(receipt.has_value()) << c.name;
      EXPECT_EQ(*receipt->find("catalog_sha256"), JsonValue(digest)) << c.name;
    }
  }
}

// With the tolerant setting a receipt that is not JSON leads to a rebuild, as the table above
// shows. Here the flag is false and the receipt is valid JSON but an array, so the caller gets an
// error that names the file, and the producer is not run.
TEST_F(CatalogCacheTest, AnUnreadableReceiptFailsWhenNotTolerated) {
  ASSERT_TRUE(run(kIdentity).has_value());
  const fs::path receipt = folder(kIdentity) / "receipt.json";
  kelvo_test::write_file(receipt, "[1]");
  produced_ = 0;
  auto got = run(kIdentity, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput);
  EXPECT_TRUE(got.error().message.starts_with(kelvo_base::os::path_to_utf8(receipt) + " does not contain a JSON object: "))
      << got.error().message;
  EXPECT_EQ(produced_, 0);
}

TEST_F(CatalogCacheTest, ANewIdentityGetsAFolderOfItsOwnAndLeavesTheOldOne) {
  ASSERT_TRUE(run(kIdentity).has_value());
  const fs::path old_folder = folder(kIdentity);
  // The old files get their old time before the second run, so that any write to them would show
  // at the end.
  age(old_folder);
  JsonObject changed = kIdentity;
  changed.insert_or_assign("romfs_sha256", "cd");
  // A different text shows that the new folder holds newly produced content and not a copy of the
  // old catalog.
  catalog_ = "other";
  auto got = run(changed);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->parent_path(), folder(changed));
  EXPECT_NE(folder(changed), old_folder);
  EXPECT_EQ(kelvo_test::read_file(*got), "other");
  EXPECT_TRUE(untouched(old_folder));
}

// Neither failure may leave even the "cache" folder behind, so nothing may be created until the
// identity has a key and the producer has succeeded.
TEST_F(CatalogCacheTest, ProducerAndIdentityErrorsWriteNothing) {
  auto failing = cache::prepare_impl(dir_.path(), "water", "water_textures.txt", kIdentity,
                                     []() -> kelvo_base::Result<cache::Produced> {
                                       return kelvo_base::fail(kelvo_base::KelvoError::invalid("bad texture"));
                                     },
                                     false);
  EXPECT_TRUE(assets_test::fails_plainly(failing, ErrorKind::InvalidInput, "bad texture"));
  EXPECT_FALSE(fs::exists(dir_.path() / "cache"));

  // The fraction 1.5 has no place in an identity. The error comes before the producer is called,
  // and the tolerant default does not hide it, since that setting concerns receipts.
  auto unsupported = run(object(R"({"v": 1.5})"));
  EXPECT_TRUE(assets_test::fails_plainly(unsupported, ErrorKind::Internal, "Unsupported value in a cache identity"));
  EXPECT_EQ(produced_, 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "cache"));
}

// The digest-named folder and the two files in it are the cache's own: a file, a FIFO or a link
// (to a folder elsewhere, to a file, to nothing) at the folder's name, and a folder holding a
// file at the catalog's or the receipt's name, are removed as themselves and the cache written
// anew, with nothing written through a link and nothing outside changed.
TEST_F(CatalogCacheTest, WhatStandsAtTheCachesOwnNamesIsRemovedAsItself) {
  // A separate temporary folder, so that clearing the cache between cases cannot disturb the link
  // targets.
  kelvo_test::TempDir outside;
  fs::create_directories(outside / "folder");
  kelvo_test::write_file(outside / "file.bin", "the user's own file");
  const fs::path f = folder(kIdentity);
  // `plant` returns an empty text when it has put the thing at `at`, or else the reason why this
  // system cannot make it.
  const struct {
    const char* what;
    fs::path at;
    std::function<std::string(const fs::path&)> plant;
  } cases[] = {
      {"the folder: a file", f, [](const fs::path& p) { kelvo_test::write_file(p, "x"); return std::string(); }},
      {"the folder: a FIFO", f, [](const fs::path& p) { return kelvo_test::make_fifo(p); }},
      {"the folder: a link to a folder", f, [&](const fs::path& p) { return kelvo_test::make_symlink(outside / "folder", p); }},
      {"the folder: a link to a file", f, [&](const fs::path& p) { return kelvo_test::make_symlink(outside / "file.bin", p); }},
      {"the folder: a link to nothing", f, [&](const fs::path& p) { return kelvo_test::make_symlink(outside / "missing", p); }},
      {"the catalog: a folder", f / "scene_lights.json",
       [](const fs::path& p) {
         // The folder is given a file because a plain remove would succeed on an empty one; only a
         // recursive removal gets past this.
         fs::create_directories(p);
         kelvo_test::write_file(p / "inside", "x");
         return std::string();
       }},
      {"the receipt: a folder", f / "receipt.json",
       [](const fs::path& p) {
         fs::create_directories(p);
         kelvo_test::write_file(p / "inside", "x");
         return std::string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvo_test::remove_all(dir_.path() / "cache");
    // Makes the parent only, leaving the name itself free: for the folder cases that is
    // "cache/scene-lights", for the two file cases the digest-named folder.
    fs::create_directories(c.at.parent_path());
    if (const std::string why = c.plant(c.at); !why.empty()) {
      std::cout << "[  SKIPPED ] " << c.what << ": " << why << "\n";
      // Skips this one case, not the test, where links or FIFOs cannot be made.
      continue;
    }
    auto made = run(kIdentity);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    // Does not follow links: with a following status, a link to a folder left in place would pass
    // as the folder.
    const auto status = fs::symlink_status(f);
    EXPECT_TRUE(fs::is_directory(status) && !fs::is_symlink(status));
    EXPECT_EQ(kelvo_test::read_file(f / "scene_lights.json"), catalog_);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f / "receipt.json")));
    // One check for each link target: a write through the link would put files in "folder", change
    // "file.bin" or create "missing".
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    EXPECT_EQ(kelvo_test::read_file(outside / "file.bin"), "the user's own file");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")));
  }
}

}  // namespace
