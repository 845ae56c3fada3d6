/*
 * Pins down how a release manifest is read and judged: which texts the parser accepts, which
 * member paths and file types a package may carry, and what a manifest needs before it may update
 * an installation. Small builders make a valid JSON entry, wrap entries into manifest text and
 * hand that text to the parser, so a table row spells out only what it spoils. The tables compare
 * whole messages, which also fixes which rule wins when an input breaks several. The update checks
 * run on manifests already parsed, some of them edited in memory afterwards. The tests share only
 * constants and builders; the one that needs files works in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/update/package_inventory.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace package_inventory_test {

namespace fs = std::filesystem;
namespace inventory = kelvo_core::package_inventory;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Subject;


// Sixty-four hexadecimal digits, the shape the parser asks of a digest: the refusal table shows 63
// digits, and 63 digits followed by a g, both turned down. The tests here compare records and
// never hash a file, so the same digest can stand in several entries.
const std::string kDigest(64, 'a');

// The defaults alone give an entry the parser accepts, so a caller overrides just the field under
// test. The size is taken as a JsonValue rather than an integer because the refusal table also
// needs a float, a negative number and a text there.
JsonValue entry(const std::string& path, const std::string& role = "doc", JsonValue bytes = JsonValue(1),
                const std::string& sha256 = kDigest) {
  JsonObject o;
  o.append_new("path", path);
  o.append_new("role", role);
  o.append_new("sha256", sha256);
  o.append_new("bytes", std::move(bytes));
  return JsonValue(std::move(o));
}

// Takes the format name from the code under test, so manifests built here pass the format check
// and reach the later ones. The refusal table writes that name out literally in a few rows, and
// those rows would fail if the constant changed.
std::string manifest_text(JsonArray files, JsonObject release = kelvo_test::object(R"({"version": "1.2.0"})")) {
  JsonObject o;
  o.append_new("format", std::string(inventory::kManifestFormat));
  o.append_new("release", std::move(release));
  o.append_new("files", std::move(files));
  return kelvo_base::legacy_json::pretty_file_bytes(JsonValue(std::move(o)));
}

// A refusal of the manifest's contents carries exactly these fields.
void expect_package_refusal(const KelvoError& e) {
  // The message is streamed with each expectation because this helper is called from loops over
  // many inputs, and the fields alone would not tell which refusal was wrong.
  EXPECT_EQ(e.kind, ErrorKind::ArtifactIntegrity) << e.message;
  EXPECT_EQ(e.operation, ErrorOperation::PackageVerify) << e.message;
  EXPECT_EQ(e.subject, Subject::Package) << e.message;
  // The optional parts have to stay empty: a refusal of contents names the offending member in its
  // message, not in the list of paths.
  EXPECT_FALSE(e.reason.has_value()) << e.message;
  EXPECT_FALSE(e.stage.has_value()) << e.message;
  EXPECT_TRUE(e.paths.empty()) << e.message;
}

// Turns either outcome into one string, so accepted and refused inputs can share a table. A
// refusal also has its fields checked on the way, which is why the tables using this compare the
// message alone.
std::string parse_error(const std::string& relative, const std::string& text) {
  auto parsed = inventory::parse_manifest(relative, text);
  if (parsed) return "<accepted>";
  expect_package_refusal(parsed.error());
  return parsed.error().message;
}

// Each row gives the manifest's relative path as well as its text, because the path decides which
// signature name counts as listing itself: docs/release-signature.json is refused for the manifest
// in docs.
TEST(ReleaseManifest, RefusalsInTheirOrder) {
  const std::string root = "release-manifest.json";
  const std::string docs = "docs/release-manifest.json";
  struct Case {
    std::string name;
    std::string relative;
    std::string text;
    // The exact refusal, or "<accepted>" as parse_error returns it.
    std::string message;
  };
  // Several rows settle precedence. A.txt with an empty role after a.txt is both a duplicate and
  // malformed, and is reported as the duplicate. A first entry of ~0ULL bytes is already over the
  // size limit, yet the empty role of b.txt after it is what gets reported, so the total is judged
  // last. The limit itself is inclusive: 17179869184 - 1 plus 1 is accepted, 17179869184 plus 1 is
  // not. In the row that is not UTF-8, the bad byte follows twelve valid ones, hence index 12.
  const std::vector<Case> cases = {
      {"an array", root, "[]", "The release manifest is not valid JSON: JSON document is not an object"},
      {"bytes not UTF-8", root, "{\"format\": \"\xff\"}",
       "The release manifest is not valid JSON: not UTF-8: invalid utf-8 sequence of 1 bytes from index 12"},
      {"no format", root, R"({"release": {}, "files": []})", "The release manifest has an unsupported format"},
      {"another format", root, R"({"format": "ostrelin_public_release_manifest_v2", "release": {}, "files": []})",
       "The release manifest has an unsupported format"},
      {"release not an object", root,
       R"({"format": "ostrelin_public_release_manifest_v1", "release": "1.0", "files": []})",
       "The release manifest has no release metadata"},
      {"files not an array", root, R"({"format": "ostrelin_public_release_manifest_v1", "release": {}, "files": {}})",
       "The release manifest has no file list"},
      {"element not an object", root, manifest_text({JsonValue(5)}), "Unsafe path in the package: \"\""},
      {"unsafe path", root, manifest_text({entry("../x")}), "Unsafe path in the package: \"../x\""},
      {"lists the root manifest", root, manifest_text({entry("release-manifest.json")}),
       "The release manifest lists itself or its signature"},
      {"root manifest lists the docs manifest", root, manifest_text({entry("docs/release-manifest.json")}),
       "The release manifest lists itself or its signature"},
      {"root manifest lists its signature", root, manifest_text({entry("release-signature.json")}),
       "The release manifest lists itself or its signature"},
      {"docs manifest lists its signature", docs, manifest_text({entry("docs/release-signature.json")}),
       "The release manifest lists itself or its signature"},
      {"the manifest name in another letter case is an ordinary member", root,
       manifest_text({entry("Release-Manifest.json")}), "<accepted>"},
      {"duplicate ignoring case", root, manifest_text({entry("A/b.txt"), entry("a/B.TXT")}),
       "The release manifest lists a/B.TXT twice (letter case ignored)"},
      {"duplicate before malformed", root, manifest_text({entry("a.txt"), entry("A.txt", "")}),
       "The release manifest lists A.txt twice (letter case ignored)"},
      {"size as a float", root, manifest_text({entry("a.txt", "doc", JsonValue(5.0))}),
       "The release manifest entry of a.txt is malformed"},
      {"negative size", root, manifest_text({entry("a.txt", "doc", JsonValue(-1))}),
       "The release manifest entry of a.txt is malformed"},
      {"size as a text", root, manifest_text({entry("a.txt", "doc", JsonValue("1"))}),
       "The release manifest entry of a.txt is malformed"},
      {"no size", root, manifest_text({kelvo_test::json(R"({"path": "a.txt", "role": "doc", "sha256": ")" + kDigest + "\"}")}),
       "The release manifest entry of a.txt is malformed"},
      {"empty role", root, manifest_text({entry("a.txt", "")}), "The release manifest entry of a.txt is malformed"},
      {"63-digit digest", root, manifest_text({entry("a.txt", "doc", JsonValue(1), std::string(63, 'a'))}),
       "The release manifest entry of a.txt is malformed"},
      {"digest with a non-hex digit", root,
       manifest_text({entry("a.txt", "doc", JsonValue(1), std::string(63, 'a') + "g")}),
       "The release manifest entry of a.txt is malformed"},
      {"exactly 16 GiB", root,
       manifest_text({entry("a.bin", "doc", JsonValue(17179869184ULL - 1)), entry("b.txt", "doc", JsonValue(1))}),
       "<accepted>"},
      {"one byte more", root,
       manifest_text({entry("a.txt", "doc", JsonValue(17179869184ULL)), entry("b.txt", "doc", JsonValue(1))}),
       "The package expands to more than 16 GB"},
      {"sizes that overflow 64 bits", root,
       manifest_text({entry("a.txt", "doc", JsonValue(~0ULL)), entry("b.txt", "doc", JsonValue(~0ULL))}),
       "The package expands to more than 16 GB"},
      {"the total is judged after every entry", root,
       manifest_text({entry("a.txt", "doc", JsonValue(~0ULL)), entry("b.txt", "")}),
       "The release manifest entry of b.txt is malformed"},
      {"an empty list", root, manifest_text({}), "<accepted>"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.relative, c.text), c.message) << c.name;
}

// Covers both sides of the limit: 20001 elements are refused and 20000 are accepted.
TEST(ReleaseManifest, FileCountLimitComesBeforeTheEntries) {
  // 20001 elements that would each be refused: the count decides first.
  JsonArray too_many(20001, JsonValue(0));
  // A number in the list would otherwise be refused as an unsafe empty path, as the refusal table
  // shows for the element 5. Getting the count message instead proves that the length is looked at
  // before the first element.
  EXPECT_EQ(parse_error("release-manifest.json", manifest_text(std::move(too_many))),
            "The release manifest lists more than 20000 files");

  JsonArray most;
  most.reserve(20000);
  // The number in each path, docs/f0 to docs/f19999, keeps the entries from being refused as
  // duplicates, and at one byte each their total of 20000 stays far below the size limit. Only the
  // count is near its bound.
  for (int i = 0; i < 20000; ++i) most.push_back(entry("docs/f" + std::to_string(i)));
  auto parsed = inventory::parse_manifest("release-manifest.json", manifest_text(std::move(most)));
  // Stops the test on a refusal, since the next line reads the parsed value.
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->files.size(), 20000u);
}

// Separates what is kept exactly as written from what is normalised: the raw text and the release
// object stay whole, the digest is brought to lower case, and unknown members such as "extra" and
// "signed_by" neither cause a refusal nor show up in the records.
TEST(ReleaseManifest, KeepsBytesReleaseAndRecordsAsWritten) {
  // A byte-order mark, an upper-case digest and members the tool does not read.
  const std::string text = "\xEF\xBB\xBF" R"({"format": "ostrelin_public_release_manifest_v1",
    "release": {"version": "2.0.1", "target": "x86_64-w64-windows-gnu", "notes": [1, 2]},
    "files": [{"path": "docs/Read Me.txt", "role": "doc", "sha256": ")" +
                           std::string(32, 'A') + std::string(32, 'f') + R"(", "bytes": 12, "extra": true},
              {"path": "kelvo/tool.exe", "role": "kelvo_tool", "sha256": ")" + kDigest + R"(", "bytes": 0}],
    "signed_by": "nobody"})";
  auto parsed = inventory::parse_manifest("docs/release-manifest.json", text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const inventory::ReleaseManifest& m = *parsed;
  EXPECT_EQ(m.relative_path, "docs/release-manifest.json");
  // The byte-order mark is still at the front here, although the JSON reader had to get past it.
  // Raw bytes rebuilt from the parsed values would lose the mark and the original layout.
  EXPECT_EQ(m.raw_bytes, text);
  // The whole object is kept, including "notes", which has no accessor used here.
  EXPECT_EQ(m.release, kelvo_test::object(
                           R"({"version": "2.0.1", "target": "x86_64-w64-windows-gnu", "notes": [1, 2]})"));
  ASSERT_EQ(m.files.size(), 2u);
  // The digest was written as 32 upper-case A and 32 lower-case f and comes out entirely in lower
  // case, so digests can be compared as plain strings.
  EXPECT_EQ(m.files[0], (inventory::FileRecord{"docs/Read Me.txt", "doc", std::string(32, 'a') + std::string(32, 'f'), 12}));
  // A size of zero is valid, unlike the negative size in the refusal table. The records also keep
  // the manifest's order.
  EXPECT_EQ(m.files[1], (inventory::FileRecord{"kelvo/tool.exe", "kelvo_tool", kDigest, 0}));
  EXPECT_EQ(m.version(), "2.0.1");
  EXPECT_EQ(m.target(), "x86_64-w64-windows-gnu");
  // A lookup that finds nothing gives a null pointer, so this has to hold before the next line
  // reads through it.
  ASSERT_NE(m.file("kelvo/tool.exe"), nullptr);
  EXPECT_EQ(m.file("kelvo/tool.exe")->role, "kelvo_tool");
  EXPECT_EQ(m.file("Kelvo/tool.exe"), nullptr);  // letter case matters

  // Release members of the wrong type do not refuse the manifest; the accessors deal with them
  // when asked.
  auto bare = inventory::parse_manifest("release-manifest.json",
                                        manifest_text({}, kelvo_test::object(R"({"version": 3, "target": null})")));
  ASSERT_TRUE(bare);
  // The version was the number 3, not a text, and so counts as no version.
  EXPECT_EQ(bare->version(), std::nullopt);
  // A null target falls back to this default. The update table shows the same result for a release
  // with no target member at all.
  EXPECT_EQ(bare->target(), "x86_64-pc-windows-msvc");
}

// Only the last path component is replaced, and the folders before it stay, however deep:
// a/b/release-manifest.json gives a/b/release-signature.json.
TEST(ReleaseManifest, SignatureLiesBesideTheManifest) {
  EXPECT_EQ(inventory::signature_relative("release-manifest.json"), "release-signature.json");
  EXPECT_EQ(inventory::signature_relative("docs/release-manifest.json"), "docs/release-signature.json");
  EXPECT_EQ(inventory::signature_relative("a/b/release-manifest.json"), "a/b/release-signature.json");
}

// The steps build on each other in one package folder: no manifest, then one in docs, then one in
// both places, then a broken one at the root. Reordering them would change what the later lookups
// find.
TEST(ReleaseManifest, InstalledManifestPrefersTheRoot) {
  kelvo_test::TempDir dir;
  const fs::path root = dir / "package";
  fs::create_directories(root / "docs");

  // The result has two layers: the outer one tells whether the lookup failed, the inner one
  // whether a manifest was found. A package without a manifest is a success with an empty inner
  // value.
  auto none = inventory::installed_manifest(root);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());

  const std::string docs_text = manifest_text({entry("docs/a.txt")}, kelvo_test::object(R"({"version": "1.0.0"})"));
  kelvo_test::write_file(root / "docs" / "release-manifest.json", docs_text);
  // A folder by the root manifest's name is not a manifest.
  fs::create_directories(root / "release-manifest.json");
  // With a folder standing at the root manifest's name, the lookup passes over it and goes on to
  // docs instead of failing.
  auto docs = inventory::installed_manifest(root);
  ASSERT_TRUE(docs && docs->has_value());
  EXPECT_EQ((*docs)->relative_path, "docs/release-manifest.json");
  EXPECT_EQ((*docs)->raw_bytes, docs_text);

  // The folder has to go before a file can be written at the same name. It is empty, so a plain
  // remove is enough.
  fs::remove(root / "release-manifest.json");
  kelvo_test::write_file(root / "release-manifest.json",
                         manifest_text({entry("docs/b.txt")}, kelvo_test::object(R"({"version": "2.0.0"})")));
  // The manifest in docs is still there. The versions differ, 1.0.0 in docs and 2.0.0 at the root,
  // so the result shows which file was read.
  auto both = inventory::installed_manifest(root);
  ASSERT_TRUE(both && both->has_value());
  EXPECT_EQ((*both)->relative_path, "release-manifest.json");
  EXPECT_EQ((*both)->version(), "2.0.0");

  // The manifest found is parsed: its refusal passes unchanged.
  kelvo_test::write_file(root / "release-manifest.json", "{");
  // A valid manifest still lies in docs at this point, but a broken one at the root is an error
  // and not a reason to fall back to it.
  auto broken = inventory::installed_manifest(root);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("The release manifest is not valid JSON: ")) << broken.error().message;
  expect_package_refusal(broken.error());
}

// The two lists mirror each other around each bound, so a rule made stricter or looser shows up on
// one side or the other.
TEST(MemberPath, SafeAndUnsafePaths) {
  // These sit just inside the rules. Both long paths are 400 bytes, one as a single component and
  // one as 2 + 398, so the limit is on the whole path. Two dots are refused only as a complete
  // component, which leaves ..b and a..b.txt allowed. The names console, com10, .nul and lpt
  // resemble reserved Windows device names without being one.
  const std::vector<std::string> safe = {
      "a",
      "docs/readme.txt",
      std::string(400, 'x'),
      "a/" + std::string(398, 'b'),
      "docs/.gitignore",
      "docs/..b",
      "docs/a..b.txt",
      "docs/console/com10/.nul/lpt",
      "docs/caf\xc3\xa9 \xe2\x80\x94 notes.txt",  // other non-ASCII characters
      "docs/it's",
  };
  for (const std::string& p : safe) EXPECT_TRUE(inventory::check_member_path(p)) << p;

  // Device names are matched without regard to letter case, in any component, and by the part
  // before the first dot: docs/aux.json.bak is refused for aux, and COM0/a for its folder. The
  // string with a zero byte is built with its length of 8, since construction from a bare literal
  // would stop at the zero and leave the valid path docs/a.
  const std::vector<std::string> unsafe = {
      "",
      std::string(401, 'x'),
      "/docs/a",
      "docs/",
      "docs//a",
      "./a",
      "docs/./a",
      "docs/../a",
      "..",
      "docs\\a",
      "docs/a.",
      "docs/a ",
      "C:/a",
      "docs/a:b",
      "docs/a<b", "docs/a>b", "docs/a\"b", "docs/a|b", "docs/a?b", "docs/a*b",
      "docs/a\tb",
      "docs/a\x7f",
      "docs/a\xc2\x9f",  // U+009F
      std::string("docs/a\0b", 8),
      "con", "PRN", "Aux", "nul.txt", "docs/Com1.txt", "LPT0", "docs/lpt9", "docs/aux.json.bak", "COM0/a",
      "docs/a\xff",  // not UTF-8
  };
  for (const std::string& p : unsafe) {
    auto checked = inventory::check_member_path(p);
    // A path wrongly accepted ends the test here, because there would be no error to read on the
    // next line.
    ASSERT_FALSE(checked) << p;
    expect_package_refusal(checked.error());
  }
}

// Quoting keeps control characters and invisible marks readable in the message, so that a refused
// path cannot break up the line it is shown on.
TEST(MemberPath, RefusalQuotesThePathInDebugForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"../a", "\"../a\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\"b", "\"a\\\"b\""},
      {std::string("a\tb\r\n\0", 6), "\"a\\tb\\r\\n\\0\""},
      {"a\x01/", "\"a\\u{1}/\""},
      {"x/it's ", "\"x/it's \""},
      {"e\xcc\x81/", "\"e\\u{301}/\""},
      {"caf\xc3\xa9/", "\"caf\xc3\xa9/\""},
  };
  for (const auto& [path, quoted] : cases) {
    auto checked = inventory::check_member_path(path);
    ASSERT_FALSE(checked) << quoted;
    EXPECT_EQ(checked.error().message, "Unsafe path in the package: " + quoted);
  }
}

// The order is forbidden file name, then private file type, then private folder.
TEST(PublicMember, RulesInTheirOrder) {
  struct Case {
    std::string path;
    std::string role;
    std::string message;  // empty: allowed
  };
  // File names, endings and folders are compared without letter case, but roles exactly: ui.ZAR
  // passes with the asset role, and the same role with a capital T does not. Only the last ending
  // counts, so save.tar.gz is refused and notes.gz.txt is not, and a name that is nothing but an
  // ending, .o, counts as one. Folder rules match a whole component, the last one included:
  // docs/Game is refused, resources/modding/x.txt is not. Some endings depend on the role, as the
  // .lib, .zar and .ctxb rows show.
  const std::vector<Case> cases = {
      {"docs/readme.txt", "doc", ""},
      {"titles/CODE.BIN", "precompiled_title", "The package contains a forbidden file: titles/CODE.BIN"},
      {"docs/AGENTS.md", "doc", "The package contains a forbidden file: docs/AGENTS.md"},
      {"kelvo/dir3o_native_game.exe", "kelvo_tool", "The package contains a forbidden file: kelvo/dir3o_native_game.exe"},
      {"resources/atlas_overrides.z3az", "topscreen_rorerureruvi_asset",
       "The package contains a forbidden file: resources/atlas_overrides.z3az"},
      {"titles/x.bin", "precompiled_title", "The package contains a private file type: titles/x.bin"},
      {"resources/ui.zar", "topscreen_rorerureruvi_asset", ""},
      {"resources/ui.ZAR", "topscreen_rorerureruvi_asset", ""},
      {"resources/ui.zar", "resource", "The package contains a private file type: resources/ui.zar"},
      {"resources/ui.zar", "Topscreen_rorerureruvi_asset", "The package contains a private file type: resources/ui.zar"},
      {"kelvo/x.lib", "kelvo_tool_resource", ""},
      {"kelvo/x.lib", "kelvo_link_library", ""},
      {"kelvo/x.lib", "kelvo_tool", "The package contains a private file type: kelvo/x.lib"},
      {"resources/p.bps", "restoration_patch", ""},
      {"resources/s.d3er", "portable_shader_corpus", ""},
      {"resources/t.ctxb", "restoration_original_member", ""},
      {"resources/t.ctxb", "topscreen_rorerureruvi_asset", ""},
      {"resources/t.ctxb", "restoration_patch", "The package contains a private file type: resources/t.ctxb"},
      {"docs/save.tar.gz", "doc", "The package contains a private file type: docs/save.tar.gz"},
      {"docs/notes.gz.txt", "doc", ""},
      {"docs/.o", "doc", "The package contains a private file type: docs/.o"},
      {"docs/o", "doc", ""},
      {"docs/x.xdelta3", "doc", "The package contains a private file type: docs/x.xdelta3"},
      {"resources/mod/x.txt", "resource", "The package contains a private folder: resources/mod/x.txt"},
      {"docs/Game", "doc", "The package contains a private folder: docs/Game"},
      {"resources/WHOLE_AOT/a.txt", "resource", "The package contains a private folder: resources/WHOLE_AOT/a.txt"},
      {"resources/modding/x.txt", "resource", ""},
      // A member breaking several rules gets the first message.
      {"romfs/x.bin", "doc", "The package contains a private file type: romfs/x.bin"},
      {"romfs/code.bin", "doc", "The package contains a forbidden file: romfs/code.bin"},
  };
  for (const Case& c : cases) {
    auto checked = inventory::check_public_member(c.path, c.role);
    if (c.message.empty()) {
      // The streamed message is evaluated only when the expectation fails, so the error is not
      // read from a successful result.
      EXPECT_TRUE(checked) << c.path << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message, c.message);
      expect_package_refusal(checked.error());
    }
  }
}

// The smallest manifest that may update an installation, with room for one more member.
inventory::ReleaseManifest update_manifest(JsonObject release, std::vector<JsonValue> extra = {}) {
  // The order matters to callers: the title module is the third record, and the update test
  // changes its role through files[2].
  JsonArray files = {entry("recipes/precompiled-titles.json", "recipe_catalog"), entry("recipes/dir3o.json", "recipes"),
                     entry("titles/dir3o/ostrelin_title_aot.dll", "precompiled_title")};
  // Extra records go after the required ones, so those three keep their positions.
  for (JsonValue& v : extra) files.push_back(std::move(v));
  auto parsed = inventory::parse_manifest("docs/release-manifest.json", manifest_text(std::move(files), std::move(release)));
  // ASSERT cannot be used in a function that returns a value, so a refusal is recorded and the
  // next line still reads the result. Callers must therefore pass only entries that the parser
  // accepts.
  EXPECT_TRUE(parsed) << parsed.error().message;
  return *parsed;
}

// An empty argument leaves the member out altogether instead of writing an empty text, which is
// how the rows without a target or a distribution model are made.
JsonObject release_of(const std::string& target, const std::string& model = "precompiled_title_rom_import_v1") {
  JsonObject o;
  o.append_new("version", "1.0.0");
  if (!target.empty()) o.append_new("target", target);
  if (!model.empty()) o.append_new("distribution_model", model);
  return o;
}

// The manifests are complete except for what a row changes, so the message can be traced to that
// change. The target handed to the check is the system's own, and a release for another one is
// refused by name.
TEST(UpdateManifest, RefusalsInTheirOrder) {
  const std::string target = "x86_64-w64-windows-gnu";
  struct Case {
    std::string name;
    inventory::ReleaseManifest manifest;
    std::string message;
  };
  // Removes the record from the parsed manifest rather than from its text; the check takes the
  // parsed form, so there is no need to parse again.
  auto without = [&](const std::string& path) {
    inventory::ReleaseManifest m = update_manifest(release_of(target));
    std::erase_if(m.files, [&](const inventory::FileRecord& r) { return r.path == path; });
    return m;
  };
  inventory::ReleaseManifest title_with_other_role = update_manifest(release_of(target));
  // The path still lies under titles/, so this row shows that a title module is recognised by its
  // role as well as by its place.
  title_with_other_role.files[2].role = "runtime";

  // A release without a target is judged by the default, x86_64-pc-windows-msvc, and so refused on
  // this system. Names at the package root are matched exactly: Docs/a.txt is outside the allowed
  // folders although docs/a.txt is inside. The root runtime libraries also need their own role,
  // and the message names both the role found and the one required. The rules for public members
  // apply here too, as docs/Game shows.
  const std::vector<Case> cases = {
      {"complete", update_manifest(release_of(target)), ""},
      {"every allowed top-level name", update_manifest(release_of(target), {
          entry("docs/a.txt"), entry("kelvo/a.txt"), entry("source/a.txt"), entry("config/a.txt"),
          entry("runtime/a.txt"), entry("resources/a.txt"), entry("LICENSE"), entry("LICENSES/a.txt"),
          entry("README.md"), entry("OstrelinKelvo.exe", "front_end"), entry("gamecontrollerdb.txt"),
          entry("libc++.dll", "root_runtime_library"), entry("libunwind.dll", "root_runtime_library"),
          entry("shaderc_shared.dll", "root_runtime_library")}), ""},
      {"another target", update_manifest(release_of("x86_64-unknown-linux-gnu")),
       "This package is for x86_64-unknown-linux-gnu, not for this system (x86_64-w64-windows-gnu)"},
      {"no target", update_manifest(release_of("")),
       "This package is for x86_64-pc-windows-msvc, not for this system (x86_64-w64-windows-gnu)"},
      {"another distribution model", update_manifest(release_of(target, "source_build_v1")),
       "This package is not a precompiled public release"},
      {"no distribution model", update_manifest(release_of(target, "")), "This package is not a precompiled public release"},
      {"a root runtime library with another role", update_manifest(release_of(target), {entry("libc++.dll", "runtime")}),
       "The package places libc++.dll at its root with role runtime, not root_runtime_library"},
      {"a root file of its own", update_manifest(release_of(target), {entry("Ostrelin.exe", "runtime")}),
       "The package places a file outside its own folders: Ostrelin.exe"},
      {"a folder name in another case", update_manifest(release_of(target), {entry("Docs/a.txt")}),
       "The package places a file outside its own folders: Docs/a.txt"},
      {"a private member", update_manifest(release_of(target), {entry("docs/Game")}),
       "The package contains a private folder: docs/Game"},
      {"no catalogue", without("recipes/precompiled-titles.json"), "The package has no recipes/precompiled-titles.json"},
      {"no revisions file", without("recipes/dir3o.json"), "The package has no recipes/dir3o.json"},
      {"no title module", without("titles/dir3o/ostrelin_title_aot.dll"),
       "The package has no precompiled title module (titles/ is missing)"},
      {"a title file of another role", title_with_other_role,
       "The package has no precompiled title module (titles/ is missing)"},
  };
  for (const Case& c : cases) {
    auto checked = inventory::check_update_manifest(c.manifest, target);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
    EXPECT_EQ(checked.error().operation, ErrorOperation::PackageVerify) << c.name;
    EXPECT_EQ(checked.error().subject, Subject::Package) << c.name;
    // A package for another system is sound but unusable here, so it has a kind of its own. That
    // is why expect_package_refusal, which demands ArtifactIntegrity, is not used in this loop.
    EXPECT_EQ(checked.error().kind,
              c.message.starts_with("This package is for ") ? ErrorKind::IncompatibleTarget : ErrorKind::ArtifactIntegrity)
        << c.name;
  }

  // Records are judged one by one in manifest order: the first offender names itself.
  auto two = update_manifest(release_of(target), {entry("docs/x.sav"), entry("elsewhere/a.txt")});
  // The first record breaks the file type rule and the second the folder rule. Were one rule run
  // over the whole list before the next, the answer could depend on the rules' order instead of
  // the records'.
  EXPECT_EQ(inventory::check_update_manifest(two, target).error().message,
            "The package contains a private file type: docs/x.sav");
  // An empty list parses but cannot update anything.
  auto empty = inventory::parse_manifest("release-manifest.json", manifest_text({}, release_of(target)));
  ASSERT_TRUE(empty);
  // All three required members are absent, and the catalogue is the one named, so it is looked for
  // first.
  EXPECT_EQ(inventory::check_update_manifest(*empty, target).error().message,
            "The package has no recipes/precompiled-titles.json");
}

}  // namespace package_inventory_test
