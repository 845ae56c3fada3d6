/*
 * Builds small QBF fonts and RomFS images in a temporary folder, runs prepare_font_pack() on them
 * and reads the zip it writes back into members. In the FontPack fixture, write_hd() and
 * write_romfs() put the two inputs on disk, run() makes the pack from them, and members_of() takes
 * it apart for comparison. Both inputs have to be written before run(), except where a test wants
 * the refusal. Expected member names are computed from the SHA-256 of the font bytes, so a change
 * to the font fixtures needs no new digests here. The last test calls publish() directly, without
 * fonts.
 */
#include "kelvo_assets/font_pack.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "assets_test_support.hpp"
#include "fixtures/qbf_font.hpp"
#include "fixtures/romfs_level3.hpp"
#include "kelvo_assets/le_fields.hpp"
#include "kelvo_assets/qbf.hpp"
#include "kelvo_assets/romfs.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace {

using assets_test::fails_plainly;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace fp = kelvo_assets::font_pack;
namespace fx = kelvo_fixtures;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Member {
  std::string name;
  Bytes data;
};

// The members of a stored archive, from its central directory.
std::vector<Member> members_of(const Bytes& z) {
  using kelvo_assets::le16;
  using kelvo_assets::le32;
  std::vector<Member> out;
  // The end record is taken to be the last 22 bytes, which holds only for an archive without a
  // trailing comment. It gives the entry count at +10 and the start of the central directory at
  // +16.
  const std::uint8_t* end = z.data() + z.size() - 22;
  std::size_t c = le32(end + 16);
  for (unsigned i = 0; i < le16(end + 10); ++i) {
    const std::uint8_t* h = z.data() + c;
    // The size at +24 is the unpacked size. It can be used to cut out the data only because the
    // members are stored, not compressed.
    const std::size_t name_size = le16(h + 28), size = le32(h + 24), local = le32(h + 42);
    // The data follows the 30-byte local header and the name, whose length is read again from the
    // local header. An extra field there would shift the data and is not allowed for.
    const std::size_t data = local + 30 + le16(z.data() + local + 26);
    out.push_back({std::string(h + 46, h + 46 + name_size), Bytes(z.begin() + data, z.begin() + data + size)});
    // Steps over the 46 fixed bytes and the name, so central entries with extra fields or comments
    // would throw the walk off.
    c += 46 + name_size;
  }
  return out;
}

Bytes file_bytes(const fs::path& p) {
  const std::string s = kelvo_test::read_file(p);
  return Bytes(s.begin(), s.end());
}

std::string sha(const Bytes& b) { return kelvo_base::hashing::sha256_hex(b); }

class FontPack : public ::testing::Test {
 protected:
  fs::path hd_path() const { return dir_ / "ltn16.qbf"; }
  fs::path romfs_path() const { return dir_ / "romfs.bin"; }
  // The fixture does not create the pack folder. RefusalsLeaveNoPack relies on this to see whether
  // a refused run made it.
  fs::path pack_path() const { return dir_ / "pack" / "font_coverage.zip"; }

  void write_hd(const Bytes& b = fx::hd_latin_font()) { assets_test::write_bytes(hd_path(), b); }
  void write_romfs(const fx::Level3Tree& tree) { assets_test::write_bytes(romfs_path(), fx::build_level3(tree).bytes); }
  // A RomFS with the given fonts and an unrelated file.
  void write_romfs(const std::optional<Bytes>& eu, const std::optional<Bytes>& us) {
    // A font given as nullopt is left out of the tree, while other.bin is there in each case, so a
    // RomFS without fonts still holds a file.
    fx::Level3Tree tree;
    tree.files.push_back({"message/eu/other.bin", {1, 2, 3}});
    if (eu) tree.files.push_back({"message/eu/ltn16.qbf", *eu});
    if (us) tree.files.push_back({"message/us/ltn16.qbf", *us});
    write_romfs(tree);
  }
  kelvo_base::Result<JsonObject> run(std::string_view attribution = "credits") {
    return fp::prepare_font_pack(hd_path(), romfs_path(), pack_path(), attribution);
  }

