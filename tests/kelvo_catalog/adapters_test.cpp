/*
 * Exercises the optional input adapter of a recipe, from reading it to running it on a user's
 * extracted code, ExHeader and RomFS. The first test covers which inputs a recipe asks the user
 * for, the next group covers validation of the adapter and its COPY program, and the last group
 * runs the whole adaptation into an output folder. Validation cases edit a copy of a known good
 * recipe, so a refusal can be traced to one change. The run tests also look at the disk
 * afterwards, because a refused run must leave neither a half-filled output folder nor a changed
 * folder of the user's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "catalog_test_support.hpp"
#include "fixtures/second_region.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/adapters.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_test::Failure;
using catalog_test::fails_with;
using catalog_test::json;
using catalog_test::object;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace adapters = kelvo_catalog::adapters;
namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;

// With an adapter present, the user has to supply its source_inputs, not the recipe's own inputs,
// which then describe the adapted result. An absent or null adapter falls back to inputs. The
// chosen member is not checked here: a missing one gives {}, and the number 5 comes back as 5.
TEST(ImportContract, TheInputsARecipeAcceptsFromTheUser) {
  const struct {
    const char* recipe;
    const char* want;
  } cases[] = {
      {R"({"inputs": {"code": 1}})", R"({"code": 1})"},
      {R"({"id": "x"})", "{}"},
      {R"({"inputs": 5})", "5"},
      {R"({"inputs": {"code": 1}, "input_adapter": null})", R"({"code": 1})"},
      {R"({"inputs": {"code": 1}, "input_adapter": {"format": "ostrelin_revision_input_adapter_v1",
          "source_inputs": {"code": 2}}})", R"({"code": 2})"},
      {R"({"inputs": {"code": 1}, "input_adapter": {"format": "ostrelin_revision_input_adapter_v1"}})", "{}"},
  };
  for (const auto& c : cases) {
    auto got = adapters::import_contract(object(c.recipe));
    ASSERT_TRUE(got.has_value()) << c.recipe;
    EXPECT_EQ(*got, json(c.want)) << c.recipe;
  }
  // An adapter that is present but not understood is an error and not a fallback to inputs.
  // Falling back would ask the user for the adapted files instead of the ones the adapter starts
  // from.
  for (const char* adapter : {R"({"format": "ostrelin_revision_input_adapter_v2"})", R"({"format": 1})", R"("x")", "[]"})
    EXPECT_TRUE(fails_with(adapters::import_contract(object(std::string(R"({"input_adapter": )") + adapter + "}")),
                           {ErrorKind::InvalidInput, "Unsupported revision input adapter"}))
        << adapter;
}

// Each test gets a fresh package whose recipe passes validation, with variant_.program as the
// program it must yield. variant_ is const, so a test that wants a broken recipe has to copy it
// first.
class ValidateAdapterTest : public ::testing::Test {
 protected:
  // These helpers return references into the recipe passed in, so assigning through them edits
  // that recipe. They dereference as_object() without a check and so need members that are still
  // objects; an edit that replaces the adapter itself must write to the recipe directly.
  JsonObject& adapter(JsonObject& recipe) { return *recipe["input_adapter"].as_object(); }
  JsonObject& source_inputs(JsonObject& recipe) { return *adapter(recipe)["source_inputs"].as_object(); }
  JsonObject& code_copies(JsonObject& recipe) { return *adapter(recipe)["code_copies"].as_object(); }

  // Replaces the COPY program file with other bytes and records them.
  void store_program(JsonObject& recipe, const std::string& bytes) {
    const std::string rel = "recipes/adapters/replaced.json";
    kelvo_test::write_file(dir_ / "recipes" / "adapters" / "replaced.json", bytes);
    // Size and digest are taken from the new bytes, so the integrity check passes and a refusal
    // must come from the content. Without this, the cases about a non-object program or a foreign
    // format would stop at the integrity error.
    code_copies(recipe) = JsonObject{{"path", JsonValue(rel)},
                                     {"bytes", JsonValue(static_cast<unsigned long long>(bytes.size()))},
                                     {"sha256", JsonValue(kelvo_base::hashing::sha256_hex(std::string_view(bytes)))}};
  }

  // The order of these members matters: variant_ is initialised from dir_ and source_, and C++
  // initialises members in declaration order.
  kelvo_test::TempDir dir_;
  const fx::SyntheticTitle source_ = fx::make_synthetic_title(31);
  const fx::AdapterVariant variant_ = fx::adapter_recipe(dir_.path(), "adapted", source_);
};

TEST_F(ValidateAdapterTest, ARecipeWithoutAdapterHasNoProgram) {
  // Having no adapter is a success with an empty optional, not an error. The outer has_value()
  // tells whether validation succeeded, the inner one whether there is a program.
  for (const char* recipe : {R"({"id": "x"})", R"({"id": "x", "input_adapter": null})"}) {
    auto got = adapters::validate_adapter(dir_.path(), object(recipe), CancelToken());
    ASSERT_TRUE(got.has_value()) << recipe;
    EXPECT_FALSE(got->has_value()) << recipe;
  }
}

TEST_F(ValidateAdapterTest, GivesTheCheckedProgram) {
  auto got = adapters::validate_adapter(dir_.path(), variant_.recipe, CancelToken());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(kelvo_base::pyvalue::objects_eq(**got, variant_.program));
}

TEST_F(ValidateAdapterTest, RefusesEachBrokenDescription) {
  using Edit = std::function<void(JsonObject&)>;
  // The size is pasted in as raw JSON text, so "1.0", "-1" and "\"1\"" keep their own JSON types
  // when parsed. extra goes in just before the closing brace and must bring its own leading comma.
  const auto identity = [](const char* bytes, const std::string& sha, const char* extra = "") {
    return json(std::string(R"({"bytes": )") + bytes + R"(, "sha256": ")" + sha + "\"" + extra + "}");
  };
  // A well-formed digest of 64 lower-case hex digits. Paired with a positive size it passes the
  // identity check, so such a case fails at a later comparison and not on its shape.
  const std::string digest(64, 'c');
  const Failure unsupported{ErrorKind::InvalidInput, "Unsupported revision input adapter"};
  // Covers a missing input, a surplus one and a source_inputs that is null. The recipe's own
  // inputs are held to the same rule when romfs is absent.
  const Failure all_three{ErrorKind::InvalidInput, "Adapter requires all three input identities"};
  // An identity has exactly the members bytes and sha256. The size must be a positive integer, so
  // 0, -1, 1.0 and "1" are all refused, and the digest must be 64 lower-case hex digits.
  const Failure bad_identity{ErrorKind::InvalidInput, "Invalid adapter input identity"};
  const Failure bad_artifact{ErrorKind::InvalidInput, "Invalid code COPY artifact"};
  // The program is tied to both ends of the conversion: the code it reads, named in source_inputs,
  // and the code it produces, named in the recipe's inputs. Changing either identity to a
  // well-formed but different one, such as 5 bytes with the digest above, breaks the tie.
  const Failure mismatch{ErrorKind::InvalidInput, "Code COPY artifact does not match revision contracts"};
  // The size limit for the program record is inclusive. 33554433 bytes is one more than 32 MiB and
  // is refused as a bad record, while 33554432 passes that check and fails only when the file on
  // disk turns out to have another size. That later failure is an ArtifactIntegrity error and
  // names the file, whereas faults in the description itself are InvalidInput.
  const struct {
    const char* name;
    Edit edit;
    Failure failure;
  } cases[] = {
      {"fifth member", [&](JsonObject& r) { adapter(r)["note"] = JsonValue(""); }, unsupported},
      {"other algorithm", [&](JsonObject& r) { adapter(r)["resource_algorithm"] = JsonValue("dir3o_usa_resources_to_eur_v3"); },
       unsupported},
      {"other format", [&](JsonObject& r) { adapter(r)["format"] = JsonValue("ostrelin_revision_input_adapter_v2"); },
       unsupported},
      {"adapter not an object", [&](JsonObject& r) { r["input_adapter"] = JsonValue(JsonArray{}); }, unsupported},
      {"source without exheader", [&](JsonObject& r) { source_inputs(r).erase("exheader"); }, all_three},
      {"source with a fourth input", [&](JsonObject& r) { source_inputs(r)["extra"] = identity("1", digest); }, all_three},
      {"source not an object", [&](JsonObject& r) { adapter(r)["source_inputs"] = JsonValue(); }, all_three},
      {"bytes 0", [&](JsonObject& r) { source_inputs(r)["romfs"] = identity("0", digest); }, bad_identity},
      {"bytes -1", [&](JsonObject& r) { source_inputs(r)["romfs"] = identity("-1", digest); }, bad_identity},
      {"bytes 1.0", [&](JsonObject& r) { source_inputs(r)["romfs"] = identity("1.0", digest); }, bad_identity},
      {"bytes as text", [&](JsonObject& r) { source_inputs(r)["romfs"] = identity("\"1\"", digest); }, bad_identity},
      {"upper-case digest", [&](JsonObject& r) { source_inputs(r)["code"] = identity("1", std::string(64, 'C')); },
       bad_identity},
      {"63 digits", [&](JsonObject& r) { source_inputs(r)["code"] = identity("1", std::string(63, 'c')); }, bad_identity},
      {"identity with a third member", [&](JsonObject& r) { source_inputs(r)["code"] = identity("1", digest, R"(, "x": 1)"); },
       bad_identity},
      {"recipe inputs without romfs", [&](JsonObject& r) { r["inputs"].as_object()->erase("romfs"); }, all_three},
      {"recipe input identity broken", [&](JsonObject& r) { (*r["inputs"].as_object())["romfs"] = identity("0", digest); },
       bad_identity},
      {"changed ExHeader", [&](JsonObject& r) { (*r["inputs"].as_object())["exheader"] = identity("2048", digest); },
       {ErrorKind::InvalidInput, "This adapter must preserve the original ExHeader"}},
      {"program record over 32 MiB", [&](JsonObject& r) { code_copies(r)["bytes"] = JsonValue(33554433); }, bad_artifact},
      {"program record of 0 bytes", [&](JsonObject& r) { code_copies(r)["bytes"] = JsonValue(0); }, bad_artifact},
      {"program record with a fourth member", [&](JsonObject& r) { code_copies(r)["x"] = JsonValue(1); }, bad_artifact},
      {"program record not an object", [&](JsonObject& r) { adapter(r)["code_copies"] = JsonValue("p"); }, bad_artifact},
      {"program of another size",
       [&](JsonObject& r) { code_copies(r)["bytes"] = JsonValue(33554432); },
       {ErrorKind::ArtifactIntegrity, "Precompiled artifact failed integrity validation: recipes/adapters/adapted.code-copies.json",
        ErrorOperation::PackageVerify}},
      {"program outside the package", [&](JsonObject& r) { code_copies(r)["path"] = JsonValue("../adapted.json"); },
       {ErrorKind::InvalidInput, "unsafe relative path: '../adapted.json'"}},
      {"program that is no object",
       [&](JsonObject& r) { store_program(r, "[1]"); },
       {ErrorKind::InvalidInput,
        kelvo_base::os::path_to_utf8(fs::canonical(dir_.path()) / "recipes" / "adapters" / "replaced.json") +
            " does not contain a JSON object: JSON document is not an object"}},
      {"program of another format",
       [&](JsonObject& r) { store_program(r, R"({"format": "ostrelin_input_copy_adapter_v2"})"); },
       {ErrorKind::InvalidInput, "invalid COPY-only normalization format"}},
      {"program for other source code", [&](JsonObject& r) { source_inputs(r)["code"] = identity("5", digest); }, mismatch},
      {"program for other canonical code", [&](JsonObject& r) { (*r["inputs"].as_object())["code"] = identity("5", digest); },
       mismatch},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one edit from leaking into the next.
    JsonObject recipe = variant_.recipe;
    c.edit(recipe);
    EXPECT_TRUE(fails_with(adapters::validate_adapter(dir_.path(), recipe, CancelToken()), c.failure)) << c.name;
  }
}

// A USA dump of the second-region fixture in "dump", and the served revision's recipe for it.
class AdaptInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The image is written first because both the dump and the recipe are derived from it. The
    // untouched dump therefore matches the recipe's source_inputs exactly, and a test has to
    // change something to leave the exact path.
    usa_ = fx::write_second_region_image(dir_ / "usa.3ds");
    usa_.write_to(dump_);
    recipe_ = fx::second_region_recipe(dir_.path(), "rev-eur", usa_);
  }

  // Sizes and digests come from the image in memory, not from the files in the dump. After a test
  // rewrites romfs.bin, this still reports the old identity, which shows whether the adaptation
  // measures the file itself or believes its caller.
  kelvo_catalog::inputs::TitleInputs user() const {
    const auto file = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
      return kelvo_catalog::inputs::InputFile{dump_ / name, bytes.size(), fx::sha256_hex_of(bytes)};
    };
    return {file("code.bin", usa_.code), file("exheader.bin", usa_.exheader), file("romfs.bin", usa_.romfs),
            usa_.program_id};
  }
  // The temporary directory doubles as the package root, where the recipe's COPY program is looked
  // up.
  auto adapt(const JsonObject& recipe, const fs::path& output) const {
    return adapters::adapt_extracted_inputs(user(), recipe, dir_.path(), output, CancelToken());
  }
  // Without data_compatibility no content family can accept a RomFS, so the source and the result
  // must both match their recorded identities exactly.
  JsonObject without_families() const {
    JsonObject r = recipe_;
    r.erase("data_compatibility");
    return r;
  }

  kelvo_test::TempDir dir_;
  fs::path dump_ = dir_ / "dump";
  // Neither this folder nor its parent exists at the start, so a run has to create both. Like
  // dump_, it is built from dir_, which must stay declared above it.
  fs::path out_ = dir_ / "staging" / "normalized";
  fx::SyntheticTitle usa_;
  JsonObject recipe_;
};

TEST_F(AdaptInputsTest, WritesTheAdaptedInputsAndTheirReceipt) {
  auto got = adapt(recipe_, out_);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  const adapters::Adaptation& a = **got;

  // The code is the program's canonical code, the ExHeader the user's; the RomFS was accepted
  // by the "execution" family, whose fingerprint is that of the European tree.
  const JsonObject& inputs = *recipe_.find("inputs")->as_object();
  EXPECT_EQ(a.inputs.code.path, out_ / "code.bin");
  EXPECT_EQ(JsonValue(a.inputs.code.identity()), *inputs.find("code"));
  EXPECT_EQ(kelvo_test::read_file(out_ / "exheader.bin"), kelvo_test::read_file(dump_ / "exheader.bin"));
  // The rewritten RomFS is 0x1000 (4096) bytes shorter than the dump's, so this file is not a
  // plain copy, unlike the ExHeader.
  EXPECT_EQ(a.inputs.romfs.bytes, usa_.romfs.size() - 0x1000);
  EXPECT_EQ(a.inputs.program_id, usa_.program_id);

  const JsonObject& receipt = *a.receipt.as_object();
  std::vector<std::string> keys;
  for (const auto& member : receipt) keys.push_back(member.first);
  // Comparing vectors fixes the order of the members as well as their names, and with it the
  // layout of the stored receipt.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "recipe", "program_id", "source_inputs", "execution_inputs",
                                            "adapter", "resources", "objects_compiled"}));
  EXPECT_EQ(*receipt.find("format")->as_string(), std::string("ostrelin_input_adaptation_receipt_v1"));
  EXPECT_EQ(*receipt.find("recipe")->as_string(), std::string("rev-eur"));
  EXPECT_EQ(*receipt.find("program_id")->as_string(), std::string("000400000F0C5E00"));
  EXPECT_EQ(*receipt.find("source_inputs"), *recipe_.find("input_adapter")->as_object()->find("source_inputs"));
  // The expected value is built from the returned inputs, so the receipt and the result handed to
  // the caller cannot disagree about what was written.
  EXPECT_EQ(*receipt.find("execution_inputs"),
            JsonValue(JsonObject{{"code", JsonValue(a.inputs.code.identity())},
                                 {"exheader", JsonValue(a.inputs.exheader.identity())},
                                 {"romfs", JsonValue(a.inputs.romfs.identity())}}));
  EXPECT_EQ(*receipt.find("adapter"), *recipe_.find("input_adapter"));
  EXPECT_EQ(*receipt.find("resources")->as_object()->find("output_format")->as_string(),
            std::string("romfs_level3_service_view"));
  EXPECT_EQ(*receipt.find("objects_compiled"), JsonValue(0));
  // The stored receipt is the file form of the same document.
  EXPECT_EQ(kelvo_test::read_file(out_ / "input-adaptation.json"), kelvo_base::legacy_json::pretty_file_bytes(a.receipt));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(out_)) files.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, hence the sort. The exact list also proves that no
  // temporary file stays behind in the output folder.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"code.bin", "exheader.bin", "input-adaptation.json", "romfs.bin"}));

  // The time joins the receipt as a float, or null when it is not finite.
  adapters::Adaptation timed = a;
  // The time is kept outside the receipt and added only by to_value(), so the stored file does not
  // vary with the duration of a run.
  timed.wall_seconds = 1.5;
  EXPECT_EQ(*timed.to_value().as_object()->find("wall_seconds"), JsonValue(1.5));
  for (const double t : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    timed.wall_seconds = t;
    // The value is held in v because as_object() points into it. A null time still takes up a
    // member, giving 8 + 1 = 9, so a reader finds the key in either case.
    const JsonValue v = timed.to_value();
    EXPECT_TRUE(v.as_object()->find("wall_seconds")->is_null());
    EXPECT_EQ(v.as_object()->size(), receipt.size() + 1);
  }
}

TEST_F(AdaptInputsTest, ExactAndFamilyContracts) {
  // Without content families the adapted RomFS must be the recipe's exact one.
  auto refused = adapt(without_families(), out_);
  EXPECT_TRUE(fails_with(refused, {ErrorKind::InvalidInput, "Normalized input identity mismatch; title was not activated"}));
  EXPECT_FALSE(fs::exists(out_)) << "code.bin and exheader.bin were written, and the folder goes with them";
  EXPECT_TRUE(fs::is_directory(out_.parent_path())) << "the ancestors created stay";

  // The first run accepts the RomFS through its family and so reveals the identity of the
  // rewritten file. Recording that as the exact contract and running again proves that the rewrite
  // gives the same bytes each time. The second run needs its own folder, since an existing output
  // is refused.
  auto first = adapt(recipe_, out_);
  ASSERT_TRUE(first.has_value() && first->has_value());
  JsonObject exact = without_families();
  exact["inputs"].as_object()->insert_or_assign("romfs", JsonValue((*first)->inputs.romfs.identity()));
  auto second = adapt(exact, dir_ / "second");
  EXPECT_TRUE(second.has_value() && second->has_value()) << (second ? "" : second.error().message);

  // A dump with other bytes but the same content: the "source" family lets it through, and the
  // receipt names what was measured.
  const auto repacked = fx::build_level3(fx::usa_level3_tree(), {.reverse_order = true, .data_gap = 16});
  // The same tree is packed in reverse order with gaps of 16, which changes size or digest but not
  // content. user() still hands over the old identity, so the receipt can only match if the file
  // was measured again.
  ASSERT_TRUE(kelvo_base::fsutil::atomic_write_bytes(dump_ / "romfs.bin", std::span<const std::uint8_t>(repacked.bytes)));
  auto family = adapt(recipe_, dir_ / "family");
  ASSERT_TRUE(family.has_value() && family->has_value()) << (family ? "" : family.error().message);
  EXPECT_EQ(*(*family)->receipt.as_object()->find("source_inputs")->as_object()->find("romfs"),
            JsonValue(JsonObject{{"bytes", JsonValue(static_cast<unsigned long long>(repacked.bytes.size()))},
                                 {"sha256", JsonValue(fx::sha256_hex_of(repacked.bytes))}}));
  // The message separates the two checks: this one refuses the source before adaptation, while the
  // earlier "Normalized input" error refuses the result afterwards.
  EXPECT_TRUE(fails_with(adapt(without_families(), dir_ / "strict"),
                         {ErrorKind::InvalidInput, "Adapter source identity mismatch"}));
  EXPECT_FALSE(fs::exists(dir_ / "strict"));
}

TEST_F(AdaptInputsTest, RefusesOutputsThatExistOrHoldTheSources) {
  // A recipe without adapter adapts nothing and creates nothing.
  auto none = adapt(object(R"({"id": "x"})"), out_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Not even the parent folder may appear, because there is no work to prepare for.
  EXPECT_FALSE(fs::exists(out_.parent_path()));

  fs::create_directories(out_);
  kelvo_test::write_file(out_ / "mine.txt", "kept");
  // The cleanup after a failure must cover only a folder that the run created itself. Here the
  // folder was there before, so the file in it has to survive and nothing may be added.
  auto existing = adapt(recipe_, out_);
  ASSERT_FALSE(existing.has_value());
  // Only the start of the message is compared; the text after the colon is left open. The path
  // appears in its resolved form.
  EXPECT_TRUE(existing.error().message.starts_with("Cannot create " + kelvo_base::os::path_to_utf8(kelvo_catalog::paths::resolve(out_)) + ": "))
      << existing.error().message;
  EXPECT_EQ(kelvo_test::read_file(out_ / "mine.txt"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);

  // These are the folder of the sources, an ancestor of it and one of the source files. All three
  // exist already, yet the error is about containment, so that check comes before the attempt to
  // create the output.
  for (const fs::path& holding : {dump_, dir_.path(), dump_ / "romfs.bin"}) {
    EXPECT_TRUE(fails_with(adapt(recipe_, holding), {ErrorKind::InvalidInput, "Adapter output must not contain the source inputs"}))
        << holding;
  }
}

TEST_F(AdaptInputsTest, RefusesARomfsThatIsNoRegularFileAndCleansUpAFailedRewrite) {
  const Failure not_regular{ErrorKind::InvalidInput, "Adapter romfs source is not a regular file"};
  fs::rename(dump_ / "romfs.bin", dir_ / "romfs.bin");
  // A folder takes the place of romfs.bin, so the name exists but is not a regular file.
  fs::create_directory(dump_ / "romfs.bin");
  EXPECT_TRUE(fails_with(adapt(recipe_, out_), not_regular));
  fs::remove(dump_ / "romfs.bin");
  // The link leads to the intact RomFS, so only the link itself can be the reason for refusal.
  // Where links cannot be created, make_symlink returns a reason and this one check is left out
  // while the rest of the test goes on.
  if (const std::string why = kelvo_test::make_symlink(dir_ / "romfs.bin", dump_ / "romfs.bin"); why.empty()) {
    EXPECT_TRUE(fails_with(adapt(recipe_, out_), not_regular));
  }
  EXPECT_FALSE(fs::exists(out_));

  // An adapter for a title whose RomFS has no USA resources: the rewrite fails after the code
  // and the ExHeader were written, and the folder goes.
  const fx::SyntheticTitle plain = fx::make_synthetic_title(5);
  plain.write_to(dir_ / "plain");
  const JsonObject recipe = fx::adapter_recipe(dir_.path(), "plain", plain).recipe;
  kelvo_catalog::inputs::TitleInputs inputs;
  // Only the paths are filled in. Sizes and digests keep their defaults, and the run still gets as
  // far as rewriting the RomFS.
  inputs.code.path = dir_ / "plain" / "code.bin";
  inputs.exheader.path = dir_ / "plain" / "exheader.bin";
  inputs.romfs.path = dir_ / "plain" / "romfs.bin";
  EXPECT_TRUE(fails_with(adapters::adapt_extracted_inputs(inputs, recipe, dir_.path(), out_, CancelToken()),
                         {ErrorKind::InvalidInput, "missing USA resource directories"}));
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace
