/*
 * Exercises two readers of a RomFS Level-3 image: read_level3_file, which looks up one path, and
 * image_files, which hands the files directly inside named folders to a visitor. Tests build an
 * image from a tree, sometimes damage chosen fields, write it to a temporary folder and read it
 * back, mostly in both the IVFC-wrapped and the bare form. The damage tables pin the error texts
 * and bound the largest allocation, so a false length in the image cannot lead to a large buffer.
 * The last tests cover UTF-16 name decoding and the sorted folder listing.
 */
#include "kelvo_assets/romfs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "assets_test_support.hpp"
#include "fixtures/romfs_level3.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using assets_test::fails_plainly;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_fixtures::Level3Image;
using kelvo_fixtures::Level3Packing;
using kelvo_fixtures::Level3Tree;
namespace fx = kelvo_fixtures;
namespace romfs = kelvo_assets::romfs;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One visitor call. Equality covers name and bytes, so comparing two vectors of these also
// compares the order of the visits.
struct Visited {
  std::string name;
  Bytes bytes;
  friend bool operator==(const Visited&, const Visited&) = default;
};

// Non-ASCII and astral names, empty files, an empty folder and a folder 16 levels deep.
Level3Tree reader_tree() {
  Level3Tree t = fx::sample_level3_tree(3);
  std::string deep;
  // Builds level1/level2/ and so on down to level16, so that a lookup has to descend through
  // sixteen folder records.
  for (int i = 1; i <= 16; ++i) deep += (i > 1 ? "/level" : "level") + std::to_string(i);
  t.directories.push_back(deep);
  t.files.push_back({deep + "/bottom.bin", fx::seeded_bytes(77, 9)});
  t.files.push_back({"emoji/\xF0\x9F\x98\x80\xF0\x9F\x98\x81-empty.bin", {}});
  return t;
}

// The names to pass to image_files so that it visits every top-level folder. The set removes
// duplicates, because a folder may be listed itself and also appear in the paths of several files.
// Files in the root have no folder and add nothing.
std::vector<std::string> top_directories(const Level3Tree& tree) {
  std::set<std::string> names;
  for (const auto& d : tree.directories) names.insert(d.substr(0, d.find('/')));
  for (const auto& f : tree.files)
    if (f.path.find('/') != std::string::npos) names.insert(f.path.substr(0, f.path.find('/')));
  return {names.begin(), names.end()};
}

// A small tree for crafting damage: folders a and b, two files in a, one in b, one in the root.
Level3Tree small_tree() {
  // The payload lengths differ, so a mixed-up record shows in the size as well as in the bytes.
  // The damage tables name these files and folders, so renaming one here breaks their field
  // lookups.
  Level3Tree t;
  t.files = {{"a/one.bin", fx::seeded_bytes(40, 1)},
             {"a/two.bin", fx::seeded_bytes(7, 2)},
             {"b/three.bin", fx::seeded_bytes(100, 3)},
             {"top.bin", fx::seeded_bytes(20, 4)}};
  return t;
}

class RomfsReaderTest : public ::testing::Test {
 protected:
  // The default name is reused, so each call replaces the image before it; a path returned earlier
  // then refers to the new bytes.
  fs::path write(const Bytes& bytes, const std::string& name = "romfs.bin") {
    const fs::path path = dir_ / name;
    assets_test::write_bytes(path, bytes);
    return path;
  }

  // Runs image_files with a visitor that records each file and succeeds every time. On failure
  // only the error is returned and the files seen so far are dropped, so tests that count visits
  // before a failure use a visitor of their own.
  kelvo_base::Result<std::vector<Visited>> walk(const fs::path& image, const std::vector<std::string>& names,
                                                const CancelToken& cancel = CancelToken()) {
    std::vector<Visited> seen;
    auto status = romfs::image_files(image, names, cancel, [&](const std::string& name, Bytes bytes) {
      seen.push_back({name, std::move(bytes)});
      return kelvo_base::Status();
    });
    if (!status) return kelvo_base::fail(std::move(status).error());
    return seen;
  }

  kelvo_test::TempDir dir_;
};

