/*
 * Checks when the record active-title.json leads to a prepared title folder and when it counts as
 * naming none. The fixture first writes a title folder and a record that agree with each other.
 * Its tests then load that pair as it stands, or overwrite the record or the title's state and
 * load again, so files on disk are all that passes between the helpers and the loader. A last test
 * works in memory only, on the function that turns a JSON member into text.
 */
#include <gtest/gtest.h>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/installation/active_title.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace active = kelvo_core::active_title;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

// The tests only compare this text between the record and the title's state, so no module with
// this digest has to exist.
constexpr const char* kModule = "ab12000000000000000000000000000000000000000000000000000000000000";

// A data root with a prepared title folder whose module is ready, and the record naming it.
class ActiveTitleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = t_.path() / "data";
    title_ = data_ / "titles" / "t1";
    fs::create_directories(title_);
    // This one string supplies the file, its byte count and its digest in the index below. The
    // text can change without the index falling out of step.
    const std::string manifest = "{\"format\": \"dir3o_native_process_manifest_v1\"}\n";
    kelvo_test::write_file(title_ / "process-manifest.json", manifest);
    JsonObject index{{"format", "ostrelin_content_index_v1"},
                     {"private_local_artifact", true},
                     {"redistributable", false},
                     {"recipe", "oot-1.0"},
                     {"content_key", "k1"},
                     {"process_manifest", JsonObject{{"path", "process-manifest.json"},
                                                     {"bytes", manifest.size()},
                                                     {"sha256", kelvo_base::hashing::sha256_hex(manifest)}}},
                     {"inputs", JsonObject{}}};
    kelvo_test::write_file(title_ / "content.tap", kelvo_base::legacy_json::pretty_file_bytes(index));
    // The state and the record below carry the same digest. A test that rewrites only one of them
    // must keep that in mind.
    write_state(JsonObject{{"status", "ready"}, {"sha256", kModule}});
    write_record(JsonObject{{"format", "ostrelin_active_title_v1"},
                            {"directory", "titles/t1"},
                            {"recipe", "oot-1.0"},
                            {"module_sha256", kModule}});
  }
  // Replaces the whole state file, with the content and process parts ready. A test therefore
  // varies nothing but the module part.
  void write_state(JsonValue module) {
    JsonObject state{{"format", "ostrelin_kelvo_state_v1"},
                     {"recipe", "oot-1.0"},
                     {"content_key", "k1"},
                     {"content", JsonObject{{"status", "ready"}}},
                     {"process", JsonObject{{"status", "ready"}}}};
    // A null value leaves the member out instead of writing null, which is how the "no module"
    // case gets a state without one.
    if (!module.is_null()) state.insert_or_assign("module", std::move(module));
    kelvo_test::write_file(title_ / "kelvo-state.json", kelvo_base::legacy_json::pretty_file_bytes(state));
  }
  void write_record(JsonObject record) {
    kelvo_test::write_file(record_path(), kelvo_base::legacy_json::pretty_file_bytes(record));
  }
  // The record lies in the data root, and its relative "titles/t1" counts from there, which gives
  // title_.
  fs::path record_path() const { return data_ / "active-title.json"; }

  // Google Test builds a new fixture object for each test, so files changed by one test do not
  // reach the next.
  kelvo_test::TempDir t_;
  fs::path data_;
  fs::path title_;
};

}  // namespace

TEST_F(ActiveTitleTest, ARecordThatAgreesWithItsTitleLoads) {
  auto a = active::load_active_title(record_path());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->recipe, "oot-1.0");
  EXPECT_EQ(a->module_sha256, kModule);
  // The expected path goes through resolve as well, because the temporary folder's own spelling
  // may differ from its resolved one.
  EXPECT_EQ(a->directory, *kelvo_prepare::paths::resolve(title_));
  EXPECT_EQ(active::named_directory(record_path()), *kelvo_prepare::paths::resolve(title_));
}

