// The service view of a revision adaptation: the message record table, and the RomFS rewrite
// with its refusals, its output form and what it leaves behind. The paths and hash chains of a
// rewritten image are checked independently by tests/oracles/region_assets_oracle.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "catalog_test_support.hpp"
#include "fixtures/romfs_level3.hpp"
#include "fixtures/second_region.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_catalog/region_assets.hpp"
#include "kelvo_catalog/romfs_identity.hpp"
#include "support/remove_all.hpp"
#include "support/rename_seam.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_test::fails_with;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
namespace region = kelvo_catalog::region_assets;

// Stores v with the low byte first, so 100001 (0x186A1) becomes A1 86 01 00. The four bytes must
// already exist, as operator[] neither checks nor grows the vector.
void region_put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Reads back what region_put32 writes. The top byte is widened to unsigned before the shift,
// because as a promoted int a value of 0x80 or more would move into the sign bit.
std::uint32_t region_get32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Cuts a container down to its header and records, without the payloads: 16 bytes plus 96 for each
// record, with the record count read at offset 8. Four records give 400 bytes and two give 208.
// The count must fit the container, or the range runs past its end.
Bytes table_of(const Bytes& qm) { return Bytes(qm.begin(), qm.begin() + 16 + 96 * region_get32(qm, 8)); }
// Position of slot k in a record: past the 16 header bytes, the earlier records and 16 bytes at
// the start of this one. A slot takes 8 bytes, the offset first and the size 4 bytes later, so
// slot 4 of record 1 is at 16 + 96 + 16 + 32 = 160.
std::size_t slot_at(std::uint32_t record, int k) { return 16 + 96 * record + 16 + 8 * k; }

TEST(QmTable, FillsSlots246FromTheirSourcesAndNothingElse) {
  // The fixture builds both forms itself: the USA table adapted must be the European one.
  const Bytes usa = fx::qm_container(4, false, 9);
  // The arguments differ only in the flag, so whatever differs between the two tables is what the
  // adaptation has to produce.
  const Bytes eu = fx::qm_container(4, true, 9);
  // Only the table is passed, with the size of the whole container: payload extents can be checked
  // against that size without the payload bytes.
  auto adapted = region::adapt_qm_table(table_of(usa), usa.size());
  ASSERT_TRUE(adapted.has_value()) << adapted.error().message;
  EXPECT_EQ(*adapted, table_of(eu));
  // Slots already equal to their source stay: the operation applied to its result is a no-op.
  auto again = region::adapt_qm_table(*adapted, usa.size());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *adapted);
}

