/*
 * Checks the import of a user's texture pack, from a folder or a ZIP, into the folder of the
 * installed game. A pack is first opened as a Source, which lists its entries and refuses links
 * and paths that leave the pack; the import then selects the entries for the game, checks and
 * stages them, and swaps the result with the old folder. The TextureImport fixture plants an
 * earlier import, so a failed run can be recognised by old.png standing alone. The last tests
 * disturb the swap itself and check what a later recovery does with the folders left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/zip_builder.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_mods/user_textures.hpp"
#include "mods_test_support.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/plain_failure.hpp"
#include "support/remove_all.hpp"
#include "support/rename_seam.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace user_textures_import_test {

namespace fs = std::filesystem;
namespace ut = kelvo_mods::user_textures;
namespace zf = kelvo_fixtures::zipfix;
using kelvo_base::ErrorKind;
using kelvo_mods_test::names_in;
using kelvo_mods_test::put_file;
using kelvo_test::fails_plainly;

// The installed game in these tests. A pack folder of this name is selected for it, and the
// destination folder carries the same name.
const std::string kGame = "0004000000033500";

// The first bytes of a PNG of this size, followed by a little of anything.
std::string png(std::uint32_t width, std::uint32_t height) {
  // The length of 16 is needed because the text contains zero bytes: 8 bytes of signature, 4 of
  // chunk length (13) and 4 of chunk name.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width and height follow as four bytes each, highest byte first, at offsets 16 and 20. 16385
  // becomes 00 00 40 01.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  // With these 17 characters the result is 41 bytes long whatever the dimensions. It holds no
  // pixel data, so it serves only where just the header is examined.
  return bytes + "rest of the image";
}

// Fits the naming rule for textures, so a pack that holds it is accepted as a texture pack.
const std::string kTexture = "tex1_64x64_1faf9b5b2adf6038_13.png";

// Relative paths of the regular files, with forward slashes on each system and sorted, so they
// compare with a fixed list. A missing folder gives an empty list, and empty folders do not show.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds an entry as a folder pack would have it, with a path as its location; entries of an
// archive hold an index there instead. "sub/b.png" gives the components "sub" and "b.png".
ut::Entry entry(const std::string& relative) {
  ut::Entry e;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    // After the last slash the count is far larger than what remains, and substr stops at the end
    // of the string.
    e.components.push_back(relative.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  e.location = fs::path(relative);
  return e;
}

// The reverse of entry(), for comparing a selection with plain text.
std::string joined(const ut::Entry& e) {
  std::string out;
  for (const auto& c : e.components) out += (out.empty() ? "" : "/") + c;
  return out;
}

// A folder for the installed game wins over folders for other games; failing that, a single other
// game is taken and reported. Two places for the same game, or several games without the installed
// one, are refused, with the ids listed in ascending order. Without a title folder the pack is
// flat, and the folders shared by all its entries are removed: a/b/c.png and a/d/e.png lose only
// "a".
TEST(TextureSelect, LayoutTable) {
  const struct {
    std::vector<std::string> entries;
    // The name of the folder the user chose, which can itself be a title id; empty when there is
    // none.
    std::optional<std::string> folder;
    std::string layout;      // the code, or empty when the selection fails
    std::string other;       // source title, or the failure's message
    std::vector<std::string> kept;
  } cases[] = {
      // The user chose the title folder itself: everything stays.
      {{"tex1_1x1_a.png", "sub/b.png"}, "0004000000033500", "title", "", {"tex1_1x1_a.png", "sub/b.png"}},
      {{"tex1_1x1_a.png"}, "0004000000033600", "other_title", "0004000000033600", {"tex1_1x1_a.png"}},
      // The emulator's own layout for another game: the prefix goes, files outside it are dropped.
      {{"load/textures/0004000000033600/tex1_1x1_a.png", "load/textures/0004000000033600/x/y.dds", "readme.txt"},
       std::nullopt, "other_title", "0004000000033600", {"tex1_1x1_a.png", "x/y.dds"}},
      {{"0004000000033500/tex1_1x1_a.png", "0004000000125500/tex1_1x1_b.png"}, std::nullopt, "title", "",
       {"tex1_1x1_a.png"}},
      // Lower-case hex is a title folder, reported in upper case.
      {{"p/00040000000335ab/tex1_1x1_a.png"}, std::nullopt, "other_title", "00040000000335AB", {"tex1_1x1_a.png"}},
      // Only the first title folder of a path counts.
      {{"0004000000033500/0004000000033600/t.png"}, std::nullopt, "title", "", {"0004000000033600/t.png"}},
      // 16 hex digits not beginning 00040000 are an ordinary folder: a flat pack.
      {{"0005000000033500/tex1_1x1_a.png"}, std::nullopt, "flat", "", {"tex1_1x1_a.png"}},
      {{"Pack/textures/tex1_1x1_a.png", "Pack/readme.txt"}, "Pack", "flat", "", {"textures/tex1_1x1_a.png", "readme.txt"}},
      {{"a/b/c.png", "a/d/e.png"}, std::nullopt, "flat", "", {"b/c.png", "d/e.png"}},
      {{}, std::nullopt, "flat", "", {}},
      // A title id as the file name itself is no folder.
      {{"0004000000033600"}, std::nullopt, "flat", "", {"0004000000033600"}},
      {{"0004000000125500/a.png", "x/0004000000033600/b.png"}, std::nullopt, "",
       "The pack has folders for several games (0004000000033600, 0004000000125500) but none for the installed game "
       "0004000000033500", {}},
      {{"a/0004000000033500/x.png", "b/0004000000033500/y.png"}, std::nullopt, "",
       "The pack has more than one folder for 0004000000033500; import one of them", {}},
      {{"a/0004000000033600/x.png", "b/0004000000033600/y.png"}, std::nullopt, "",
       "The pack has more than one folder for 0004000000033600; import one of them", {}},
  };
  for (const auto& c : cases) {
    // front() needs at least one entry, so the row without entries gets a fixed label.
    SCOPED_TRACE(c.entries.empty() ? std::string("(no entries)") : c.entries.front());
    std::vector<ut::Entry> entries;
    for (const auto& e : c.entries) entries.push_back(entry(e));
    const auto got = ut::select(entries, c.folder, kGame);
    if (c.layout.empty()) {
      EXPECT_TRUE(fails_plainly(got, ErrorKind::InvalidInput, c.other));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->first.code(), c.layout);
    // Empty unless the textures belong to another game.
    EXPECT_EQ(got->first.other_title, c.other);
    std::vector<std::string> kept;
    for (const auto& e : got->second) kept.push_back(joined(e));
    // Compares the order as well: what is kept stays in the order of the entries.
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(TextureNames, RecognisedNamesAndMappedNames) {
  // The name needs "tex1_", digits, "x", digits, "_", at least one hex digit and ".png". After
  // that first hex digit other characters are allowed, so tex1_1x1_azz.png passes while
  // tex1_512x256_g.png does not.
  const std::pair<const char*, bool> names[] = {
      {"tex1_512x256_1faf9b5b2adf6038_13_mip0.png", true}, {"tex1_1x1_a.png", true}, {"tex1_1x1_azz.png", true},
      {"tex1_512x256_.png", false}, {"tex1_x256_ab.png", false},  {"tex1_512x_ab.png", false},
      {"tex1_512_256_ab.png", false}, {"tex1_512x256_g.png", false}, {"tex1_512x256_ab.dds", false},
      {"tex2_1x1_a.png", false},    {"tex1_.png", false},         {".png", false},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(ut::is_texture_name(name), expected) << name;

  // Values may be a name or a list of names. Numbers, empty strings and "dir/", which has no file
  // name, are passed over.
  const auto description = kelvo_base::legacy_json::load_object(
      R"({"textures": {"a": "Sub/One.PNG", "b": ["x\\Two.png", 3, "", "three.png"], "c": 4, "d": "dir/"}})");
  ASSERT_TRUE(description.has_value());
  // Only the last part of each path is kept, in lower case, and both kinds of slash separate:
  // "x\Two.png" gives "two.png".
  EXPECT_EQ(ut::mapped_names(*description), (std::set<std::string>{"one.png", "two.png", "three.png"}));
  // "textures" has to be an object; a list in its place maps nothing.
  EXPECT_TRUE(ut::mapped_names(*kelvo_base::legacy_json::load_object(R"({"textures": ["a.png"]})")).empty());
}

// The check needs 24 bytes: 16 up to the chunk name and 8 for the dimensions, so 23 bytes are
// refused. Offset 7 is the last byte of the signature and offset 12 the first letter of IHDR;
// changing either one is enough. Each side may be 1 to 16384 pixels, and 4294967295 shows that the
// values are read as unsigned.
TEST(TextureNames, PngHeaderChecks) {
  const struct {
    std::string bytes;
    std::string failure;  // empty: valid
  } cases[] = {
      {png(1, 1), ""},
      {png(16384, 16384), ""},
      {png(0, 5), "t.png is 0x5 pixels (at most 16384 per side)"},
      {png(5, 16385), "t.png is 5x16385 pixels (at most 16384 per side)"},
      {png(4294967295u, 1), "t.png is 4294967295x1 pixels (at most 16384 per side)"},
      {png(1, 1).substr(0, 23), "t.png is not a PNG image"},
      {"GIF89a plus enough bytes to be long", "t.png is not a PNG image"},
      {[] { auto b = png(1, 1); b[12] = 'i'; return b; }(), "t.png is not a PNG image"},
      {[] { auto b = png(1, 1); b[7] = 0; return b; }(), "t.png is not a PNG image"},
  };
  for (const auto& c : cases) {
    const auto checked = ut::png_header(c.bytes, "t.png");
    if (c.failure.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      EXPECT_TRUE(fails_plainly(checked, ErrorKind::InvalidInput, c.failure));
    }
  }
}

// Gives each test a data folder that already contains an earlier import, plus helpers to build a
// ZIP pack, run an import and check that a failed one changed nothing.
class TextureImport : public ::testing::Test {
 protected:
  fs::path destination() const { return dir_ / "data" / "textures" / "load" / kGame; }
  // The parent of the game's folder. Staging copies and previous folders stand here beside the
  // packs, so listing it shows what an import left behind.
  fs::path load_folder() const { return destination().parent_path(); }

  // Opens the pack and imports it. A failure to open is returned as the result of the import, so a
  // test can expect a message from either step.
  kelvo_base::Result<ut::ImportSummary> run(const fs::path& pack, bool flat_confirmed = false) {
    auto source = ut::Source::open(pack, cancel_);
    if (!source) return std::unexpected(source.error());
    return ut::import(*source, destination(), kGame, flat_confirmed, cancel_);
  }

  // The destination holds exactly the earlier textures and nothing was left beside it.
  void expect_untouched() {
    EXPECT_EQ(files_below(destination()), std::vector<std::string>{"old.png"});
    // A staging folder, a previous folder or its mark would appear here as a second name.
    EXPECT_EQ(names_in(load_folder()), std::vector<std::string>{kGame});
  }

  // Uses the same path each time, so a later call replaces the archive of the earlier one.
  fs::path zip_pack(const std::vector<zf::ZipMember>& members) {
    const fs::path path = dir_ / "pack.zip";
    kelvo_test::write_file(path, zf::build_zip(members).bytes);
    return path;
  }

  // A deflated member with default attributes; tests change single fields afterwards to break it.
  static zf::ZipMember member(std::string name, std::string data) {
    zf::ZipMember m;
    m.name = std::move(name);
    m.data = std::move(data);
    m.deflate = true;
    return m;
  }

  // Without this file a failed import and an import that emptied the folder would look the same.
  void SetUp() override { put_file(destination() / "old.png", "previous import"); }

  kelvo_test::TempDir dir_;
  // No test cancels this one; the cancel test brings its own token.
  kelvo_base::CancelToken cancel_;
};

TEST_F(TextureImport, FolderPackReplacesTheTexturesAndReportsWhatItTook) {
  const fs::path pack = dir_ / "MyPack";
  // The emulator's own layout inside the pack. The three folders above the title's files must not
  // appear in the destination.
  const fs::path title = pack / "load" / "textures" / "0004000000033500";
  put_file(title / kTexture, png(64, 64));
  put_file(title / "ui" / "tex1_8x8_00ff_0.png", png(8, 8));
  put_file(title / "ui" / "named-freely.png", png(2, 2));  // a PNG, not a texture name
  put_file(title / "HIGH.DDS", "dds bytes");
  put_file(title / "cube.ktx", "ktx bytes");
  // This file and shot.bmp are the two counted as skipped. The readme outside the title folder is
  // not counted at all.
  put_file(title / "readme.txt", "skip me");
  put_file(title / "shot.bmp", "skip me");
  // A description counts only at the root of the selection. This one is copied like other files,
  // but named-freely.png does not become a texture through it, so the count stays at 2.
  put_file(title / "sub" / "pack.json", R"({"textures": {"x": "named-freely.png"}})");  // not at the root
  put_file(pack / "load" / "textures" / "readme.txt", "outside the title folder");

  const auto summary = run(pack);
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(files_below(destination()), (std::vector<std::string>{"HIGH.DDS", "cube.ktx", "sub/pack.json", kTexture,
                                                                   "ui/named-freely.png", "ui/tex1_8x8_00ff_0.png"}));
  EXPECT_EQ(kelvo_test::read_file(destination() / "sub" / "pack.json"), R"({"textures": {"x": "named-freely.png"}})");
  // Three PNG files of 41 bytes, two files of 9 and a description of 39 characters make 180 bytes.
  const std::uint64_t bytes = 2 * png(64, 64).size() + png(2, 2).size() + 9 + 9 + 39;
  const kelvo_base::JsonValue value = summary->to_value();
  // The destination is filled in after parsing, so that a path with backslashes needs no escaping
  // in the JSON text.
  kelvo_base::JsonValue expected = kelvo_test::json(
      R"({"layout": "title", "source_title": null, "textures": 2, "files": 6, "bytes": )" + std::to_string(bytes) +
      R"(, "not_loaded": 2, "skipped": 2, "destination": ""})");
  (*expected.as_object())["destination"] = kelvo_base::os::path_to_utf8(destination());
  EXPECT_EQ(value, expected);
  // The order of the keys is part of the result and is checked on its own.
  std::vector<std::string> keys;
  for (const auto& [key, member] : *value.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"layout", "source_title", "textures", "files", "bytes", "not_loaded",
                                            "skipped", "destination"}));
  // The old folder was replaced, not merged into, and nothing was left beside it.
  EXPECT_EQ(names_in(load_folder()), std::vector<std::string>{kGame});
}

// A flat pack names no game, so the import asks for confirmation before it places the files under
// the installed one.
TEST_F(TextureImport, FlatPackNeedsConfirmationAndLosesItsSharedFolders) {
  const fs::path pack = dir_ / "Pack";
  put_file(pack / "textures" / kTexture, png(4, 4));
  put_file(pack / "readme.txt", "hello");
  auto source = ut::Source::open(pack, cancel_);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->layout(kGame)->code(), "flat");
  // The refusal leaves the source usable: the same one is imported with confirmation below.
  EXPECT_TRUE(fails_plainly(ut::import(*source, destination(), kGame, false, cancel_), ErrorKind::InvalidInput,
                            "The pack has no folder named after a game; confirm placing it under the installed game"));
  expect_untouched();
  const auto summary = ut::import(*source, destination(), kGame, true, cancel_);
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(summary->layout.code(), "flat");
  // The textures folder stays because readme.txt lies beside it, so it is not shared by all
  // entries. The readme itself is not stored.
  EXPECT_EQ(files_below(destination()), std::vector<std::string>{"textures/" + kTexture});
}

// The pack folder carries the game's id, so the layout is "title" and the description lies at the
// root of the selection.
TEST_F(TextureImport, RootPackDescriptionMapsFreelyNamedTextures) {
  const fs::path pack = dir_ / "0004000000033500";
  put_file(pack / "a.png", png(4, 4));
  put_file(pack / "b.png", png(4, 4));
  put_file(pack / "unmapped.png", png(4, 4));
  // Without a description nothing here looks like a texture: the old folder stays.
  EXPECT_TRUE(fails_plainly(run(pack), ErrorKind::InvalidInput,
                            "This does not look like a texture pack: it has no tex1_..._....png textures"));
  expect_untouched();
  // "dir/A.png" matches a.png: folder and case are ignored, as they are in the description's own
  // name.
  put_file(pack / "Pack.json", R"({"textures": {"1": "dir/A.png", "2": ["b.png"]}})");
  const auto summary = run(pack);
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(summary->layout.code(), "title");
  EXPECT_EQ(summary->textures, 2u);
  // Three images and the description. unmapped.png is stored although it does not count as a
  // texture.
  EXPECT_EQ(summary->files, 4u);
}

// One bad file fails the whole import, even beside a good texture.
TEST_F(TextureImport, BadFilesFailTheImportAndKeepTheOldTextures) {
  // The rows cover broken images, a description that is valid JSON but no object, and names that
  // are refused: parts ending in a dot or a space, a colon, and the control characters 7F and
  // U+0085.
  const struct {
    std::string name;
    std::string content;
    std::string message;
  } cases[] = {
      {"tex1_2x2_ab.png", "not an image at all, but long enough", "tex1_2x2_ab.png is not a PNG image"},
      {"tex1_2x2_ab.png", png(16385, 2), "tex1_2x2_ab.png is 16385x2 pixels (at most 16384 per side)"},
      {"pack.json", "[1, 2]", "pack.json is not a JSON object: "},
      {"a./tex1_2x2_ab.png", png(2, 2), "a./tex1_2x2_ab.png has a name that cannot be stored on this system"},
      {"b /tex1_2x2_ab.png", png(2, 2), "b /tex1_2x2_ab.png has a name that cannot be stored on this system"},
      {"c:d.png", png(2, 2), "c:d.png has a name that cannot be stored on this system"},
      {"e\x7f.png", png(2, 2), "e\x7f.png has a name that cannot be stored on this system"},
      {"f\xc2\x85.png", png(2, 2), "f\xc2\x85.png has a name that cannot be stored on this system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A ZIP is used because it can carry names that the file system running the test might refuse
    // to create.
    const auto pack = zip_pack({member("0004000000033500/" + kTexture, png(2, 2)),
                                member("0004000000033500/" + c.name, c.content)});
    const auto result = run(pack);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    // Only the start is compared, since the message about the description goes on with the
    // parser's reason.
    EXPECT_EQ(result.error().message.substr(0, c.message.size()), c.message);
    // Also shows that the next row starts from the same state.
    expect_untouched();
  }
  // "a.b" is an ordinary name.
  const auto fine = run(zip_pack({member("0004000000033500/a.b/" + kTexture, png(2, 2))}));
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  EXPECT_EQ(files_below(destination()), std::vector<std::string>{"a.b/" + kTexture});
}

TEST_F(TextureImport, ArchiveNamesLeavingThePackAndLinksAreRefused) {
  zf::ZipMember link = member("0004000000033500/tex1_1x1_b.png", "../../secret");
  // The upper 16 bits hold the Unix mode of the entry. 0120777 is a symbolic link with full
  // permissions, and the member's data is the link's target.
  link.external_attributes = 0120777u << 16;
  // "a/../../x.png" goes down one folder and up two, so it ends above the root. A leading slash, a
  // drive letter, a backslash used as separator and a zero byte are refused with the same wording.
  // The texts with a zero byte need explicit lengths (7 and 49), or they would end at it.
  const struct {
    std::vector<zf::ZipMember> members;
    std::string message;
  } cases[] = {
      {{member("../x.png", png(1, 1))}, "The archive entry ../x.png points outside the pack"},
      {{member("a/../../x.png", png(1, 1))}, "The archive entry a/../../x.png points outside the pack"},
      {{member("/abs/x.png", png(1, 1))}, "The archive entry /abs/x.png points outside the pack"},
      {{member("C:/x.png", png(1, 1))}, "The archive entry C:/x.png points outside the pack"},
      {{member("..\\x.png", png(1, 1))}, "The archive entry ..\\x.png points outside the pack"},
      {{member(std::string("a\0b.png", 7), png(1, 1))},
       std::string("The archive entry a\0b.png points outside the pack", 49)},
      {{member("0004000000033500/" + kTexture, png(1, 1)), link},
       "0004000000033500/tex1_1x1_b.png is a link; texture packs cannot contain links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // These are refused when the pack is opened, before an import can start.
    EXPECT_TRUE(fails_plainly(ut::Source::open(zip_pack(c.members), cancel_), ErrorKind::InvalidInput, c.message));
  }
  // Folder entries are passed over; "./" and "a/../" inside the pack are folded away.
  auto source = ut::Source::open(
      zip_pack({member("0004000000033500/", ""), member("./0004000000033500/x/../" + kTexture, png(1, 1))}), cancel_);
  ASSERT_TRUE(source.has_value()) << source.error().message;
  ASSERT_EQ(source->entries().size(), 1u);
  EXPECT_EQ(source->entries()[0].components, (std::vector<std::string>{"0004000000033500", kTexture}));
  // The location is the position in the archive, not in the list of entries: the folder entry at 0
  // was passed over, and the texture keeps its 1.
  EXPECT_EQ(std::get<std::size_t>(source->entries()[0].location), 1u);
}

TEST_F(TextureImport, ArchiveFormatFaultsAreWorded) {
  kelvo_test::write_file(dir_ / "junk.zip", "this is no archive");
  const auto junk = ut::Source::open(dir_ / "junk.zip", cancel_);
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind, ErrorKind::InvalidInput);
  // The reader's own reason follows, so only the start is fixed.
  EXPECT_EQ(junk.error().message.rfind("The texture pack is not a valid ZIP file: ", 0), 0u) << junk.error().message;

  zf::ZipMember odd = member("0004000000033500/" + kTexture, png(1, 1));
  // Overrides the method number after the member was built, so the archive declares a compression
  // that the reader does not offer.
  odd.method = 12;  // bzip2
  const auto result = run(zip_pack({odd}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::UnsupportedFormat);
  EXPECT_EQ(result.error().message.rfind("The archive uses a ZIP feature this Kelvo cannot read (", 0), 0u);
  EXPECT_NE(result.error().message.find("). Extract it with any tool and import the folder."), std::string::npos);
  expect_untouched();

  // A size declared above the limit is refused before anything is read.
  zf::ZipMember huge = member("0004000000033500/big.dds", "small");
  // Five bytes of data with a declared size of 268435457, one above the limit: only the
  // declaration can cause the refusal.
  huge.declared_size = ut::kMaxFileBytes + 1;
  EXPECT_TRUE(fails_plainly(run(zip_pack({member("0004000000033500/" + kTexture, png(1, 1)), huge})),
                            ErrorKind::InvalidInput, "big.dds is larger than 268435456 bytes"));
  expect_untouched();
}

TEST_F(TextureImport, FolderPackLinksAndSpecialFilesAreRefusedWithoutOpeningThem) {
  const fs::path pack = dir_ / "0004000000033500";
  put_file(pack / kTexture, png(1, 1));
  put_file(dir_ / "elsewhere.png", png(1, 1));
  fs::create_directories(pack / "sub");
  // Returns an empty text when the link was made and the reason otherwise. Where links are not
  // permitted, that part of the test is left out.
  const std::string refused = kelvo_test::make_symlink(dir_ / "elsewhere.png", pack / "sub" / "linked.png");
  if (refused.empty()) {
    EXPECT_TRUE(fails_plainly(ut::Source::open(pack, cancel_), ErrorKind::InvalidInput,
                              "sub/linked.png is a link or a special file; texture packs cannot contain links"));
    // Removed so that the next refusal can only come from the FIFO.
    fs::remove(pack / "sub" / "linked.png");
  }
  if (kelvo_base::os::host_family() != kelvo_base::os::HostFamily::Posix) GTEST_SKIP() << "no FIFOs on Windows";
  // A FIFO nobody writes to: opening it for reading would block the import for ever.
  const auto made = kelvo_test::run_program("/usr/bin/mkfifo", {(pack / "sub" / "tex1_1x1_f.png").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(fails_plainly(run(pack), ErrorKind::InvalidInput,
                            "sub/tex1_1x1_f.png is a link or a special file; texture packs cannot contain links"));
  expect_untouched();
}

TEST_F(TextureImport, FolderDepthAndFileSizeLimitsAtTheirBoundaries) {
  const fs::path pack = dir_ / "0004000000033500";
  fs::path deep = pack;
  // Builds d/d/.../d with 32 levels, the deepest that is accepted.
  for (int i = 0; i < 32; ++i) deep /= "d";
  put_file(deep / kTexture, png(1, 1));  // 32 folders below the pack: accepted
  ASSERT_TRUE(ut::Source::open(pack, cancel_).has_value());
  put_file(deep / "d" / kTexture, png(1, 1));
  std::string relative = "d";
  // The loop adds 32 more, so the path has 33 parts and names the first folder beyond the limit.
  for (int i = 1; i < 33; ++i) relative += "/d";
  EXPECT_TRUE(fails_plainly(ut::Source::open(pack, cancel_), ErrorKind::InvalidInput,
                            relative + " is more than 32 folders deep"));
  kelvo_test::remove_all(pack);

  put_file(pack / kTexture, png(1, 1));
  {
    // Creates the file empty and closes it; resize_file then extends it without writing 256 MiB of
    // data.
    std::ofstream(pack / "big.dds", std::ios::binary).close();
    fs::resize_file(pack / "big.dds", ut::kMaxFileBytes);  // sparse where the system allows
  }
  const auto at_limit = run(pack);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  // The limit itself is allowed: 268435456 plus the 41 bytes of the PNG, 268435497 in all.
  EXPECT_EQ(at_limit->bytes, ut::kMaxFileBytes + png(1, 1).size());
  // The successful import replaced the old textures, so they are planted again for the check that
  // follows.
  kelvo_test::remove_all(destination());
  put_file(destination() / "old.png", "previous import");
  // One byte more is refused.
  fs::resize_file(pack / "big.dds", ut::kMaxFileBytes + 1);
  EXPECT_TRUE(fails_plainly(run(pack), ErrorKind::InvalidInput, "big.dds is larger than 268435456 bytes"));
  expect_untouched();
}

TEST_F(TextureImport, CancelledImportKeepsTheOldTexturesAndLeavesNoStaging) {
  const fs::path pack = dir_ / "0004000000033500";
  for (int i = 0; i < 40; ++i) put_file(pack / ("tex1_1x1_" + std::to_string(i) + ".png"), png(1, 1));
  auto source = ut::Source::open(pack, cancel_);
  ASSERT_TRUE(source.has_value());
  // The staging folder exists by the time the flag is looked at for the first entry.
  kelvo_base::CancelToken cancel;
  // Cancelled before the import starts. The source was opened with the fixture's token, so only
  // the import meets this one.
  cancel.cancel();
  const auto result = ut::import(*source, destination(), kGame, false, cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
  expect_untouched();
}

// Previous folders that stopped imports left, each with the mark its importer held (whose note
// names the pack the folder was), settled by pack: the newest one goes back where no pack is,
// the rest go, and what cannot be told apart from the user's own folders stays.
TEST_F(TextureImport, StoppedSwapsAreSettledPackByPackTheNewestPutBack) {
  const std::string other = "0004000000125500";
  // Leaves the game without a pack, which is the state in which a previous folder may be put back.
  kelvo_test::remove_all(destination());
  // Makes a previous folder and, beside it, a mark named like it with ".lock" added. The note
  // inside is the name of the pack.
  const auto previous = [this](const std::string& name, const std::string& note, const std::string& texture) {
    put_file(load_folder() / name / "old.png", texture);
    kelvo_test::write_file(load_folder() / (name + ".lock"), note);
  };
  // The last number of the name decides which is newest, compared as a number: 200 beats 100, and
  // the -5 of the third folder is older than both.
  previous(".previous-7-100", kGame, "older pack");
  previous(".previous-7-200", kGame, "newer pack");
  previous(".previous-7--5", kGame, "from before 1970");
  // This pack is in place, so its previous folder below has nothing to restore and is removed.
  put_file(load_folder() / other / "current.png", "the pack in place");
  previous(".previous-8-300", other, "replaced pack");
  put_file(load_folder() / ".previous-9-400" / "old.png", "no mark: nothing says whose");
  previous(".previous-9-500", "../elsewhere", "a mark that names no pack folder");
  previous(".previous-x-600", kGame, "not a previous folder's name");
  kelvo_test::write_file(load_folder() / ".previous-9-700.lock", kGame);  // its folder was gone already

  // Works on the folder that holds all packs, so one call settles both games.
  ut::recover_stopped_swaps(load_folder());
  EXPECT_EQ(kelvo_test::read_file(destination() / "old.png"), "newer pack");
  EXPECT_EQ(files_below(load_folder() / other), std::vector<std::string>{"current.png"});
  // What stays is the folder without a mark, the one whose note is no pack folder, and the one
  // whose name does not follow the pattern, the last two with their marks. The mark without a
  // folder is gone, and so are the marks of the settled folders.
  EXPECT_EQ(names_in(load_folder()),
            (std::vector<std::string>{".previous-9-400", ".previous-9-500", ".previous-9-500.lock", ".previous-x-600",
                                      ".previous-x-600.lock", kGame, other}));
}

namespace {

// Where the import's swap is interfered with, and how.
fs::path g_destination;
// The hook is a plain function without a context argument, so the test hands over the point and
// the destination through globals.
std::string g_interfere_at;

// Called at the named points of the import and acts only at the chosen one. After the old folder
// was moved aside it puts a file under the pack's name; at the other point it renames the previous
// folder away, out of the load folder, so the removal no longer finds it.
void interfere(std::string_view point) {
  if (point != g_interfere_at) return;
  if (point == "texture-import.previous-moved") {
    // Something takes the pack's name between the two renames: neither the new pack nor the
    // old one can be put there.
    kelvo_test::write_file(g_destination, "taken");
    return;
  }
  // The old pack's folder goes elsewhere while it is being removed: its removal fails.
  for (const auto& entry : fs::directory_iterator(g_destination.parent_path()))
    if (entry.is_directory() && entry.path().filename().string().starts_with(".previous-"))
      fs::rename(entry.path(), g_destination.parent_path().parent_path() / "moved-away");
}

}  // namespace

// A swap that cannot finish leaves the previous folder with its mark, no longer held, so that
// the next import, install or repair settles it.
TEST_F(TextureImport, ASwapThatCannotFinishLeavesItsPreviousFolderToTheNextRun) {
  const fs::path pack = dir_ / "0004000000033500";
  put_file(pack / kTexture, png(64, 64));
  struct Case {
    const char* point;
    // Whether the import itself is expected to succeed.
    bool stored;
    std::vector<std::string> settled;  // the texture folder's files once settled
  };
  // In the first row neither pack can take the name, so the import fails and recovery brings the
  // old one back. In the second the new pack is already in place and only the clean-up fails, so
  // the import still succeeds.
  for (const Case& c : {Case{"texture-import.previous-moved", false, {"old.png"}},
                        Case{"texture-import.previous-removing.0", true, {kTexture}}}) {
    SCOPED_TRACE(c.point);
    kelvo_test::remove_all(load_folder());
    // The hook moves a folder to this name, and a rename onto a folder with files in it would
    // fail, so nothing of an earlier round may remain.
    kelvo_test::remove_all(dir_ / "data" / "textures" / "moved-away");
    put_file(destination() / "old.png", "previous import");
    g_destination = destination();
    g_interfere_at = c.point;
    kelvo_base::kill_point::set_hook(&interfere);
    const auto summary = run(pack);
    // Taken off before the checks, so that neither recovery nor a later test is disturbed.
    kelvo_base::kill_point::set_hook(nullptr);
    EXPECT_EQ(summary.has_value(), c.stored);
    if (!c.stored) {
      EXPECT_TRUE(summary.error().message.starts_with("Cannot store " + kelvo_base::os::path_to_utf8(destination())))
          << summary.error().message;
      // Removes the file the hook put there; while the name is taken, the old pack cannot go back
      // to it.
      fs::remove(destination());
    }
    const auto marks = names_in(load_folder());
    // Exactly one mark must remain. In the second row it stands alone, because its folder was
    // moved away.
    EXPECT_EQ(std::count_if(marks.begin(), marks.end(),
                            [](const std::string& name) {
                              return name.starts_with(".previous-") && name.ends_with(".lock");
                            }),
              1)
        << "the previous folder's mark was not left";
    ut::recover_stopped_swaps(load_folder());
    EXPECT_EQ(files_below(destination()), c.settled);
    // Recovery has also removed the mark.
    EXPECT_EQ(names_in(load_folder()), std::vector<std::string>{kGame});
  }
}

#ifndef _WIN32
// The pack is moved into place without replacing, on every volume: what takes the pack's name
// while the import runs (a file, a folder, a link) stays as it is, the import fails, and its
// staged copy leaves nothing behind.
TEST_F(TextureImport, TheMoveIntoPlaceNeverReplacesANameTakenMeanwhile) {
  using kelvo_test::Occupant;
  const fs::path pack = dir_ / "Pack" / "load" / "textures" / kGame;
  put_file(pack / kTexture, png(4, 4));
  // Runs each combination of volume kind and occupant, since the way a move avoids replacing may
  // depend on what the volume supports.
  for (const kelvo_test::SeamVolume& volume : kelvo_test::kSeamVolumes) {
    for (Occupant occupant : kelvo_test::kOccupants) {
      SCOPED_TRACE(std::string(volume.name) + ", " + kelvo_test::occupant_name(occupant));
      // Starts without an earlier pack, so the only thing that can stand in the way is what the
      // seam plants.
      kelvo_test::remove_all(load_folder());
      fs::create_directories(load_folder());
      // In force until the end of the round. It plants the occupant just before the move to the
      // destination, after the import could have looked for an existing folder.
      kelvo_test::RenameSeam seam(volume.flag, volume.links_refused,
                                  kelvo_test::RenameSeam::plant_before_move_to(destination(), occupant));
      const auto summary = run(dir_ / "Pack");
      // The control round: with nothing planted, the import has to work on this volume.
      if (occupant == Occupant::None) {
        ASSERT_TRUE(summary.has_value()) << summary.error().message;
        EXPECT_EQ(files_below(destination()), std::vector<std::string>{kTexture});
        EXPECT_EQ(names_in(load_folder()), std::vector<std::string>{kGame});
        continue;
      }
      ASSERT_FALSE(summary.has_value());
      EXPECT_EQ(summary.error().message.rfind("Cannot store ", 0), 0u) << summary.error().message;
      // A failed import must not have replaced, emptied or followed what was planted.
      EXPECT_TRUE(kelvo_test::planted_unchanged(occupant, destination()));
      std::vector<std::string> left{kGame};
      // A planted link has its target beside it under this name, so the listing holds one more
      // entry that the import did not leave.
      if (occupant == Occupant::Link) left.push_back(kGame + ".aim");
      EXPECT_EQ(names_in(load_folder()), left);
    }
  }
}
#endif

}  // namespace user_textures_import_test
