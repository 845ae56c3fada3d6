// The backup manifest: the strict reading of "manifest.json" with every refusal's wording and
// codes, the stored-path rule a restore relies on, and the two renderings.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/data/backup_manifest.hpp"

namespace backup_manifest_cases {

using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Subject;
namespace backup = kelvo_core::backup;

// Sixty-four lowercase hex digits, the form the parser asks of a SHA-256. No data has to hash to
// it, because reading a manifest checks only the digest's form.
const std::string kDigest(64, 'a');

// Fills in valid values for the members the parser requires of a unit, so that a test can spoil
// one of them and know which rule answers. A title_id is left out, since a unit may lack one.
JsonObject unit(const std::string& name, const std::string& kind) {
  return JsonObject{{"name", name},       {"kind", kind},     {"category", "saves"},
                    {"origin", "default"}, {"managed", true}, {"source", "/data/" + name}};
}

// The size is a JsonValue so that a caller can pass any number type. The default of 10 matters to
// the summary test, which adds it to the 32 of the second entry.
JsonObject entry(const std::string& unit_name, const std::string& path, JsonValue size = 10u) {
  return JsonObject{{"unit", unit_name}, {"path", path}, {"size", std::move(size)}, {"sha256", kDigest}};
}

// A manifest of each unit kind, as the writer makes one.
JsonObject good_manifest() {
  // Tests reach into these lists by position. Units 0, 1 and 2 are a directory, a file and a JSON
  // unit; entries 0 and 1 belong to the directory, entry 2 to the file and entry 3 to the JSON
  // unit. The last two have an empty path because such a unit is itself the one file. Add new
  // items at the end, or the indexes in the cases below point at the wrong kind.
  return JsonObject{
      {"format", "ostrelin_backup_v1"},
      {"schema", 1},
      {"created", "2026-12-14T10:00:00Z"},
      {"engine_version", "0.1.0"},
      {"package_version", "1.2.0"},
      {"game", "dir3o"},
      {"recipe", "dir3o-usa"},
      {"platform", "linux_portable"},
      {"units", JsonArray{unit("save_data", "directory"), unit("runtime_config", "file"),
                          unit("touch_preferences", "json")}},
      {"entries", JsonArray{entry("save_data", "slot1/a.sav"), entry("save_data", "slot1/b.sav", 32u),
                            entry("runtime_config", ""), entry("touch_preferences", "")}},
  };
}

// Goes through real bytes, so every case also passes the JSON reader and not just the rules that
// follow it.
std::string bytes_of(const JsonObject& document) { return kelvo_base::legacy_json::pretty_file_bytes(document); }

// No list and an empty list mean different things: without a list any recipe passes, while an
// empty list refuses every recipe that the manifest names.
kelvo_base::Result<backup::Manifest> parse(const std::string& bytes,
                                           std::optional<std::vector<std::string>> supported = std::nullopt) {
  if (!supported) return backup::parse_manifest(bytes, "dir3o", std::nullopt);
  // The span only borrows the strings, which is sound here because the parameter lives until the
  // call returns.
  return backup::parse_manifest(bytes, "dir3o", std::span<const std::string>(*supported));
}

// This helper and the next return a reference into m itself, so assigning through it changes the
// manifest under test. Neither checks the pointers it follows: m must still hold the array, and i
// must lie inside it. Adding an element to the array can end the reference's validity.
JsonObject& unit_at(JsonObject& m, std::size_t i) { return *(*m["units"].as_array())[i].as_object(); }
JsonObject& entry_at(JsonObject& m, std::size_t i) { return *(*m["entries"].as_array())[i].as_object(); }

TEST(BackupManifest, ReadsEveryFieldOfAGoodManifest) {
  // The manifest's recipe is second in this list, so a match has to be found beyond the first
  // element.
  auto parsed = parse(bytes_of(good_manifest()), std::vector<std::string>{"dir3o-eur", "dir3o-usa"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  const backup::Manifest& m = *parsed;
  EXPECT_EQ(m.created, "2026-12-14T10:00:00Z");
  EXPECT_EQ(m.engine_version, "0.1.0");
  EXPECT_EQ(m.package_version, "1.2.0");
  EXPECT_EQ(m.game, "dir3o");
  EXPECT_EQ(m.recipe, "dir3o-usa");
  EXPECT_EQ(m.platform, kelvo_core::inventory::InventoryPlatform::LinuxPortable);
  ASSERT_EQ(m.units.size(), 3u);
  EXPECT_EQ(m.units[0].name, "save_data");
  EXPECT_EQ(m.units[0].kind, backup::UnitKind::Directory);
  EXPECT_EQ(m.units[1].kind, backup::UnitKind::File);
  EXPECT_EQ(m.units[2].kind, backup::UnitKind::Json);
  EXPECT_EQ(m.units[0].category, "saves");
  EXPECT_EQ(m.units[0].origin, "default");
  EXPECT_TRUE(m.units[0].managed);
  EXPECT_EQ(m.units[0].source, "/data/save_data");
  ASSERT_EQ(m.entries.size(), 4u);
  EXPECT_EQ(m.entries[1].unit, "save_data");
  EXPECT_EQ(m.entries[1].path, "slot1/b.sav");
  EXPECT_EQ(m.entries[1].size, 32u);
  EXPECT_EQ(m.entries[1].sha256, kDigest);
  // The archive name is "files/", the unit and the path joined by slashes. With an empty path the
  // slash after the unit is dropped too, as the next line shows.
  EXPECT_EQ(backup::member_name(m.entries[1].unit, m.entries[1].path), "files/save_data/slot1/b.sav");
  EXPECT_EQ(backup::member_name("runtime_config", ""), "files/runtime_config");
}

// These manifests differ from the usual one but break no rule. They guard against a check that
// becomes too strict and turns away backups that could be restored.
TEST(BackupManifest, AcceptsWhatTheRulesLeaveOpen) {
  struct Case {
    const char* name;
    std::function<void(JsonObject&)> change;
    std::optional<std::vector<std::string>> supported;
  };
  // In the last column {} is no list at all, while std::vector<std::string>{} is a list with
  // nothing in it. The null recipe passes even the empty list, because there is no recipe to look
  // up. "SLOT1/A.SAV" passes in "mods" although "save_data" holds "slot1/a.sav", since paths are
  // only compared within one unit.
  const std::vector<Case> cases = {
      {"an empty backup", [](JsonObject& m) { m["units"] = JsonArray{}; m["entries"] = JsonArray{}; }, {}},
      {"null recipe against any list", [](JsonObject& m) { m["recipe"] = nullptr; }, std::vector<std::string>{}},
      {"absent recipe and package version",
       [](JsonObject& m) { m.erase("recipe"); m.erase("package_version"); }, std::vector<std::string>{"x"}},
      {"unlisted recipe when no list is given", [](JsonObject& m) { m["recipe"] = "dir3o-jpn"; }, {}},
      {"a unit named by one underscore",
       [](JsonObject& m) { (*m["units"].as_array()).push_back(unit("_", "file")); }, {}},
      {"a unit name of 64 letters",
       [](JsonObject& m) { (*m["units"].as_array()).push_back(unit(std::string(64, 'z'), "file")); }, {}},
      {"one path in two units",
       [](JsonObject& m) {
         (*m["units"].as_array()).push_back(unit("mods", "directory"));
         (*m["entries"].as_array()).push_back(entry("mods", "SLOT1/A.SAV"));
       },
       {}},
      {"members not named by the format", [](JsonObject& m) { m["comment"] = "extra"; unit_at(m, 0)["x"] = 1; }, {}},
      {"the largest size", [](JsonObject& m) { entry_at(m, 0)["size"] = std::numeric_limits<std::uint64_t>::max(); },
       {}},
  };
  // Each case starts from a new good manifest, so changes do not pile up. The message after << is
  // evaluated only when the expectation fails, so error() is not called on a parsed manifest.
  for (const Case& c : cases) {
    JsonObject m = good_manifest();
    c.change(m);
    auto parsed = parse(bytes_of(m), c.supported);
    EXPECT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message;
  }
  // The three bytes are the UTF-8 byte-order mark, which some editors put before a text file.
  EXPECT_TRUE(parse("\xEF\xBB\xBF" + bytes_of(good_manifest())).has_value()) << "a byte-order mark";
}

// A missing member, the text "yes" and the number 1 all read as false, and none of them makes the
// manifest invalid. Code that uses managed can therefore rely on true having been written as the
// boolean.
TEST(BackupManifest, ManagedIsFalseUnlessItIsTheBooleanTrue) {
  JsonObject m = good_manifest();
  unit_at(m, 0).erase("managed");
  unit_at(m, 1)["managed"] = "yes";
  unit_at(m, 2)["managed"] = 1;
  auto parsed = parse(bytes_of(m));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  for (const auto& u : parsed->units) EXPECT_FALSE(u.managed) << u.name;
}

// One broken rule: the change that breaks it, and the message, kind and reason that must come
// back.
struct Refusal {
  const char* name;
  std::function<void(JsonObject&)> change;
  std::string message;
  ErrorKind kind;
  ErrorReason reason;
  // The default lets a row leave this out, and the recipe is then not checked against a list. Only
  // the two rows about unsupported revisions set it.
  std::optional<std::vector<std::string>> supported = std::nullopt;
};

// The pair that a damaged manifest gets. Rows that spell out other codes concern a foreign format,
// a newer schema or another game, where the file itself may be whole.
constexpr ErrorKind kIntegrity = ErrorKind::ArtifactIntegrity;
constexpr ErrorReason kInvalid = ErrorReason::InvalidBackup;

// The wording and the codes are both fixed here, so a changed message needs a change in its row.
// Some rows break two rules to pin the order of the checks: format 2 with schema 9 must be
// answered by the format rule, and the unit with kind "folder" and name "Bad-Name" by the kind
// rule.
TEST(BackupManifest, RefusesWithTheMessageKindAndReasonOfEachRule) {
  // In the row with control characters, the length 12 keeps the closing NUL inside the name: seven
  // characters up to d, the byte 0x01, three bytes for U+202E and the NUL itself. Without the
  // length the string would end before that NUL, and the expected message would lack its final \0.
  const std::vector<Refusal> cases = {
      {"another format, before the schema",
       [](JsonObject& m) { m["format"] = "ostrelin_backup_v2"; m["schema"] = 9; },
       "This file is not a Ostrelin backup", ErrorKind::UnsupportedFormat, kInvalid},
      {"no format", [](JsonObject& m) { m.erase("format"); }, "This file is not a Ostrelin backup",
       ErrorKind::UnsupportedFormat, kInvalid},
      {"format of another type", [](JsonObject& m) { m["format"] = 1; }, "This file is not a Ostrelin backup",
       ErrorKind::UnsupportedFormat, kInvalid},
      {"schema 2", [](JsonObject& m) { m["schema"] = 2; }, "This backup was made by a newer Kelvo (schema 2)",
       ErrorKind::UnsupportedFormat, ErrorReason::NewerSchema},
      {"schema 0", [](JsonObject& m) { m["schema"] = 0; }, "The backup manifest has no valid schema", kIntegrity,
       kInvalid},
      {"schema -1", [](JsonObject& m) { m["schema"] = -1; }, "The backup manifest has no valid schema", kIntegrity,
       kInvalid},
      {"schema 1.0", [](JsonObject& m) { m["schema"] = 1.0; }, "The backup manifest has no valid schema", kIntegrity,
       kInvalid},
      {"schema as text", [](JsonObject& m) { m["schema"] = "1"; }, "The backup manifest has no valid schema",
       kIntegrity, kInvalid},
      {"no schema", [](JsonObject& m) { m.erase("schema"); }, "The backup manifest has no valid schema", kIntegrity,
       kInvalid},
      {"another game", [](JsonObject& m) { m["game"] = "mm3d"; }, "This backup belongs to another game (mm3d)",
       ErrorKind::IncompatibleTarget, ErrorReason::OtherGame},
      {"the game in other case", [](JsonObject& m) { m["game"] = "DIR3O"; },
       "This backup belongs to another game (DIR3O)", ErrorKind::IncompatibleTarget, ErrorReason::OtherGame},
      {"no game", [](JsonObject& m) { m.erase("game"); }, "The backup manifest has no game", kIntegrity, kInvalid},
      {"unsupported revision", [](JsonObject&) {},
       "This backup belongs to a game revision this package does not support (dir3o-usa)",
       ErrorKind::IncompatibleTarget, ErrorReason::OtherGame, std::vector<std::string>{"dir3o-eur"}},
      {"any revision against an empty list", [](JsonObject&) {},
       "This backup belongs to a game revision this package does not support (dir3o-usa)",
       ErrorKind::IncompatibleTarget, ErrorReason::OtherGame, std::vector<std::string>{}},
      {"recipe of another type", [](JsonObject& m) { m["recipe"] = 3; }, "The backup manifest's recipe is not text",
       kIntegrity, kInvalid},
      {"unknown platform", [](JsonObject& m) { m["platform"] = "Linux_Portable"; },
       "The backup manifest names an unknown platform", kIntegrity, kInvalid},
      {"no platform", [](JsonObject& m) { m.erase("platform"); }, "The backup manifest has no platform", kIntegrity,
       kInvalid},
      {"no units", [](JsonObject& m) { m.erase("units"); }, "The backup has no units", kIntegrity, kInvalid},
      {"units as an object", [](JsonObject& m) { m["units"] = JsonObject{}; }, "The backup has no units", kIntegrity,
       kInvalid},
      {"a unit that is text", [](JsonObject& m) { m["units"].as_array()->push_back("save_data"); },
       "A backup unit is not an object", kIntegrity, kInvalid},
      {"a unit without a name", [](JsonObject& m) { unit_at(m, 1).erase("name"); }, "The backup manifest has no name",
       kIntegrity, kInvalid},
      {"an unknown kind before a bad name",
       [](JsonObject& m) { unit_at(m, 1)["kind"] = "folder"; unit_at(m, 1)["name"] = "Bad-Name"; },
       "A backup unit has an unknown kind", kIntegrity, kInvalid},
      {"a capital letter", [](JsonObject& m) { unit_at(m, 0)["name"] = "Save_data"; },
       "The backup names the unit \"Save_data\" badly or twice", kIntegrity, kInvalid},
      {"a title that is no title id", [](JsonObject& m) { unit_at(m, 0)["title_id"] = "../../0004000000033600"; },
       "The backup names the title of the unit \"save_data\" badly", kIntegrity, kInvalid},
      {"a title of 15 digits", [](JsonObject& m) { unit_at(m, 0)["title_id"] = "000400000003360"; },
       "The backup names the title of the unit \"save_data\" badly", kIntegrity, kInvalid},
      {"a title of another type", [](JsonObject& m) { unit_at(m, 0)["title_id"] = 4; },
       "The backup manifest's title_id is not text", kIntegrity, kInvalid},
      {"a hyphen", [](JsonObject& m) { unit_at(m, 0)["name"] = "save-data"; },
       "The backup names the unit \"save-data\" badly or twice", kIntegrity, kInvalid},
      {"a digit", [](JsonObject& m) { unit_at(m, 0)["name"] = "save2"; },
       "The backup names the unit \"save2\" badly or twice", kIntegrity, kInvalid},
      {"65 letters", [](JsonObject& m) { unit_at(m, 0)["name"] = std::string(65, 'a'); },
       "The backup names the unit \"" + std::string(65, 'a') + "\" badly or twice", kIntegrity, kInvalid},
      {"an empty name", [](JsonObject& m) { unit_at(m, 0)["name"] = ""; },
       "The backup names the unit \"\" badly or twice", kIntegrity, kInvalid},
      {"quotes and control characters shown escaped",
       [](JsonObject& m) { unit_at(m, 0)["name"] = std::string("a\"b\\c\nd\x01\xE2\x80\xAE\0", 12); },
       "The backup names the unit \"a\\\"b\\\\c\\nd\\u{1}\\u{202e}\\0\" badly or twice", kIntegrity, kInvalid},
      {"a unit named twice", [](JsonObject& m) { m["units"].as_array()->push_back(unit("save_data", "file")); },
       "The backup names the unit \"save_data\" badly or twice", kIntegrity, kInvalid},
      {"a unit without a source", [](JsonObject& m) { unit_at(m, 2).erase("source"); },
       "The backup manifest has no source", kIntegrity, kInvalid},
      {"a unit whose origin is not text", [](JsonObject& m) { unit_at(m, 0)["origin"] = nullptr; },
       "The backup manifest has no origin", kIntegrity, kInvalid},
      {"no entries", [](JsonObject& m) { m.erase("entries"); }, "The backup has no entries", kIntegrity, kInvalid},
      {"an entry that is a number", [](JsonObject& m) { m["entries"].as_array()->push_back(5); },
       "A backup entry is not an object", kIntegrity, kInvalid},
      {"an entry without a path", [](JsonObject& m) { entry_at(m, 0).erase("path"); },
       "The backup manifest has no path", kIntegrity, kInvalid},
      {"an entry of no unit", [](JsonObject& m) { entry_at(m, 0)["unit"] = "saves"; },
       "A backup entry names no unit: saves", kIntegrity, kInvalid},
      {"a path below a file unit", [](JsonObject& m) { entry_at(m, 2)["path"] = "x"; },
       "The backup names an unsafe path: runtime_config/x", kIntegrity, kInvalid},
      {"a path below a JSON unit", [](JsonObject& m) { entry_at(m, 3)["path"] = "x"; },
       "The backup names an unsafe path: touch_preferences/x", kIntegrity, kInvalid},
      {"an empty path in a directory unit", [](JsonObject& m) { entry_at(m, 0)["path"] = ""; },
       "The backup names an unsafe path: save_data/", kIntegrity, kInvalid},
      {"a path that leaves the folder", [](JsonObject& m) { entry_at(m, 0)["path"] = "../x"; },
       "The backup names an unsafe path: save_data/../x", kIntegrity, kInvalid},
      {"a path differing only in case",
       [](JsonObject& m) { m["entries"].as_array()->push_back(entry("save_data", "SLOT1/A.SAV")); },
       "The backup lists a file twice: save_data/SLOT1/A.SAV", kIntegrity, kInvalid},
      {"a name differing in a non-ASCII letter's case",
       [](JsonObject& m) {
         // These are a capital and a small a-umlaut, U+00C4 and U+00E4. An ASCII-only lowering
         // would keep them apart, so this row fails if the comparison stops folding other letters.
         // The message shows the second spelling, the one that collided.
         m["entries"].as_array()->push_back(entry("save_data", "\xC3\x84.sav"));
         m["entries"].as_array()->push_back(entry("save_data", "\xC3\xA4.sav"));
       },
       "The backup lists a file twice: save_data/\xC3\xA4.sav", kIntegrity, kInvalid},
      {"a file unit listed twice",
       [](JsonObject& m) { m["entries"].as_array()->push_back(entry("runtime_config", "")); },
       "The backup lists a file twice: runtime_config/", kIntegrity, kInvalid},
      {"size -1", [](JsonObject& m) { entry_at(m, 0)["size"] = -1; }, "A backup entry has no size", kIntegrity,
       kInvalid},
      {"size 1.5", [](JsonObject& m) { entry_at(m, 0)["size"] = 1.5; }, "A backup entry has no size", kIntegrity,
       kInvalid},
      {"size as text", [](JsonObject& m) { entry_at(m, 0)["size"] = "10"; }, "A backup entry has no size", kIntegrity,
       kInvalid},
      {"no size", [](JsonObject& m) { entry_at(m, 0).erase("size"); }, "A backup entry has no size", kIntegrity,
       kInvalid},
      {"no digest", [](JsonObject& m) { entry_at(m, 0).erase("sha256"); }, "The backup manifest has no sha256",
       kIntegrity, kInvalid},
      {"a digest in capitals", [](JsonObject& m) { entry_at(m, 0)["sha256"] = std::string(64, 'A'); },
       "A backup entry has no valid SHA-256", kIntegrity, kInvalid},
      {"a digest one digit short", [](JsonObject& m) { entry_at(m, 0)["sha256"] = std::string(63, 'a'); },
       "A backup entry has no valid SHA-256", kIntegrity, kInvalid},
      {"a digest with a letter past f", [](JsonObject& m) { entry_at(m, 0)["sha256"] = std::string(63, 'a') + "g"; },
       "A backup entry has no valid SHA-256", kIntegrity, kInvalid},
      {"no creation time, read after the entries", [](JsonObject& m) { m.erase("created"); },
       "The backup manifest has no created", kIntegrity, kInvalid},
      {"no engine version", [](JsonObject& m) { m["engine_version"] = 1; },
       "The backup manifest has no engine_version", kIntegrity, kInvalid},
      {"a package version of another type", [](JsonObject& m) { m["package_version"] = false; },
       "The backup manifest's package_version is not text", kIntegrity, kInvalid},
  };
  // The message is compared as a whole, so names quoted inside it are checked along with the
  // wording.
  for (const Refusal& c : cases) {
    JsonObject m = good_manifest();
    c.change(m);
    auto parsed = parse(bytes_of(m), c.supported);
    // An assertion and not an expectation, because the lines below read error(), which a parsed
    // manifest does not have.
    ASSERT_FALSE(parsed.has_value()) << c.name;
    const auto& e = parsed.error();
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.reason, c.reason) << c.name;
    // These codes are the same for each row: the fault lies in the file the user selected, during
    // a restore. No path, system code or stage is attached, since the parser is given bytes and
    // knows of no file.
    EXPECT_EQ(e.subject, Subject::SelectedInput) << c.name;
    EXPECT_EQ(e.operation, ErrorOperation::Restore) << c.name;
    EXPECT_TRUE(e.paths.empty()) << c.name;
    EXPECT_FALSE(e.os_code.has_value()) << c.name;
    EXPECT_FALSE(e.stage.has_value()) << c.name;
  }
}

// Input the JSON reader rejects, or whose top level is not an object, must be refused with the
// reader's own explanation attached.
TEST(BackupManifest, UnreadableBytesNameTheReadersMessage) {
  // Among these are a document that breaks off, an array where an object is needed, and text with
  // the byte 0xFF, which UTF-8 does not contain.
  for (const std::string bytes : {"{\"format\": ", "[1]", "{\"a\": \"\xFF\"}", ""}) {
    auto parsed = parse(bytes);
    ASSERT_FALSE(parsed.has_value()) << bytes;
    // The expected text is taken from the reader itself, so this test holds when the reader's
    // wording changes and checks only that it is passed on.
    const auto reader = kelvo_base::legacy_json::load_object(bytes);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(parsed.error().message, "The backup manifest is not readable: " + reader.error());
    EXPECT_EQ(parsed.error().kind, ErrorKind::ArtifactIntegrity);
    EXPECT_EQ(parsed.error().reason, ErrorReason::InvalidBackup);
  }
}

// The limit is checked on the array's length before any element is read.
TEST(BackupManifest, EntryLimit) {
  // Puts a list of count elements in place of the entries of a good manifest, working on its text.
  // With valid false the elements are plain zeros, which would be refused as "not an object" if
  // one were read.
  auto manifest_with = [](std::size_t count, bool valid) {
    JsonObject m = good_manifest();
    std::string text = bytes_of(m);
    std::string list;
    // A valid element takes 116 characters plus the digits of i and a comma, so 120 is close but
    // not exact. The string still grows when that is too little.
    list.reserve(count * 120);
    for (std::size_t i = 0; i < count; ++i) {
      if (i) list += ',';
      // The number in the path makes each file different, because a repeated path would be refused
      // as listed twice.
      list += valid ? "{\"unit\":\"save_data\",\"path\":\"f" + std::to_string(i) + "\",\"size\":1,\"sha256\":\"" +
                          kDigest + "\"}"
                    : "0";
    }
    // This depends on the pretty form, with one space between the colon and the bracket. The next
    // ']' closes the list because the entries hold no bracket of their own, and substr(end) keeps
    // it for the new list.
    const std::size_t at = text.find("\"entries\": [");
    const std::size_t end = text.find(']', at);
    return text.substr(0, at) + "\"entries\": [" + list + text.substr(end);
  };
  // Exactly the limit is still accepted; the first refusal comes at one more.
  auto at_limit = parse(manifest_with(backup::kMaxManifestEntries, true));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(at_limit->entries.size(), backup::kMaxManifestEntries);
  // The elements are invalid on purpose. Getting the message about too many files, and not one
  // about an entry, shows which check came first.
  auto over = parse(manifest_with(backup::kMaxManifestEntries + 1, false));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "The backup lists too many files");
}

// The rule is the same on each system: a name that Windows could not hold is refused on Linux as
// well, so a backup can be restored on another platform than the one that made it.
TEST(BackupManifest, SafeRelativePaths) {
  // Windows device names are refused in either case, in a subfolder and with an extension, as in
  // "Con.tar.gz". Control characters include U+0085 and U+009F, written as two bytes. The lengths
  // are one past the limits: 1025 bytes for a path and 256 for one component. In "a\x01" "b" the
  // literal is split because the b would otherwise be read as a further hex digit.
  const std::vector<std::string> unsafe = {
      "", "../x", "a/../b", "./a", "a/.", "/x", "a//b", "a/", "c:/x", "C:x", "a\\b", "\\\\server\\share",
      "con.txt", "CON", "Con.tar.gz", "LPT1", "lpt9.log", "com0", "a/aux", "prn", "nul.sav", "name.", "a/b.",
      "name ", "a /b", "a\x01" "b", "tab\there", "a\x7F", "a\xC2\x85" "b", "a\xC2\x9F", "a*b", "a?b", "a\"b",
      "a<b", "a>b", "a|b", "\xFF", std::string(1025, 'a'), std::string(256, 'a'), "a/" + std::string(256, 'b'),
  };
  for (const auto& path : unsafe) EXPECT_FALSE(backup::safe_relative(path)) << path;
  // Near misses of the list above, which catch a rule that grows too wide: COM10 has two digits,
  // LPT has none, and "..hidden" only begins with two dots. A space is refused at the end of a
  // component but not at its start. U+00A0 is the first character after the refused control range.
  const std::vector<std::string> safe = {
      "a", "a/b/c.sav", "COM10", "LPT", "CONIN", "console", ".hidden", "..hidden", "a/ b/c", "a.b.c", "\xC3\xA4.sav",
      "a\xC2\xA0" "b", std::string(255, 'a'), std::string(4, 'a') + "/" + std::string(255, 'b'),
      [] {
        // Each round after the first adds two bytes, so the length runs 1, 3, 5 and stops at 1023,
        // where two more would pass 1024. The result has 512 components, so their number is not
        // what limits a path.
        std::string s;
        while (s.size() + 2 <= 1024) s += s.empty() ? "a" : "/a";
        return s;
      }(),
  };
  for (const auto& path : safe) EXPECT_TRUE(backup::safe_relative(path)) << path;
}

// Writing and reading must be inverse to each other: what to_value() produces has to satisfy the
// rules that the refusal cases enforce.
TEST(BackupManifest, WrittenDocumentReadsBackTheSame) {
  backup::Manifest m;
  m.created = "2026-12-14T10:00:00Z";
  m.engine_version = "0.1.0";
  m.game = "dir3o";
  m.platform = kelvo_core::inventory::InventoryPlatform::MacosApp;
  // The source is only a note of where the data came from, so a Windows path with a non-ASCII
  // letter must survive although it could never be an entry's path. The first two units leave out
  // the last member and so have no title.
  m.units = {{"save_data", backup::UnitKind::Directory, "saves", "explicit", false, "C:\\Saves \xC3\xA4"},
             {"touch_preferences", backup::UnitKind::Json, "settings", "default", true, "/t.json"},
             {"texture_load", backup::UnitKind::Directory, "textures", "default", true, "/t", "0004000000033600"}};
  // The size is the largest 64-bit value. A detour through a double would round it, so this
  // catches a loss of precision in the writer or the reader.
  m.entries = {{"save_data", "x/\xE2\x82\xAC.sav", 18446744073709551615u, kDigest},
               {"touch_preferences", "", 0, std::string(64, '0')}};

  const std::string bytes = kelvo_base::legacy_json::pretty_file_bytes(m.to_value());
  auto back = backup::parse_manifest(bytes, "dir3o", std::nullopt);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Comparing the bytes written the second time covers every member the writer puts out, including
  // those without a check of their own below.
  EXPECT_EQ(kelvo_base::legacy_json::pretty_file_bytes(back->to_value()), bytes);
  EXPECT_FALSE(back->package_version.has_value());
  EXPECT_FALSE(back->recipe.has_value());
  EXPECT_EQ(back->entries[0].size, 18446744073709551615u);
  // Only a texture unit names its title.
  EXPECT_EQ(back->units[2].title_id, std::optional<std::string>("0004000000033600"));
  EXPECT_FALSE(back->units[0].title_id.has_value());
  // The first and the last occurrence are the same, so the member is written once. A unit without
  // a title leaves it out and does not write null, unlike recipe and package_version.
  EXPECT_EQ(bytes.find("\"title_id\""), bytes.rfind("\"title_id\"")) << bytes;
  // None becomes null, and the constant members are written back.
  EXPECT_NE(bytes.find("\"package_version\": null,\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"recipe\": null,\n"), std::string::npos);
  EXPECT_NE(bytes.find("\"schema\": 1,\n"), std::string::npos);
  EXPECT_NE(bytes.find("\"format\": \"ostrelin_backup_v1\",\n"), std::string::npos);
  EXPECT_NE(bytes.find("\"platform\": \"macos_app\",\n"), std::string::npos);
}

// The summary counts files and bytes from the entries, but takes the unit names from the units.
// After the cut only save_data still has entries, yet all three names remain.
TEST(BackupManifest, Summary) {
  auto parsed = parse(bytes_of(good_manifest()));
  ASSERT_TRUE(parsed.has_value());
  parsed->entries.resize(2);  // sizes 10 and 32
  // Without sorting, the members keep the order in which the summary adds them, so the text below
  // fixes that order too. The total is 10 + 32 = 42.
  EXPECT_EQ(kelvo_base::legacy_json::dumps(parsed->summary(), {.sort_keys = false}),
            "{\"created\":\"2026-12-14T10:00:00Z\",\"engine_version\":\"0.1.0\",\"package_version\":\"1.2.0\","
            "\"game\":\"dir3o\",\"recipe\":\"dir3o-usa\",\"platform\":\"linux_portable\",\"files\":2,\"bytes\":42,"
            "\"units\":[\"save_data\",\"runtime_config\",\"touch_preferences\"]}");
  // Sizes a manifest claims may not fit one total; it stays at the largest value.
  parsed->entries[0].size = std::numeric_limits<std::uint64_t>::max();
  // With 32 still in the second entry a plain 64-bit sum would wrap round to 31, so the addition
  // has to stop at the largest value.
  EXPECT_EQ(*parsed->summary().as_object()->find("bytes"), JsonValue(std::numeric_limits<std::uint64_t>::max()));
}

// The codes are stored in backups, so a renamed one would make existing files unreadable. They
// match exactly, with case, and there is no fallback for an unknown one.
TEST(BackupManifest, Codes) {
  for (auto kind : {backup::UnitKind::File, backup::UnitKind::Directory, backup::UnitKind::Json})
    EXPECT_EQ(backup::unit_kind_from_code(backup::code(kind)), kind);
  EXPECT_FALSE(backup::unit_kind_from_code("File").has_value());
  EXPECT_FALSE(backup::unit_kind_from_code("folder").has_value());
  const std::vector<std::string> platforms = {"windows_portable", "linux_portable", "appimage",
                                              "flatpak",          "android",        "macos_app"};
  // The list is in the order of the enum's values, and the cast below compares the two. A platform
  // inserted in the middle of the enum needs the same place here.
  for (std::size_t i = 0; i < platforms.size(); ++i) {
    auto p = backup::platform_from_code(platforms[i]);
    ASSERT_TRUE(p.has_value()) << platforms[i];
    EXPECT_EQ(static_cast<std::size_t>(*p), i);
    // The way back goes through the inventory's own function, so the two modules must agree on the
    // spelling.
    EXPECT_EQ(kelvo_core::inventory::code(*p), platforms[i]);
  }
  EXPECT_FALSE(backup::platform_from_code("windows").has_value());
  EXPECT_FALSE(backup::platform_from_code("AppImage").has_value());
}

}  // namespace backup_manifest_cases
