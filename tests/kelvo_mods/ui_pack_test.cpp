/*
 * Checks how a UI texture pack is prepared from its author's ZIP: where a member ends up, how
 * reader errors are worded, what extraction writes, and what remains after a failure or a cancel.
 * The UiPack fixture keeps a few texture contents in memory and derives from them both a pack
 * description with sizes and hashes and an archive holding the same files. store() writes the
 * archive and returns recipes whose contract carries its size and hash; prepare() runs the
 * preparation on them and collects the progress texts in messages, which a test clears before it
 * judges a second run.
 */
#include "kelvo_mods/ui_pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "fixtures/zip_builder.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/util.hpp"
#include "mods_test_support.hpp"
#include "support/json_print.hpp"
#include "support/plain_failure.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ui = kelvo_mods::ui_pack;
namespace zf = kelvo_fixtures::zipfix;
using kelvo_base::ErrorKind;
using kelvo_mods::archive::StoredState;
using kelvo_mods::catalog::UiTexturePack;
using kelvo_mods_test::names_in;
using kelvo_mods_test::put_file;
using kelvo_mods_test::sha256_of;
using kelvo_test::read_file;
using kelvo_test::TempDir;

// The member that ui_atlas_hd returns once the pack is prepared. The failure cases also alter this
// one, so its name turns up in their expected messages.
const std::string kUiPackAtlasMember = "UI/tex1_512x256_1FAF9B5B2ADF6038_13_mip0.png";
// Begins and ends with a slash, so a top folder, this and a member path join by plain
// concatenation.
const std::string kUiPackTitleFolder = "/load/textures/0004000000033500/";