TEST_F(ActiveTitleTest, ModuleDigestsMustAgree) {
  struct Case {
    const char* name;
    JsonValue module;
    // None leaves module_sha256 out of the record, which is not the same as recording a wrong
    // digest.
    std::optional<std::string> recorded;
    bool loads;
  } cases[] = {
      {"equal", JsonObject{{"status", "ready"}, {"sha256", kModule}}, kModule, true},
      {"another digest", JsonObject{{"status", "ready"}, {"sha256", "ff"}}, kModule, false},
      {"neither side", JsonObject{{"status", "ready"}}, std::nullopt, true},
      {"only the record", JsonObject{{"status", "ready"}}, kModule, false},
      {"only the title", JsonObject{{"status", "ready"}, {"sha256", kModule}}, std::nullopt, false},
      {"not ready", JsonObject{{"status", "stale"}, {"sha256", kModule}}, kModule, false},
      {"no module", JsonValue(), kModule, false},
      {"module not an object", JsonValue("ready"), kModule, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_state(c.module);
    JsonObject record{{"format", "ostrelin_active_title_v1"}, {"directory", "titles/t1"}, {"recipe", "oot-1.0"}};
    if (c.recorded) record.insert_or_assign("module_sha256", *c.recorded);
    write_record(record);
    auto a = active::load_active_title(record_path());
    EXPECT_EQ(a.has_value(), c.loads);
    // When neither side has a digest the title still loads, and its digest is then empty text.
    if (a && !c.recorded) {
      EXPECT_EQ(a->module_sha256, "");
    }
  }
}

TEST_F(ActiveTitleTest, RecordsThatReadAsNone) {
  write_record(JsonObject{{"format", "ostrelin_active_title_v2"}, {"directory", "titles/t1"}, {"module_sha256", kModule}});
  EXPECT_FALSE(active::load_active_title(record_path()));
  // No folder titles/t2 was made, so a well-formed record still loads nothing.
  write_record(JsonObject{{"format", "ostrelin_active_title_v1"}, {"directory", "titles/t2"}, {"module_sha256", kModule}});
  EXPECT_FALSE(active::load_active_title(record_path()));
  write_record(JsonObject{{"format", "ostrelin_active_title_v1"}, {"directory", 7}, {"module_sha256", kModule}});
  EXPECT_FALSE(active::load_active_title(record_path()));
  EXPECT_FALSE(active::named_directory(record_path()));
  kelvo_test::write_file(record_path(), "not json");
  EXPECT_FALSE(active::load_active_title(record_path()));
  fs::remove(record_path());
  EXPECT_FALSE(active::load_active_title(record_path()));
  EXPECT_FALSE(active::named_directory(record_path()));
}

// "titles/t1<NUL>x" would be read as titles/t1, a title the record does not name.
TEST_F(ActiveTitleTest, ADirectoryWithANulNamesNoTitle) {
  write_record(JsonObject{{"format", "ostrelin_active_title_v1"},
                          {"directory", std::string("titles/t1") + '\0' + "x"},
                          {"module_sha256", kModule}});
  EXPECT_FALSE(active::load_active_title(record_path()));
  EXPECT_FALSE(active::named_directory(record_path()));
}

// An absolute path is accepted, and the number 12 is read as the text "12". The title loads
// although its own state says "oot-1.0", so this member is not held against the state.
TEST_F(ActiveTitleTest, AbsoluteDirectoryAndNumericRecipe) {
  write_record(JsonObject{{"format", "ostrelin_active_title_v1"},
                          {"directory", kelvo_base::os::path_to_utf8(title_)},
                          {"recipe", 12},
                          {"module_sha256", kModule}});
  auto a = active::load_active_title(record_path());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->recipe, "12");
}

// Text comes back without quotes, other values as compact JSON in their own member order ("b"
// stays before "a"). A null gives "null", which keeps it apart from a missing member.
TEST(MemberText, Forms) {
  JsonObject o{{"s", "x"}, {"n", 12}, {"z", nullptr}, {"o", JsonObject{{"b", 1}, {"a", kelvo_base::JsonArray{true}}}}};
  EXPECT_EQ(active::text(o, "s"), "x");
  EXPECT_EQ(active::text(o, "n"), "12");
  EXPECT_EQ(active::text(o, "z"), "null");
  EXPECT_EQ(active::text(o, "o"), R"({"b":1,"a":[true]})");
  EXPECT_EQ(active::text(o, "missing"), "");
}
