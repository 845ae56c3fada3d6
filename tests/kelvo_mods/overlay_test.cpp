/*
 * Checks the overlay builder by reading back the bytes it writes for small generated RomFS images.
 * A test builds an image from overlay_tree(), stores it and the replacement files in the fixture's
 * folder, and calls build_overlay, whose answer has two layers: the outer result fails on read
 * errors and cancellation, the inner one carries the summary or a refusal sentence. The last test
 * calls write_overlay directly, since its source must differ from the plan. Expected layouts are
 * worked out from the view size, the image's own entry positions and alignment to 16 bytes.
 */
#include "kelvo_mods/overlay.hpp"

#include <gtest/gtest.h>

#include "fixtures/romfs_level3.hpp"
#include "kelvo_assets/le_fields.hpp"
#include "kelvo_base/os/files.hpp"
#include "mods_test_support.hpp"
#include "support/plain_failure.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace overlay = kelvo_mods::overlay;
using kelvo_assets::le64;
using kelvo_base::ErrorKind;
using kelvo_fixtures::Level3Image;
using kelvo_fixtures::Level3Tree;
using kelvo_mods_test::read_bytes;
using kelvo_mods_test::write_bytes;

// Three files of different lengths, one of them inside a folder, so that a test can also name a
// folder where a file is expected. a.bin sorts before b.bin by path, which decides the order of
// the appended files.
Level3Tree overlay_tree() {
  Level3Tree t;
  t.files = {{"a.bin", kelvo_fixtures::seeded_bytes(3, 1)},
             {"b.bin", kelvo_fixtures::seeded_bytes(5, 2)},
             {"dir/c.bin", kelvo_fixtures::seeded_bytes(40, 3)}};
  return t;
}

// Appends v low byte first, whatever the host's byte order: 1000 becomes E8 03 and six zero bytes.
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

class Overlay : public ::testing::Test {
 protected:
  // Writes the image and returns its path.
  fs::path image_file(const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir_ / "romfs.bin";
    write_bytes(path, bytes);
    return path;
  }
  // The name is just where the new bytes are stored; the RomFS path they replace is the key the
  // test passes to build.
  fs::path replacement(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir_ / "new" / name;
    write_bytes(path, bytes);
    return path;
  }
  kelvo_base::Result<overlay::Refusable<overlay::OverlaySummary>> build(const fs::path& image, std::uint64_t offset,
                                                                         std::uint64_t size,
                                                                         const overlay::Replacements& r) {
    return overlay::build_overlay(image, offset, size, r, out_, cancel_);
  }
  // Throws when the folder does not exist, so a count of 0 also shows that the folder was created.
  std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
  }

  // Declared before out_, whose initializer uses it; members are initialized in declaration order.
  kelvo_test::TempDir dir_;
  fs::path out_ = dir_ / "out" / "romfs_overlay.z3ed";
  kelvo_base::CancelToken cancel_;
};

TEST_F(Overlay, OneReplacementGivesTheWorkedLayoutByteForByte) {
  Level3Image image = kelvo_fixtures::build_level3(overlay_tree(), {.ivfc = false});
  // Makes sure the resize below grows the image and cuts nothing off. 1000 is not a multiple of
  // 16, so the new file starts at 1008 after 8 zero bytes, which with its 5 bytes gives 13
  // appended bytes and an end at 1013.
  ASSERT_LT(image.bytes.size(), 1000u);
  image.bytes.resize(1000, 0xEE);  // a view of 1000 bytes, its tail unused
  const fs::path path = image_file(image.bytes);
  const std::vector<std::uint8_t> five = {1, 2, 3, 4, 5};
  auto built = build(path, 0, 1000, {{"b.bin", replacement("b", five)}});
  ASSERT_TRUE(built.has_value()) << built.error().message;
  ASSERT_TRUE(built->has_value()) << built->error().sentence;
  EXPECT_EQ((*built)->files, 1u);
  EXPECT_EQ((*built)->base_view_bytes, 1000u);
  EXPECT_EQ((*built)->appended_bytes, 13u);

  // Position in the view of b.bin's 16 bytes of data offset and size, the part of the metadata
  // that the overlay replaces.
  const std::uint64_t target = image.file_field("b.bin", 8);
  const std::uint32_t data_offset = image.header[kelvo_fixtures::kDataOffset];
  std::vector<std::uint8_t> want = {0x5A, 0x33, 0x45, 0x44};
  put32(want, 1);
  put64(want, 1000);
  put64(want, 1013);
  put32(want, 1);
  put32(want, 0);
  put64(want, 128);
  // The fields so far take 40 bytes; zeros fill the header up to 64, where the record of 32 bytes
  // starts.
  want.resize(64, 0);
  put64(want, target);
  // 16 bytes are replaced: the old ones are kept at 96 and the new ones at 112, so the data can
  // start at 128.
  put64(want, 16);
  put64(want, 96);
  put64(want, 112);
  want.insert(want.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(target),
              image.bytes.begin() + static_cast<std::ptrdiff_t>(target + 16));
  // File offsets in the metadata count from the start of the file data, not of the view, so
  // data_offset comes off 1008.
  put64(want, 1008 - data_offset);
  put64(want, 5);
  want.resize(128 + 8, 0);
  want.insert(want.end(), five.begin(), five.end());
  ASSERT_EQ(want.size(), 141u);
  EXPECT_EQ(read_bytes(out_), want);
  EXPECT_EQ(files_in(out_.parent_path()), 1u);
}