// Repeatable pseudo-random bytes: the same length and seed give the same string, so its size and
// hash can be worked out wherever they are needed. Noise also hardly compresses, unlike the run of
// 'y' in the fixture.
std::string ui_pack_noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. Seed 1 becomes
    // 1015568748.
    seed = seed * 1664525u + 1013904223u;
    // The top eight bits are taken because the low bits of such a generator repeat after short
    // periods. For 1015568748 this gives 60, the character '<'.
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// python3 on the PATH, when this build runs natively.
std::optional<fs::path> ui_pack_python() {
#ifdef _WIN32
  return std::nullopt;  // under Wine the host's Python cannot be started
#else
  // The system's own first: version managers put slow start-up shims on the PATH.
  std::error_code system_ec;
  // The error_code overload turns a path that cannot be examined into false instead of an
  // exception.
  if (fs::is_regular_file("/usr/bin/python3", system_ec)) return fs::path("/usr/bin/python3");
  const auto path = kelvo_base::os::environment_variable("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  // Walks the colon-separated entries. With "/a:/b" the entries are [0,2) and [3,5); start then
  // becomes 6, past the size of 5, and the loop ends.
  while (start <= path->size()) {
    // find gives npos after the last colon; min turns that into the end of the string, so the last
    // entry is tried too.
    const std::size_t end = std::min(path->find(':', start), path->size());
    const fs::path candidate = fs::path(path->substr(start, end - start)) / "python3";
    std::error_code ec;
    // An empty entry, as in "/a::/b", is skipped. Without the length test its candidate would be a
    // bare "python3" in the current folder.
    if (end > start && fs::is_regular_file(candidate, ec)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
#endif
}

// Hex digits contain no space or newline, so names and binary contents can travel in the
// line-based text that ui_pack_zip sends to Python.
std::string ui_pack_hex(const std::string& bytes) {
  return kelvo_base::hashing::hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                                bytes.size()));
}

// A ZIP of these (name, content) entries, deflated, written by Python's zipfile when Python can
// run here (an independent writer) and by the fixtures' writer otherwise. Names ending in "/"
// are folder entries.
std::string ui_pack_zip(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& entries) {
  if (const auto python = ui_pack_python()) {
    std::string spec;
    // One line per entry: name, space, content. An empty content still leaves the space, so "a/"
    // becomes "612f " and the script's split finds two fields.
    for (const auto& [name, content] : entries) spec += ui_pack_hex(name) + " " + ui_pack_hex(content) + "\n";
    // Each archive is written once per run.
    static std::map<std::string, std::string> written;
    // The text lists the names and contents in order, so it is a complete key. The scratch folder
    // is left out because it has no effect on the bytes.
    if (const auto found = written.find(spec); found != written.end()) return found->second;
    const fs::path out = scratch / "python.zip";
    // argv[1] is the output path, since "-c" itself takes argv[0]. The final newline of the input
    // yields an empty last line, which the script passes over. Names arrive as hex of UTF-8, so
    // the locale Python runs in cannot change them.
    const char* script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for line in sys.stdin.read().split('\\n'):\n"
        "        if not line: continue\n"
        "        name, data = line.split(' ')\n"
        "        z.writestr(bytes.fromhex(name).decode('utf-8'), bytes.fromhex(data))\n";
    // The entries go in through standard input, because their hex text could be too long for a
    // command line.
    const auto run = kelvo_test::run_program(*python, {"-c", script, out.string()}, spec);
    // A Python that is found but fails stops the test; the fixtures' writer is only used where no
    // Python was found.
    if (run.status != 0) throw std::runtime_error("python3 could not write the archive: " + run.err);
    std::string bytes = read_file(out);
    fs::remove(out);
    written.emplace(spec, bytes);
    return bytes;
  }
  std::vector<zf::ZipMember> members;
  for (const auto& [name, content] : entries) {
    zf::ZipMember m;
    m.name = name;
    m.data = content;
    // Empty contents, which include the folder entries, are stored without compression.
    m.deflate = !content.empty();
    members.push_back(std::move(m));
  }
  return zf::build_zip(members).bytes;
}

// Gives each test its own temporary folder, a pack description and the contents it describes. The
// default initialisers run before the constructor body, so contents is already filled when the
// members are built from it.
class UiPack : public ::testing::Test {
 protected:
  UiPack() {
    kelvo_mods::catalog::PublisherValues values;
    values.author = "tester";
    values.page = "https://mods.example/hud";
    pack = UiTexturePack::vanilla_ui_hud(values);
    // The factory is used for the pack's identity, version, folder name and licence. Its member
    // list is replaced, so that small made-up contents match the sizes and hashes that extraction
    // compares.
    pack.members.clear();
    for (const auto& [path, content] : contents) {
      pack.members.push_back(kelvo_mods::catalog::Member::make(path, content.size(), sha256_of(content)));
    }
    // Sorted by path, which puts UI/GERMAN/tex1_x.png first because capitals sort before lower
    // case. The plain-slash failure case expects front() to be the member reported as missing.
    std::sort(pack.members.begin(), pack.members.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  }

  // The archive as its authors lay it out: one top folder, the title's texture folder, and a
  // file the catalogue does not name.
  std::vector<std::pair<std::string, std::string>> archive_entries(const std::string& top) const {
    std::vector<std::pair<std::string, std::string>> entries = {{top + "/", ""}, {top + "/readme.txt", "read me"}};
    // top comes without a closing slash. Its members are named like top +
    // "/load/textures/0004000000033500/" + "UI/tex1_y.png".
    for (const auto& [path, content] : contents) entries.emplace_back(top + kUiPackTitleFolder + path, content);
    return entries;
  }

  // Stores the archive in the downloads folder and gives recipes whose contract names it.
  kelvo_base::JsonValue store(const std::string& bytes) {
    put_file(data / "downloads" / "hud.zip", bytes);
    return recipes_for(bytes);
  }
  // Builds one recipe whose optional input states the length and hash of these bytes. It writes no
  // file, so a test can describe an archive that differs from the one in the downloads folder.
  kelvo_base::JsonValue recipes_for(const std::string& bytes) const {
    return kelvo_test::json(R"({"recipes": [{"id": "r", "optional_inputs": {"vanilla_ui_hud_3_2_archive": {"name": "hud.zip", "bytes": )" +
                            std::to_string(bytes.size()) + R"(, "sha256": ")" + sha256_of(bytes) + R"("}}}]})");
  }

  // Runs the preparation on the fixture's folders and pack. The texts of the progress callback are
  // appended to messages, and a stage other than "ui_textures" fails the test at once.
  kelvo_base::Result<std::optional<fs::path>> prepare(const kelvo_base::JsonValue& recipes,
                                                      const kelvo_base::CancelToken& cancel = {}) {
    return ui::prepare_ui_texture_pack(package, data, recipes, pack,
                                       [&](std::string_view stage, std::string_view message) {
                                         EXPECT_EQ(stage, "ui_textures");
                                         messages.emplace_back(message);
                                       },
                                       cancel);
  }

  // The staging folders that an extraction has not yet removed. It reads only the data path, so
  // the cancel test can poll it from a second thread while the extraction runs.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& name : names_in(data / "mods" / "ui-textures")) {
      if (name.rfind(".extract-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // Declared before package and data, which are built from it: members are initialised in the
  // order of declaration and destroyed in reverse.
  TempDir dir;
  // These tests put nothing here; what gets prepared comes from the downloads folder under data.
  fs::path package = dir / "package";
  fs::path data = dir / "data";
  // One entry for each kind of path: the atlas, a language texture, a deeper folder, a language
  // name in lower case and a plain file. GERMAN and german end up below different parents once
  // prepared, so they do not collide even where file names ignore case.
  const std::vector<std::pair<std::string, std::string>> contents = {
      {kUiPackAtlasMember, "atlas " + ui_pack_noise(3000, 1)},
      {"UI/GERMAN/tex1_x.png", "german"},
      {"UI/a/b/c.png", "deep"},
      {"UI/german/tex1_x.png", "lower-case language"},
      {"UI/tex1_y.png", std::string(20000, 'y')},
  };
  UiTexturePack pack;
  // Grows with each prepare() until a test clears it.
  std::vector<std::string> messages;
};

// A path goes to languages/ only when it is "UI/", a known language folder in its exact spelling,
// and then a file directly inside. UI/GERMAN/b/c.png is one level too deep, and german, FRENCH and
// a lower-case "ui" do not match. Whatever does not qualify keeps its full path below common/.
TEST(UiPackPaths, LanguageTexturesHaveTheirOwnFolderAndEverythingElseIsCommon) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UI/GERMAN/tex1_x.png", "languages/GERMAN/tex1_x.png"},
      {"UI/08_EU_ITALIAN/t.png", "languages/08_EU_ITALIAN/t.png"},
      {"UI/00_JP_JAPANESE/t.png", "languages/00_JP_JAPANESE/t.png"},
      {"UI/german/tex1_x.png", "common/UI/german/tex1_x.png"},
      {"UI/a/b/c.png", "common/UI/a/b/c.png"},
      {"UI/GERMAN/b/c.png", "common/UI/GERMAN/b/c.png"},
      {"UI/tex1_y.png", "common/UI/tex1_y.png"},
      {"ui/GERMAN/tex1_x.png", "common/ui/GERMAN/tex1_x.png"},
      {"Other/GERMAN/x.png", "common/Other/GERMAN/x.png"},
      {"UI/FRENCH/x.png", "common/UI/FRENCH/x.png"},
  };
  for (const auto& [member, expected] : cases) EXPECT_EQ(ui::prepared_path(member), expected) << member;
}

// Five reader errors fall into two groups. A broken or incomplete archive is invalid input; an
// encrypted one or one using an unknown feature is an unsupported format, and its message offers
// the extracted folder as a way out.
TEST(UiPackZipErrors, EachReaderErrorHasItsKindAndWording) {
  namespace kz = kelvo_base::zip;
  const auto pack = UiTexturePack::vanilla_ui_hud();
  // Starts with the bracket that closes the reader's own text.
  const std::string unsupported_end = "). Extract it with any tool and choose \"Select extracted folder...\".";
  const std::vector<std::tuple<kz::ZipErrorKind, ErrorKind, std::string>> cases = {
      {kz::ZipErrorKind::InvalidArchive, ErrorKind::InvalidInput,
       "The DiR3O Vanilla UI/HUD archive is not a valid ZIP file: what the reader says"},
      {kz::ZipErrorKind::FileNotFound, ErrorKind::InvalidInput,
       "The DiR3O Vanilla UI/HUD archive is not a valid ZIP file: what the reader says"},
      {kz::ZipErrorKind::UnsupportedArchive, ErrorKind::UnsupportedFormat,
       "The DiR3O Vanilla UI/HUD archive uses a ZIP feature this Kelvo cannot read (what the reader says" + unsupported_end},
      {kz::ZipErrorKind::InvalidPassword, ErrorKind::UnsupportedFormat,
       "The DiR3O Vanilla UI/HUD archive uses a ZIP feature this Kelvo cannot read (what the reader says" + unsupported_end},
      {kz::ZipErrorKind::UnsupportedCompressionMethod, ErrorKind::UnsupportedFormat,
       "The DiR3O Vanilla UI/HUD archive uses a ZIP feature this Kelvo cannot read (what the reader says" + unsupported_end},
  };
  for (const auto& [reader_kind, kind, message] : cases) {
    const auto e = ui::zip_error(pack, kz::ZipError{reader_kind, "what the reader says", std::nullopt});
    EXPECT_TRUE(kelvo_test::is_plain_failure(e, kind, message));
  }
  // An I/O error keeps the system's code and reason.
  const auto io = ui::zip_error(pack, kz::ZipError::io(kelvo_base::os::OsError::from_errno(5)));
  // Only the beginning is compared, since the rest is the system's wording for the error and
  // differs between systems.
  EXPECT_EQ(io.message.rfind("Cannot read the DiR3O Vanilla UI/HUD archive: ", 0), 0u) << io.message;
  EXPECT_EQ(io.os_code, 5);
}

// Follows a pack through its life: missing, extracted, found ready on a second run, then
// incomplete after its atlas is deleted.
TEST_F(UiPack, ExtractsTheCataloguedMembersFromTheAuthorsArchive) {
  // The top folder holds U+2044 FRACTION SLASH, which must reach the archive unchanged.
  ASSERT_NE(pack.archive_folder.find("\xE2\x81\x84"), std::string::npos);
  const std::string zip = ui_pack_zip(dir.path(), archive_entries(pack.archive_folder));
  const auto recipes = store(zip);
  // The archive is already in the downloads folder, but without a contract there is nothing to
  // recognise it by, so the pack counts as missing.
  EXPECT_EQ(*ui::pack_status(package, data, std::nullopt, pack, {}),
            StoredState::Missing);

  auto prepared = prepare(recipes);
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The folder name joins the pack's id and version with a hyphen.
  const fs::path folder = data / "mods" / "ui-textures" / "vanilla_ui_hud-3.2";
  ASSERT_EQ(*prepared, folder);
  EXPECT_EQ(messages, std::vector<std::string>{"Preparing DiR3O Vanilla UI/HUD 3.2 from the original archive..."});
  for (const auto& [path, content] : contents) EXPECT_EQ(read_file(kelvo_mods::util::join_slash(folder, ui::prepared_path(path))), content);
  // An exact listing, so it also shows that the archive's readme.txt, which the catalogue does not
  // name, was not taken.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"common", "languages", "source.json"}));
  // The lower-case german folder is missing here because it belongs to common/.
  EXPECT_EQ(names_in(folder / "languages"), std::vector<std::string>{"GERMAN"});
  EXPECT_TRUE(leftovers().empty());
  const auto record = kelvo_test::json(read_file(folder / "source.json"));
  // The record is compared as text, so key order, indentation and the final newline count too. The
  // origin names the archive by its hash, not by its path.
  const std::string expected_record =
      "{\n"
      "  \"attribution\": \"DiR3O Vanilla UI/HUD 3.2 by tester (https://mods.example/hud), " + pack.license + "\",\n"
      "  \"license\": \"" + pack.license + "\",\n"
      "  \"license_url\": \"" + pack.license_url + "\",\n"
      "  \"mod\": \"vanilla_ui_hud\",\n"
      "  \"origin\": \"archive:" + sha256_of(zip) + "\",\n"
      "  \"private_local_artifact\": true,\n"
      "  \"redistributable\": false,\n"
      "  \"source_url\": \"https://mods.example/hud\",\n"
      "  \"version\": \"3.2\"\n"
      "}\n";
  EXPECT_EQ(read_file(folder / "source.json"), expected_record);

  EXPECT_EQ(ui::ui_atlas_hd(*prepared), folder / "common" / "UI" / "tex1_512x256_1FAF9B5B2ADF6038_13_mip0.png");
  EXPECT_EQ(ui::ui_atlas_hd(std::nullopt), std::nullopt);
  // A complete folder is ready on its own, without a contract for the archive.
  EXPECT_EQ(*ui::pack_status(package, data, std::nullopt, pack, {}), StoredState::Ready);

  // Prepared already: nothing is extracted again.
  messages.clear();
  // The preparing message would appear if the extraction started again, so empty messages show
  // that the existing folder was accepted.
  EXPECT_EQ(*prepare(recipes), folder);
  EXPECT_TRUE(messages.empty());

  // An atlas deleted afterwards is not offered, and the folder is no longer complete.
  fs::remove(ui::ui_atlas_hd(*prepared).value());
  EXPECT_EQ(ui::ui_atlas_hd(*prepared), std::nullopt);
  const auto contract = kelvo_mods::archive::archive_contract(recipes, pack).value();
  // The folder is incomplete, but the stored archive still matches the contract, so the status
  // says the pack can be made from the archive.
  EXPECT_EQ(*ui::pack_status(package, data, contract, pack, {}), StoredState::Archive);
}

// The texture files stay intact throughout; only source.json changes, so the record alone decides
// whether the folder counts as prepared.
TEST_F(UiPack, AFolderOfAnotherVersionIsNotPrepared) {
  const std::string zip = ui_pack_zip(dir.path(), archive_entries(pack.archive_folder));
  const auto recipes = store(zip);
  const auto contract = kelvo_mods::archive::archive_contract(recipes, pack).value();
  const fs::path folder = prepare(recipes).value().value();
  auto record = read_file(folder / "source.json");
  // The search includes the quotes, so it skips the 3.2 inside the attribution text and hits the
  // version value. The replacement has the same five characters.
  record.replace(record.find("\"3.2\""), 5, "\"3.1\"");
  kelvo_test::write_file(folder / "source.json", record);
  EXPECT_EQ(*ui::prepared_pack(data, pack, {}), std::nullopt);
  EXPECT_EQ(*ui::pack_status(package, data, contract, pack, {}), StoredState::Archive);
  fs::remove(data / "downloads" / "hud.zip");
  // With neither a valid folder nor the archive, nothing is left to prepare from.
  EXPECT_EQ(*ui::pack_status(package, data, contract, pack, {}), StoredState::Missing);
  // A damaged record is not prepared either, and is not an error.
  kelvo_test::write_file(folder / "source.json", "{not json");
  EXPECT_EQ(*ui::pack_status(package, data, contract, pack, {}), StoredState::Missing);
}

// Status and preparation treat a lacking contract differently. A complete folder is Ready without
// one, while prepare() gives no folder and reports nothing.
TEST_F(UiPack, WithoutAContractNothingIsPrepared) {
  const std::string zip = ui_pack_zip(dir.path(), archive_entries(pack.archive_folder));
  const fs::path folder = prepare(store(zip)).value().value();
  EXPECT_EQ(*ui::pack_status(package, data, std::nullopt, pack, {}), StoredState::Ready);
  messages.clear();
  // Recipes that never name the archive: none, even though the folder is complete.
  EXPECT_EQ(*prepare(kelvo_test::json(R"({"recipes": [{"id": "r"}]})")), std::nullopt);
  EXPECT_TRUE(messages.empty());
  // One deleted texture is enough to make the folder incomplete, and without a contract the stored
  // archive cannot stand in for it.
  fs::remove(kelvo_mods::util::join_slash(folder, "common/UI/tex1_y.png"));
  EXPECT_EQ(*ui::pack_status(package, data, std::nullopt, pack, {}), StoredState::Missing);
}

// An archive that cannot be used is no error to the caller: prepare() succeeds with an empty
// value, and the reason appears as the second progress message.
TEST_F(UiPack, AFailedExtractionIsReportedOnceAndTheGameUsesNativeTextures) {
  const std::string top = pack.archive_folder;
  // The usual archive without one catalogued member.
  auto without = [&](const std::string& member) {
    auto entries = archive_entries(top);
    std::erase_if(entries, [&](const auto& e) { return e.first == top + kUiPackTitleFolder + member; });
    return ui_pack_zip(dir.path(), entries);
  };
  // Goes through the fixtures' writer, whose members can be given a wrong checksum or flag before
  // the archive is written; change receives them for that purpose.
  auto built = [&](std::function<void(std::vector<zf::ZipMember>&)> change) {
    std::vector<zf::ZipMember> members;
    for (const auto& [name, content] : archive_entries(top)) {
      zf::ZipMember m;
      m.name = name;
      m.data = content;
      m.deflate = true;
      members.push_back(std::move(m));
    }
    change(members);
    return zf::build_zip(members).bytes;
  };
  const std::string atlas_name = top + kUiPackTitleFolder + kUiPackAtlasMember;
  // The name must be in the list, because the search result is used directly. Returning a
  // reference lets the caller's edit reach the archive.
  auto member_of = [&](std::vector<zf::ZipMember>& ms, const std::string& name) -> zf::ZipMember& {
    return *std::find_if(ms.begin(), ms.end(), [&](const auto& m) { return m.name == name; });
  };
  struct Case {
    const char* what;
    std::string archive;
    std::string message;  // the start of the reported message
  };
  // Each row breaks one thing. A plain slash splits the top folder in two, so no member is found
  // and the first in order is named. An added "!" changes the size; turning 'a' into 'A' keeps the
  // size, so only the hash can tell. A checksum of 7 fails while reading, and flag bit 0 marks a
  // member as encrypted in the ZIP format.
  const std::vector<Case> cases = {
      {"a member missing", without("UI/a/b/c.png"), "The DiR3O Vanilla UI/HUD archive has no UI/a/b/c.png"},
      {"a plain slash in the top folder",
       ui_pack_zip(dir.path(), archive_entries("DiR3O Vanilla UI/HUD 3.2")),
       "The DiR3O Vanilla UI/HUD archive has no " + pack.members.front().path},
      {"a member of another size",
       built([&](auto& ms) { member_of(ms, atlas_name).data += "!"; }),
       kUiPackAtlasMember + " differs from DiR3O Vanilla UI/HUD 3.2"},
      {"a member of other content",
       built([&](auto& ms) { member_of(ms, atlas_name).data[0] = 'A'; }),
       "DiR3O Vanilla UI/HUD: " + kUiPackAtlasMember + " is missing or differs from version 3.2"},
      {"a damaged member",
       built([&](auto& ms) { member_of(ms, atlas_name).crc = 7; }),
       "Read failed: "},
      {"an encrypted member",
       built([&](auto& ms) { member_of(ms, atlas_name).flags = 1; }),
       "The DiR3O Vanilla UI/HUD archive uses a ZIP feature this Kelvo cannot read ("},
      {"not a ZIP file", std::string(4000, 'z'), "The DiR3O Vanilla UI/HUD archive is not a valid ZIP file: "},
  };
  const std::string native = " The game uses the native UI textures.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    // store() takes the contract from the broken archive itself, so the check of the whole file
    // passes and the fault is met during extraction.
    auto prepared = prepare(store(c.archive));
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(*prepared, std::nullopt);
    // One message for the start, one for the failure.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].rfind(c.message, 0), 0u) << messages[1];
    EXPECT_EQ(messages[1].substr(messages[1].size() - native.size()), native);
    // Neither a finished nor a partial folder may remain; the next row also needs to start without
    // one.
    EXPECT_FALSE(fs::exists(data / "mods" / "ui-textures" / "vanilla_ui_hud-3.2"));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(UiPack, AnArchiveThatIsNotTheContractsFailsVerification) {
  const std::string zip = ui_pack_zip(dir.path(), archive_entries(pack.archive_folder));
  // Five extra bytes give the contract another size and another hash than the file that is stored
  // below.
  const auto contract = kelvo_mods::archive::archive_contract(recipes_for(zip + "other"), pack).value().value();
  put_file(data / "downloads" / "hud.zip", zip);
  const fs::path archive = data / "downloads" / "hud.zip";
  EXPECT_TRUE(kelvo_test::fails_plainly(
      ui::extract_archive(archive, data, contract, pack, {}), ErrorKind::ArtifactIntegrity,
      "DiR3O Vanilla UI/HUD archive failed verification: " + kelvo_base::os::path_to_utf8(archive)));
  // The archive is checked before folders are made for the pack.
  EXPECT_TRUE(names_in(data / "mods").empty());
  // Through the preparation, a copy that differs from the contract is not a stored archive.
  messages.clear();
  EXPECT_EQ(*prepare(recipes_for(zip + "other")), std::nullopt);
  EXPECT_TRUE(messages.empty());
}

TEST_F(UiPack, CancellingLeavesThePackFolderAsItWas) {
  // Members large enough that the extraction is still running when the watcher cancels it.
  auto big = contents;
  // Adds 6 MiB (6291456 bytes) to each of the five members, over 30 MiB in all. The seed is the
  // length before the addition, 6 for "german" and 4 for "deep", so the additions differ.
  for (auto& [path, content] : big) content += ui_pack_noise(6u << 20, static_cast<std::uint32_t>(content.size()));
  // The description must follow the enlarged contents, or extraction would stop at a size
  // difference instead of at the cancel.
  pack.members.clear();
  for (const auto& [path, content] : big) {
    pack.members.push_back(kelvo_mods::catalog::Member::make(path, content.size(), sha256_of(content)));
  }
  std::sort(pack.members.begin(), pack.members.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<zf::ZipMember> members;
  for (const auto& [path, content] : big) {
    zf::ZipMember m;
    m.name = pack.archive_folder + kUiPackTitleFolder + path;
    m.data = content;
    members.push_back(std::move(m));
  }
  const auto recipes = store(zf::build_zip(members).bytes);
  const fs::path folder = data / "mods" / "ui-textures" / "vanilla_ui_hud-3.2";
  // A folder of version 3.1 does not count as prepared, so the extraction starts, and its contents
  // show afterwards whether the folder was touched.
  put_file(folder / "source.json", R"({"mod": "vanilla_ui_hud", "version": "3.1"})");
  put_file(folder / "common" / "old.png", "old");

  kelvo_base::CancelToken cancel;
  // Ends the watcher's wait if prepare() returns without a staging folder having been seen;
  // otherwise join() would never return.
  std::atomic<bool> stop{false};
  // Looks for a staging folder every 200 microseconds and cancels as soon as one exists, so the
  // cancel arrives after the extraction has begun.
  std::thread watcher([&] {
    while (!stop && leftovers().empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    cancel.cancel();
  });
  auto prepared = prepare(recipes, cancel);
  // Must come before join(), since the watcher may still be looping.
  stop = true;
  watcher.join();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind, ErrorKind::Cancelled);
  // The old version's files and nothing more: no languages folder from the new one.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"common", "source.json"}));
  EXPECT_EQ(read_file(folder / "common" / "old.png"), "old");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
