/*
 * Proves package files against their catalog records before anything uses them. A record's path is
 * first turned into a location under the package root, then links are refused along the way, and
 * last the size and digest of the file are compared with the record. Most tests start from one
 * good file and record and spoil a single detail, so the error shows which of these steps refused.
 * The last test sets a folder that stays set for the whole process; the other tests keep away from
 * the lib/arm64-v8a paths it redirects.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "catalog_test_support.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_test::Failure;
using catalog_test::fails_with;
using catalog_test::json;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
namespace precompiled = kelvo_catalog::precompiled;

constexpr auto kVerify = ErrorOperation::PackageVerify;

// Of the three integrity failures below, only this one carries a reason, MissingModule, which sets
// an absent file apart from a damaged or linked one. The messages quote the path as the record
// spells it, not the full location on disk.
Failure missing(const std::string& rel) {
  return {ErrorKind::ArtifactIntegrity, "Precompiled artifact is missing: " + rel, kVerify, ErrorReason::MissingModule};
}
Failure damaged(const std::string& rel) {
  return {ErrorKind::ArtifactIntegrity, "Precompiled artifact failed integrity validation: " + rel, kVerify};
}
Failure linked(const std::string& rel) {
  return {ErrorKind::ArtifactIntegrity, "Linked precompiled artifact is forbidden: " + rel, kVerify};
}

// SetUp writes a file of 3000 bytes and keeps the record that describes it. The package root is
// the temporary directory itself.
class CheckedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { record_ = fx::write_artifact(root(), "runtime/Ostrelin.exe", 3000, 5); }
  const fs::path& root() const { return dir_.path(); }
  // Works on a copy, so record_ stays valid and one test can derive many broken records from it.
  JsonValue with(const char* member, JsonValue value) const {
    JsonObject r = record_;
    r[member] = std::move(value);
    return JsonValue(std::move(r));
  }
  // Returns an empty string on success and otherwise the reason why no link could be made, which
  // the tests use to skip.
  std::string make_link(const fs::path& target, const fs::path& link) { return kelvo_test::make_symlink(target, link); }

  kelvo_test::TempDir dir_;
  JsonObject record_;
};

TEST_F(CheckedFileTest, AProvenFileIsReturned) {
  auto path = precompiled::checked_file(root(), JsonValue(record_), CancelToken());
  ASSERT_TRUE(path.has_value()) << path.error().message;
  // equivalent() asks whether both paths lead to the same file, so the returned spelling is free
  // to differ from the recorded one.
  EXPECT_TRUE(fs::equivalent(*path, root() / "runtime" / "Ostrelin.exe"));
  // Spellings of the same relative path, and sizes equal under the legacy rules.
  for (const JsonValue& record : {with("path", JsonValue("runtime/./Ostrelin.exe")),
                                  with("path", JsonValue("runtime\\Ostrelin.exe")),
                                  with("path", JsonValue("runtime//Ostrelin.exe")), with("bytes", JsonValue(3000.0))})
    EXPECT_TRUE(precompiled::checked_file(root(), record, CancelToken()).has_value());
}

TEST_F(CheckedFileTest, RefusesPathsThatCouldLeaveThePackage) {
  // "runtime/../../x" begins inside the package but ends one level above it: down into runtime,
  // back to the root, then up once more. Drive and server paths are refused with no condition on
  // the platform running the test. The messages quote the path in escaped form, so each backslash
  // is doubled there and doubled once more in the C++ literal.
  const struct {
    JsonValue path;
    const char* message;
  } cases[] = {
      {JsonValue("../runtime.exe"), "unsafe relative path: '../runtime.exe'"},
      {JsonValue("runtime/../../x"), "unsafe relative path: 'runtime/../../x'"},
      {JsonValue("C:/x"), "unsafe relative path: 'C:/x'"},
      {JsonValue("/x"), "unsafe relative path: '/x'"},
      {JsonValue("\\\\server\\share\\x"), "unsafe relative path: '\\\\\\\\server\\\\share\\\\x'"},
      {JsonValue(""), "unsafe relative path: ''"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(fails_with(precompiled::checked_file(root(), with("path", c.path), CancelToken()),
                           {ErrorKind::InvalidInput, c.message}))
        << c.message;
  // A record without a path is treated like one with an empty path and gives the same message.
  JsonObject no_path = record_;
  no_path.erase("path");
  EXPECT_TRUE(fails_with(precompiled::checked_file(root(), JsonValue(no_path), CancelToken()),
                         {ErrorKind::InvalidInput, "unsafe relative path: ''"}));
  // Other values stand as their legacy text: a number names a file called "5".
  EXPECT_TRUE(fails_with(precompiled::checked_file(root(), with("path", JsonValue(5)), CancelToken()), missing("5")));
  // artifact_path applies the rule to a bare path, without a record or an existing file, so
  // callers that only need a location get the same protection against leaving the root.
  for (const char* text : {"../runtime.exe", "/etc/passwd", "C:\\Windows", ""})
    EXPECT_TRUE(fails_with(precompiled::artifact_path(root(), text),
                           {ErrorKind::InvalidInput, "unsafe relative path: " + kelvo_base::pyvalue::repr_str(text)}))
        << text;
}

// The system would take the name only up to the NUL: the record below would prove
// runtime/Ostrelin.exe under another name.
TEST_F(CheckedFileTest, RefusesAPathWithANul) {
  // Joining std::string objects keeps the NUL and the text after it. A single literal would have
  // been cut at the NUL on conversion, and the test would have used the valid path.
  const std::string cut = std::string("runtime/Ostrelin.exe") + '\0' + ".txt";
  const Failure refused{ErrorKind::InvalidInput, "precompiled artifact path must not contain a NUL character"};
  // The record's size and digest fit the file that the shortened name would open, so neither could
  // expose the difference. The refusal therefore has to come from the path, at all three entry
  // points.
  EXPECT_TRUE(fails_with(precompiled::checked_file(root(), with("path", JsonValue(cut)), CancelToken()), refused));
  EXPECT_TRUE(fails_with(precompiled::checked_json_object(root(), with("path", JsonValue(cut)), CancelToken()), refused));
  EXPECT_TRUE(fails_with(precompiled::artifact_path(root(), cut), refused));
}

TEST_F(CheckedFileTest, RefusesALinkAnywhereInThePath) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere / "runtime");
  fs::copy_file(root() / "runtime" / "Ostrelin.exe", elsewhere / "runtime" / "Ostrelin.exe");
  fs::create_directories(root() / "pkg");
  // This inner package holds no real files, so each recorded path can reach its target only
  // through a link.
  const fs::path pkg = root() / "pkg";
  // The linked file has the recorded size and digest: only the link is wrong.
  const struct {
    const char* name;
    fs::path link;
    fs::path target;
    const char* rel;
  } cases[] = {
      {"linked file", pkg / "file.exe", elsewhere / "runtime" / "Ostrelin.exe", "file.exe"},
      {"linked folder", pkg / "runtime", elsewhere / "runtime", "runtime/Ostrelin.exe"},
      {"linked folder in the middle", pkg / "a", elsewhere, "a/runtime/Ostrelin.exe"},
  };
  for (const auto& c : cases) {
    // A skip ends the whole test, not just this case. The links stay in place between cases, which
    // works because each has its own name, and file.exe is needed again below.
    if (auto why = make_link(c.target, c.link); !why.empty()) GTEST_SKIP() << why;
    // In the last case only "a" is a link, while runtime and Ostrelin.exe behind it are ordinary.
    // Looking at the final component alone would let it through, so each folder below the root has
    // to be checked.
    EXPECT_TRUE(fails_with(precompiled::checked_file(pkg, with("path", JsonValue(c.rel)), CancelToken()), linked(c.rel)))
        << c.name;
  }
  // A link as the file itself is refused by the final check too.
  EXPECT_TRUE(fails_with(precompiled::verified(pkg / "file.exe", JsonValue(record_), "file.exe", CancelToken()),
                         linked("file.exe")));
  // The package root itself may be reached through a link.
  const fs::path root_link = dir_ / "package-link";
  if (auto why = make_link(elsewhere, root_link); !why.empty()) GTEST_SKIP() << why;
  // elsewhere holds a copy of the same file at the same relative path, so the unchanged record is
  // proven there. The ban on links starts below the root.
  EXPECT_TRUE(precompiled::checked_file(root_link, JsonValue(record_), CancelToken()).has_value());
}

TEST_F(CheckedFileTest, ProvesSizeAndDigest) {
  const std::string upper = [&] {
    std::string s = *record_["sha256"].as_string();
    // The cast to unsigned char is required because toupper is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // A member that is missing or has the wrong type is reported just like a wrong value, as damage
  // to the named file. The digest is compared as text, so the same digest in upper case does not
  // match.
  const struct {
    const char* name;
    JsonValue record;
  } cases[] = {
      {"size off by one", with("bytes", JsonValue(2999))},
      {"size as text", with("bytes", JsonValue("3000"))},
      {"size missing", [&] { JsonObject r = record_; r.erase("bytes"); return JsonValue(r); }()},
      {"other digest", with("sha256", JsonValue(std::string(64, '0')))},
      {"digest in upper case", with("sha256", JsonValue(upper))},
      {"digest not a text", with("sha256", JsonValue(1))},
      {"digest missing", [&] { JsonObject r = record_; r.erase("sha256"); return JsonValue(r); }()},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(fails_with(precompiled::checked_file(root(), c.record, CancelToken()), damaged("runtime/Ostrelin.exe")))
        << c.name;
  // The new content has the recorded length of 3000 bytes, so the size check passes and only the
  // digest can reveal the change.
  kelvo_test::write_file(root() / "runtime" / "Ostrelin.exe", std::string(3000, 'x'));
  EXPECT_TRUE(fails_with(precompiled::checked_file(root(), JsonValue(record_), CancelToken()), damaged("runtime/Ostrelin.exe")));
  // A one-byte file recorded with the size true: the legacy rules count true as 1.
  auto one = fx::write_artifact(root(), "one.bin", 1, 9);
  one["bytes"] = JsonValue(true);
  EXPECT_TRUE(precompiled::checked_file(root(), JsonValue(one), CancelToken()).has_value());
}

TEST_F(CheckedFileTest, MissingFilesFoldersAndMalformedRecords) {
  EXPECT_TRUE(fails_with(precompiled::checked_file(root(), with("path", JsonValue("runtime/absent.exe")), CancelToken()),
                         missing("runtime/absent.exe")));
  // A folder exists under this name but is not a file, so it counts as missing. The same goes for
  // ".", which names the package root.
  EXPECT_TRUE(fails_with(precompiled::checked_file(root(), with("path", JsonValue("runtime")), CancelToken()),
                         missing("runtime")));
  EXPECT_TRUE(fails_with(precompiled::checked_file(root(), with("path", JsonValue(".")), CancelToken()), missing(".")));
  // A record that is not an object has no path to report, so the message names the kind of value
  // found, using Python's type names.
  for (const auto& [text, name] : {std::pair{"[]", "list"}, {"\"runtime/Ostrelin.exe\"", "str"}, {"null", "NoneType"},
                                   {"7", "int"}})
    EXPECT_TRUE(fails_with(precompiled::checked_file(root(), json(text), CancelToken()),
                           {ErrorKind::ArtifactIntegrity, std::string("Malformed catalog data: artifact record is ") + name}))
        << text;
}

TEST_F(CheckedFileTest, HashingStopsWhenCancelled) {
  // The token is cancelled before the call. The record is valid, so without the token the file
  // would have been returned.
  CancelToken cancel;
  cancel.cancel();
  EXPECT_TRUE(fails_with(precompiled::checked_file(root(), JsonValue(record_), cancel),
                         {ErrorKind::Cancelled, "The operation was cancelled"}));
}

TEST_F(CheckedFileTest, CheckedJsonObjectReadsTheVerifiedBytes) {
  const std::string text = R"({"b": 1, "a": [true]})";
  kelvo_test::write_file(root() / "doc.json", text);
  JsonObject record{{"path", JsonValue("doc.json")},
                    {"bytes", JsonValue(static_cast<unsigned long long>(text.size()))},
                    {"sha256", JsonValue(kelvo_base::hashing::sha256_hex(std::string_view(text)))}};
  auto doc = precompiled::checked_json_object(root(), JsonValue(record), CancelToken());
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(JsonValue(*doc), json(text));
  // Only one digit changes and the length stays the same, so the size check cannot notice it. The
  // document is refused even though it is still valid JSON.
  kelvo_test::write_file(root() / "doc.json", R"({"b": 2, "a": [true]})");
  EXPECT_TRUE(fails_with(precompiled::checked_json_object(root(), JsonValue(record), CancelToken()), damaged("doc.json")));
}

TEST(IndexMap, NamesTheMissingMember) {
  const JsonObject o{{"plugin", JsonValue()}};
  auto present = precompiled::index_map(o, "plugin");
  ASSERT_TRUE(present.has_value());
  // A member that is present with the value null is found, and the caller gets a pointer to that
  // null. Only an absent key is an error.
  EXPECT_TRUE((*present)->is_null());
  EXPECT_TRUE(fails_with(precompiled::index_map(o, "native_module"),
                         {ErrorKind::ArtifactIntegrity, "Malformed catalog data: missing \"native_module\""}));
}

// The native library folder is set once per process, so one test walks through its whole life.
TEST(NativeLibraryDirectory, IsSetOnceAndRedirectsOnlyDirectLibraryFiles) {
  // The steps below depend on their order: the behaviour without a folder can only be seen before
  // the first call that sets it. Nothing here undoes the setting, so it outlasts this test in the
  // same process.
  kelvo_test::TempDir package, libraries, other;
  const auto lib_record = fx::write_artifact(libraries.path(), "libOstrelin.so", 700, 3);
  JsonObject record = lib_record;
  // Size and digest still describe the file lying directly in the libraries folder. Only the path
  // changes, to one that does not exist in the package, so the record can be proven only by
  // redirection.
  record["path"] = JsonValue("lib/arm64-v8a/libOstrelin.so");

  // Unset: the package root.
  auto before = precompiled::artifact_path(package.path(), "lib/arm64-v8a/libOstrelin.so");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, package.path() / "lib" / "arm64-v8a" / "libOstrelin.so");
  EXPECT_TRUE(fails_with(precompiled::checked_file(package.path(), JsonValue(record), CancelToken()),
                         missing("lib/arm64-v8a/libOstrelin.so")));

  // The remaining steps make sense only once the folder is set, hence ASSERT. Setting the same
  // folder again succeeds, also when it is spelled with a trailing separator or a "." component,
  // so repeated start-up calls do no harm.
  ASSERT_TRUE(precompiled::set_native_library_directory(libraries.path()).has_value());
  EXPECT_TRUE(precompiled::set_native_library_directory(libraries.path()).has_value());
  EXPECT_TRUE(precompiled::set_native_library_directory(libraries.path() / "").has_value());
  EXPECT_TRUE(precompiled::set_native_library_directory(libraries.path() / "." / "").has_value());
  // A different folder is refused and the first one stays in force, as the lookups below show.
  EXPECT_TRUE(fails_with(precompiled::set_native_library_directory(other.path()),
                         {ErrorKind::Internal, "The native library directory is already set"}));

  // The prefix lib/arm64-v8a/ is dropped and the file name is looked up in the libraries folder.
  // checked_file takes the same route: the record that was missing a moment ago is now proven,
  // although the package itself has not changed.
  auto after = precompiled::artifact_path(package.path(), "lib/arm64-v8a/libOstrelin.so");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(fs::equivalent(*after, libraries.path() / "libOstrelin.so"));
  auto verified = precompiled::checked_file(package.path(), JsonValue(record), CancelToken());
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_TRUE(fs::equivalent(*verified, libraries.path() / "libOstrelin.so"));
  // Deeper paths, and paths without a file name, stay in the package.
  auto deeper = precompiled::artifact_path(package.path(), "lib/arm64-v8a/sub/x.so");
  ASSERT_TRUE(deeper.has_value());
  EXPECT_EQ(*deeper, package.path() / "lib" / "arm64-v8a" / "sub" / "x.so");
  // The libraries folder does hold a file of this name, but the extra folder "sub" rules out
  // redirection. The lookup stays in the package and must report the file as missing instead of
  // finding it by name alone.
  record["path"] = JsonValue("lib/arm64-v8a/sub/libOstrelin.so");
  EXPECT_TRUE(fails_with(precompiled::checked_file(package.path(), JsonValue(record), CancelToken()),
                         missing("lib/arm64-v8a/sub/libOstrelin.so")));
}

}  // namespace