TEST(QmTable, RefusalsAndBoundaries) {
  // Two records make a table of 208 bytes, the number behind the boundary rows: a payload may
  // start at 208 but not at 207, and a container of 207 bytes is too small.
  const Bytes usa = fx::qm_container(2, false, 3);
  const Bytes table = table_of(usa);
  const std::uint64_t size = usa.size();
  const std::uint32_t table_length = static_cast<std::uint32_t>(table.size());
  struct Case {
    const char* name;
    // Receives copies of both the table and the container size, so a row can make either one
    // wrong.
    std::function<void(Bytes&, std::uint64_t&)> edit;
    const char* message;  // nullptr: accepted
  };
  // A slot with a size but no offset, or an offset but no size, is refused. A count of 100001
  // would need a table of 9,600,112 bytes, yet the answer is the container message and not the one
  // about the record table, so the count is checked before the length. The last two rows copy a
  // whole valid slot, so its extent passes and only the conflict with the source slot remains.
  const Case cases[] = {
      {"15 bytes", [](Bytes& t, std::uint64_t&) { t.resize(15); }, "truncated QM header"},
      {"magic", [](Bytes& t, std::uint64_t&) { t[1] = 'X'; }, "unsupported QM container"},
      {"value at 4", [](Bytes& t, std::uint64_t&) { region_put32(t, 4, 5); }, "unsupported QM container"},
      {"value at 12", [](Bytes& t, std::uint64_t&) { region_put32(t, 12, 1); }, "unsupported QM container"},
      {"count 0", [](Bytes& t, std::uint64_t&) { region_put32(t, 8, 0); }, "unsupported QM container"},
      {"count 100001", [](Bytes& t, std::uint64_t&) { region_put32(t, 8, 100001); }, "unsupported QM container"},
      {"table one short", [](Bytes& t, std::uint64_t&) { t.pop_back(); }, "invalid QM record table"},
      {"container smaller than the table", [&](Bytes&, std::uint64_t& s) { s = table_length - 1; },
       "invalid QM record table"},
      {"offset 0 size 12", [](Bytes& t, std::uint64_t&) { region_put32(t, slot_at(0, 3), 0); },
       "QM payload is outside file"},
      {"offset 200 size 0", [](Bytes& t, std::uint64_t&) { region_put32(t, slot_at(1, 8) + 4, 0); },
       "QM payload is outside file"},
      {"payload starting in the table", [&](Bytes& t, std::uint64_t&) { region_put32(t, slot_at(1, 0), table_length - 1); },
       "QM payload is outside file"},
      {"payload right after the table", [&](Bytes& t, std::uint64_t&) { region_put32(t, slot_at(1, 0), table_length); },
       nullptr},
      {"payload ending at the container's end",
       [&](Bytes& t, std::uint64_t&) { region_put32(t, slot_at(0, 8) + 4, static_cast<std::uint32_t>(size) - region_get32(t, slot_at(0, 8))); },
       nullptr},
      {"payload one byte past the end",
       [&](Bytes& t, std::uint64_t&) { region_put32(t, slot_at(0, 8) + 4, static_cast<std::uint32_t>(size) + 1 - region_get32(t, slot_at(0, 8))); },
       "QM payload is outside file"},
      {"destination holding another payload",
       [](Bytes& t, std::uint64_t&) { std::memcpy(&t[slot_at(0, 4)], &t[slot_at(0, 3)], 8); },
       "QM destination language is already populated"},
      // Record 1 has no slot 5: an empty source over a used destination is refused.
      {"empty source over a used destination",
       [](Bytes& t, std::uint64_t&) { std::memcpy(&t[slot_at(1, 4)], &t[slot_at(1, 0)], 8); },
       "QM destination language is already populated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row keep one edit from reaching the next.
    Bytes t = table;
    std::uint64_t s = size;
    c.edit(t, s);
    auto got = region::adapt_qm_table(t, s);
    if (c.message == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      EXPECT_TRUE(fails_with(got, {ErrorKind::InvalidInput, c.message}));
    }
  }
  // Record 1's empty slot 5 leaves its slot 4 empty.
  auto adapted = region::adapt_qm_table(table, size);
  ASSERT_TRUE(adapted.has_value());
  // All eight bytes, offset and size, must be zero, since a half-filled slot would itself be
  // refused as outside the file.
  EXPECT_EQ(std::vector<std::uint8_t>(adapted->begin() + slot_at(1, 4), adapted->begin() + slot_at(1, 4) + 8),
            std::vector<std::uint8_t>(8, 0));
}

TEST(RegionNames, BadNamesAndJoin) {
  // These names would change the meaning of a joined path: the two dot entries, and both kinds of
  // slash whatever the platform.
  for (const char* bad : {".", "..", "a/b", "a\\b"})
    EXPECT_TRUE(region::bad_name(bad)) << bad;
  // The length is given because a plain C string would end at the zero byte and leave just the
  // letter before it.
  EXPECT_TRUE(region::bad_name(std::string_view("a\0b", 3)));
  for (const char* good : {"", "...", "us", "a b", "ü"}) EXPECT_FALSE(region::bad_name(good)) << good;
  // An empty parent adds no slash, so entries at the root are named message and not /message.
  EXPECT_EQ(region::join("", "message"), "message");
  EXPECT_EQ(region::join("message", "us"), "message/us");
}

class NormalizeRomfs : public ::testing::Test {
 protected:
  // Must stay declared before source and output, whose initialisers use it; members are
  // initialised in declaration order.
  kelvo_test::TempDir dir;
  fs::path source = dir / "romfs.bin";
  // The out folder does not exist at first, so the rewrite has to create it.
  fs::path output = dir / "out" / "romfs.bin";

  // Replaces the source of an earlier call. ASSERT leaves only this helper, so after a failed
  // write the calling test goes on with the failure recorded.
  void write(const Bytes& bytes) {
    ASSERT_TRUE(kelvo_base::fsutil::atomic_write_bytes(source, std::span<const std::uint8_t>(bytes)).has_value());
  }
  kelvo_base::Result<kelvo_base::JsonValue> run(const CancelToken& cancel = CancelToken()) {
    return region::normalize_romfs(source, output, cancel);
  }
  // Nothing in the output folder: neither the output nor a ".partial" sibling.
  bool nothing_written() const {
    // With an error code these calls report problems without throwing. The missing folder has to
    // be tested first, because is_empty would answer false for it and the helper would claim that
    // something was written.
    std::error_code ec;
    return !fs::exists(output.parent_path(), ec) || fs::is_empty(output.parent_path(), ec);
  }
};

TEST_F(NormalizeRomfs, WritesTheBareServiceViewWithItsReportAndTheProjectsReaderAcceptsIt) {
  for (const bool ivfc : {true, false}) {
    SCOPED_TRACE(ivfc ? "IVFC" : "bare");
    // Both forms must lead to the same bare output. The Level 3 part starts at image.base, so the
    // size check below leaves out whatever comes before it.
    const fx::Level3Image image = fx::build_level3(fx::usa_level3_tree(), {.ivfc = ivfc});
    write(image.bytes);
    std::error_code ec;
    // An existing output is refused, so the second round has to remove that of the first.
    kelvo_test::remove_all(output.parent_path(), ec);
    auto report = run();
    ASSERT_TRUE(report.has_value()) << report.error().message;
    // Keys are not sorted, so the comparison also fixes their order. In both maps the key is the
    // destination and the value its source: slot 4 is filled from slot 5, and hint movie 185 comes
    // from 186. The three movies and the message container make up the four renamed files.
    EXPECT_EQ(kelvo_base::legacy_json::dumps(*report, {.sort_keys = false}),
              R"({"files":15,"renamed_directories":2,"renamed_files":4,"qm_records":5,"language_slots":{"2":1,"4":5,"6":7},)"
              R"("hint_movies":{"183":182,"185":186,"187":188},"output_format":"romfs_level3_service_view",)"
              R"("payloads_replaced":0})");
    const std::string written = kelvo_test::read_file(output);
    ASSERT_EQ(written.size(), image.bytes.size() - image.base);
    // 0x28 is the header length of 40, low byte first. The explicit 4 keeps the zero bytes, which
    // would otherwise end the literal after one character.
    EXPECT_EQ(written.substr(0, 4), std::string("\x28\0\0\0", 4));
    // The project's own RomFS reader sees exactly the European tree.
    auto fingerprint = kelvo_catalog::romfs_identity::fingerprint(output, CancelToken());
    ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error().message;
    EXPECT_EQ(fingerprint->sha256, fx::tree_fingerprint(fx::european_level3_tree()).sha256);
    EXPECT_EQ(fs::directory_iterator(output.parent_path())->path().filename(), "romfs.bin");
  }
}

TEST_F(NormalizeRomfs, RefusesImagesThatAreNotAUsaRomfs) {
  // A tree edit runs before the image is built and gives a well-formed image with the wrong
  // contents. An image edit runs afterwards and damages the finished bytes. The unused one of the
  // two stays empty, and the loop tests for that, since calling an empty std::function throws.
  struct Edit {
    std::function<void(fx::Level3Tree&)> tree;
    std::function<void(fx::Level3Image&)> image;
  };
  const auto tree_edit = [](std::function<void(fx::Level3Tree&)> f) { return Edit{std::move(f), {}}; };
  const auto image_edit = [](std::function<void(fx::Level3Image&)> f) { return Edit{{}, std::move(f)}; };
  // Matches by prefix, so hint186 goes whatever its extension. The path is captured by value
  // because the returned function outlives this call.
  const auto drop = [](const std::string& path) {
    return [path](fx::Level3Tree& t) {
      std::erase_if(t.files, [&](const fx::Level3File& f) { return f.path.starts_with(path); });
      std::erase_if(t.directories, [&](const std::string& d) { return d.starts_with(path); });
    };
  };
  // Listing a file is enough to bring in its folder, which is how message/eu gets into the image.
  const auto add = [](const std::string& path) {
    return [path](fx::Level3Tree& t) { t.files.push_back({path, {1, 2, 3}}); };
  };
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  // The tree rows cover both sides of a rename: the USA name must exist and the European one must
  // not. Several image rows sit close to a limit: a header length of 41 instead of 40, a hash
  // table at 36 that overlaps the 40-byte header, and metadata of 0x1000001 bytes, one more than
  // 16 MiB. A directory that is its own sibling would keep a plain walk going without end.
  const Case cases[] = {
      {"no misc/us", tree_edit(drop("misc/us/")), "missing USA resource directories"},
      {"a message/eu folder", tree_edit(add("message/eu/x.bin")), "EU resource directories already exist"},
      {"no hint186", tree_edit(drop("misc/hint/movie/hint186")), "missing USA hint movies"},
      {"hint185 already there", tree_edit(add("misc/hint/movie/hint185.moflex")), "EU hint movies already exist"},
      {"no us.qm", tree_edit(drop("message/us/us.qm")), "missing USA message container"},
      {"eu.qm beside us.qm", tree_edit(add("message/us/eu.qm")), "EU message container already exists"},
      {"header length", image_edit([](fx::Level3Image& i) { i.put_u32(0, 41); }), "invalid Level-3 header"},
      {"directory hash table at 36", image_edit([](fx::Level3Image& i) { i.put_u32(4, 36); }),
       "invalid or overlapping RomFS metadata extents"},
      {"data offset a multiple of 8 only",
       image_edit([](fx::Level3Image& i) { i.put_u32(36, i.header[fx::kDataOffset] + 8); }), "invalid RomFS data extent"},
      {"file metadata longer than 16 MiB", image_edit([](fx::Level3Image& i) { i.put_u32(32, 0x1000001); }),
       "RomFS metadata exceeds limits"},
      {"root with a sibling", image_edit([](fx::Level3Image& i) { i.put_u32(i.dir_field("", 4), 0); }),
       "invalid RomFS directory ancestry"},
      {"a directory that is its own sibling",
       image_edit([](fx::Level3Image& i) { i.put_u32(i.dir_field("misc/us", 4), i.dir_offsets.at("misc/us")); }),
       "cyclic or duplicate RomFS directory"},
      {"file data past the end",
       image_edit([](fx::Level3Image& i) {
         // Bytes from the start of the data area to the end of the image. With offset 0 and size
         // room + 1 the file ends one byte too far, the nearest value that has to be refused.
         const std::uint64_t room = i.bytes.size() - i.base - i.header[fx::kDataOffset];
         i.put_u64(i.file_field("readme.txt", 16), room + 1);
         i.put_u64(i.file_field("readme.txt", 8), 0);
       }),
       "RomFS file outside image"},
      {"message record count 0",
       image_edit([](fx::Level3Image& i) { i.put_u32(i.file_data("message/us/us.qm") + 8, 0); }), "invalid QM count"},
      {"message record count 100001",
       image_edit([](fx::Level3Image& i) { i.put_u32(i.file_data("message/us/us.qm") + 8, 100001); }), "invalid QM count"},
      {"a message slot pointing into the header",
       image_edit([](fx::Level3Image& i) { i.put_u32(i.file_data("message/us/us.qm") + slot_at(0, 0), 4); }),
       "QM payload is outside file"},
  };
  // The bad record counts give another message here than in adapt_qm_table, so the rewrite checks
  // the count itself before it hands the table on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::Level3Tree tree = fx::usa_level3_tree();
    if (c.edit.tree) c.edit.tree(tree);
    // The order matters: image edits look up offsets that exist only after the build, and building
    // again would discard them.
    fx::Level3Image image = fx::build_level3(tree, {.ivfc = false});
    if (c.edit.image) c.edit.image(image);
    write(image.bytes);
    EXPECT_TRUE(fails_with(run(), {ErrorKind::InvalidInput, c.message}));
    EXPECT_TRUE(nothing_written());
  }
}

