/*
 * Checks how interior-sun shell caches are validated, recorded and reused, with a scripted service
 * standing in for the runtime that builds them. One half writes a valid manifest with its shell
 * files, spoils one detail and hands both to outputs, which returns a map from file path to digest
 * or a plain failure. The other half runs prepare_interior_sun on a temporary data root and reads
 * the recorded prebuild calls, the progress messages and the entries of the interior-sun folder to
 * tell a build from a reuse. In that half the number of recorded calls is the main evidence: it
 * stays the same when caches are reused and grows by one when they are built.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/shadow_shell.hpp"
#include "kelvo_assets/interior_sun.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sun = kelvo_assets::interior_sun;
using assets_test::ErrorKind;
using assets_test::fails_plainly;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_test::json;

// Passes as a content identity because it is 64 lowercase hex digits; the refusal test varies the
// case, the length and the alphabet one at a time.
const std::string kRomfsSha(64, 'a');
// Fingerprints are 16 lowercase hex digits, leading zeros included. This one is the number 0xa1,
// which some cases pass directly to the fixture, so the two spellings have to change together.
constexpr const char* kInteriorFp = "00000000000000a1";
// Has letters, so the uppercase case really differs from it, and its top bit is set, so it fits an
// unsigned 64-bit number but not a signed one.
constexpr const char* kExteriorFp = "ffeeddccbbaa0099";

std::string sun_text(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// Creates the parent folders first, so a scripted prebuild can write its manifest whether or not
// the folder named in the command exists yet.
void sun_write_json(const fs::path& p, const JsonObject& o) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(o)));
}

// Writes the shell file a room result names, valid unless the test changes it afterwards.
void sun_write_shell(const fs::path& cache, const std::string& fp, bool interior, std::uint32_t a = 2,
                 std::uint32_t b = 1) {
  // The path is relative to the cache and depends on both the fingerprint and the side, so the
  // same fingerprint gives two different names for interior and exterior.
  const fs::path p = cache / kelvo_base::os::path_from_utf8(sun::shell_path(fp, interior));
  fs::create_directories(p.parent_path());
  // The text is parsed as base 16, so "00000000000000a1" becomes 0xa1 in the file. The last two
  // arguments are the record counts, and the fixture sizes the file to fit them.
  kelvo_test::write_file(p, kelvo_fixtures::shadow_shell_bytes(std::stoull(fp, nullptr, 16), interior, a, b));
}

// Derives the path from the same fingerprint and side it stores, so an entry agrees with itself
// until a test overwrites one of the three members.
JsonObject sun_room(const std::string& fp, bool interior, const std::string& status = "built") {
  return JsonObject{{"status", status}, {"fingerprint", fp}, {"interior", interior}, {"path", sun::shell_path(fp, interior)}};
}

// A manifest of two shell files (written) and a fallback, as the runtime writes it.
JsonObject sun_standard_manifest(const fs::path& cache) {
  // Both shells have to be on disk before the manifest is checked, since checking it reads the
  // files it names. The two get different record counts, 2 and 1 against 0 and 3, so their
  // contents differ in more than the fingerprint.
  sun_write_shell(cache, kInteriorFp, true);
  sun_write_shell(cache, kExteriorFp, false, 0, 3);
  // Three entries go with a "rooms" value of 2, so the two numbers need not match. "precomputed"
  // is 1 although no entry has that status, and "runtime_note" is there to show that further
  // members survive the trip.
  return JsonObject{{"format", "ostrelin_interior_sun_v1"},
                    {"criterion_version", 3},
                    {"game_booted", false},
                    {"cache_directory", sun_text(cache)},
                    {"rooms", 2},
                    {"entries", JsonArray{JsonValue(sun_room(kInteriorFp, true)), JsonValue(sun_room(kExteriorFp, false, "hit")),
                                          json(R"({"status": "fallback", "reason": "no sun in this room"})")}},
                    {"precomputed", 1},
                    {"fallback", 1},
                    {"runtime_note", "kept as it is"}};
}

// The runtime as the install side lends it: a digest and a scripted prebuild.
class ScriptedSun final : public sun::InteriorSunService {
 public:
  // Held as a Result so a test can replace it with an error as well as with another digest. A new
  // digest changes the identity the caches are recorded under.
  kelvo_base::Result<std::string> digest = std::string(64, 'c');
  // What the prebuild does; by default writes the standard manifest.
  std::function<kelvo_base::Result<sun::PrebuildOutput>(const sun::PrebuildCommand&)> act =
      [](const sun::PrebuildCommand& c) -> kelvo_base::Result<sun::PrebuildOutput> {
    // The shells are written while the manifest is being composed, so both are in place when the
    // prebuild returns. A default PrebuildOutput counts as a successful run.
    sun_write_json(c.manifest, sun_standard_manifest(c.renderer_cache_directory));
    return sun::PrebuildOutput{};
  };
  // Commands in the order received; the size tells whether a prepare built or reused. A reference
  // to an element is void once a further call is recorded.
  std::vector<sun::PrebuildCommand> calls;

  kelvo_base::Result<std::string> runtime_sha256() override { return digest; }
  kelvo_base::Result<sun::PrebuildOutput> prebuild(const sun::PrebuildCommand& command,
                                                   const kelvo_base::CancelToken&) override {
    // Recorded before the script runs, so a prebuild that fails still counts as a call.
    calls.push_back(command);
    return act(command);
  }
};

// Collects progress messages in order and checks on each report that the stage is the expected
// one. The callback keeps a pointer to this object, so the object must stay in place for as long
// as the callback may be called.
struct SunProgress {
  std::vector<std::string> messages;
  kelvo_assets::Report report() {
    return [this](std::string_view stage, std::string_view message) {
      EXPECT_EQ(stage, "interior-sun");
      messages.emplace_back(message);
    };
  }
};

// One data root with its cache folder, ROM file, service and progress log. Members are initialised
// in the order declared, so dir has to stay first: the paths below are built from it, and it is
// destroyed after everything that points into it.
struct SunSetup {
  kelvo_test::TempDir dir;
  fs::path data = dir / "data";
  fs::path cache = data / "cache" / "renderer";
  fs::path romfs = dir / "romfs.bin";
  ScriptedSun service;
  SunProgress progress;

  SunSetup() {
    // Only the data root is made here. The cache and state folders do not exist until a
    // preparation creates them, so the first run starts from nothing.
    fs::create_directories(data);
    kelvo_test::write_file(romfs, "romfs");
  }

  kelvo_base::Result<JsonObject> prepare(const std::optional<fs::path>& masks = std::nullopt,
                                         const kelvo_base::CancelToken& cancel = kelvo_base::CancelToken()) {
    // Reads data and cache at the time of the call, so a test that moves the folders on disk only
    // has to assign the new paths and call again.
    return sun::prepare_interior_sun(service, data, romfs, kRomfsSha, cache, masks, progress.report(), cancel);
  }

  // Lists whatever lies in the state folder, not just state files, so a staging folder left behind
  // would be counted too. The order is that of the directory and not fixed.
  std::vector<fs::path> state_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty listing instead of an exception; that
    // is the normal situation after a run that failed before anything was recorded.
    for (const auto& e : fs::directory_iterator(data / "interior-sun", ec)) out.push_back(e.path());
    return out;
  }
};

// --- The manifest check -------------------------------------------------------------------

struct ManifestCase {
  std::string name;
  // Runs after the standard manifest and its shells are written, so it may edit either the object
  // in memory or the files on disk.
  std::function<void(JsonObject& manifest, const fs::path& cache)> change;
  std::string failure;  // empty: accepted
};

// GoogleTest finds this by its name and argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

// Returns a reference into the manifest itself, so edits through it change what is checked. It
// dereferences without a test and therefore needs a manifest that still has an "entries" array.
// Adding or resizing entries voids references taken earlier.
JsonArray& sun_entries(JsonObject& m) { return *m.find("entries")->as_array(); }
JsonObject& sun_entry(JsonObject& m, std::size_t i) { return *sun_entries(m)[i].as_object(); }
// Spells the name out: an interior shell is the fingerprint plus ".bin" in "shadow-shells". If
// shell_path used another form, the tests that write through it and patch through this one would
// stop agreeing.
fs::path sun_interior_file(const fs::path& cache) { return cache / "shadow-shells" / (std::string(kInteriorFp) + ".bin"); }

// Rewrites bytes of the interior shell file at `offset`.
void sun_patch_shell(const fs::path& cache, std::size_t offset, const std::string& bytes) {
  std::string content = kelvo_test::read_file(sun_interior_file(cache));
  // Replaces as many bytes as it inserts, so within the file the size stays the same and a refusal
  // comes from the changed field, not from the length.
  content.replace(offset, bytes.size(), bytes);
  kelvo_test::write_file(sun_interior_file(cache), content);
}

// Least significant byte first: 65 becomes 41 00 00 00 and 511 becomes FF 01 00 00. Building the
// string from a list of characters keeps the zero bytes, where a plain C string would end at the
// first one.
std::string sun_le32(std::uint32_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
                     static_cast<char>(v >> 24 & 0xFF)};
}

// Expected texts, one for each level of the check: the manifest as a whole, the content of a shell
// file, its presence, the path that names it, and the fingerprint with its side.
const std::string kBadManifest = "Invalid interior-sun prebuild manifest";
const std::string kBadHeader = "Invalid interior-sun cache header";
const std::string kMissing = "Interior-sun cache is missing";
const std::string kBadPath = "Invalid interior-sun cache path";
const std::string kBadIdentity = "Invalid interior-sun cache identity";

class ManifestCheck : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestCheck, AcceptsOrRefuses) {
  kelvo_test::TempDir dir;
  // Resolved before use, so the folder written into the manifest and the one passed to outputs are
  // spelled alike and a case fails just for the detail it changes.
  const fs::path cache = sun::resolve(dir / "cache");
  JsonObject manifest = sun_standard_manifest(cache);
  GetParam().change(manifest, cache);
  // The object goes in directly, without a trip through JSON text, so values keep the exact type a
  // case gave them, such as 3.0 as a float.
  const auto got = sun::outputs(manifest, cache, kelvo_base::CancelToken());
  if (GetParam().failure.empty()) {
    ASSERT_TRUE(got) << got.error().message;
  } else {
    EXPECT_TRUE(fails_plainly(got, ErrorKind::PreparationFailed, GetParam().failure));
  }
}

// Each case departs from the valid manifest in one respect, with accepted neighbours beside the
// refused ones to mark the limits. The name in the first member becomes part of the test name, so
// it has to be unique and made of letters, digits and underscores. Numbers are not treated alike:
// a criterion of 3.0 is accepted, while a room count of 2.0 is refused.
INSTANTIATE_TEST_SUITE_P(
    InteriorSun, ManifestCheck,
    ::testing::Values(
        ManifestCase{"standard", [](JsonObject&, const fs::path&) {}, ""},
        ManifestCase{"criterion_as_float",
                     [](JsonObject& m, const fs::path&) { m.insert_or_assign("criterion_version", 3.0); }, ""},
        // The same folder on Windows, which compares names without regard to case; on a host
        // whose names are case-sensitive another folder, even one holding the same shells.
        ManifestCase{"cache_named_in_other_letter_case",
                     [](JsonObject& m, const fs::path& c) {
                       // Only the last part of the path changes, here "cache" to "CACHE"; the
                       // parent folder keeps its spelling.
                       std::string name = sun_text(c.filename());
                       // The cast to unsigned char matters because toupper is undefined for
                       // negative values, which bytes above 127 would give where char is signed.
                       for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                       const fs::path other = c.parent_path() / kelvo_base::os::path_from_utf8(name);
                       m.insert_or_assign("cache_directory", sun_text(other));
                       // With a full copy in place, the other folder holds every shell the
                       // manifest names, so the refusal must come from the folder's identity and
                       // not from missing files. On Windows both names already mean the same
                       // folder, and there is nothing to copy.
                       if (kelvo_base::os::host_family() != kelvo_base::os::HostFamily::Windows)
                         fs::copy(c, other, fs::copy_options::recursive);
                     },
                     kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows ? "" : kBadManifest},
        ManifestCase{"cache_named_through_dot_dot",
                     [](JsonObject& m, const fs::path& c) {
                       // Leads down into the shell folder and back up, so it names the same cache
                       // in other words. Accepting it requires comparing locations, not the text
                       // of the paths.
                       m.insert_or_assign("cache_directory", sun_text(c / "shadow-shells" / ".."));
                     },
                     ""},
        ManifestCase{"unchecked_header_bytes_and_extra_members",
                     [](JsonObject& m, const fs::path& c) {
                       // Overwrites the eight bytes at offsets 40 to 47. The file is still
                       // accepted, so these header bytes carry no requirement, unlike the words at
                       // 32 and 36 just before them.
                       sun_patch_shell(c, 40, "\xff\xff\xff\xff\xff\xff\xff\xff");
                       sun_entry(m, 0).insert_or_assign("extra", "ignored");
                     },
                     ""},
        ManifestCase{"smallest_shell",
                     [](JsonObject&, const fs::path& c) { sun_write_shell(c, kInteriorFp, true, 0, 0); }, ""},
        ManifestCase{"same_file_twice",
                     [](JsonObject& m, const fs::path&) { sun_entries(m).push_back(JsonValue(sun_room(kInteriorFp, true, "precomputed"))); },
                     ""},
        ManifestCase{"other_format", [](JsonObject& m, const fs::path&) { m.insert_or_assign("format", "ostrelin_interior_sun_v2"); },
                     kBadManifest},
        ManifestCase{"criterion_as_text", [](JsonObject& m, const fs::path&) { m.insert_or_assign("criterion_version", "3"); },
                     kBadManifest},
        ManifestCase{"game_booted", [](JsonObject& m, const fs::path&) { m.insert_or_assign("game_booted", true); },
                     kBadManifest},
        ManifestCase{"game_booted_missing", [](JsonObject& m, const fs::path&) { m.erase("game_booted"); }, kBadManifest},
        ManifestCase{"game_booted_zero", [](JsonObject& m, const fs::path&) { m.insert_or_assign("game_booted", 0); },
                     kBadManifest},
        ManifestCase{"other_cache",
                     [](JsonObject& m, const fs::path& c) { m.insert_or_assign("cache_directory", sun_text(c / "other")); },
                     kBadManifest},
        ManifestCase{"no_rooms", [](JsonObject& m, const fs::path&) { m.insert_or_assign("rooms", 0); }, kBadManifest},
        ManifestCase{"too_many_rooms", [](JsonObject& m, const fs::path&) { m.insert_or_assign("rooms", 4097); },
                     kBadManifest},
        ManifestCase{"rooms_as_float", [](JsonObject& m, const fs::path&) { m.insert_or_assign("rooms", 2.0); },
                     kBadManifest},
        ManifestCase{"no_entries", [](JsonObject& m, const fs::path&) { m.insert_or_assign("entries", JsonArray{}); },
                     kBadManifest},
        ManifestCase{"too_many_entries",
                     [](JsonObject& m, const fs::path&) {
                       // Keeps the first three entries and fills the rest with copies of one valid
                       // room, so no entry is wrong by itself and the number of them is the reason
                       // for the refusal.
                       sun_entries(m).resize(69633, JsonValue(sun_room(kInteriorFp, true)));
                     },
                     kBadManifest},
        ManifestCase{"unknown_status",
                     [](JsonObject& m, const fs::path&) { sun_entry(m, 0).insert_or_assign("status", "Built"); },
                     "Invalid interior-sun room result"},
        ManifestCase{"room_result_not_an_object",
                     [](JsonObject& m, const fs::path&) { sun_entries(m)[0] = JsonValue("built"); },
                     "Invalid interior-sun room result"},
        ManifestCase{"fallback_without_reason",
                     [](JsonObject& m, const fs::path&) { sun_entry(m, 2).insert_or_assign("reason", ""); },
                     "Unexplained interior-sun fallback"},
        ManifestCase{"uppercase_fingerprint",
                     [](JsonObject& m, const fs::path&) { sun_entry(m, 1).insert_or_assign("fingerprint", "FFEEDDCCBBAA0099"); },
                     kBadIdentity},
        ManifestCase{"short_fingerprint",
                     [](JsonObject& m, const fs::path&) { sun_entry(m, 0).insert_or_assign("fingerprint", "0000000000000a1"); },
                     kBadIdentity},
        ManifestCase{"interior_as_number", [](JsonObject& m, const fs::path&) { sun_entry(m, 0).insert_or_assign("interior", 1); },
                     kBadIdentity},
        // The shell files are named by fingerprint and side and lie in the folder's
        // "shadow-shells" and nowhere else.
        ManifestCase{"interior_name_for_an_exterior_shell",
                     [](JsonObject& m, const fs::path&) {
                       // Path and fingerprint are each well formed, but the entry still says it is
                       // an exterior shell, so the name for the interior side does not belong to
                       // it.
                       sun_entry(m, 1).insert_or_assign("path", sun::shell_path(kExteriorFp, true));
                     },
                     kBadPath},
        ManifestCase{"path_leaving_the_cache",
                     [](JsonObject& m, const fs::path&) {
                       // Climbs out of the cache to a folder of the same name beside it; ending in
                       // the right folder and file name is not enough.
                       sun_entry(m, 0).insert_or_assign("path", "../shadow-shells/" + std::string(kInteriorFp) + ".bin");
                     },
                     kBadPath},
        ManifestCase{"absolute_path",
                     [](JsonObject& m, const fs::path& c) { sun_entry(m, 0).insert_or_assign("path", sun_text(sun_interior_file(c))); },
                     kBadPath},
        ManifestCase{"backslash_path",
                     [](JsonObject& m, const fs::path&) {
                       // On Windows this would open the very same file, yet it is refused there as
                       // well: the path has to match in its text, with a forward slash.
                       sun_entry(m, 0).insert_or_assign("path", "shadow-shells\\" + std::string(kInteriorFp) + ".bin");
                     },
                     kBadPath},
        ManifestCase{"path_in_other_case",
                     [](JsonObject& m, const fs::path&) {
                       // Even where the file system ignores case and would find the file, the
                       // spelling has to be exact, in contrast to the cache folder's own name on
                       // Windows.
                       sun_entry(m, 0).insert_or_assign("path", "Shadow-Shells/" + std::string(kInteriorFp) + ".bin");
                     },
                     kBadPath},
        ManifestCase{"shell_missing", [](JsonObject&, const fs::path& c) { fs::remove(sun_interior_file(c)); }, kMissing},
        ManifestCase{"shell_is_a_folder",
                     [](JsonObject&, const fs::path& c) {
                       // The file has to go first, because create_directories does not replace a
                       // file that already has the name.
                       fs::remove(sun_interior_file(c));
                       fs::create_directories(sun_interior_file(c));
                     },
                     kMissing},
        ManifestCase{"shell_too_small",
                     [](JsonObject&, const fs::path& c) { kelvo_test::write_file(sun_interior_file(c), std::string(47, 'x')); },
                     "Invalid interior-sun cache size"},
        ManifestCase{"shell_too_large",
                     [](JsonObject&, const fs::path& c) { fs::resize_file(sun_interior_file(c), 28000049); },
                     "Invalid interior-sun cache size"},
        ManifestCase{"bad_magic", [](JsonObject&, const fs::path& c) { sun_patch_shell(c, 0, "RSSh"); }, kBadHeader},
        ManifestCase{"version_2", [](JsonObject&, const fs::path& c) { sun_patch_shell(c, 4, sun_le32(2)); }, kBadHeader},
        ManifestCase{"other_fingerprint", [](JsonObject&, const fs::path& c) { sun_patch_shell(c, 8, "\xa2"); }, kBadHeader},
        ManifestCase{"value_64", [](JsonObject&, const fs::path& c) { sun_patch_shell(c, 16, sun_le32(65)); }, kBadHeader},
        ManifestCase{"value_512", [](JsonObject&, const fs::path& c) { sun_patch_shell(c, 20, sun_le32(511)); }, kBadHeader},
        ManifestCase{"too_many_records",
                     [](JsonObject&, const fs::path& c) {
                       // The size fits the counts; the count itself is over its limit.
                       kelvo_test::write_file(sun_interior_file(c), kelvo_fixtures::shadow_shell_bytes(0xa1, true, 1500001, 0));
                     },
                     kBadHeader},
        ManifestCase{"most_records",
                     [](JsonObject&, const fs::path& c) {
                       // Both counts at their highest accepted value in one file. One more of
                       // either, 1500001 or 500001, is refused by the neighbouring cases.
                       kelvo_test::write_file(sun_interior_file(c), kelvo_fixtures::shadow_shell_bytes(0xa1, true, 1500000, 500000));
                     },
                     ""},
        ManifestCase{"too_many_second_records",
                     [](JsonObject&, const fs::path& c) {
                       // The limit applies to each count separately: 500001 records in all is far
                       // below the 2000000 accepted above, but they are all of the second kind.
                       kelvo_test::write_file(sun_interior_file(c), kelvo_fixtures::shadow_shell_bytes(0xa1, true, 0, 500001));
                     },
                     kBadHeader},
        ManifestCase{"side_flag", [](JsonObject&, const fs::path& c) { sun_patch_shell(c, 32, sun_le32(0)); }, kBadHeader},
        ManifestCase{"zero_word", [](JsonObject&, const fs::path& c) { sun_patch_shell(c, 36, sun_le32(1)); }, kBadHeader},
        ManifestCase{"size_off_the_formula",
                     [](JsonObject&, const fs::path& c) {
                       // One byte more than the counts call for. The size is still within the
                       // general bounds, so the complaint is about the header and not about the
                       // size.
                       kelvo_test::write_file(sun_interior_file(c), kelvo_test::read_file(sun_interior_file(c)) + "x");
                     },
                     kBadHeader}),
    [](const auto& info) { return info.param.name; });

TEST(InteriorSun, OutputsMapEachFileOnceToItsDigest) {
  kelvo_test::TempDir dir;
  const fs::path cache = sun::resolve(dir / "cache");
  JsonObject manifest = sun_standard_manifest(cache);
  // Names the interior shell a second time under another status. The map below still has two
  // members: the repeat adds none, and neither does the fallback entry.
  sun_entries(manifest).push_back(JsonValue(sun_room(kInteriorFp, true, "hit")));
  const auto got = sun::outputs(manifest, cache, kelvo_base::CancelToken());
  ASSERT_TRUE(got) << got.error().message;
  // Keys are the relative paths as the manifest gives them, and values are the SHA-256 of the
  // whole file, header included.
  const JsonObject want{
      {sun::shell_path(kInteriorFp, true), kelvo_base::hashing::sha256_hex(kelvo_test::read_file(sun_interior_file(cache)))},
      {sun::shell_path(kExteriorFp, false),
       kelvo_base::hashing::sha256_hex(kelvo_test::read_file(cache / sun::shell_path(kExteriorFp, false)))}};
  EXPECT_EQ(*got, want);
}

// A shell folder that leads out of the cache folder is refused although the names are right.
TEST(InteriorSun, ShellsReachedThroughALinkOutOfTheCacheAreRefused) {
  kelvo_test::TempDir dir;
  const fs::path cache = sun::resolve(dir / "cache");
  JsonObject manifest = sun_standard_manifest(cache);
  // Moves the real folder away so that a link can take its name. The shells stay intact and
  // readable through the link, which leaves their location as the only thing wrong.
  fs::rename(cache / "shadow-shells", dir / "elsewhere");
  // Returns the reason as text when the host will not create the link; an empty text means it was
  // made. Without a link there is nothing to check, so the test is skipped.
  if (std::string why = kelvo_test::make_symlink(dir / "elsewhere", cache / "shadow-shells"); !why.empty())
    GTEST_SKIP() << why;
  EXPECT_TRUE(fails_plainly(sun::outputs(manifest, cache, kelvo_base::CancelToken()), ErrorKind::PreparationFailed, kMissing));
}

TEST(InteriorSun, LegacyValueTexts) {
  // An absent value and a JSON null are different inputs: the first gives "0", the second "None".
  // Lists and objects come out without spaces and keep the order of their members, so "b" stays
  // ahead of "a".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "0"},     {"null", "None"},           {"true", "True"},   {"false", "False"},
      {"7", "7"},              {"-2", "-2"},               {"2.5", "2.5"},     {"1e16", "1e+16"},
      {"\"x y\"", "x y"},      {"[1, \"a\"]", "[1,\"a\"]"}, {"{\"b\": 1, \"a\": [true]}", "{\"b\":1,\"a\":[true]}"}};
  for (const auto& [input, want] : cases) {
    // Holds the parsed value in a local, because py_str takes a pointer and the value has to live
    // until the call returns; a null pointer means absent.
    const std::optional<JsonValue> v = input ? std::optional<JsonValue>(json(*input)) : std::nullopt;
    EXPECT_EQ(sun::py_str(v ? &*v : nullptr), want) << (input ? *input : "absent");
  }
}

// --- Preparation: build, reuse, relocation ------------------------------------------------

TEST(InteriorSun, AnIdentityNotInLowercaseHexIsRefusedBeforeTheRuntimeRuns) {
  // One fault each: right length but uppercase, one digit short, and a letter just past the hex
  // digits.
  for (const std::string& sha : {std::string(64, 'A'), std::string(63, 'a'), std::string(64, 'g')}) {
    SunSetup s;
    // Called directly because the prepare helper passes a fixed, valid identity.
    const auto got = sun::prepare_interior_sun(s.service, s.data, s.romfs, sha, s.cache, std::nullopt, s.progress.report(),
                                               kelvo_base::CancelToken());
    EXPECT_TRUE(fails_plainly(got, ErrorKind::InvalidInput, "Invalid RomFS content identity")) << sha;
    EXPECT_TRUE(s.service.calls.empty());
  }
}

TEST(InteriorSun, BuildsRecordsAndThenReuses) {
  SunSetup s;
  const auto first = s.prepare();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(s.service.calls.size(), 1u);
  // Refers into the service's list of calls, so it may be used only until another prebuild is
  // recorded; the second preparation below records none.
  const sun::PrebuildCommand& command = s.service.calls[0];
  EXPECT_EQ(command.romfs, sun::resolve(s.romfs));
  EXPECT_EQ(command.renderer_cache_directory, sun::resolve(s.cache));
  EXPECT_EQ(command.manifest.filename(), "result.json");
  EXPECT_EQ(command.manifest.parent_path().parent_path(), sun::resolve(s.data) / "interior-sun");
  EXPECT_TRUE(sun_text(command.manifest.parent_path().filename()).starts_with(".preparing-"));
  EXPECT_FALSE(command.mask_table);
  // The staging folder is gone; one state file is left.
  EXPECT_FALSE(fs::exists(command.manifest.parent_path()));
  ASSERT_EQ(s.state_files().size(), 1u);

  EXPECT_EQ(first->find("receipt_reused")->as_bool(), false);
  EXPECT_EQ(*first->find("runtime_note"), JsonValue("kept as it is"));
  EXPECT_EQ(s.progress.messages,
            (std::vector<std::string>{"Preparing interior sun from your ROM (offline)...",
                                      "Interior sun ready: 2 caches (1 from the release table), 1 native fallbacks"}));

  // The state file is named by the digest of the identity's sorted, spaced text, and holds the
  // identity, the output map and the manifest as read.
  std::string cache_text;
  // The identity is hashed as JSON text, in which a backslash is written twice. Without this the
  // expected digest would be wrong for Windows paths.
  for (char c : sun_text(sun::resolve(s.cache))) cache_text += c == '\\' ? std::string("\\\\") : std::string(1, c);
  // Members stand in alphabetical order, with a space after each colon and comma. Every character
  // counts, since the digest of this text is the state's file name: a change of spacing or order
  // would make the lookup by name miss states already written. No member for a mask table appears
  // when none is given.
  const std::string identity_text = "{\"cache_directory\": \"" + cache_text + "\", \"criterion_version\": 3, " +
                                    "\"romfs_sha256\": \"" + kRomfsSha + "\", \"runtime_sha256\": \"" +
                                    std::string(64, 'c') + "\"}";
  EXPECT_EQ(s.state_files()[0].filename(), kelvo_base::hashing::sha256_hex(identity_text) + ".json");
  const auto state = kelvo_base::fsutil::load_json_object(s.state_files()[0]);
  ASSERT_TRUE(state);
  // Both sides are written out with sorted keys, so the order in which the state file stores the
  // members does not matter here.
  EXPECT_EQ(kelvo_base::legacy_json::dumps(*state->find("identity"), {.sort_keys = true}),
            kelvo_base::legacy_json::dumps(json(identity_text), {.sort_keys = true}));
  EXPECT_EQ(state->find("outputs")->as_object()->size(), 2u);
  JsonObject manifest_as_read = *first;
  // This member is added to what the caller receives and is not part of the stored manifest, so it
  // has to be taken off before the two are compared.
  manifest_as_read.erase("receipt_reused");
  EXPECT_EQ(*state->find("result"), JsonValue(manifest_as_read));

  s.progress.messages.clear();
  const auto second = s.prepare();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(s.service.calls.size(), 1u) << "reused caches need no prebuild";
  EXPECT_EQ(second->find("receipt_reused")->as_bool(), true);
  EXPECT_EQ(s.progress.messages, std::vector<std::string>{"Reusing offline interior sun..."});
}

// Every recorded cache file is checked again on reuse: a removed, changed or rewritten file, or
// another mask table, has the runtime build again.
TEST(InteriorSun, ChangedCachesOrInputsAreBuiltAgain) {
  // Each change is made after a first successful preparation and takes away one condition for
  // reuse: a shell, its content, the matching identity or a readable state. None of them may
  // surface as an error; the next run has to succeed by building.
  const std::vector<std::pair<std::string, std::function<void(SunSetup&)>>> changes = {
      {"removed shell", [](SunSetup& s) { fs::remove(sun_interior_file(sun::resolve(s.cache))); }},
      {"rewritten shell",
       [](SunSetup& s) { sun_patch_shell(sun::resolve(s.cache), 48, "changed record"); }},
      {"state of another identity", [](SunSetup& s) { s.service.digest = std::string(64, 'd'); }},
      {"unreadable state",
       [](SunSetup& s) { kelvo_test::write_file(s.state_files()[0], "{not json"); }},
      // Refused by the bounded read without being read or waited on (where the host has no
      // FIFOs or /dev/zero, the state is simply gone).
      {"a 1 GiB state", [](SunSetup& s) { fs::resize_file(s.state_files()[0], std::uint64_t{1} << 30); }},
      {"a FIFO as the state",
       [](SunSetup& s) {
         // The path is copied before the file is removed, since afterwards the listing would be
         // empty and have no first element.
         const fs::path state = s.state_files()[0];
         fs::remove(state);
         (void)kelvo_test::make_fifo(state);
       }},
      {"a link to /dev/zero as the state",
       [](SunSetup& s) {
         const fs::path state = s.state_files()[0];
         fs::remove(state);
         if (kelvo_base::os::host_family() != kelvo_base::os::HostFamily::Windows)
           (void)kelvo_test::make_symlink("/dev/zero", state);
       }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh setup for each change, so the expected count is always two: one call from the first
    // preparation and one from the rebuild.
    SunSetup s;
    ASSERT_TRUE(s.prepare());
    change(s);
    s.progress.messages.clear();
    const auto again = s.prepare();
    ASSERT_TRUE(again) << name << ": " << again.error().message;
    EXPECT_EQ(s.service.calls.size(), 2u) << name;
    EXPECT_EQ(again->find("receipt_reused")->as_bool(), false) << name;
    EXPECT_EQ(s.progress.messages.front(), "Preparing interior sun from your ROM (offline)...") << name;
  }
}

TEST(InteriorSun, TheMaskTableIsPartOfTheIdentity) {
  SunSetup s;
  const fs::path masks = s.dir / "masks.bin";
  kelvo_test::write_file(masks, "masks 1");
  ASSERT_TRUE(s.prepare(masks));
  ASSERT_EQ(s.service.calls.size(), 1u);
  EXPECT_EQ(s.service.calls[0].mask_table, sun::resolve(masks));
  ASSERT_TRUE(s.prepare(masks));
  EXPECT_EQ(s.service.calls.size(), 1u);
  // Same path, new content: the count rises from 1 to 2, so the identity follows what is in the
  // table and not where it lies.
  kelvo_test::write_file(masks, "masks 2");
  ASSERT_TRUE(s.prepare(masks));
  EXPECT_EQ(s.service.calls.size(), 2u);
  // Without a table the identity is a third one, although the ROM, runtime and cache folder are
  // unchanged, so neither earlier state serves it.
  ASSERT_TRUE(s.prepare());
  EXPECT_EQ(s.service.calls.size(), 3u);
  EXPECT_EQ(s.state_files().size(), 3u) << "states of other identities are left alone";
}

// Moving the whole data root keeps the caches: the old state is found, checked at the new
// place, written under the new identity and the old one removed.
TEST(InteriorSun, AMovedDataRootReusesItsCaches) {
  SunSetup s;
  ASSERT_TRUE(s.prepare());
  const fs::path moved = s.dir / "Moved Data";
  // Caches and state folder move together. The state still names the old cache folder in its
  // identity, so its file name no longer matches and it has to be found by looking through the
  // folder.
  fs::rename(s.data, moved);
  s.data = moved;
  // The place relative to the data root, cache/renderer, is the same as before, which is what
  // relocation relies on.
  s.cache = moved / "cache" / "renderer";
  s.progress.messages.clear();
  const auto got = s.prepare();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(s.service.calls.size(), 1u);
  EXPECT_EQ(got->find("receipt_reused")->as_bool(), true);
  // The returned manifest names the new folder, so it is adjusted on reuse and not handed back as
  // it was stored.
  EXPECT_EQ(*got->find("cache_directory"), JsonValue(sun_text(sun::resolve(s.cache))));
  EXPECT_EQ(s.progress.messages, std::vector<std::string>{"Reusing offline interior sun..."});
  ASSERT_EQ(s.state_files().size(), 1u) << "the old state is replaced";
  const auto state = kelvo_base::fsutil::load_json_object(s.state_files()[0]);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->find("identity")->as_object()->find("cache_directory"), JsonValue(sun_text(sun::resolve(s.cache))));
  // The new state serves directly from now on.
  s.progress.messages.clear();
  ASSERT_TRUE(s.prepare());
  EXPECT_EQ(s.service.calls.size(), 1u);
}

// Entries of the state folder that cannot be read as a state are passed over: the state that
// fits is still found after them in the listing's order.
TEST(InteriorSun, RelocationPassesOverStatesItCannotRead) {
  SunSetup s;
  ASSERT_TRUE(s.prepare());
  const fs::path states = s.data / "interior-sun";
  // Four entries with state-like names that fail at different steps: a folder, text that is not
  // JSON, JSON that is not an object, and an object whose identity is a number. They are placed
  // before the move, so they travel with the good state.
  fs::create_directories(states / "0.json");
  kelvo_test::write_file(states / "1.json", "{not json");
  kelvo_test::write_file(states / "2.json", "[]");
  kelvo_test::write_file(states / "3.json", R"({"identity": 5})");
  const fs::path moved = s.dir / "moved";
  fs::rename(s.data, moved);
  s.data = moved;
  s.cache = moved / "cache" / "renderer";
  const auto got = s.prepare();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(s.service.calls.size(), 1u) << "the caches were built again";
  EXPECT_EQ(got->find("receipt_reused")->as_bool(), true);
}

TEST(InteriorSun, RelocationNeedsTheSameCachesAtTheSamePlaceInsideTheDataRoot) {
  // Each entry does its own first preparation, because the point at which the folders move
  // differs. An ASSERT in a lambda leaves just that lambda, so the loop checks the number of calls
  // again before it goes on.
  const std::vector<std::pair<std::string, std::function<void(SunSetup&)>>> moves = {
      // The cache folder is not inside the data root: nothing to relocate from.
      {"cache outside the data root",
       [](SunSetup& s) {
         const fs::path outside = s.dir / "outside-cache";
         s.cache = outside;
         ASSERT_TRUE(s.prepare());
         const fs::path moved = s.dir / "moved-cache";
         fs::rename(outside, moved);
         s.cache = moved;
       }},
      // Inside the data root, but at another place relative to it.
      {"cache moved within the data root",
       [](SunSetup& s) {
         ASSERT_TRUE(s.prepare());
         // The shells and the rest of the data root are untouched, but cache/renderer has become
         // cache/renderer-2, so the recorded relative place no longer fits.
         fs::rename(s.cache, s.data / "cache" / "renderer-2");
         s.cache = s.data / "cache" / "renderer-2";
       }},
      {"a cache file changed on the way",
       [](SunSetup& s) {
         ASSERT_TRUE(s.prepare());
         const fs::path moved = s.dir / "moved";
         fs::rename(s.data, moved);
         s.data = moved;
         s.cache = moved / "cache" / "renderer";
         // Changed after the move, so the state is found at the right relative place and has to be
         // turned down on the content of the file.
         sun_patch_shell(sun::resolve(s.cache), 48, "changed record");
       }},
  };
  for (const auto& [name, move] : moves) {
    SunSetup s;
    move(s);
    ASSERT_EQ(s.service.calls.size(), 1u) << name;
    const auto got = s.prepare();
    ASSERT_TRUE(got) << name << ": " << got.error().message;
    EXPECT_EQ(s.service.calls.size(), 2u) << name;
    EXPECT_EQ(got->find("receipt_reused")->as_bool(), false) << name;
  }
}

TEST(InteriorSun, AFailedRunEndsWithTheTailOfItsOutput) {
  SunSetup s;
  // 4,002 characters, most of two bytes: the message keeps the last 4,000 characters, not bytes.
  std::string out = "xyz";
  for (int i = 0; i < 3999; ++i) out += "\xc3\xa9";
  s.service.act = [&](const sun::PrebuildCommand&) -> kelvo_base::Result<sun::PrebuildOutput> {
    // Standard output, standard error and exit code, in that order; a code other than 0 marks the
    // run as failed.
    return sun::PrebuildOutput{out, "", -1};
  };
  auto got = s.prepare();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::PreparationFailed);
  // Three characters plus 3999 make 4002, so the first two, "xy", are dropped and "z" leads the
  // tail. The kept 4000 characters take 7999 bytes; a cut by bytes would leave a different tail.
  // Comparing inside EXPECT_TRUE keeps a failure from printing the whole text.
  EXPECT_TRUE(got.error().message == "Interior-sun preparation failed: " + out.substr(2))
      << got.error().message.substr(0, 40);
  // Standard error wins when it has anything.
  s.service.act = [&](const sun::PrebuildCommand&) -> kelvo_base::Result<sun::PrebuildOutput> {
    return sun::PrebuildOutput{"out", "loader failed", 5};
  };
  EXPECT_TRUE(fails_plainly(s.prepare(), ErrorKind::PreparationFailed, "Interior-sun preparation failed: loader failed"));
  EXPECT_TRUE(s.state_files().empty()) << "no state and no staging folder is left";
}

TEST(InteriorSun, FailuresOfTheServiceAndOfTheManifestAreReturned) {
  {
    SunSetup s;
    // The kind and the text both have to come through unchanged, not wrapped as a failed
    // preparation. The digest is needed for the identity, so the failure comes before a prebuild
    // is started.
    s.service.digest = kelvo_base::fail(kelvo_base::KelvoError::make(ErrorKind::ArtifactIntegrity, "runtime changed"));
    EXPECT_TRUE(fails_plainly(s.prepare(), ErrorKind::ArtifactIntegrity, "runtime changed"));
    EXPECT_TRUE(s.service.calls.empty());
  }
  {
    SunSetup s;
    s.service.act = [](const sun::PrebuildCommand&) -> kelvo_base::Result<sun::PrebuildOutput> {
      return kelvo_base::fail(kelvo_base::KelvoError::cancelled());
    };
    EXPECT_TRUE(fails_plainly(s.prepare(), ErrorKind::Cancelled, "The operation was cancelled"));
  }
  {
    // A run that reports success but writes a manifest without the shells it names.
    SunSetup s;
    s.service.act = [](const sun::PrebuildCommand& c) -> kelvo_base::Result<sun::PrebuildOutput> {
      // The manifest has to be composed first, because doing so writes the shells; removing one
      // before that would have no effect.
      JsonObject m = sun_standard_manifest(c.renderer_cache_directory);
      fs::remove(sun_interior_file(c.renderer_cache_directory));
      sun_write_json(c.manifest, m);
      return sun::PrebuildOutput{};
    };
    EXPECT_TRUE(fails_plainly(s.prepare(), ErrorKind::PreparationFailed, kMissing));
    EXPECT_TRUE(s.state_files().empty());
  }
  {
    SunSetup s;
    // Reports success without writing a manifest at all. The run's own word is not enough, and the
    // failure comes from reading the result file; just the start of the message is compared.
    s.service.act = [](const sun::PrebuildCommand&) -> kelvo_base::Result<sun::PrebuildOutput> { return sun::PrebuildOutput{}; };
    const auto got = s.prepare();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("Cannot read ")) << got.error().message;
  }
  {
    // A set token stops the hashing of the mask table.
    SunSetup s;
    const fs::path masks = s.dir / "masks.bin";
    kelvo_test::write_file(masks, "masks");
    kelvo_base::CancelToken token;
    // Set before the preparation starts, so the first step that looks at the token has to stop,
    // and no prebuild may follow.
    token.cancel();
    EXPECT_TRUE(fails_plainly(s.prepare(masks, token), ErrorKind::Cancelled, "The operation was cancelled"));
    EXPECT_TRUE(s.service.calls.empty());
  }
}

TEST(InteriorSun, TheClosingMessageCountsWithoutTheOptionalMembers) {
  SunSetup s;
  s.service.act = [](const sun::PrebuildCommand& c) -> kelvo_base::Result<sun::PrebuildOutput> {
    JsonObject m = sun_standard_manifest(c.renderer_cache_directory);
    // The entries still hold one fallback, yet the message below says 0: these two numbers are
    // taken from the manifest's members, with 0 for an absent one, and are not counted from the
    // entries.
    m.erase("precomputed");
    m.erase("fallback");
    sun_write_json(c.manifest, m);
    return sun::PrebuildOutput{};
  };
  ASSERT_TRUE(s.prepare());
  EXPECT_EQ(s.progress.messages.back(), "Interior sun ready: 2 caches (0 from the release table), 0 native fallbacks");
}

}  // namespace