TEST_F(Overlay, RecordsFollowTheirTargetsAndFilesTheirPaths) {
  // In reverse packing the entry of b.bin comes before that of a.bin, so the records and the
  // appended files are in opposite orders; the view sits behind 0x1000 bytes of IVFC header.
  const Level3Image image = kelvo_fixtures::build_level3(overlay_tree(), {.reverse_order = true});
  ASSERT_LT(image.file_offsets.at("b.bin"), image.file_offsets.at("a.bin"));
  const fs::path path = image_file(image.bytes);
  const auto a = kelvo_fixtures::seeded_bytes(33, 7);
  const auto b = kelvo_fixtures::seeded_bytes(20, 8);
  const std::uint64_t view_size = image.bytes.size() - image.base;
  auto built = build(path, image.base, view_size, {{"b.bin", replacement("b", b)}, {"a.bin", replacement("a", a)}});
  ASSERT_TRUE(built.has_value() && built->has_value());
  const std::vector<std::uint8_t> file = read_bytes(out_);
  // The count is the low four bytes here; the mask drops the four bytes of the field after it.
  ASSERT_EQ(le64(file.data() + 24) & 0xFFFFFFFF, 2u);
  const std::uint64_t data_start = le64(file.data() + 32);
  EXPECT_EQ(data_start, 64u + 128u);
  // Records ascend by target: b.bin's first.
  EXPECT_EQ(le64(file.data() + 64), image.file_field("b.bin", 8));
  EXPECT_EQ(le64(file.data() + 96), image.file_field("a.bin", 8));
  // a.bin (first by path) is appended first, at the view size rounded up to 16.
  const std::uint64_t a_at = (view_size + 15) / 16 * 16;
  // a.bin's 33 bytes round up to 48, so b.bin starts 48 bytes after a.bin.
  const std::uint64_t b_at = (a_at + a.size() + 15) / 16 * 16;
  EXPECT_EQ(le64(file.data() + 8), view_size);
  EXPECT_EQ(le64(file.data() + 16), b_at + b.size());
  const std::uint32_t data_offset = image.header[kelvo_fixtures::kDataOffset];
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t new_at = le64(file.data() + 64 + 32 * i + 24);
    const std::uint64_t view_position = le64(file.data() + new_at) + data_offset;
    const std::uint64_t size = le64(file.data() + new_at + 8);
    const auto& want = i == 0 ? b : a;
    ASSERT_EQ(size, want.size());
    // The overlay file holds just what comes after the view, so view position view_size maps to
    // data_start.
    const auto begin = file.begin() + static_cast<std::ptrdiff_t>(data_start + view_position - view_size);
    EXPECT_EQ(std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(size)), want) << i;
  }
  EXPECT_EQ(file.size(), data_start + b_at + b.size() - view_size);
}

TEST_F(Overlay, RefusesWhatTheGameDataCannotTakeAndLeavesTheOldOverlay) {
  const Level3Image image = kelvo_fixtures::build_level3(overlay_tree(), {.ivfc = false});
  const fs::path path = image_file(image.bytes);
  const std::uint64_t size = image.bytes.size();
  const fs::path one = replacement("one", {1});
  const fs::path empty = replacement("empty", {});
  const fs::path too_large = dir_ / "new" / "too-large";
  write_bytes(too_large, {});
  // Grows the empty file to one byte past the limit without the test holding 64 MiB in memory.
  fs::resize_file(too_large, overlay::kMaxReplacementSize + 1);
  // Garbage where the header would be: these views must be refused before any metadata.
  std::vector<std::uint8_t> garbage = image.bytes;
  garbage[0] = 0x99;
  const fs::path garbage_path = dir_ / "garbage.bin";
  write_bytes(garbage_path, garbage);

  // size is the full image, so offset 1 ends one byte past it, and the offset of all one bits plus
  // 2 wraps round to 1, which a check of the bare sum would let through. In the empty replacement
  // case a.bin is valid, so the second entry has to be checked as well.
  const struct {
    const char* what;
    fs::path image;
    std::uint64_t offset, size;
    overlay::Replacements replacements;
    std::string sentence;
  } cases[] = {
      {"no replacement", path, 0, size, {}, "A RomFS overlay needs at least one replaced file"},
      {"empty view", garbage_path, 0, 0, {{"a.bin", one}}, "The RomFS service view is outside its image"},
      {"view one byte past the image", garbage_path, 1, size, {{"a.bin", one}},
       "The RomFS service view is outside its image"},
      {"view that overflows", garbage_path, ~std::uint64_t{0}, 2, {{"a.bin", one}},
       "The RomFS service view is outside its image"},
      {"garbage header", garbage_path, 0, size, {{"a.bin", one}}, "Invalid RomFS Level-3 header"},
      {"path in another case", path, 0, size, {{"A.bin", one}}, "The RomFS has no A.bin to replace"},
      {"path of a folder", path, 0, size, {{"dir", one}}, "The RomFS has no dir to replace"},
      {"empty replacement", path, 0, size, {{"a.bin", one}, {"dir/c.bin", empty}},
       "Invalid replacement size for dir/c.bin"},
      {"replacement over 64 MiB", path, 0, size, {{"b.bin", too_large}}, "Invalid replacement size for b.bin"},
  };
  write_bytes(out_, {'o', 'l', 'd'});
  for (const auto& c : cases) {
    auto built = overlay::build_overlay(c.image, c.offset, c.size, c.replacements, out_, cancel_);
    // A refusal is an answer and not an error, so the outer result must hold a value while the
    // inner one does not.
    ASSERT_TRUE(built.has_value()) << c.what << ": " << built.error().message;
    ASSERT_FALSE(built->has_value()) << c.what;
    EXPECT_EQ(built->error().sentence, c.sentence) << c.what;
    EXPECT_EQ(read_bytes(out_), (std::vector<std::uint8_t>{'o', 'l', 'd'})) << c.what;
    EXPECT_EQ(files_in(out_.parent_path()), 1u) << c.what;
  }
}