TEST_F(RomfsReaderTest, IvfcAndBareFormsOfOneTreeReadAlikeInEveryPacking) {
  const Level3Tree tree = reader_tree();
  const std::vector<std::string> tops = top_directories(tree);
  // image_files does not descend, so only paths with exactly one slash belong here: data/x.arc
  // does, data/deep/y would not. Deeper files are checked below through read_level3_file.
  std::map<std::string, Bytes> direct;  // files directly inside a top-level folder
  for (const auto& f : tree.files) {
    const auto slash = f.path.find('/');
    if (slash != std::string::npos && f.path.find('/', slash + 1) == std::string::npos) direct[f.path] = f.data;
  }
  // The default layout, one with a single bucket per table and reversed order, and one with gaps
  // between tables and payloads. Readers must follow the stored offsets instead of assuming a
  // fixed layout.
  const Level3Packing packings[] = {{}, {.dir_buckets = 1, .file_buckets = 1, .reverse_order = true},
                                    {.data_gap = 64, .table_gap = 12}};
  for (std::size_t p = 0; p < std::size(packings); ++p) {
    std::vector<Visited> walks[2];
    for (bool ivfc : {true, false}) {
      Level3Packing packing = packings[p];
      packing.ivfc = ivfc;
      const Level3Image image = fx::build_level3(tree, packing);
      const fs::path path = write(image.bytes);
      SCOPED_TRACE("packing " + std::to_string(p) + (ivfc ? " IVFC" : " bare"));

      auto seen = walk(path, tops);
      ASSERT_TRUE(seen.has_value()) << seen.error().message;
      std::map<std::string, Bytes> got;
      // emplace reports false for a name already present, so a file visited twice fails here
      // instead of being hidden by the map.
      for (const auto& v : *seen) EXPECT_TRUE(got.emplace(v.name, v.bytes).second) << v.name << " visited twice";
      EXPECT_EQ(got, direct);
      // Slot 0 holds the IVFC walk and slot 1 the bare one. They are compared only within one
      // packing, since another packing may list the files in another order.
      walks[ivfc ? 0 : 1] = std::move(*seen);

      for (const auto& f : tree.files) {
        auto bytes = romfs::read_level3_file(path, f.path);
        ASSERT_TRUE(bytes.has_value()) << f.path << ": " << bytes.error().message;
        // The result has two layers: the outer one fails on a bad image, and the inner one is
        // empty when the path does not exist.
        ASSERT_TRUE(bytes->has_value()) << f.path << " not found";
        EXPECT_EQ(**bytes, f.data) << f.path;
      }
    }
    EXPECT_EQ(walks[0], walks[1]) << "the two forms are visited in different orders";
  }
}

TEST_F(RomfsReaderTest, PathsIgnoreEmptyComponentsAndMatchExactly) {
  const Level3Tree tree = reader_tree();
  const fs::path path = write(fx::build_level3(tree).bytes);
  const Bytes x = tree.files[1].data;  // data/x.arc
  // Guards the index used above: if the sample tree is reordered, the test stops here instead of
  // comparing with another file's bytes.
  ASSERT_EQ(tree.files[1].path, "data/x.arc");
  const struct {
    const char* path;
    bool found;
  } cases[] = {
      {"data/x.arc", true},       {"/data//x.arc/", true},  {"//data/x.arc", true},
      {"Data/x.arc", false},      {"data/X.arc", false},    {"data/missing.bin", false},
      {"missing/x.arc", false},   {"data", false},          {"a.bin/x", false},
      {"data/deep", false},  // a folder is not a file
  };
  for (const auto& c : cases) {
    auto bytes = romfs::read_level3_file(path, c.path);
    // A path that is not found is a success without a value, so each row must pass this check
    // before the inner layer is looked at.
    ASSERT_TRUE(bytes.has_value()) << c.path << ": " << bytes.error().message;
    EXPECT_EQ(bytes->has_value(), c.found) << c.path;
    if (c.found && bytes->has_value()) {
      EXPECT_EQ(**bytes, x);
    }
  }
  // A path of slashes alone has no components left once the empty ones are skipped. That is an
  // error of the caller, not a file that was not found.
  for (const char* empty : {"", "/", "//"}) {
    EXPECT_TRUE(fails_plainly(romfs::read_level3_file(path, empty), ErrorKind::InvalidInput, "empty RomFS path"))
        << '"' << empty << '"';
  }
}

