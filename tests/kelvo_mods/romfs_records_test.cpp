/*
 * Checks the reader that walks the directory and file tables of a RomFS Level-3 image and lists
 * each file with its extent and record position. Images are built from a small tree, damaged in
 * one place, written to a temporary file and read back. The reader has two levels of failure: a
 * refusal carries a sentence about bad contents, and an error means that the file itself could not
 * be read. A second entry point turns refusals into errors, and the refusal table runs both on the
 * same bytes.
 */
#include "kelvo_mods/romfs_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures/romfs_level3.hpp"
#include "kelvo_base/os/files.hpp"
#include "mods_test_support.hpp"
#include "support/plain_failure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace overlay = kelvo_mods::overlay;
using kelvo_base::ErrorKind;
using kelvo_fixtures::Level3Image;
using kelvo_fixtures::Level3Tree;
using kelvo_mods_test::write_bytes;

// The damage cases depend on this shape. The root holds a.bin and b.bin as neighbours, dir comes
// with a subfolder, other has no files, and dir/sub/d.bin, 2 bytes long, has its data last.
Level3Tree small_tree() {
  Level3Tree t;
  t.directories = {"other"};
  t.files = {{"a.bin", kelvo_fixtures::seeded_bytes(3, 1)},
             {"b.bin", kelvo_fixtures::seeded_bytes(5, 2)},
             {"dir/c.bin", kelvo_fixtures::seeded_bytes(7, 3)},
             {"dir/sub/d.bin", kelvo_fixtures::seeded_bytes(2, 4)}};
  return t;
}

class RomfsRecords : public ::testing::Test {
 protected:
  // Writes the bytes and reads the records of [view_offset, view_offset + view_size).
  kelvo_base::Result<overlay::Refusable<overlay::RomfsRecords>> read(const std::vector<std::uint8_t>& bytes,
                                                                     std::uint64_t view_offset,
                                                                     std::uint64_t view_size) {
    // A fresh name for each call keeps the images of one test apart.
    const fs::path path = dir_ / ("image" + std::to_string(++count_) + ".bin");
    write_bytes(path, bytes);
    auto file = kelvo_base::os::File::open_read(path);
    // EXPECT, not ASSERT, because an ASSERT returns without a value and so works only in void
    // functions.
    EXPECT_TRUE(file.has_value());
    return overlay::read_records(*file, view_offset, view_size);
  }
  // The same reading from offset 0 through romfs_file_records, where a refusal arrives as an
  // InvalidInput error with the same sentence.
  kelvo_base::Result<overlay::RomfsRecords> read_as_error(const std::vector<std::uint8_t>& bytes,
                                                           std::uint64_t view_size) {
    const fs::path path = dir_ / ("image" + std::to_string(++count_) + ".bin");
    write_bytes(path, bytes);
    auto file = kelvo_base::os::File::open_read(path);
    EXPECT_TRUE(file.has_value());
    return overlay::romfs_file_records(*file, 0, view_size);
  }

  kelvo_test::TempDir dir_;
  int count_ = 0;
};

TEST_F(RomfsRecords, ListsEveryFileOfTheViewWithItsExtentAndRecord) {
  const Level3Tree tree = kelvo_fixtures::sample_level3_tree(7);
  const Level3Image image = kelvo_fixtures::build_level3(tree, {.reverse_order = true, .data_gap = 32});
  // The view does not start at the beginning of the file, so a reader that left out the view
  // offset would find no header.
  ASSERT_EQ(image.base, 0x1000u);
  auto read_back = read(image.bytes, image.base, image.bytes.size() - image.base);
  ASSERT_TRUE(read_back.has_value()) << read_back.error().message;
  ASSERT_TRUE(read_back->has_value()) << read_back->error().sentence;
  const overlay::RomfsRecords& records = **read_back;
  ASSERT_EQ(records.files.size(), tree.files.size());
  for (const auto& file : tree.files) {
    ASSERT_TRUE(records.files.contains(file.path)) << file.path;
    const overlay::FileExtent& extent = records.files.at(file.path);
    EXPECT_EQ(extent.size, file.data.size()) << file.path;
    // Extents count from the data area, not from the view, so the header's data offset is taken
    // off the expected position.
    EXPECT_EQ(extent.offset, image.file_data(file.path) - image.header[kelvo_fixtures::kDataOffset]) << file.path;
    // The record is the entry's offset within the file table, which is what lets a caller find the
    // fields to replace.
    EXPECT_EQ(extent.record, image.file_offsets.at(file.path)) << file.path;
  }
  EXPECT_TRUE(records.files.contains("a.bin"));
  EXPECT_TRUE(records.files.contains("data/deep/deeper/y.bin"));
  // The header takes 40 bytes, which is why the refusal table uses a view of 39 bytes as one that
  // is too small.
  EXPECT_EQ(records.header.header_size, 40u);
  EXPECT_EQ(records.header.file_meta_offset, image.header[kelvo_fixtures::kFileMetaOffset]);
  EXPECT_EQ(records.header.file_data_offset, image.header[kelvo_fixtures::kDataOffset]);
}