TEST_F(Overlay, AcceptsAReplacementOfExactly64MiB) {
  const Level3Image image = kelvo_fixtures::build_level3(overlay_tree(), {.ivfc = false});
  const fs::path path = image_file(image.bytes);
  const fs::path largest = dir_ / "new" / "largest";
  write_bytes(largest, {});
  fs::resize_file(largest, overlay::kMaxReplacementSize);
  auto built = build(path, 0, image.bytes.size(), {{"a.bin", largest}});
  ASSERT_TRUE(built.has_value() && built->has_value());
  // One replacement puts the data at 128: 64 header bytes, a record of 32, then 16 old and 16 new
  // metadata bytes.
  EXPECT_EQ(fs::file_size(out_), 128 + (*built)->appended_bytes);
  fs::remove(out_);
}

TEST_F(Overlay, ErrorsAndCancellationLeaveNoFileBehind) {
  const Level3Image image = kelvo_fixtures::build_level3(overlay_tree(), {.ivfc = false});
  const fs::path path = image_file(image.bytes);
  const fs::path one = replacement("one", {1});

  auto missing_image = build(dir_ / "no-image.bin", 0, 100, {{"a.bin", one}});
  ASSERT_FALSE(missing_image.has_value());
  EXPECT_EQ(missing_image.error().message.rfind("Cannot read ", 0), 0u);
  auto missing_source = build(path, 0, image.bytes.size(), {{"a.bin", dir_ / "new" / "nothing"}});
  ASSERT_FALSE(missing_source.has_value());
  EXPECT_EQ(missing_source.error().message.rfind("Cannot read ", 0), 0u);

  // Comes last because the builds of this test share the fixture's token.
  cancel_.cancel();
  auto cancelled = build(path, 0, image.bytes.size(), {{"a.bin", one}});
  EXPECT_TRUE(kelvo_test::fails_plainly(cancelled, ErrorKind::Cancelled, "The operation was cancelled"));
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_EQ(files_in(out_.parent_path()), 0u);
}

TEST_F(Overlay, AReplacementThatChangedMakesTheLengthDiffer) {
  // Planned at 3 bytes, the file now holds 10: the copy stops one byte past the plan, enough for
  // the length check to refuse the overlay however much the file grew; a shrunk file comes out
  // short.
  const fs::path grown = replacement("grown", kelvo_fixtures::seeded_bytes(10, 3));
  const fs::path shrunk = replacement("shrunk", {7});
  const struct {
    fs::path source;
    // Header, then one record with its old and new bytes, then 4 zero bytes up to 104, then the
    // copied content: 136 bytes for the grown file and 133 for the shrunk one, where the plan is
    // 135.
    std::uint64_t written;
  } cases[] = {{grown, 64 + 64 + 4 + 4}, {shrunk, 64 + 64 + 4 + 1}};
  for (const auto& c : cases) {
    const fs::path out = dir_ / "direct.z3ed";
    auto file = kelvo_base::os::File::create_truncate(out);
    ASSERT_TRUE(file.has_value());
    overlay::OverlayPatch patch;
    patch.target = 8;
    patch.new_size = 3;
    // View of 100 bytes: the file is placed at 104, after 4 zero bytes.
    auto written = overlay::write_overlay(*file, {patch}, {overlay::PlacedFile{c.source, 104, 3}}, 100, 107, 128,
                                          cancel_);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    file->close();
    EXPECT_EQ(fs::file_size(out), c.written);
    EXPECT_NE(fs::file_size(out), 128u + 7u);
  }
}

}  // namespace
