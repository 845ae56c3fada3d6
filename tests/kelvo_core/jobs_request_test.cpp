/*
 * Checks how a job request is read and refused before any job exists. A table of malformed
 * requests goes through jobs::start, and each must come back as a request validation error with
 * its exact message. The reader functions are then called directly on small JSON objects, to pin
 * down how absent, null, empty and wrongly typed members differ. One longer test passes paths
 * holding a NUL character through jobs::start and compares a snapshot of the folder and the count
 * of bytes read around each call. The last test covers where the data root and the log end up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "job_runs.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/jobs/request.hpp"
#include "support/temp_dir.hpp"

namespace {

using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace jobs = kelvo_core::jobs;

// Unwraps the result without a check, so it is meant only for literals that do parse to an object.
JsonObject object(const std::string& text) { return *kelvo_base::legacy_json::load_object(text); }

struct RefusalCase {
  std::string request;
  std::string message;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Stage, system error code and paths must all be unset, since the refusal comes before a stage has
// begun or a file has been touched.
TEST_P(Refusal, StartsNothingAndIsARequestValidation) {
  auto started = jobs::start(GetParam().request);
  ASSERT_FALSE(started.has_value());
  const auto& e = started.error();
  EXPECT_EQ(e.message, GetParam().message);
  EXPECT_EQ(e.kind, ErrorKind::InvalidInput);
  EXPECT_EQ(e.operation, ErrorOperation::RequestValidation);
  EXPECT_FALSE(e.stage);
  EXPECT_FALSE(e.os_code);
  EXPECT_TRUE(e.paths.empty());
}

// Ends after a comma inside an open object. Whoever appends to it supplies at least one member and
// the closing brace.
const std::string kHead = R"({"format": "ostrelin_kelvo_request_v1", )";

// The spool_copy rows also fix the order of the checks: with only a destination the complaint is
// about max_bytes, although the source is missing too, and the source is named only once both
// others are good. An empty job name is still a string, so it counts as unknown and not as absent.
// Names are compared with their case, so "Spool_copy" is unknown.
INSTANTIATE_TEST_SUITE_P(
    Requests, Refusal,
    ::testing::Values(
        RefusalCase{"[]", "Invalid Kelvo request: JSON document is not an object"},
        RefusalCase{R"({"format": "ostrelin_kelvo_request_v1", "job": 7})", "Kelvo request has no job"},
        RefusalCase{R"({"format": 1, "job": "spool_copy"})", "Kelvo request format must be ostrelin_kelvo_request_v1"},
        RefusalCase{R"({"job": "spool_copy"})", "Kelvo request format must be ostrelin_kelvo_request_v1"},
        RefusalCase{kHead + R"("job": ""})", "Unknown Kelvo job: "},
        RefusalCase{kHead + R"("job": "Spool_copy"})", "Unknown Kelvo job: Spool_copy"},
        // A job the protocol does not define is unknown.
        RefusalCase{kHead + R"("job": "uninstall"})", "Unknown Kelvo job: uninstall"},
        // An update is refused before any job starts when its request is malformed.
        RefusalCase{kHead + R"("job": "update_plan", "package_root": "p"})",
                    "An update needs source.path (the downloaded ZIP or a package folder)"},
        RefusalCase{kHead + R"("job": "update", "package_root": "p", "source": "x.zip"})",
                    "An update needs source.path (the downloaded ZIP or a package folder)"},
        RefusalCase{kHead + R"("job": "update", "package_root": "p", "source": {"path": "x.zip"}, "allow_unsigned": "yes"})",
                    "allow_unsigned must be a boolean"},
        RefusalCase{kHead + R"("job": "update", "package_root": "p", "source": {"path": "x.zip"}, "relaunch": 1})",
                    "relaunch must be a boolean"},
        RefusalCase{kHead + R"("job": "update", "package_root": "p", "source": {"path": "x.zip"}, "hud_layout": "wide"})",
                    "hud_layout must be \"keep\" or \"standard\""},
        RefusalCase{kHead + R"("job": "spool_copy"})", "spool_copy needs a destination"},
        RefusalCase{kHead + R"("job": "spool_copy", "destination": 5})", "spool_copy needs a destination"},
        RefusalCase{kHead + R"("job": "spool_copy", "destination": "d"})", "spool_copy needs max_bytes"},
        RefusalCase{kHead + R"("job": "spool_copy", "destination": "d", "max_bytes": -1})", "spool_copy needs max_bytes"},
        RefusalCase{kHead + R"("job": "spool_copy", "destination": "d", "max_bytes": 1.5})", "spool_copy needs max_bytes"},
        RefusalCase{kHead + R"("job": "spool_copy", "destination": "d", "max_bytes": "9"})", "spool_copy needs max_bytes"},
        RefusalCase{kHead + R"("job": "spool_copy", "destination": "d", "max_bytes": 9})", "Request has no source"},
        RefusalCase{kHead + R"("job": "spool_copy", "destination": "d", "max_bytes": 9, "source": "x"})",
                    "Request has no source"},
        RefusalCase{kHead + R"("job": "spool_copy", "destination": "d", "max_bytes": 9, "source": {"file": "x"}})",
                    "Source needs a path or a descriptor"}));

TEST(Readers, OptionalText) {
  // One member for each kind of JSON value, so that the loop below can try every wrong type as
  // well as the empty string.
  auto request = object(R"({"a": "x", "b": "", "c": 1, "d": null, "e": [], "f": {}, "g": true})");
  // The first star unwraps the result and leaves the optional. That separates "absent" (a good
  // result holding nothing) from "refused" (an error).
  EXPECT_EQ(*jobs::optional_text(request, "a"), std::optional<std::string>("x"));
  // An explicit null reads the same as a member that is not there.
  EXPECT_EQ(*jobs::optional_text(request, "d"), std::nullopt);
  EXPECT_EQ(*jobs::optional_text(request, "missing"), std::nullopt);
  for (const char* key : {"b", "c", "e", "f", "g"}) {
    auto r = jobs::optional_text(request, key);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().message, std::string(key) + " must be a nonempty string");
  }
}

TEST(Readers, OptionalPathAndPackageRoot) {
  auto request = object(R"({"p": "", "q": 5, "package_root": ""})");
  // Looser than optional_text: an empty string is kept as an empty path, and a value of the wrong
  // type counts as absent where optional_text would refuse it.
  EXPECT_EQ(*jobs::optional_path(request, "p"), std::filesystem::path());
  EXPECT_EQ(*jobs::optional_path(request, "q"), std::nullopt);
  // An empty text is an empty path, with no fallback to the executable's package.
  EXPECT_EQ(*jobs::package_root(request), std::filesystem::path());
  // A number is not a path text, so it counts as absent and the fallback is used. Where that lies
  // depends on the running test program, so only its being absolute is checked.
  auto fallback = jobs::package_root(object(R"({"package_root": 3})"));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->is_absolute());
}

TEST(Readers, Android) {
  // Without the member, or with null in it, the request simply is not for Android, and that is no
  // error.
  EXPECT_TRUE(jobs::android_job(object("{}")).has_value());
  EXPECT_TRUE(jobs::android_job(object(R"({"android": null})")).has_value());
  EXPECT_EQ(jobs::android_job(object(R"({"android": 1})")).error().message, "android must be an object");
  // The members are checked in turn: an empty object is refused for native_library_dir, and once
  // that one is given, an empty profile_root is refused next.
  EXPECT_EQ(jobs::android_job(object(R"({"android": {}})")).error().message, "android.native_library_dir must be a path");
  EXPECT_EQ(jobs::android_job(object(R"({"android": {"native_library_dir": "a", "profile_root": ""}})")).error().message,
            "android.profile_root must be a path");
  auto complete =
      jobs::android_job(object(R"({"android": {"native_library_dir": "a", "profile_root": "b", "cache_dir": "c"}})"));
  // Even a well formed object is refused here, but with IncompatibleTarget, so a caller can tell a
  // request it should correct from a target this program cannot serve.
  ASSERT_FALSE(complete.has_value());
  EXPECT_EQ(complete.error().kind, ErrorKind::IncompatibleTarget);
  EXPECT_EQ(complete.error().message, "Android installations need the Android application's native services");
}

TEST(Readers, InstallSource) {
  kelvo_test::TempDir dir;
  const std::string folder = dir.path().string();
  // The last argument decides how source_kind is treated. With true it must be one of the two
  // accepted words, and it is then believed without a look at the path, which is why "x" need not
  // exist. With false an unusable kind is passed over and the path itself decides.
  auto by_kind = jobs::install_source(object(R"({"source": {"path": "x"}, "source_kind": "extracted_directory"})"), true);
  ASSERT_TRUE(by_kind);
  EXPECT_TRUE(std::holds_alternative<kelvo_core::install::InstallSource::Directory>(by_kind->kind()));
  // No kind is given, so the existing folder on disk settles the guess as a directory.
  auto folder_guess =
      jobs::install_source(object(R"({"source": {"path": )" + kelvo_core_test::quoted(folder) + "}}"), false);
  ASSERT_TRUE(folder_guess);
  EXPECT_TRUE(std::holds_alternative<kelvo_core::install::InstallSource::Directory>(folder_guess->kind()));
  // The kind 4 is ignored in this mode. A path that is no existing folder is taken as a ROM, even
  // when nothing is there, so a missing file is left for the job to report.
  auto file_guess = jobs::install_source(object(R"({"source": {"path": "no/such.3ds"}, "source_kind": 4})"), false);
  ASSERT_TRUE(file_guess);
  EXPECT_TRUE(std::holds_alternative<kelvo_core::install::InstallSource::Rom>(file_guess->kind()));
  // The accepted words are case sensitive, and a value that is not text gets the same message as a
  // wrong word.
  for (const char* kind : {R"("source_kind": "ROM")", R"("source_kind": 4)"}) {
    auto refused = jobs::install_source(object(std::string(R"({"source": {"path": "x"}, )") + kind + "}"), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "source_kind must be \"rom\" or \"extracted_directory\"");
  }
  EXPECT_EQ(jobs::install_source(object(R"({"source_kind": "rom"})"), true).error().message, "Request has no source");
}

// Every path of a request with a NUL character in the middle: the request is refused, naming
// the member, before anything is opened or written. Taken as they stand, the system would cut
// each text at the NUL and act on another file: "in.bin" for "in.bin<NUL>.3ds", "dest/n"
// for "dest/n<NUL>/../../cwd/evil", a log under "data/a" for "data/a<NUL>/../../b".
TEST(Readers, APathWithANulIsRefusedBeforeAnythingHappens) {
  using kelvo_core_test::quoted;
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "in.bin", "hello");
  kelvo_test::write_file(dir / "pkg" / "keep", "k");
  // The shortened forms "dest/n" and "data/a" exist as real folders, so a path cut at the NUL
  // would lead to a place that can be written to, and the snapshot would show it.
  std::filesystem::create_directories(dir / "dest" / "n");
  std::filesystem::create_directories(dir / "data" / "a");
  // Built by count, because a string made from the literal "\0" would stop at the NUL and come out
  // empty.
  const std::string nul(1, '\0');
  // Joins with plain text and not with the path operator, so the parts reach the request exactly
  // as they are written here.
  const auto at = [&](const std::string& rel) { return kelvo_base::os::path_to_utf8(dir.path()) + "/" + rel; };
  const std::string source = quoted(at("in.bin") + nul + ".3ds");
  const std::string good_source = quoted(at("in.bin"));
  const std::string data_root = quoted(at("data/a") + nul + "/../../b");
  const std::string package_root = quoted(at("pkg") + nul + "x");
  const std::string fine = quoted(at("pkg"));

  // The request holds only the members: the test adds kHead in front and the closing brace behind.
  struct Case {
    std::string field, request;
  };
  // Each row spoils one member and keeps the others it needs valid, so the message can only name
  // that one. The Android rows spell the NUL as a JSON escape, which becomes a NUL character only
  // when the request is parsed. They expect the NUL message and not IncompatibleTarget, so the
  // paths have to be looked at before the target is refused.
  const std::vector<Case> cases = {
      {"source.path", R"("job": "spool_copy", "destination": )" + quoted(at("out.bin")) +
                          R"(, "max_bytes": 100, "source": {"path": )" + source + "}"},
      {"destination", R"("job": "spool_copy", "destination": )" + quoted(at("dest/n") + nul + "/../../cwd/evil") +
                          R"(, "max_bytes": 100, "source": {"path": )" + good_source + "}"},
      {"source.path", R"("job": "rom_identify", "source": {"path": )" + source + "}"},
      {"source.path", R"("job": "rom_recognize", "package_root": )" + fine + R"(, "source": {"path": )" + source + "}"},
      {"package_root", R"("job": "rom_recognize", "package_root": )" + package_root + R"(, "source": {"path": )" +
                           good_source + "}"},
      {"data_root", R"("job": "rom_recognize", "package_root": )" + fine + R"(, "data_root": )" + data_root +
                        R"(, "source": {"path": )" + good_source + "}"},
      {"android.native_library_dir", R"("job": "rom_recognize", "package_root": )" + fine + R"(, "source": {"path": )" +
                                         good_source + R"(}, "android": {"native_library_dir": "lib)" + "\\u0000" +
                                         R"(x", "profile_root": "profile", "cache_dir": "cache"})"},
      {"android.cache_dir", R"("job": "rom_recognize", "package_root": )" + fine + R"(, "source": {"path": )" +
                                good_source + R"(}, "android": {"native_library_dir": "lib", "profile_root": "p",)"
                                R"( "cache_dir": "c\u0000"})"},
      {"data_root", R"("job": "game_language", "data_root": )" + data_root},
      {"data_root", R"("job": "game_language", "select": "en", "data_root": )" + data_root},
      {"data_root", R"("job": "hud_layout_preview", "data_root": )" + data_root},
      {"package_root", R"("job": "hud_layout_preview", "package_root": )" + package_root},
  };
  // Lists every entry with its bytes, or "<dir>" for a folder. Directory iteration has no fixed
  // order, so the list is sorted before it is compared.
  const auto snapshot = [&] {
    std::vector<std::pair<std::string, std::string>> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      tree.emplace_back(e.path().generic_string(), e.is_regular_file() ? kelvo_test::read_file(e.path()) : "<dir>");
    std::sort(tree.begin(), tree.end());
    return tree;
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A running total for the process. The snapshot reads files of its own, so the total is taken
    // afresh in each pass and compared before the next snapshot is made.
    const std::uint64_t read_before = kelvo_base::os::bytes_read_total();
    auto started = jobs::start(kHead + c.request + "}");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, c.field + " must not contain a NUL character");
    EXPECT_EQ(started.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(started.error().operation, ErrorOperation::RequestValidation);
    EXPECT_EQ(kelvo_base::os::bytes_read_total(), read_before);
    // A created folder, a new log file or a changed byte anywhere under the temporary folder would
    // show here.
    EXPECT_EQ(snapshot(), before);
  }
}

TEST(Readers, JobDataRootAndLog) {
  kelvo_test::TempDir dir;
  // The null pointer says there is no Android target, so the text given for the data root decides.
  auto root = jobs::job_data_root((dir / "data").string(), dir.path(), nullptr);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, dir.path() / "data");
  // The log goes below the data root found by the same rules, at logs/kelvo.log.
  auto log = jobs::job_log("rom_recognize", (dir / "data").string(), dir.path(), nullptr);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->path(), dir.path() / "data" / "logs" / "kelvo.log");
  kelvo_core::install::AndroidTarget android{dir / "lib", dir / "profile"};
  // With an Android target and no data root in the request, the root is "data" inside the profile
  // folder and not inside the folder passed second. A failed result would also compare unequal to
  // the path.
  EXPECT_EQ(jobs::job_data_root(std::nullopt, dir.path(), &android), dir.path() / "profile" / "data");
}

}  // namespace