// An empty name adds no path part, so dir/sub/d.bin is listed as dir/d.bin. It is accepted, unlike
// the names "." and "..".
TEST_F(RomfsRecords, ADirectoryWithAnEmptyNameSharesItsParentsPath) {
  Level3Image image = kelvo_fixtures::build_level3(small_tree(), {.ivfc = false});
  // Byte 20 of a directory entry is the name's length in bytes.
  image.put_u32(image.dir_field("dir/sub", 20), 0);
  auto records = read(image.bytes, 0, image.bytes.size());
  ASSERT_TRUE(records.has_value() && records->has_value());
  EXPECT_TRUE((*records)->files.contains("dir/d.bin"));
  EXPECT_TRUE((*records)->files.contains("dir/c.bin"));
}

struct RefusalCase {
  const char* what;
  // Damages the image in place and may also shrink the view, which starts out as the image's full
  // size.
  std::function<void(Level3Image&, std::uint64_t& view_size)> craft;
  const char* sentence;  // nullptr: accepted
};

// Each case breaks one rule and expects the sentence for that rule, so the checks have to keep
// their order as well as their wording. Accepted cases mark the exact limits.
TEST_F(RomfsRecords, RefusesEveryInconsistencyWithItsSentence) {
  using namespace kelvo_fixtures;
  // Stores one UTF-16 unit with the low byte first, at an offset from the Level-3 base. 0xD800
  // becomes the bytes 00 D8.
  const auto u16 = [](Level3Image& im, std::uint64_t at, std::uint16_t unit) {
    im.bytes[im.base + at] = static_cast<std::uint8_t>(unit);
    im.bytes[im.base + at + 1] = static_cast<std::uint8_t>(unit >> 8);
  };
  // Offsets used below, in a directory entry: 4 next sibling, 8 first child, 12 first file, 20
  // name length, 24 name. In a file entry: 0 parent, 4 next file, 16 data size, 28 name length, 32
  // name. The size of 2^64 - 2 is there for the overflow: added to an offset of 2 or more, it
  // wraps to a small number that a plain end check would accept.
  const RefusalCase cases[] = {
      {"intact", [](Level3Image&, std::uint64_t&) {}, nullptr},
      {"view smaller than the header", [](Level3Image&, std::uint64_t& v) { v = 39; },
       "RomFS extent outside the service view"},
      {"image shorter than the view", [](Level3Image& im, std::uint64_t&) { im.bytes.resize(60); }, "Truncated RomFS"},
      {"header size 41", [](Level3Image& im, std::uint64_t&) { im.put_u32(0, 41); }, "Invalid RomFS Level-3 header"},
      {"table size 0", [](Level3Image& im, std::uint64_t&) { im.put_u32(4 * kFileHashLength, 0); },
       "Invalid RomFS metadata bounds"},
      {"table size 0x1000001", [](Level3Image& im, std::uint64_t&) { im.put_u32(4 * kDirHashLength, 0x1000001); },
       "Invalid RomFS metadata bounds"},
      {"table offset 2", [](Level3Image& im, std::uint64_t&) { im.put_u32(4 * kDirMetaOffset, 2); },
       "Invalid RomFS metadata bounds"},
      {"table past the view",
       [](Level3Image& im, std::uint64_t& v) {
         // Makes the table one byte longer than the room left in the view, so it ends at v + 1.
         im.put_u32(4 * kFileMetaLength, static_cast<std::uint32_t>(v - im.header[kFileMetaOffset] + 1));
       },
       "Invalid RomFS metadata bounds"},
      {"data offset past the view",
       [](Level3Image& im, std::uint64_t& v) { im.put_u32(4 * kDataOffset, static_cast<std::uint32_t>(v + 1)); },
       "Invalid RomFS data offset"},
      {"last file ends at the view's end", [](Level3Image& im, std::uint64_t& v) { v = im.file_data("dir/sub/d.bin") + 2; },
       nullptr},
      {"last file one byte past the view's end",
       [](Level3Image& im, std::uint64_t& v) { v = im.file_data("dir/sub/d.bin") + 1; }, "Invalid RomFS file record"},
      {"data extent that overflows",
       [](Level3Image& im, std::uint64_t&) { im.put_u64(im.file_field("b.bin", 16), ~std::uint64_t{0} - 1); },
       "Invalid RomFS file record"},
      {"file with another parent",
       [](Level3Image& im, std::uint64_t&) { im.put_u32(im.file_field("dir/c.bin", 0), 0); },
       "Invalid RomFS file record"},
      {"sibling chain back to an earlier directory",
       [](Level3Image& im, std::uint64_t&) { im.put_u32(im.dir_field("other", 4), im.dir_offsets.at("dir")); },
       "Cyclic RomFS directory"},
      {"child that is the root",
       [](Level3Image& im, std::uint64_t&) { im.put_u32(im.dir_field("dir/sub", 8), 0); }, "Cyclic RomFS directory"},
      {"two directories listing one file",
       [](Level3Image& im, std::uint64_t&) {
         // dir already lists this file. Its parent field does not match other either, so the
         // expected sentence shows that the repeat is what gets reported.
         im.put_u32(im.dir_field("other", 12), im.file_offsets.at("dir/c.bin"));
       },
       "Cyclic RomFS file"},
      {"file chain that loops",
       [](Level3Image& im, std::uint64_t&) { im.put_u32(im.file_field("b.bin", 4), im.file_offsets.at("a.bin")); },
       "Cyclic RomFS file"},
      {"two files of one name", [&](Level3Image& im, std::uint64_t&) { u16(im, im.file_field("b.bin", 32), 'a'); },
       "Duplicate RomFS path"},
      {"file entry not 4-aligned", [](Level3Image& im, std::uint64_t&) { im.put_u32(im.dir_field("", 12), 2); },
       "Invalid RomFS record"},
      {"directory entry past its table",
       [](Level3Image& im, std::uint64_t&) { im.put_u32(im.dir_field("dir", 8), im.header[kDirMetaLength] - 20); },
       "Invalid RomFS record"},
      {"name of 3 bytes", [](Level3Image& im, std::uint64_t&) { im.put_u32(im.file_field("a.bin", 28), 3); },
       "Invalid RomFS name"},
      {"name past its table",
       [](Level3Image& im, std::uint64_t&) { im.put_u32(im.file_field("dir/sub/d.bin", 28), 0x1000); },
       "Invalid RomFS name"},
      {"name holding /", [&](Level3Image& im, std::uint64_t&) { u16(im, im.file_field("a.bin", 32 + 2), '/'); },
       "Invalid RomFS name"},
      {"name holding \\", [&](Level3Image& im, std::uint64_t&) { u16(im, im.dir_field("dir", 24), '\\'); },
       "Invalid RomFS name"},
      {"name holding U+0000", [&](Level3Image& im, std::uint64_t&) { u16(im, im.file_field("a.bin", 32), 0); },
       "Invalid RomFS name"},
      {"unpaired surrogate", [&](Level3Image& im, std::uint64_t&) { u16(im, im.file_field("a.bin", 32), 0xD800); },
       "Invalid RomFS name"},
      {"name ..",
       [&](Level3Image& im, std::uint64_t&) {
         // The length counts bytes, so two dots take 4: one unit at byte 24 and one at byte 26.
         im.put_u32(im.dir_field("dir", 20), 4);
         u16(im, im.dir_field("dir", 24), '.');
         u16(im, im.dir_field("dir", 26), '.');
       },
       "Invalid RomFS name"},
      {"name .",
       [&](Level3Image& im, std::uint64_t&) {
         // Shortens the name to a single 2-byte unit, so the rest of "a.bin" is no longer part of
         // it.
         im.put_u32(im.file_field("a.bin", 28), 2);
         u16(im, im.file_field("a.bin", 32), '.');
       },
       "Invalid RomFS name"},
  };
  for (const auto& c : cases) {
    // Built again for each case, because craft changes the image. Without the outer IVFC part the
    // view can start at offset 0.
    Level3Image image = build_level3(small_tree(), {.ivfc = false});
    std::uint64_t view_size = image.bytes.size();
    c.craft(image, view_size);
    auto records = read(image.bytes, 0, view_size);
    // A refusal still counts as success at this level; only a failed read would stop here.
    ASSERT_TRUE(records.has_value()) << c.what << ": " << records.error().message;
    auto as_error = read_as_error(image.bytes, view_size);
    if (c.sentence == nullptr) {
      EXPECT_TRUE(records->has_value()) << c.what << ": " << records->error().sentence;
      EXPECT_TRUE(as_error.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(records->has_value()) << c.what;
    EXPECT_EQ(records->error().sentence, c.sentence) << c.what;
    // Both entry points must give the same sentence, so callers can show either one.
    EXPECT_TRUE(kelvo_test::fails_plainly(as_error, ErrorKind::InvalidInput, c.sentence)) << c.what;
  }
}

// The single file is empty, so the data area has no bytes and starts exactly where the view ends.
// That is allowed, while the refusal table rejects a start one byte further on.
TEST_F(RomfsRecords, AcceptsADataOffsetAtTheViewsEnd) {
  Level3Tree tree;
  tree.files = {{"empty.bin", {}}};
  const Level3Image image = kelvo_fixtures::build_level3(tree, {.ivfc = false});
  ASSERT_EQ(image.header[kelvo_fixtures::kDataOffset], image.bytes.size());
  auto records = read(image.bytes, 0, image.bytes.size());
  ASSERT_TRUE(records.has_value() && records->has_value());
  EXPECT_EQ((*records)->files.at("empty.bin").size, 0u);
}

TEST_F(RomfsRecords, AFailingReadIsAnErrorNotARefusal) {
  // A folder opens for reading on POSIX, and every read of it fails.
  auto folder = kelvo_base::os::File::open_read(dir_.path());
  // Where a folder cannot be opened as a file there is no failing read to test, so the test is
  // skipped.
  if (!folder) GTEST_SKIP() << "a folder cannot be opened as a file here";
  auto records = overlay::read_records(*folder, 0, 4096);
  ASSERT_FALSE(records.has_value());
  // Only the prefix is fixed; what follows it depends on the system's own error text.
  EXPECT_EQ(records.error().message.rfind("Cannot read the RomFS: ", 0), 0u) << records.error().message;
  EXPECT_TRUE(records.error().os_code.has_value());
}

TEST_F(RomfsRecords, NameOfChecksTheEntryAgainstItsOwnTable) {
  // A file entry of 32 fixed bytes and the name "ab".
  std::vector<std::uint8_t> table(36, 0);
  // Name length in bytes, kept in the last 4 of the 32 fixed bytes. Two UTF-16 units make 4, and
  // the entry ends at 36, exactly the table's size.
  table[28] = 4;
  table[32] = 'a';
  table[34] = 'b';
  EXPECT_EQ(*overlay::name_of(table, 0, 32), "ab");
  // Offset 8 is aligned, but 8 + 32 = 40 runs past the 36 bytes of the table.
  EXPECT_EQ(overlay::name_of(table, 8, 32).error().sentence, "Invalid RomFS record");
  // Here 1 + 32 = 33 would fit, so the refusal comes from the missing 4-byte alignment.
  EXPECT_EQ(overlay::name_of(table, 1, 32).error().sentence, "Invalid RomFS record");
  // A length of 0 is a valid empty name, as used by the directory that shares its parent's path.
  table[28] = 0;
  EXPECT_EQ(*overlay::name_of(table, 0, 32), "");
  // An even length that is too long: 32 + 6 = 38 exceeds 36. The entry itself fits, so the
  // sentence is about the name and not the record.
  table[28] = 6;
  EXPECT_EQ(overlay::name_of(table, 0, 32).error().sentence, "Invalid RomFS name");
}

}  // namespace