  // GoogleTest makes a new fixture object for each test, so no pack or partial file carries over
  // from one test to another.
  kelvo_test::TempDir dir_;
};

// The two regions must give different bytes: TwoFontsAreStoredInNameOrderAndListedEuropeFirst
// counts two native members, and equal fonts would share one.
Bytes eu_font() { return fx::build_qbf(fx::latin_qbf(1, fx::LatinRegion::Europe)); }
Bytes us_font() { return fx::build_qbf(fx::latin_qbf(1, fx::LatinRegion::America)); }

TEST_F(FontPack, OneAmericanFontGivesThreeMembers) {
  write_hd();
  write_romfs(std::nullopt, us_font());
  auto manifest = run("Font by someone, from somewhere");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;

  const Bytes hd = fx::hd_latin_font(), us = us_font();
  const auto members = members_of(file_bytes(pack_path()));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "coverage/" + sha(hd) + ".qbf");
  EXPECT_EQ(members[0].data, hd);
  EXPECT_EQ(members[1].name, "native/" + sha(us) + ".qbf");
  EXPECT_EQ(members[1].data, us);
  EXPECT_EQ(members[2].name, "manifest.json");

  // The manifest member is the returned manifest, sorted, indented, with no final newline.
  const std::string text(members[2].data.begin(), members[2].data.end());
  EXPECT_EQ(text, kelvo_base::legacy_json::dumps(JsonValue(*manifest),
                                                 {true, true, kelvo_base::legacy_json::DumpLayout::Indented}));
  // The 22 characters are the brace, the newline, two spaces, the 13 of the quoted key, the colon,
  // a space, the opening quote and "Fo". They pin the two-space indent and that "attribution"
  // sorts first.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"attribution\": \"Fo");
  EXPECT_NE(text.back(), '\n');

  EXPECT_EQ(*manifest->find("format"), JsonValue("dir3o_qbf_coverage_v1"));
  EXPECT_EQ(*manifest->find("runtime_enabled"), JsonValue(true));
  EXPECT_EQ(*manifest->find("minimum_output_height"), JsonValue(480));
  EXPECT_EQ(*manifest->find("status"), JsonValue("native_atlas_coverage_ready"));
  EXPECT_EQ(*manifest->find("source_font_sha256"), JsonValue(sha(hd)));
  EXPECT_EQ(*manifest->find("attribution"), JsonValue("Font by someone, from somewhere"));
  const auto& fonts = *manifest->find("fonts")->as_array();
  ASSERT_EQ(fonts.size(), 1u);
  const JsonObject& entry = *fonts[0].as_object();
  EXPECT_EQ(*entry.find("romfs_path"), JsonValue("message/us/ltn16.qbf"));
  EXPECT_EQ(*entry.find("coverage_file"), JsonValue(members[0].name));
  EXPECT_EQ(*entry.find("native_file"), JsonValue(members[1].name));
  // The rest of the entry is the pairing of the two fonts, member for member.
  auto pairing = kelvo_assets::qbf::pair_font_coverage(*kelvo_assets::qbf::parse_qbf(us),
                                                       *kelvo_assets::qbf::parse_qbf(hd));
  ASSERT_TRUE(pairing.has_value());
  // The three extra keys are romfs_path, coverage_file and native_file, checked above. With the
  // loop below, the size rules out any further key in the entry.
  EXPECT_EQ(entry.size(), pairing->size() + 3);
  for (const auto& [key, value] : *pairing) EXPECT_EQ(*entry.find(key), value) << key;
  EXPECT_FALSE(fs::exists(dir_ / "pack" / "font_coverage.zip.partial"));
}

