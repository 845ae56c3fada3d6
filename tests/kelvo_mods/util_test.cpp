/*
 * Pins down helpers that turn JSON values into Python-style text, hash that text into cache keys,
 * join paths, check files by size and digest, and move finished folders into place. The text rules
 * carry over into the keys: a key is the SHA-256 of the rendered list of sorted pairs, so changed
 * rendering changes keys. The folder tests follow one order: create a staging folder, fill it,
 * then either let its owner go out of scope or move it into the publish call. In both cases the
 * staged path must be gone afterwards.
 */
#include "kelvo_mods/util.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "mods_test_support.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/plain_failure.hpp"
#include "support/rename_seam.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace util = kelvo_mods::util;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_test::fails_plainly;
using kelvo_test::json;
using kelvo_test::object;

// Each row is JSON source parsed before rendering, so the escapes on the left are JSON's and those
// on the right are Python's. Quotes are chosen by content: single by default, double when the text
// holds ' but no ", and single with \' when it holds both. Thus it's becomes "it's", while a text
// with both marks keeps " bare. Numbers keep their kind, so 1.0 never shortens to 1, and the
// largest unsigned 64-bit value survives without rounding.
TEST(ValueText, FollowsTheLegacyRules) {
  const struct {
    const char* value;
    const char* text;
  } cases[] = {
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {"1e16", "1e+16"},
      {"1.5e-05", "1.5e-05"},
      {"123456789012345.6", "123456789012345.6"},
      {R"("")", "''"},
      {R"("it's")", R"("it's")"},
      {R"("both ' and \"")", R"('both \' and "')"},
      {R"("say \"hi\"")", R"('say "hi"')"},
      {R"("\t\u0001\u007f\\\n\r\u001f")", R"('\t\x01\x7f\\\n\r\x1f')"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"([1, 1.0, "a", null, [true, []]])", "[1, 1.0, 'a', None, [True, []]]"},
      // Nested objects keep their own member order.
      {R"({"b": 1, "a": {"z": [2.5], "y": "x"}})", "{'b': 1, 'a': {'z': [2.5], 'y': 'x'}}"},
  };
  for (const auto& c : cases) {
    auto text = util::python_value_repr(json(c.value));
    ASSERT_TRUE(text.has_value()) << c.value << ": " << text.error().message;
    EXPECT_EQ(*text, c.text) << c.value;
  }
  // This entry point takes the raw text itself, not JSON, yet must follow the same quoting rules.
  EXPECT_EQ(*util::python_str_repr("it's"), R"("it's")");
  EXPECT_EQ(*util::python_str_repr(""), "''");
}

TEST(ValueText, RefusesAnythingAboveAsciiAtAnyDepth) {
  for (const char* value : {R"("\u00e9")", R"([1, ["\u007f", "\u0080"]])", R"({"a": {"\u00e9": 1}})",
                            R"({"a": [{"b": "\ud83d\ude00"}]})"}) {
    EXPECT_TRUE(fails_plainly(util::python_value_repr(json(value)), ErrorKind::InvalidInput,
                              "A cache identity must be ASCII"))
        << value;
  }
  // C3 A9 is the UTF-8 form of one accented letter; both bytes are above 0x7f.
  EXPECT_TRUE(fails_plainly(util::python_str_repr("caf\xC3\xA9"), ErrorKind::InvalidInput,
                            "A cache identity must be ASCII"));
  // The key function must hand on the rendering error rather than hash a partial text, whether the
  // character sits in a top-level name or deep inside a value.
  EXPECT_TRUE(fails_plainly(util::identity_key(object(R"({"\u00e9": 1})")), ErrorKind::InvalidInput,
                            "A cache identity must be ASCII"));
  EXPECT_TRUE(fails_plainly(util::identity_key(object(R"({"a": 1, "b": [{"c": "\u00e9"}]})")),
                            ErrorKind::InvalidInput, "A cache identity must be ASCII"));
}

// Top-level names sort by character code, so B (0x42) precedes a (0x61), and a precedes its
// extension ab. The first two filled rows differ only in member order and must share one key. An
// empty object is valid and hashes the text [].
TEST(IdentityKey, HashesTheSortedTopLevelPairs) {
  const auto sha = [](std::string_view text) { return kelvo_base::hashing::sha256_hex(text); };
  const struct {
    const char* identity;
    const char* text;
  } cases[] = {
      {"{}", "[]"},
      {R"({"b": 2, "a": "x"})", "[('a', 'x'), ('b', 2)]"},
      {R"({"a": "x", "b": 2})", "[('a', 'x'), ('b', 2)]"},
      {R"({"a": 1, "B": 2, "ab": 3})", "[('B', 2), ('a', 1), ('ab', 3)]"},
      {R"({"m": [["id", "1.0", "ff"]], "o": {"z": 1, "a": 2}})",
       "[('m', [['id', '1.0', 'ff']]), ('o', {'z': 1, 'a': 2})]"},
  };
  for (const auto& c : cases) {
    auto key = util::identity_key(object(c.identity));
    ASSERT_TRUE(key.has_value()) << c.identity;
    EXPECT_EQ(*key, sha(c.text)) << c.identity;
  }
  // The member order of a nested object is part of the identity; an integer is not its float.
  EXPECT_NE(*util::identity_key(object(R"({"o": {"z": 1, "a": 2}})")),
            *util::identity_key(object(R"({"o": {"a": 2, "z": 1}})")));
  // The hashed texts are [('v', 1)] and [('v', 1.0)], so the digests differ although the numbers
  // are equal.
  EXPECT_NE(*util::identity_key(object(R"({"v": 1})")), *util::identity_key(object(R"({"v": 1.0})")));
}

// Path equality compares element by element, so these checks hold whichever separator is stored
// between the parts.
TEST(JoinSlash, AppendsEveryPartAsOneComponent) {
  const fs::path base = kelvo_base::os::path_from_utf8("root");
  EXPECT_EQ(util::join_slash(base, "a/b/c.bin"), base / "a" / "b" / "c.bin");
  EXPECT_EQ(util::join_slash(base, "c.bin"), base / "c.bin");
}

// GoogleTest builds a new fixture for each test, so a token cancelled in one test cannot affect
// another.
class UtilFiles : public ::testing::Test {
 protected:
  kelvo_test::TempDir dir_;
  kelvo_base::CancelToken cancel_;
};

// A mismatch, a missing path or a wrong kind of entry is an ordinary false answer, not an error.
// The digest comparison is case-sensitive: the upper-case form of the right digest fails.
TEST_F(UtilFiles, FileMatchesOnlyARegularFileOfTheRightSizeAndDigest) {
  const fs::path file = dir_ / "f.bin";
  kelvo_mods_test::put_file(file, "hello");
  const std::string digest = kelvo_base::hashing::sha256_hex(std::string_view("hello"));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(*util::file_matches(file, 5, digest, cancel_));
  EXPECT_FALSE(*util::file_matches(file, 4, digest, cancel_));
  EXPECT_FALSE(*util::file_matches(file, 5, upper, cancel_));
  // "hellp" is also five bytes long, so the size check passes and only the digest can reject it.
  EXPECT_FALSE(*util::file_matches(file, 5, kelvo_base::hashing::sha256_hex(std::string_view("hellp")), cancel_));
  EXPECT_FALSE(*util::file_matches(dir_ / "missing", 5, digest, cancel_));
  EXPECT_FALSE(*util::file_matches(dir_.path(), 0, digest, cancel_));
  // An empty result means the link was made; where links are refused this check is skipped. The
  // link's target matches in size and digest, so false shows that the link itself is rejected.
  if (kelvo_test::make_symlink(file, dir_ / "link").empty()) {
    EXPECT_FALSE(*util::file_matches(dir_ / "link", 5, digest, cancel_));
  }

  // Cancelling comes after the ordinary checks because the token stays cancelled for the rest of
  // the test. With the correct size the call gets as far as hashing and must report an error, not
  // false.
  cancel_.cancel();
  EXPECT_TRUE(fails_plainly(util::file_matches(file, 5, digest, cancel_), ErrorKind::Cancelled,
                            "The operation was cancelled"));
  // The cheap tests come first: a wrong size never reaches the hashing.
  EXPECT_FALSE(*util::file_matches(file, 6, digest, cancel_));
}

TEST_F(UtilFiles, StagingFoldersAreRemovedUnlessPublished) {
  fs::path staged_path;
  {
    // Neither a nor b exists yet, so the call has to create the parents too.
    auto staged = util::staging_dir(dir_ / "a" / "b", ".extract-");
    ASSERT_TRUE(staged.has_value()) << staged.error().message;
    staged_path = staged->path();
    EXPECT_EQ(staged_path.parent_path(), dir_ / "a" / "b");
    const std::string name = kelvo_base::os::path_to_utf8(staged_path.filename());
    // The 15 characters are the 9 of the prefix plus a 6-character suffix.
    ASSERT_EQ(name.size(), 15u);
    EXPECT_EQ(name.substr(0, 9), ".extract-");
    kelvo_mods_test::put_file(staged_path / "x" / "y.bin", "data");
    ASSERT_TRUE(fs::exists(staged_path / "x" / "y.bin"));
  }
  // Leaving the block destroyed the owner, which removes the folder with its nested content but
  // leaves the created parents.
  EXPECT_FALSE(fs::exists(staged_path));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_TRUE(fs::is_empty(dir_ / "a" / "b"));
}

// Publishing replaces the whole folder instead of merging: files and subfolders that exist only in
// the old target must disappear.
TEST_F(UtilFiles, PublishReplacesTheTargetOrCreatesItsParents) {
  const fs::path target = dir_ / "mods" / "source";
  kelvo_mods_test::put_file(target / "old.bin", "old");
  kelvo_mods_test::put_file(target / "deep" / "old.bin", "old");
  ASSERT_TRUE(fs::exists(target / "deep" / "old.bin"));
  auto staged = util::staging_dir(dir_ / "mods", ".extract-");
  ASSERT_TRUE(staged.has_value());
  // The path is copied now because the owner is moved into the publish call and must not be used
  // after that.
  const fs::path staged_path = staged->path();
  kelvo_mods_test::put_file(staged_path / "new.bin", "new");
  ASSERT_TRUE(util::publish_directory(std::move(*staged), target).has_value());
  EXPECT_FALSE(fs::exists(staged_path));
  EXPECT_EQ(kelvo_test::read_file(target / "new.bin"), "new");
  EXPECT_FALSE(fs::exists(target / "old.bin"));
  EXPECT_FALSE(fs::exists(target / "deep"));

  // Here staging happens outside the target's parent, and neither x nor y exists beforehand.
  auto second = util::staging_dir(dir_ / "tmp", ".extract-");
  ASSERT_TRUE(second.has_value());
  kelvo_mods_test::put_file(second->path() / "n.bin", "n");
  const fs::path far = dir_ / "x" / "y" / "z";
  ASSERT_TRUE(util::publish_directory(std::move(*second), far).has_value());
  EXPECT_EQ(kelvo_test::read_file(far / "n.bin"), "n");
}

#ifndef _WIN32
// The mover clears the target's name and then moves without replacing, on every volume: what
// takes the name between the two (a file, a folder, a link) stays, and the staged folder goes.
TEST_F(UtilFiles, PublishNeverReplacesANameTakenAfterItWasCleared) {
  using kelvo_test::Occupant;
  for (const kelvo_test::SeamVolume& volume : kelvo_test::kSeamVolumes) {
    for (Occupant occupant : kelvo_test::kOccupants) {
      SCOPED_TRACE(std::string(volume.name) + ", " + kelvo_test::occupant_name(occupant));
      kelvo_test::TempDir dir;
      const fs::path target = dir / "mods" / "source";
      kelvo_mods_test::put_file(target / "old.bin", "old");
      auto staged = util::staging_dir(dir / "mods", ".extract-");
      ASSERT_TRUE(staged.has_value());
      const fs::path staged_path = staged->path();
      kelvo_mods_test::put_file(staged_path / "new.bin", "new");
      // The seam has to be in place before publishing starts, and it stays active until the end of
      // this iteration. It puts the occupant at the target's name just before the move, after the
      // old folder was cleared.
      kelvo_test::RenameSeam seam(volume.flag, volume.links_refused,
                                  kelvo_test::RenameSeam::plant_before_move_to(target, occupant));
      const auto published = util::publish_directory(std::move(*staged), target);
      EXPECT_FALSE(fs::exists(staged_path));
      // With no occupant the same path must succeed, which shows that the failures below come from
      // the planted entry and not from the seam.
      if (occupant == Occupant::None) {
        ASSERT_TRUE(published.has_value()) << published.error().message;
        EXPECT_EQ(kelvo_test::read_file(target / "new.bin"), "new");
        continue;
      }
      ASSERT_FALSE(published.has_value());
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message has this prefix.
      EXPECT_EQ(published.error().message.rfind("Cannot store ", 0), 0u) << published.error().message;
      EXPECT_TRUE(kelvo_test::planted_unchanged(occupant, target));
    }
  }
}
#endif

// The publish call owns the staged folder from the moment it is passed in, so an early failure
// must clean it up as well.
TEST_F(UtilFiles, AFailedPublishRemovesTheStagedFolder) {
  // The target's parent is a file, so the parent cannot be created.
  kelvo_mods_test::put_file(dir_ / "blocker", "file");
  auto staged = util::staging_dir(dir_ / "stage", ".extract-");
  ASSERT_TRUE(staged.has_value());
  const fs::path staged_path = staged->path();
  kelvo_mods_test::put_file(staged_path / "a.bin", "a");
  auto published = util::publish_directory(std::move(*staged), dir_ / "blocker" / "target");
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().message.rfind("Cannot create ", 0), 0u) << published.error().message;
  EXPECT_FALSE(fs::exists(staged_path));
  // The file standing where a parent folder is needed must keep its content; only the target's own
  // name may be cleared.
  EXPECT_EQ(kelvo_test::read_file(dir_ / "blocker"), "file");
}

}  // namespace
