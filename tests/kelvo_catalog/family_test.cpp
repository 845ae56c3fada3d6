/*
 * Checks the content-family contract of a recipe: the identity of code, ExHeader and RomFS that it
 * declares for a source side and an execution side. The tests cover the digest of the ExHeader
 * first, then reading and validating the declared identities, and last computing an identity from
 * files on disk and comparing it with the declared one. They share one synthetic title, whose own
 * family identity is the expected value. Tests that need something different edit a copy of the
 * title or a recipe built afresh from it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "catalog_test_support.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/family.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_test::fails_with;
using catalog_test::json;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace family = kelvo_catalog::family;
namespace fx = kelvo_fixtures;
namespace fs = std::filesystem;

// The title is built on first use and then shared by all tests in this file. It is const, so a
// test that needs changed data has to take a copy.
const fx::SyntheticTitle& synthetic_title() {
  static const fx::SyntheticTitle t = fx::make_synthetic_title(3);
  return t;
}

// Both helpers return references into the recipe, so an edit through them changes the recipe
// itself. They dereference as_object() without a check, so the contract and the side asked for
// must still be objects.
JsonObject& contract(JsonObject& recipe) { return *recipe["data_compatibility"].as_object(); }
JsonObject& side(JsonObject& recipe, const char* kind) { return *contract(recipe)[kind].as_object(); }

TEST(NormalizedExheaderDigest, IgnoresTheFlagBitsAndTheSignatureArea) {
  const auto& base = synthetic_title().exheader;
  const auto digest = family::normalized_exheader_digest(base);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(JsonValue(*digest), synthetic_title().family_identity()["exheader"]);
  // The rows probe both edges of what the digest leaves out. At 0x0D the bits 0x01 and 0x02 are
  // ignored but 0x04 counts. The ignored area runs from 0x400 through 0x5FF, so its neighbours
  // 0x3FF and 0x600 must change the digest.
  const struct {
    const char* name;
    std::size_t at;
    std::uint8_t flip;
    bool same;
  } cases[] = {
      {"compression flag", 0x0D, 0x01, true}, {"its neighbour", 0x0D, 0x02, true},
      {"third flag bit", 0x0D, 0x04, false},  {"first signature byte", 0x400, 0xFF, true},
      {"last key byte", 0x5FF, 0x01, true},   {"byte before the signature", 0x3FF, 0x01, false},
      {"byte after the key", 0x600, 0x01, false}, {"program id", 0x200, 0x01, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps the flips from adding up.
    auto changed = base;
    changed[c.at] ^= c.flip;
    auto other = family::normalized_exheader_digest(changed);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other == *digest, c.same) << c.name;
  }
  // 2047 and 2049 lie just either side of 2048, so neither a short nor an overlong ExHeader is
  // accepted.
  for (std::size_t size : {0u, 2047u, 2049u}) {
    std::vector<std::uint8_t> wrong(size, 0);
    EXPECT_TRUE(fails_with(family::normalized_exheader_digest(wrong),
                           {ErrorKind::InvalidInput, "Content family requires a complete ExHeader"}))
        << size;
  }
}

TEST(FamilyExpected, NoContractMeansNothingToExpect) {
  // A missing member and an explicit null are treated alike.
  for (const char* recipe : {R"({"id": "x"})", R"({"id": "x", "data_compatibility": null})"})
    for (const char* kind : {"source", "execution"}) {
      auto got = family::expected(catalog_test::object(recipe), kind);
      // Two layers are checked: the call succeeds, and the optional inside it is empty. The lack
      // of a contract is not an error at this level; verify is what turns it into one.
      ASSERT_TRUE(got.has_value()) << recipe;
      EXPECT_FALSE(got->has_value()) << recipe;
    }
}

TEST(FamilyExpected, GivesACopyOfTheAskedIdentity) {
  JsonObject recipe = fx::family_recipe("fam", synthetic_title());
  // Only the execution side is changed, so returning the wrong side would show up in one of the
  // comparisons below.
  side(recipe, "execution")["exheader"] = JsonValue(std::string(64, 'e'));
  auto source = family::expected(recipe, "source");
  auto execution = family::expected(recipe, "execution");
  ASSERT_TRUE(source.has_value() && source->has_value());
  ASSERT_TRUE(execution.has_value() && execution->has_value());
  EXPECT_EQ(**source, synthetic_title().family_identity());
  EXPECT_EQ((**execution)["exheader"], JsonValue(std::string(64, 'e')));
}

TEST(FamilyExpected, RefusesEveryMalformedContract) {
  using Edit = std::function<void(JsonObject&)>;
  // The kind defaults to InvalidInput; the two rows with a broken input adapter override it,
  // because that is reported as damaged catalog data. Among the size rows, 12.0, true and "1" are
  // refused along with 0 and -1, so a count has to be a real JSON integer and not something that
  // converts to one.
  const struct {
    const char* name;
    // An edit changes a valid recipe in place and should break one rule only, since the expected
    // message depends on which check fails first.
    Edit edit;
    const char* message;
    ErrorKind kind = ErrorKind::InvalidInput;
  } cases[] = {
      {"fourth member", [](JsonObject& r) { contract(r)["note"] = JsonValue(1); }, "Unsupported content-family contract"},
      {"other format", [](JsonObject& r) { contract(r)["format"] = JsonValue("ostrelin_content_family_v2"); },
       "Unsupported content-family contract"},
      {"format not a text", [](JsonObject& r) { contract(r)["format"] = JsonValue(1); },
       "Unsupported content-family contract"},
      {"contract not an object", [](JsonObject& r) { r["data_compatibility"] = JsonValue("x"); },
       "Unsupported content-family contract"},
      {"execution without romfs", [](JsonObject& r) { side(r, "execution").erase("romfs"); },
       "Invalid content-family identity"},
      {"identity not an object", [](JsonObject& r) { contract(r)["source"] = JsonValue(JsonArray{}); },
       "Invalid content-family identity"},
      {"code with a third member", [](JsonObject& r) { (*side(r, "source")["code"].as_object())["x"] = JsonValue(1); },
       "Invalid content-family record"},
      {"romfs without files", [](JsonObject& r) { side(r, "source")["romfs"].as_object()->erase("files"); },
       "Invalid content-family record"},
      {"code not an object", [](JsonObject& r) { side(r, "execution")["code"] = JsonValue("c"); },
       "Invalid content-family record"},
      {"exheader in upper case",
       [](JsonObject& r) { side(r, "source")["exheader"] = JsonValue(std::string(64, 'A')); },
       "Invalid content-family digest"},
      {"code digest of 63 digits",
       [](JsonObject& r) { (*side(r, "source")["code"].as_object())["sha256"] = JsonValue(std::string(63, 'a')); },
       "Invalid content-family digest"},
      {"romfs digest not a text",
       [](JsonObject& r) { (*side(r, "execution")["romfs"].as_object())["sha256"] = JsonValue(1); },
       "Invalid content-family digest"},
      {"bytes 0", [](JsonObject& r) { (*side(r, "source")["code"].as_object())["bytes"] = JsonValue(0); },
       "Invalid content-family size"},
      {"bytes 12.0", [](JsonObject& r) { (*side(r, "source")["code"].as_object())["bytes"] = JsonValue(12.0); },
       "Invalid content-family size"},
      {"files -1", [](JsonObject& r) { (*side(r, "source")["romfs"].as_object())["files"] = JsonValue(-1); },
       "Invalid content-family size"},
      {"directories true",
       [](JsonObject& r) { (*side(r, "execution")["romfs"].as_object())["directories"] = JsonValue(true); },
       "Invalid content-family size"},
      {"payload as text",
       [](JsonObject& r) { (*side(r, "source")["romfs"].as_object())["payload_bytes"] = JsonValue("1"); },
       "Invalid content-family size"},
      {"code other than the recipe's",
       [](JsonObject& r) { (*(*r["inputs"].as_object())["code"].as_object())["bytes"] = JsonValue(1); },
       "Content family cannot change the compiled code identity"},
      {"null source inputs of the adapter",
       [](JsonObject& r) {
         // The adapter itself is an object of the right format, so the failure comes one level
         // deeper, when "code" is looked up in the null source_inputs.
         r["input_adapter"] = json(R"({"format": "ostrelin_revision_input_adapter_v1", "source_inputs": null})");
       },
       "Malformed catalog data: expected an object with \"code\", found NoneType", ErrorKind::ArtifactIntegrity},
      {"adapter that is a text", [](JsonObject& r) { r["input_adapter"] = JsonValue("adapter"); },
       "Malformed catalog data: expected an object with \"source_inputs\", found str", ErrorKind::ArtifactIntegrity},
  };
  for (const auto& c : cases) {
    // Each row gets a new recipe, so no edit carries over into the next one.
    JsonObject recipe = fx::family_recipe("fam", synthetic_title());
    c.edit(recipe);
    // Both identities are checked whichever side is asked for.
    for (const char* kind : {"source", "execution"})
      EXPECT_TRUE(fails_with(family::expected(recipe, kind), {c.kind, c.message})) << c.name << " / " << kind;
  }
  JsonObject recipe = fx::family_recipe("fam", synthetic_title());
  // The recipe is intact here. The side name is matched with its exact case, and an unknown name
  // gets the same message as an unsupported contract.
  EXPECT_TRUE(fails_with(family::expected(recipe, "Source"), {ErrorKind::InvalidInput, "Unsupported content-family contract"}));
}

TEST(FamilyExpected, TheSourceCodeMayBeTheAdaptersSource) {
  JsonObject recipe = fx::family_recipe("fam", synthetic_title());
  // The recipe's own code is another one; the source side keeps the dump's code.
  JsonValue own_code = json(R"({"bytes": 5, "sha256": ")" + std::string(64, '5') + R"("})");
  (*recipe["inputs"].as_object())["code"] = own_code;
  // The execution side has to follow the recipe's own code. After this line it does, and only the
  // source side still differs.
  side(recipe, "execution")["code"] = own_code;
  // Without an adapter the source side is compared with the recipe's own code too, and the 5-byte
  // code is not the one it declares.
  EXPECT_TRUE(fails_with(family::expected(recipe, "source"),
                         {ErrorKind::InvalidInput, "Content family cannot change the compiled code identity"}));
  // The adapter lists the title's inputs as its source, which gives the source side a code
  // identity it may match.
  JsonObject adapter{{"format", JsonValue("ostrelin_revision_input_adapter_v1")},
                     {"source_inputs", JsonValue(synthetic_title().input_identities())}};
  recipe["input_adapter"] = JsonValue(adapter);
  EXPECT_TRUE(family::expected(recipe, "source").has_value());
  EXPECT_TRUE(family::expected(recipe, "execution").has_value());
  // A null adapter is no adapter.
  recipe["input_adapter"] = JsonValue();
  // With the adapter set to null, the source side is again held to the recipe's own code and fails
  // as it did at first.
  EXPECT_FALSE(family::expected(recipe, "source").has_value());
}

// Each test gets the shared title written out as three files in its own directory. dir_ is
// declared first because the three paths are built from it, and the file names must be the ones
// write_to uses, since tests call it again to replace the files.
class FamilyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { synthetic_title().write_to(dir_.path()); }
  // The braces fill InputPaths by position, so the order here has to stay code, ExHeader, RomFS.
  family::InputPaths paths() const { return {code_, exheader_, romfs_}; }
  kelvo_test::TempDir dir_;
  fs::path code_ = dir_ / "code.bin";
  fs::path exheader_ = dir_ / "exheader.bin";
  fs::path romfs_ = dir_ / "romfs.bin";
};

TEST_F(FamilyFilesTest, IdentityOfTheFilesIsTheFamilyIdentity) {
  auto id = family::identity(paths(), CancelToken());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(*id, synthetic_title().family_identity());  // same members in the same order
  // The keys are collected in iteration order, so the comparison pins the order of the members as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *id) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "exheader", "romfs"}));
  std::vector<std::string> code_keys;
  for (const auto& [k, v] : *(*id)["code"].as_object()) code_keys.push_back(k);
  EXPECT_EQ(code_keys, (std::vector<std::string>{"bytes", "sha256"}));
}

TEST_F(FamilyFilesTest, VerifyAcceptsARepackedRomfsAndNamesWhatDiffers) {
  const JsonObject recipe = fx::family_recipe("fam", synthetic_title());
  auto same = family::verify(recipe, paths(), "execution", CancelToken());
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(*same, synthetic_title().family_identity());

  // The same tree is packed with other bucket counts, in reverse order and without IVFC, so the
  // files inside stay equal while the image changes.
  const auto repacked = synthetic_title().repacked({.dir_buckets = 1, .file_buckets = 9, .reverse_order = true, .ivfc = false});
  // If both images had the same bytes, accepting the repacked one would prove nothing.
  ASSERT_NE(repacked.romfs, synthetic_title().romfs);
  repacked.write_to(dir_.path());
  EXPECT_TRUE(family::verify(recipe, paths(), "source", CancelToken()).has_value());

  // A changed ExHeader and a changed RomFS file.
  auto changed = synthetic_title();
  // 0x04 is a bit that the normalized digest includes; flipping 0x01 or 0x02 here would go
  // unnoticed.
  changed.exheader[0x0D] ^= 0x04;
  // One flipped bit leaves file count and sizes alone, so the difference lies in the file's
  // content.
  changed.tree.files[0].data[0] ^= 1;
  // romfs holds finished bytes that do not follow edits to the tree, so the image has to be built
  // again before it is written.
  changed.romfs = fx::build_level3(changed.tree).bytes;
  changed.write_to(dir_.path());
  EXPECT_TRUE(fails_with(family::verify(recipe, paths(), "execution", CancelToken()),
                         {ErrorKind::UnsupportedRevision,
                          "Incompatible execution data: exheader, romfs; no title was activated"}));
  // Starting from the untouched title restores the ExHeader and RomFS on disk, so the message must
  // name code alone. It also says "source" now, after the side asked for.
  auto other_code = synthetic_title();
  other_code.code.back() ^= 1;
  other_code.write_to(dir_.path());
  EXPECT_TRUE(fails_with(family::verify(recipe, paths(), "source", CancelToken()),
                         {ErrorKind::UnsupportedRevision, "Incompatible source data: code; no title was activated"}));
}

TEST_F(FamilyFilesTest, VerifyNeedsAContractAndCompleteReadableInputs) {
  // expected() accepts a recipe without a contract, but verify has nothing to compare with and
  // must refuse it.
  EXPECT_TRUE(fails_with(family::verify(catalog_test::object(R"({"id": "x"})"), paths(), "execution", CancelToken()),
                         {ErrorKind::UnsupportedRevision, "No content-family contract for this title"}));
  const JsonObject recipe = fx::family_recipe("fam", synthetic_title());
  // The file is one byte too long. This is reported as invalid input, not as a title that differs.
  kelvo_test::write_file(exheader_, std::string(2049, '\0'));
  EXPECT_TRUE(fails_with(family::verify(recipe, paths(), "execution", CancelToken()),
                         {ErrorKind::InvalidInput, "Content family requires a complete ExHeader"}));
  fs::remove(exheader_);
  auto missing = family::identity(paths(), CancelToken());
  ASSERT_FALSE(missing.has_value());
  // Only the start of the message is compared, which leaves the reason after the path open.
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read " + kelvo_base::os::path_to_utf8(exheader_) + ": "));
  // The removed ExHeader is put back, so the files fit again and cancellation is the only possible
  // cause of the next failure.
  synthetic_title().write_to(dir_.path());
  CancelToken cancel;
  // The token is cancelled before the call, so verify has to notice it without any help from
  // timing.
  cancel.cancel();
  EXPECT_TRUE(fails_with(family::verify(recipe, paths(), "execution", cancel),
                         {ErrorKind::Cancelled, "The operation was cancelled"}));
}

}  // namespace