// A native member is named by the digest of its bytes, so equal fonts lead to one name and one
// member. The manifest still lists both RomFS paths, each pointing to that member.
TEST_F(FontPack, IdenticalRegionalFontsShareOneMember) {
  write_hd();
  write_romfs(us_font(), us_font());
  auto manifest = run();
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  const auto& fonts = *manifest->find("fonts")->as_array();
  ASSERT_EQ(fonts.size(), 2u);
  EXPECT_EQ(*fonts[0].as_object()->find("romfs_path"), JsonValue("message/eu/ltn16.qbf"));
  EXPECT_EQ(*fonts[1].as_object()->find("romfs_path"), JsonValue("message/us/ltn16.qbf"));
  EXPECT_EQ(*fonts[0].as_object()->find("native_file"), *fonts[1].as_object()->find("native_file"));
  const auto members = members_of(file_bytes(pack_path()));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1].name, "native/" + sha(us_font()) + ".qbf");
}

TEST_F(FontPack, TwoFontsAreStoredInNameOrderAndListedEuropeFirst) {
  write_hd();
  write_romfs(eu_font(), us_font());
  auto manifest = run();
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  const auto members = members_of(file_bytes(pack_path()));
  // One coverage font, two native fonts and the manifest.
  ASSERT_EQ(members.size(), 4u);
  std::vector<std::string> natives = {"native/" + sha(eu_font()) + ".qbf", "native/" + sha(us_font()) + ".qbf"};
  // Which digest sorts first depends on the font bytes, so the test sorts the names itself. The
  // manifest order is separate: Europe comes first there whatever the digests are.
  std::sort(natives.begin(), natives.end());
  EXPECT_EQ(members[1].name, natives[0]);
  EXPECT_EQ(members[2].name, natives[1]);
  EXPECT_EQ(members[3].name, "manifest.json");
  const auto& fonts = *manifest->find("fonts")->as_array();
  ASSERT_EQ(fonts.size(), 2u);
  EXPECT_EQ(*fonts[0].as_object()->find("native_sha256"), JsonValue(sha(eu_font())));

  // Same inputs, same bytes; a stale partial file from an interrupted run is replaced.
  const Bytes first = file_bytes(pack_path());
  assets_test::write_bytes(dir_ / "pack" / "font_coverage.zip.partial", Bytes(5, 0xEE));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(file_bytes(pack_path()), first);
  EXPECT_FALSE(fs::exists(dir_ / "pack" / "font_coverage.zip.partial"));
}