TEST_F(NormalizeRomfs, AcceptsAFileEndingExactlyAtTheImageEnd) {
  // The last file's data ends exactly at the end of the image.
  fx::Level3Image image = fx::build_level3(fx::usa_level3_tree(), {.ivfc = false});
  std::string last;
  std::uint64_t last_end = 0;
  // Finds the greatest end among the files, each worked out as data position plus size. Only the
  // low 32 bits of the size field are read, which is enough for files below 4 GiB.
  for (const auto& [path, offset] : image.file_offsets) {
    const std::uint64_t end = image.file_data(path) + image.get_u32(image.file_field(path, 16));
    if (end >= last_end) last_end = end, last = path;
  }
  // Positions from file_data count from the start of the Level 3 part, so base is added before
  // cutting. This is the accepted neighbour of the row above whose file ends one byte past the
  // image.
  image.bytes.resize(image.base + last_end);
  write(image.bytes);
  auto ok = run();
  EXPECT_TRUE(ok.has_value()) << ok.error().message;
}

TEST_F(NormalizeRomfs, RefusesWithoutTouchingAnythingOutsideItsOwnOutput) {
  write(fx::build_level3(fx::usa_level3_tree(), {.ivfc = false}).bytes);
  // An existing output and an output that is the source are refused before the source is read.
  fs::create_directories(output.parent_path());
  kelvo_test::write_file(output, "kept");
  EXPECT_TRUE(fails_with(run(), {ErrorKind::InvalidInput, "normalization requires a regular input and a new output"}));
  EXPECT_EQ(kelvo_test::read_file(output), "kept");
  // Names the source through an extra dot element, so a plain comparison of the two path texts
  // would not find them equal; the call must be refused all the same.
  EXPECT_TRUE(fails_with(region::normalize_romfs(source, dir / "." / "romfs.bin", CancelToken()),
                         {ErrorKind::InvalidInput, "normalization requires a regular input and a new output"}));
  // Otherwise the calls below would fail on the existing output and never get to the source.
  fs::remove(output);
  // A source of fewer than 4 bytes is a bare image too small for its header.
  write({'I', 'V', 'F'});
  EXPECT_TRUE(fails_with(run(), {ErrorKind::InvalidInput, "RomFS extent outside image"}));
  // A cancelled token leaves neither the output nor a temporary file.
  write(fx::build_level3(fx::usa_level3_tree(), {.ivfc = false}).bytes);
  // Set before the run, so the result does not depend on how far the rewrite gets in a given time.
  CancelToken cancel;
  cancel.cancel();
  auto cancelled = run(cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(nothing_written());
}

#ifndef _WIN32
// The written view is moved onto the output's name without replacing, on every volume: what
// takes the name while the view is written (a file, a folder, a link) stays as it is, the
// rewrite fails, and no temporary file is left beside it.
TEST_F(NormalizeRomfs, TheMoveOntoTheOutputNeverReplacesANameTakenMeanwhile) {
  using kelvo_test::Occupant;
  write(fx::build_level3(fx::usa_level3_tree(), {.ivfc = false}).bytes);
  for (const kelvo_test::SeamVolume& volume : kelvo_test::kSeamVolumes) {
    for (Occupant occupant : kelvo_test::kOccupants) {
      SCOPED_TRACE(std::string(volume.name) + ", " + kelvo_test::occupant_name(occupant));
      std::error_code ec;
      // Clears what the last round wrote or planted. A leftover output would be refused at the
      // start, and the move under test would never be reached.
      kelvo_test::remove_all(output.parent_path(), ec);
      // The occupant appears just before the move, when the check for a new output has already
      // passed. The seam is a named local so that it lives through the run and ends with the
      // round.
      kelvo_test::RenameSeam seam(volume.flag, volume.links_refused,
                                  kelvo_test::RenameSeam::plant_before_move_to(output, occupant));
      auto report = run();
      // The round without an occupant is the control: the move works on this volume, so the
      // failures in the other rounds come from the taken name.
      if (occupant == Occupant::None) {
        ASSERT_TRUE(report.has_value()) << report.error().message;
        EXPECT_EQ(kelvo_test::read_file(output).substr(0, 4), std::string("\x28\0\0\0", 4));
        EXPECT_EQ(fs::directory_iterator(output.parent_path())->path().filename(), "romfs.bin");
        continue;
      }
      ASSERT_FALSE(report.has_value());
      // rfind starting at 0 is a prefix test; the rest of the message, after the path, is left
      // open.
      EXPECT_EQ(report.error().message.rfind("Cannot write " + output.string() + ": ", 0), 0u)
          << report.error().message;
      EXPECT_TRUE(kelvo_test::planted_unchanged(occupant, output));
      std::vector<std::string> left;
      // Directory order is unspecified, so the names are sorted before they are compared. A
      // temporary file left behind would show up as an extra name.
      for (const auto& e : fs::directory_iterator(output.parent_path())) left.push_back(e.path().filename().string());
      std::sort(left.begin(), left.end());
      std::vector<std::string> expected{"romfs.bin"};
      // A planted link brings a second name, romfs.bin.aim, into the same folder, and it has to be
      // there afterwards too.
      if (occupant == Occupant::Link) expected.push_back("romfs.bin.aim");
      EXPECT_EQ(left, expected);
    }
  }
}
#endif

}  // namespace