TEST_F(RomfsReaderTest, ImageFilesVisitsOnlyTheFilesDirectlyInsideTheNamedFolders) {
  Level3Tree t;
  t.files = {{"scene/a.zsi", {1}}, {"scene/sub/b.zsi", {2}}, {"c.zsi", {3}}, {"other/d.zsi", {4}}};
  const fs::path path = write(fx::build_level3(t).bytes);
  // The repeated folder is visited once and the unknown one is passed over without an error. Of
  // the four files only scene/a.zsi qualifies: the others lie deeper, in the root or in a folder
  // that was not asked for.
  auto seen = walk(path, {"scene", "scene", "nowhere"});
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  EXPECT_EQ(*seen, (std::vector<Visited>{{"scene/a.zsi", {1}}}));

  // Naming no folders is valid and visits nothing.
  auto none = walk(path, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(RomfsReaderTest, AVisitorFailureEndsTheWalkUnchanged) {
  const fs::path path = write(fx::build_level3(small_tree()).bytes);
  int calls = 0;
  auto status = romfs::image_files(path, std::vector<std::string>{"a", "b"}, CancelToken(),
                                   [&](const std::string&, Bytes) -> kelvo_base::Status {
                                     // The two folders hold three files, so a count of 1 shows
                                     // that the walk stops at the first failure and does not go on
                                     // to the next file or folder.
                                     ++calls;
                                     return kelvo_base::fail(kelvo_base::KelvoError::internal("stop here"));
                                   });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "stop here");
  EXPECT_EQ(calls, 1);
}

TEST_F(RomfsReaderTest, ACancelledTokenStopsBeforeTheFirstFile) {
  const fs::path path = write(fx::build_level3(small_tree()).bytes);
  CancelToken cancel;
  // Cancelled before the walk begins, so the check must come ahead of the first visitor call for
  // the count to stay 0.
  cancel.cancel();
  int calls = 0;
  auto status = romfs::image_files(path, std::vector<std::string>{"a"}, cancel, [&](const std::string&, Bytes) {
    ++calls;
    return kelvo_base::Status();
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(status.error().message, "The operation was cancelled");
  EXPECT_EQ(calls, 0);
  // With no file to reach, the token is never consulted.
  auto quiet = walk(path, {"nowhere"}, cancel);
  EXPECT_TRUE(quiet.has_value());
}

// One damaged image and what each reader makes of it.
struct Damage {
  const char* name;
  // Changes the built image before it is written. Fields are found by path through the image's own
  // offsets, so an edit works in both the IVFC and the bare form.
  std::function<void(Level3Image&)> mutate;
};

const std::uint32_t kNone = 0xFFFFFFFFu;

// Points the next-sibling field, at byte 4 of a folder record, at the record itself. Tests name
// both root folders because the list order belongs to the packing: whichever comes first then
// loops.
void self_siblings(Level3Image& im, std::initializer_list<const char*> dirs) {
  for (const char* d : dirs) im.put_u32(im.dir_field(d, 4), im.dir_offsets.at(d));
}

// Each row's path is chosen so that the lookup reaches the damaged record: an absent name such as
// a/zz.bin forces the search through the list. In the overflow row, a start of 2^64 - 9 plus the
// 40-byte length wraps round to 31, which would look valid if the sum were not guarded. The
// surrogate row stores 0xD800 and then 0x006E, a high surrogate followed by the letter n.
TEST_F(RomfsReaderTest, ReadLevel3FileRefusals) {
  const struct {
    Damage damage;
    const char* path;
    const char* message;
  } cases[] = {
      {{"header length", [](Level3Image& im) { im.put_u32(0, 41); }}, "a/one.bin",
       "original RomFS has no Level-3 header"},
      {{"cyclic folder list", [](Level3Image& im) { self_siblings(im, {"a", "b"}); }}, "zz/x.bin",
       "cyclic RomFS directory list"},
      {{"cyclic file list",
        [](Level3Image& im) {
          // Both files loop, because either may come first in the folder's list; a/zz.bin matches
          // neither, so the search has to notice the repeat.
          for (const char* f : {"a/one.bin", "a/two.bin"}) im.put_u32(im.file_field(f, 4), im.file_offsets.at(f));
        }},
       "a/zz.bin", "cyclic RomFS file list"},
      {{"child offset past its table",
        [](Level3Image& im) { im.put_u32(im.dir_field("", 8), im.header[fx::kDirMetaLength]); }},
       "a/one.bin", "RomFS metadata offset is outside its table"},
      {{"child record straddles its table's end",
        [](Level3Image& im) { im.put_u32(im.dir_field("", 8), im.header[fx::kDirMetaLength] - 8); }},
       "a/one.bin", "RomFS metadata offset is outside its table"},
      {{"first file past its table",
        [](Level3Image& im) { im.put_u32(im.dir_field("a", 12), im.header[fx::kFileMetaLength] + 4); }},
       "a/one.bin", "RomFS metadata offset is outside its table"},
      {{"image ends inside a record",
        [](Level3Image& im) {
          // The tables claim far more than the image holds; the child record lies past its end.
          im.put_u32(4 * fx::kDirMetaLength, 0xFFFFFF00u);
          // The offset equals the image size. It passes the check against the enlarged table, and
          // the read itself then runs out of bytes.
          im.put_u32(im.dir_field("", 8), static_cast<std::uint32_t>(im.bytes.size()));
        }},
       "a/one.bin", "truncated RomFS metadata"},
      {{"odd folder name length", [](Level3Image& im) { im.put_u32(im.dir_field("a", 0x14), 3); }}, "a/one.bin",
       "invalid RomFS directory name"},
      {{"folder name past its table", [](Level3Image& im) { im.put_u32(im.dir_field("a", 0x14), 0x10000); }},
       "a/one.bin", "invalid RomFS directory name"},
      {{"image ends inside a folder name",
        [](Level3Image& im) {
          im.put_u32(4 * fx::kDirMetaLength, 0xFFFFFF00u);
          // 0x100000 is even and fits the enlarged table, so the two earlier name checks pass and
          // only the end of the image stops the read. The row before uses 0x10000 with the true
          // table length and fails one check sooner.
          im.put_u32(im.dir_field("a", 0x14), 0x100000);
        }},
       "a/one.bin", "truncated RomFS directory name"},
      {{"odd file name length", [](Level3Image& im) { im.put_u32(im.file_field("a/one.bin", 0x1C), 5); }},
       "a/zz.bin", "invalid RomFS file name"},
      {{"file name past its table",
        [](Level3Image& im) { im.put_u32(im.file_field("a/one.bin", 0x1C), 0x10000); }},
       "a/zz.bin", "invalid RomFS file name"},
      {{"image ends inside a file name",
        [](Level3Image& im) {
          im.put_u32(4 * fx::kFileMetaLength, 0xFFFFFF00u);
          // The same arrangement for file records, whose name length is at 0x1C where folder
          // records have it at 0x14.
          im.put_u32(im.file_field("a/one.bin", 0x1C), 0x100000);
        }},
       "a/zz.bin", "truncated RomFS file name"},
      {{"unpaired surrogate in a file name",
        [](Level3Image& im) { im.put_u32(im.file_field("a/one.bin", 0x20), 0x006ED800u); }}, "a/zz.bin",
       "invalid RomFS UTF-16 name"},
      {{"unpaired low surrogate in a folder name",
        [](Level3Image& im) { im.put_u32(im.dir_field("b", 0x18), 0xDC00DC00u); }}, "zz/x.bin",
       "invalid RomFS UTF-16 name"},
      {{"payload of 4 GiB",
        [](Level3Image& im) { im.put_u64(im.file_field("a/one.bin", 0x10), std::uint64_t{4} << 30); }},
       "a/one.bin", "RomFS file payload is outside the image"},
      {{"payload start overflows",
        [](Level3Image& im) { im.put_u64(im.file_field("a/one.bin", 0x08), ~std::uint64_t{0} - 8); }},
       "a/one.bin", "RomFS file payload is outside the image"},
      {{"payload starts past the end",
        [](Level3Image& im) { im.put_u64(im.file_field("a/one.bin", 0x08), im.bytes.size()); }},
       "a/one.bin", "RomFS file payload is outside the image"},
  };
  for (bool ivfc : {true, false}) {
    for (const auto& c : cases) {
      // Built anew for each row, since mutate changes the image in place and damage would
      // otherwise add up.
      Level3Image image = fx::build_level3(small_tree(), {.ivfc = ivfc});
      c.damage.mutate(image);
      const fs::path path = write(image.bytes);
      // Reset after building and writing, so the figure below covers the reader and not the
      // fixture.
      assets_test::reset_largest_allocation();
      auto got = romfs::read_level3_file(path, c.path);
      EXPECT_TRUE(fails_plainly(got, ErrorKind::InvalidInput, c.message))
          << c.damage.name << (ivfc ? " (IVFC)" : " (bare)");
      // The reader may hold as much as the image plus 16 KiB. Claimed sizes of 1 MiB or 4 GiB
      // would exceed that, so they must be checked before a buffer is made for them.
      EXPECT_LE(assets_test::largest_allocation(), image.bytes.size() + 16384) << c.damage.name;
    }
  }
}

TEST_F(RomfsReaderTest, ReadLevel3FileOnShortFilesMissingFilesAndFolders) {
  // Four ways to have too few bytes: none, a partial magic, 37 bytes without a magic, and an IVFC
  // image whose Level-3 part is one byte short of its 40-byte header.
  for (const Bytes& bytes : {Bytes{}, Bytes{'I', 'V', 'F'}, assets_test::to_bytes("0123456789012345678901234567890123456"),
                             [] {
                               // In the IVFC form Level 3 starts at byte 4096, which leaves 39
                               // bytes for the header.
                               Bytes b(4096 + 39, 0);
                               std::copy_n("IVFC", 4, b.begin());
                               return b;
                             }()}) {
    EXPECT_TRUE(fails_plainly(romfs::read_level3_file(write(bytes), "a/b"), ErrorKind::InvalidInput,
                              "truncated original RomFS image"))
        << bytes.size() << " bytes";
  }
  // An absent image is treated like an absent file inside one: a success without a value.
  // image_files reports the same situation as an error.
  auto missing = romfs::read_level3_file(dir_ / "absent.bin", "a/b");
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  const fs::path folder = dir_ / "a-folder";
  fs::create_directory(folder);
  auto on_folder = romfs::read_level3_file(folder, "a/b");
  ASSERT_FALSE(on_folder.has_value());
  // Only the start of the message is fixed, because the reason after the colon comes from the
  // system.
  EXPECT_TRUE(on_folder.error().message.starts_with("Cannot read " + kelvo_base::os::path_to_utf8(folder) + ": "))
      << on_folder.error().message;
}

// This reader has fewer messages than the other: damaged offsets, tables and payload starts all
// count as truncated metadata, and every bad name gives the same sentence. Names are decoded for
// the root and for folders that were not asked for, so damage there also ends the walk.
TEST_F(RomfsReaderTest, ImageFilesRefusals) {
  const struct {
    Damage damage;
    const char* message;
  } cases[] = {
      {{"header length", [](Level3Image& im) { im.put_u32(0, 41); }}, "RomFS has no Level-3 header"},
      {{"folder table under 24 bytes", [](Level3Image& im) { im.put_u32(4 * fx::kDirMetaLength, 20); }},
       "RomFS metadata is truncated"},
      {{"folder table past the image",
        [](Level3Image& im) { im.put_u32(4 * fx::kDirMetaOffset, static_cast<std::uint32_t>(im.bytes.size())); }},
       "RomFS metadata is truncated"},
      {{"child record past its table",
        [](Level3Image& im) { im.put_u32(im.dir_field("", 8), im.header[fx::kDirMetaLength] - 8); }},
       "RomFS metadata is truncated"},
      {{"file record past its table",
        [](Level3Image& im) { im.put_u32(im.dir_field("a", 12), im.header[fx::kFileMetaLength] - 16); }},
       "RomFS metadata is truncated"},
      {{"payload start overflows",
        [](Level3Image& im) { im.put_u64(im.file_field("a/one.bin", 0x08), ~std::uint64_t{0} - 8); }},
       "RomFS metadata is truncated"},
      {{"odd root name length", [](Level3Image& im) { im.put_u32(im.dir_field("", 0x14), 1); }},
       "RomFS name is not valid UTF-16"},
      {{"odd name of a folder that is not wanted", [](Level3Image& im) { im.put_u32(im.dir_field("b", 0x14), 3); }},
       "RomFS name is not valid UTF-16"},
      {{"unpaired surrogate in a file name",
        [](Level3Image& im) { im.put_u32(im.file_field("a/one.bin", 0x20), 0x006ED800u); }},
       "RomFS name is not valid UTF-16"},
  };
  for (bool ivfc : {true, false}) {
    for (const auto& c : cases) {
      Level3Image image = fx::build_level3(small_tree(), {.ivfc = ivfc});
      c.damage.mutate(image);
      // The window includes writing the image to disk as well as the walk; the bound of image size
      // plus 16 KiB has room for both.
      assets_test::reset_largest_allocation();
      auto got = walk(write(image.bytes), {"a"});
      EXPECT_TRUE(fails_plainly(got, ErrorKind::InvalidInput, c.message)) << c.damage.name << (ivfc ? " (IVFC)" : " (bare)");
      EXPECT_LE(assets_test::largest_allocation(), image.bytes.size() + 16384) << c.damage.name;
    }
  }
  // Fewer than 40 bytes after the Level-3 base.
  Bytes short_ivfc(4096 + 30, 0);
  // Leaves 30 bytes after the Level-3 base at 4096, fewer than the header needs.
  std::copy_n("IVFC", 4, short_ivfc.begin());
  EXPECT_TRUE(fails_plainly(walk(write(short_ivfc), {"a"}), ErrorKind::InvalidInput, "RomFS metadata is truncated"));
  EXPECT_TRUE(fails_plainly(walk(write(Bytes{'I', 'V'}), {"a"}), ErrorKind::InvalidInput, "RomFS metadata is truncated"));

  // Unlike the single-file reader, the walk fails when the image is absent. The reason NotFound
  // lets a caller tell this from a damaged image, which has the same kind.
  auto missing = walk(dir_ / "absent.bin", {"a"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read " + kelvo_base::os::path_to_utf8(dir_ / "absent.bin") + ": "));
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(missing.error().reason, kelvo_base::ErrorReason::NotFound);
}

TEST_F(RomfsReaderTest, ImageFilesIsLenientWhereTheSingleFileReaderRefuses) {
  // Loops end the list quietly.
  {
    Level3Image image = fx::build_level3(small_tree());
    self_siblings(image, {"a", "b"});
    // Both levels loop, so the walk has to end the folder list and the file list separately.
    for (const char* f : {"a/one.bin", "a/two.bin"}) image.put_u32(image.file_field(f, 4), image.file_offsets.at(f));
    const fs::path path = write(image.bytes);
    auto seen = walk(path, {"a", "b"});
    ASSERT_TRUE(seen.has_value()) << seen.error().message;
    // The first root folder points to itself, so the other one is never reached, and the same
    // holds for its files. Which folder comes first depends on the packing, so only the count is
    // checked.
    ASSERT_EQ(seen->size(), 1u);  // the first folder of the root's list, and its first file
    // The same image is refused here, because the absent folder zz makes the search follow the
    // loop.
    EXPECT_TRUE(fails_plainly(romfs::read_level3_file(path, "zz/x.bin"), ErrorKind::InvalidInput,
                              "cyclic RomFS directory list"));
  }
  // A recorded length of 4 GiB in an image of about 1 KiB: the bytes up to the end of the image
  // are handed over, and nothing near the claimed size is allocated.
  {
    // The bare form avoids the 4096 bytes ahead of Level 3, which keeps the image below 2 KiB and
    // far under the allocation bound.
    Level3Image image = fx::build_level3(small_tree(), {.ivfc = false});
    image.put_u64(image.file_field("a/one.bin", 0x10), std::uint64_t{4} << 30);
    ASSERT_LT(image.bytes.size(), 2048u);
    const std::uint64_t start = image.file_data("a/one.bin");
    // The expected bytes run from the file's start to the end of the image, so they include any
    // payloads stored after it.
    const Bytes rest(image.bytes.begin() + static_cast<std::ptrdiff_t>(start), image.bytes.end());
    const fs::path path = write(image.bytes);
    assets_test::reset_largest_allocation();
    auto seen = walk(path, {"a"});
    ASSERT_TRUE(seen.has_value()) << seen.error().message;
    // A fixed bound of 16 KiB, enough for this small image but far below the 4 GiB claimed.
    EXPECT_LE(assets_test::largest_allocation(), 16384u);
    ASSERT_FALSE(seen->empty());
    // Looked up by name, since the folder's other file is visited too and the order belongs to the
    // packing.
    const auto one = std::find_if(seen->begin(), seen->end(), [](const Visited& v) { return v.name == "a/one.bin"; });
    ASSERT_NE(one, seen->end());
    EXPECT_EQ(one->bytes, rest);

    assets_test::reset_largest_allocation();
    // The reader that promises one exact file refuses the length outright, also without a large
    // allocation.
    EXPECT_TRUE(fails_plainly(romfs::read_level3_file(path, "a/one.bin"), ErrorKind::InvalidInput,
                              "RomFS file payload is outside the image"));
    EXPECT_LE(assets_test::largest_allocation(), 16384u);
  }
  // An odd folder name: each reader in its own words.
  {
    Level3Image image = fx::build_level3(small_tree());
    image.put_u32(image.dir_field("a", 0x14), 3);
    const fs::path path = write(image.bytes);
    EXPECT_TRUE(fails_plainly(walk(path, {"a"}), ErrorKind::InvalidInput, "RomFS name is not valid UTF-16"));
    EXPECT_TRUE(fails_plainly(romfs::read_level3_file(path, "a/one.bin"), ErrorKind::InvalidInput,
                              "invalid RomFS directory name"));
  }
}

// Input is little-endian. The pair 0xD83D 0xDE00 decodes as 0x10000 + 0x3D x 0x400 + 0x200 =
// 0x1F600. Empty input is a valid empty name, while half a unit or a surrogate without its partner
// in the right order is refused.
TEST(RomfsNames, Utf16Decoding) {
  const struct {
    Bytes bytes;
    std::optional<std::string> text;
  } cases[] = {
      {{}, ""},
      {{'a', 0, 'B', 0}, "aB"},
      {{0xE9, 0x00, 0x0D, 0x54}, "\xC3\xA9\xE5\x90\x8D"},           // é 名
      {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},               // U+1F600 as a pair
      {{' ', 0, ' ', 0}, "  "},                                     // nothing is trimmed
      {{'a', 0, 'b'}, std::nullopt},                                // odd length
      {{0x3D, 0xD8}, std::nullopt},                                 // lone high surrogate at the end
      {{0x3D, 0xD8, 'a', 0}, std::nullopt},                         // high surrogate, then no low one
      {{0x00, 0xDE, 0x3D, 0xD8}, std::nullopt},                     // the pair reversed
  };
  for (const auto& c : cases) {
    auto got = romfs::utf16_name(c.bytes);
    if (c.text) {
      ASSERT_TRUE(got.has_value()) << *c.text;
      EXPECT_EQ(*got, *c.text);
    } else {
      EXPECT_TRUE(fails_plainly(got, ErrorKind::InvalidInput, "RomFS name is not valid UTF-16")) << c.bytes.size();
    }
  }
}

TEST_F(RomfsReaderTest, SortedEntriesOrderByLowercaseNameAndKeepTiesInListingOrder) {
  const fs::path folder = dir_ / "listing";
  fs::create_directory(folder);
  std::vector<std::string> names = {"b.bin", "A.bin", "Zed", "\xC3\x89t\xC3\xA9.bin", "a_b", "sub"};
  const bool case_sensitive = kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Posix;
  // Added only on Posix hosts, because elsewhere a.bin would normally name the same file as A.bin
  // and give no second entry.
  if (case_sensitive) names.push_back("a.bin");
  for (const auto& n : names) {
    // One entry is a folder, to show that folders are listed and sorted among the files.
    if (n == "sub") fs::create_directory(folder / n);
    else kelvo_test::write_file(folder / kelvo_base::os::path_from_utf8(n), n);
  }
  const auto entries = romfs::sorted_entries(folder);
  std::vector<std::string> got;
  for (const auto& e : entries) {
    got.push_back(e.name);
    EXPECT_EQ(e.path, folder / kelvo_base::os::path_from_utf8(e.name));
  }
  // "A.bin" and "a.bin" share a key: they keep the order in which the system listed them.
  std::vector<std::string> ties;
  // The system's listing order is unspecified, so the expected order of the tied names is read
  // from a plain listing of the same folder instead of being written down.
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = kelvo_base::os::path_to_utf8(e.path().filename());
    if (n == "A.bin" || n == "a.bin") ties.push_back(n);
  }
  std::vector<std::string> want = ties;
  // The tied names come first because the dot (0x2E) sorts before the underscore (0x5F). Zed
  // follows sub only because case is ignored; by raw bytes its capital would put it ahead of a_b.
  // The accented name is last whether or not its first letter is lowered, since both forms lie
  // above ASCII.
  for (const char* n : {"a_b", "b.bin", "sub", "Zed", "\xC3\x89t\xC3\xA9.bin"}) want.push_back(n);
  EXPECT_EQ(got, want);

  // An absent folder and a path that is a plain file both give an empty list, so callers cannot
  // tell these from an empty folder.
  EXPECT_TRUE(romfs::sorted_entries(dir_ / "absent").empty());
  EXPECT_TRUE(romfs::sorted_entries(folder / "b.bin").empty());
}

}  // namespace