TEST_F(FontPack, RefusalsLeaveNoPack) {
  write_hd();
  Bytes bad_eu = eu_font();
  bad_eu[15] = 1;  // coverage format
  // The first case recodes the last European character to U+1E9E, which the HD font lacks, so
  // parsing succeeds and pairing fails. The second fails on its coverage format, and the third has
  // only other.bin in its RomFS.
  const struct {
    const char* what;
    std::optional<Bytes> eu, us;
    std::string message;
  } cases[] = {
      // One bad native font fails the pack even though the other one would pair.
      {"European font that does not pair",
       fx::build_qbf([] { auto s = fx::latin_qbf(1, fx::LatinRegion::Europe); s.characters.back().code = 0x1E9E; return s; }()),
       us_font(), "QBF replacement is missing native character U+1E9E"},
      {"European font malformed", bad_eu, us_font(), "unsupported QBF coverage encoding (expected format 2/A4)"},
      {"no Latin fonts", std::nullopt, std::nullopt, "ROM contains no supported Latin QBF font"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_romfs(c.eu, c.us);
    EXPECT_TRUE(fails_plainly(run(), ErrorKind::InvalidInput, c.message));
    EXPECT_FALSE(fs::exists(pack_path()));
    // Stricter than the check before it: the folder must not exist either, so a refusal has to
    // come before any output folder is made.
    EXPECT_FALSE(fs::exists(dir_ / "pack"));
  }
}

// The RomFS is unreadable from the start, so an error about the HD font shows that this font was
// checked first. The HD file goes from missing to oversized to malformed to good, and only the
// last lets the RomFS error through.
TEST_F(FontPack, HdFontIsCheckedBeforeTheRomfsIsRead) {
  assets_test::write_bytes(romfs_path(), Bytes(100, 0xFF));  // not a RomFS
  const std::string hd_text = kelvo_base::os::path_to_utf8(hd_path());

  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  // Compares only the start of the message, because the reason after the path comes from the
  // system and varies.
  EXPECT_EQ(missing.error().message.rfind("Cannot read " + hd_text + ": ", 0), 0u) << missing.error().message;

  {  // One byte over 32 MiB, without writing 32 MiB.
    std::ofstream out(hd_path(), std::ios::binary);
    // 33554432 is 32 * 1024 * 1024. Seeking there and writing one byte makes a file of 33554433
    // bytes, and the stream closes at the end of the block, before run() looks at the size.
    out.seekp(33554432);
    out.put('\0');
  }
  EXPECT_TRUE(fails_plainly(run(), ErrorKind::InvalidInput, "oversized QBF: " + hd_text));

  write_hd(Bytes{'Q', 'B', 'F', '1'});
  EXPECT_TRUE(fails_plainly(run(), ErrorKind::InvalidInput, "invalid QBF header or size"));

  // With a good HD font the RomFS's own refusal comes back unchanged.
  write_hd();
  // Reading the European path directly supplies the expected error, so the test does not repeat
  // the RomFS reader's wording.
  auto direct = kelvo_assets::romfs::read_level3_file(romfs_path(), "message/eu/ltn16.qbf");
  ASSERT_FALSE(direct.has_value());
  auto got = run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, direct.error().message);
  EXPECT_EQ(got.error().kind, direct.error().kind);
}

// Neither "a" nor "a/b" exists before the first call, so publish() has to create the missing
// parents itself.
TEST(FontPackPublish, WritesInPlaceOrKeepsTheEarlierFile) {
  kelvo_test::TempDir dir;
  const fs::path target = dir / "a" / "b" / "font_coverage.zip";
  ASSERT_TRUE(fp::publish(target, Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(file_bytes(target), (Bytes{1, 2, 3}));
  // Empty content is valid: it replaces the three earlier bytes and leaves a file of size zero.
  ASSERT_TRUE(fp::publish(target, Bytes{}).has_value());
  EXPECT_EQ(file_bytes(target), Bytes{});

  // A folder in the target's place, which no rename replaces, is removed as itself: what a
  // link inside it leads to stays, and the pack takes the name.
  const fs::path blocked = dir / "blocked.zip";
  fs::create_directories(blocked / "inside");
  const fs::path elsewhere = dir / "elsewhere.bin";
  kelvo_test::write_file(elsewhere, "kept");
  // The returned text is only printed if the "kept" check below fails.
  const std::string no_link = kelvo_test::make_symlink(elsewhere, blocked / "inside" / "link");
  ASSERT_TRUE(fp::publish(blocked, Bytes{9}).has_value());
  EXPECT_EQ(file_bytes(blocked), Bytes{9});
  EXPECT_FALSE(fs::exists(dir / "blocked.zip.partial"));
  EXPECT_EQ(kelvo_test::read_file(elsewhere), "kept") << no_link;

  // A file where the parent folder should be.
  kelvo_test::write_file(dir / "file", "x");
  auto no_parent = fp::publish(dir / "file" / "pack.zip", Bytes{9});
  ASSERT_FALSE(no_parent.has_value());
  // The message names the parent that could not be created, not the pack path, and again only its
  // start is fixed.
  EXPECT_EQ(no_parent.error().message.rfind("Cannot create " + kelvo_base::os::path_to_utf8(dir / "file") + ": ", 0), 0u)
      << no_parent.error().message;
}

}  // namespace
