#include <gtest/gtest.h>

#include <functional>

#include "catalog_test_support.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/adapters.hpp"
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
  for (const char* adapter : {R"({"format": "ostrelin_revision_input_adapter_v2"})", R"({"format": 1})", R"("x")", "[]"})
    EXPECT_TRUE(fails_with(adapters::import_contract(object(std::string(R"({"input_adapter": )") + adapter + "}")),
                           {ErrorKind::InvalidInput, "Unsupported revision input adapter"}))
        << adapter;
}

class ValidateAdapterTest : public ::testing::Test {
 protected:
  JsonObject& adapter(JsonObject& recipe) { return *recipe["input_adapter"].as_object(); }
  JsonObject& source_inputs(JsonObject& recipe) { return *adapter(recipe)["source_inputs"].as_object(); }
  JsonObject& code_copies(JsonObject& recipe) { return *adapter(recipe)["code_copies"].as_object(); }

  // Replaces the COPY program file with other bytes and records them.
  void store_program(JsonObject& recipe, const std::string& bytes) {
    const std::string rel = "recipes/adapters/replaced.json";
    kelvo_test::write_file(dir_ / "recipes" / "adapters" / "replaced.json", bytes);
    code_copies(recipe) = JsonObject{{"path", JsonValue(rel)},
                                     {"bytes", JsonValue(static_cast<unsigned long long>(bytes.size()))},
                                     {"sha256", JsonValue(kelvo_base::hashing::sha256_hex(std::string_view(bytes)))}};
  }

  kelvo_test::TempDir dir_;
  const fx::SyntheticTitle source_ = fx::make_synthetic_title(31);
  const fx::AdapterVariant variant_ = fx::adapter_recipe(dir_.path(), "adapted", source_);
};

TEST_F(ValidateAdapterTest, ARecipeWithoutAdapterHasNoProgram) {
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
  const auto identity = [](const char* bytes, const std::string& sha, const char* extra = "") {
    return json(std::string(R"({"bytes": )") + bytes + R"(, "sha256": ")" + sha + "\"" + extra + "}");
  };
  const std::string digest(64, 'c');
  const Failure unsupported{ErrorKind::InvalidInput, "Unsupported revision input adapter"};
  const Failure all_three{ErrorKind::InvalidInput, "Adapter requires all three input identities"};
  const Failure bad_identity{ErrorKind::InvalidInput, "Invalid adapter input identity"};
  const Failure bad_artifact{ErrorKind::InvalidInput, "Invalid code COPY artifact"};
  const Failure mismatch{ErrorKind::InvalidInput, "Code COPY artifact does not match revision contracts"};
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
    JsonObject recipe = variant_.recipe;
    c.edit(recipe);
    EXPECT_TRUE(fails_with(adapters::validate_adapter(dir_.path(), recipe, CancelToken()), c.failure)) << c.name;
  }
}

}  // namespace
