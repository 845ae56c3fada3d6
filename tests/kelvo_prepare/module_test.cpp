/*
 * Checks how a prepared title's native image, with or without a title image, is packaged into a
 * container in the title's modules folder, and how a title is made active. The fixture prepares a
 * title and writes both images, then package() runs the real packaging on them. The container's
 * name comes from a key over the target triple, the digests and the container's own metadata, so
 * tests read the stored file before they can work out the name they expect. Refusals are also
 * checked for what they leave behind: the state file, and where there is one the stored entry,
 * must stay as they were. The tests outside the fixture count the bytes read and pin the byte
 * layout of the key.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/module.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_prepare/paths.hpp"
#include "kelvo_prepare/process_manifest.hpp"
#include "support/file_times.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"
#include "title_setup.hpp"

namespace {

namespace fs = std::filesystem;
namespace content = kelvo_prepare::content;
namespace mod = kelvo_prepare::module;
namespace os = kelvo_base::os;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_prepare_test::TitleSetup;

const std::string kTriple = "x86_64-w64-windows-gnu";
// Passed in uppercase on purpose: the key and the state record are expected to hold the lowercase
// form below, which shows that packaging lowers it first.
const std::string kTranslator = std::string(64, 'D');
const std::string kTranslatorLower = std::string(64, 'd');

// The file must exist and hold a JSON object, because the result is dereferenced without a check.
JsonObject load(const fs::path& p) { return *kelvo_base::fsutil::load_json_object(p); }
void store(const fs::path& p, const JsonValue& v) { kelvo_test::write_file(p, kelvo_base::legacy_json::pretty_file_bytes(v)); }
std::string text(const fs::path& p) { return *kelvo_prepare::paths::path_string(p); }
std::string sha(const std::string& b) { return kelvo_base::hashing::sha256_hex(b); }
// Turns a record into its file bytes, so two records compare as one string and a failing assertion
// prints both in full.
std::string sorted(const JsonValue& v) { return kelvo_base::legacy_json::pretty_file_bytes(v); }

// Reads eight bytes as a little-endian number, starting from the highest. The bytes 88 13 followed
// by six zeros give 0x13, then 0x1388, which is 5000. The cast to unsigned char matters: a
// negative char would be sign-extended and set all the upper bits. Bytes at to at + 7 must exist,
// as operator[] does not check.
std::uint64_t u64_at(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}
// The metadata payload of a stored container: the first section of the table after the 64-byte
// header (offset at +8, size at +16 of its 64-byte entry).
std::string metadata_of(const std::string& container) {
  // The two numbers are read at bytes 72 and 80 of the file. Pass only a complete container:
  // substr throws when the offset lies beyond the end.
  return container.substr(static_cast<std::size_t>(u64_at(container, 64 + 8)),
                          static_cast<std::size_t>(u64_at(container, 64 + 16)));
}

// gtest constructs this anew for each test, so containers and edited documents do not carry over
// from one test to another.
class ModuleTest : public ::testing::Test {
 protected:
  // The steps that can fail are here and not in a constructor, so that ASSERT can be used. A fatal
  // failure in SetUp keeps the test body from running with an empty title_.
  void SetUp() override {
    auto r = t_.prepare();
    ASSERT_TRUE(r) << r.error().message;
    title_ = r->directory;
    // Both images share this parent folder, so creating it once is enough for the two writes.
    fs::create_directories(native_.parent_path());
    kelvo_test::write_file(native_, native_bytes_);
    kelvo_test::write_file(aot_, aot_bytes_);
  }
  // Fills in the fixture's native image, triple and translator, so a test names only what it
  // varies. Nothing is remembered between calls: a second call runs the whole packaging again and
  // meets what the first one left on disk.
  kelvo_base::Result<mod::PackageResult> package(const std::optional<fs::path>& aot = std::nullopt,
                                                 const std::optional<fs::path>& active = std::nullopt,
                                                 const fs::path* title = nullptr) {
    return mod::package_private_module(title ? *title : title_, native_, aot, kTriple, kTranslator, active,
                                       CancelToken());
  }
  // Rewrites the index only. The state is not adjusted, so a change to a member that both
  // documents hold, such as the recipe, needs its own edit there.
  void edit_index(const std::function<void(JsonObject&)>& change) {
    JsonObject i = load(title_ / "content.tap");
    change(i);
    store(title_ / "content.tap", i);
  }

  // Must stay declared before native_ and aot_: their initialisers call t_.data(), and members are
  // initialised in the order of declaration.
  TitleSetup t_;
  fs::path title_;
  fs::path native_ = t_.data() / "runtime" / "native-module.bin";
  fs::path aot_ = t_.data() / "runtime" / "title.aot";
  // 5003 bytes, against 700 of another letter for the title image, so the two differ in size and
  // digest.
  std::string native_bytes_ = std::string(5000, 'N') + "end";
  std::string aot_bytes_ = std::string(700, 'A');
};

TEST_F(ModuleTest, PackagedOnceThenReusedWithoutWritingTheContainer) {
  auto first = package();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, "packaged");
  const std::string stored = kelvo_test::read_file(first->module);
  // The metadata is part of the key, so the container has to be read before its expected name can
  // be computed. The empty fourth argument stands where the title image's digest would go.
  const std::string key =
      mod::module_cache_key(kTriple, kTranslatorLower, sha(native_bytes_), "", sha(metadata_of(stored)));
  // The first 32 of the key's 64 hex digits name the file. The full key is kept in the state
  // record as cache_key.
  const fs::path container = title_ / "modules" / (key.substr(0, 32) + ".ovm");
  EXPECT_EQ(first->module, container);
  EXPECT_EQ(first->directory, title_);
  EXPECT_EQ(first->module_sha256, sha(stored));
  EXPECT_EQ(first->native_image_sha256, sha(native_bytes_));
  EXPECT_FALSE(first->title_aot_image_sha256);
  // The whole record is compared, so an added or dropped member fails here. The container path is
  // relative to the title folder, and without a title image its digest is present as null rather
  // than left out.
  EXPECT_EQ(sorted(*load(title_ / "kelvo-state.json").find("module")),
            sorted(JsonObject{{"bytes", stored.size()},
                              {"cache_key", key},
                              {"container", "modules/" + key.substr(0, 32) + ".ovm"},
                              {"native_image_sha256", sha(native_bytes_)},
                              {"required_services", JsonArray{860113224, 1094928720, 1229215041, 1398362950}},
                              {"sha256", sha(stored)},
                              {"source_identity_sha256", t_.inputs.code.sha256},
                              {"status", "ready"},
                              {"target_triple", kTriple},
                              {"title_aot_image_sha256", JsonValue()},
                              {"translator_identity_sha256", kTranslatorLower}}));
  auto j = first->as_json();
  ASSERT_TRUE(j);
  // The returned JSON gives the full container path, unlike the state record. It has no
  // active_title member, because no activation was requested.
  EXPECT_EQ(*j, (JsonObject{{"status", "packaged"},
                            {"directory", text(title_)},
                            {"module", text(container)},
                            {"module_sha256", sha(stored)},
                            {"native_image_sha256", sha(native_bytes_)},
                            {"title_aot_image_sha256", JsonValue()}}));

  // The state is forgotten by a later writer; packaging again finds the container and only
  // records it again.
  JsonObject state = load(title_ / "kelvo-state.json");
  state.insert_or_assign("module", JsonObject{{"status", "not_built"}});
  store(title_ / "kelvo-state.json", state);
  ASSERT_EQ(kelvo_test::set_last_write_time(container, 1'600'000'000, 0), "");  // a rewrite would move it
  // Read back from the file system instead of computed, so the comparison below does not depend on
  // how finely file times are stored.
  const auto stamp = fs::last_write_time(container);
  auto second = package();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->status, "reused");
  EXPECT_EQ(second->module_sha256, sha(stored));
  EXPECT_EQ(fs::last_write_time(container), stamp);
  EXPECT_EQ(kelvo_test::read_file(container), stored);
  // A single entry means no second container and no temporary file left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(title_ / "modules"), fs::directory_iterator()), 1);
  EXPECT_EQ(*load(title_ / "kelvo-state.json").find("module")->as_object()->find("status"), JsonValue("ready"));
}

TEST_F(ModuleTest, ATitleImageGivesItsOwnKeyAndFlag) {
  // Both calls package the same title, so any difference between the two containers comes from the
  // title image alone.
  auto plain = package();
  auto with_aot = package(aot_);
  ASSERT_TRUE(plain && with_aot);
  EXPECT_NE(plain->module, with_aot->module);
  EXPECT_EQ(with_aot->title_aot_image_sha256, sha(aot_bytes_));
  const std::string bytes = kelvo_test::read_file(with_aot->module);
  // The same key function as without an image, now with the image's digest as the fourth argument.
  EXPECT_EQ(with_aot->module.filename().string(),
            mod::module_cache_key(kTriple, kTranslatorLower, sha(native_bytes_), sha(aot_bytes_), sha(metadata_of(bytes)))
                    .substr(0, 32) +
                ".ovm");
  EXPECT_EQ(bytes[10], 1);  // header flags: a title image is present
}

TEST_F(ModuleTest, AStoredContainerThatDiffersIsReportedAndLeftAlone) {
  auto first = package();
  ASSERT_TRUE(first);
  const std::string good = kelvo_test::read_file(first->module);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Changing the last byte keeps the size right, so only a comparison of the contents can notice.
  // The empty and the longer case already differ in size.
  std::string flipped = good;
  flipped[good.size() - 1] ^= 1;
  // The rounds share one entry. Nothing that enters the key changes between them, so each
  // packaging looks for the same name and meets the bytes just written there.
  for (const Case& c : {Case{"empty", ""}, Case{"one byte changed", flipped}, Case{"longer", good + "x"}}) {
    SCOPED_TRACE(c.name);
    kelvo_test::write_file(first->module, c.bytes);
    const std::string state_before = kelvo_test::read_file(title_ / "kelvo-state.json");
    auto again = package();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::ArtifactIntegrity);
    EXPECT_EQ(again.error().message, "existing private module cache entry is corrupted");
    // Packaging must not repair the entry on its own: the damaged bytes stay, and so does the
    // state that was recorded for the good ones.
    EXPECT_EQ(kelvo_test::read_file(first->module), c.bytes);
    EXPECT_EQ(kelvo_test::read_file(title_ / "kelvo-state.json"), state_before);
    // The error names the entry, for the install and the repair that remove it.
    EXPECT_TRUE(mod::is_damaged_cache_entry(again.error()));
    EXPECT_EQ(again.error().paths, std::vector<fs::path>{first->module});
  }
}

// What else may stand at the entry's name: a link, even to an exact copy, is not the entry,
// nor is one whose end cannot be found or reached (missing, the link itself, a path through a
// file), and a FIFO is refused without being opened (an open would wait for a writer for ever).
// Each is reported as the damaged entry, for the caller to remove as itself, and left where it
// is; a link's target keeps its bytes.
TEST_F(ModuleTest, ALinkOrFifoAtAStoredContainersNameIsReportedNeverFollowedOrWaitedOn) {
  auto first = package();
  ASSERT_TRUE(first);
  // The copy lies outside the title folder, so a change made through a link would show up in its
  // bytes.
  const fs::path copy = t_.data() / "elsewhere" / "copy.ovm";
  fs::create_directories(copy.parent_path());
  fs::copy_file(first->module, copy);
  const std::string good = kelvo_test::read_file(copy);
  const std::string state_before = kelvo_test::read_file(title_ / "kelvo-state.json");
  // The plant function returns an empty string on success, otherwise the reason why this kind of
  // object could not be made here.
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> plant;
  };
  // For the link to an exact copy, a comparison of contents would succeed, so only the link itself
  // can cause the refusal. The last row uses a regular file as if it were a folder, which makes
  // the link impossible to resolve.
  const Case cases[] = {
      {"a link to an exact copy", [&](const fs::path& at) { return kelvo_test::make_symlink(copy, at); }},
      {"a FIFO", [](const fs::path& at) { return kelvo_test::make_fifo(at); }},
      {"a dangling link", [&](const fs::path& at) { return kelvo_test::make_symlink(copy.parent_path() / "none", at); }},
      {"a link to itself", [](const fs::path& at) { return kelvo_test::make_symlink(at, at); }},
      {"a link through a file", [&](const fs::path& at) { return kelvo_test::make_symlink(copy / "inside", at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deletes the container in the first round and the planted object later. fs::remove takes away
    // a link itself and not its target, so the copy survives for the next row.
    fs::remove(first->module);
    if (const std::string why = c.plant(first->module); !why.empty()) {
      // GTEST_SKIP would end the whole test. Printing the reason and continuing lets the remaining
      // kinds run where only one cannot be made.
      std::cout << "[ SKIPPED  ] " << c.name << ": " << why << "\n";
      continue;
    }
    auto again = package();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "existing private module cache entry is corrupted");
    EXPECT_TRUE(mod::is_damaged_cache_entry(again.error()));
    // symlink_status examines the name without following it. A regular file here would mean that
    // packaging had replaced the planted object.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(first->module)));
    EXPECT_EQ(kelvo_test::read_file(copy), good);
    EXPECT_EQ(kelvo_test::read_file(title_ / "kelvo-state.json"), state_before);
  }
}

// A container that differs from the stored one only in its metadata (another tool version after
// an update, other regions) is packaged beside it; the stored one, which an earlier record may
// still name, keeps its bytes, and going back finds it again.
TEST_F(ModuleTest, OtherMetadataGivesANewContainerBesideTheOld) {
  // An empty tool version asks for the default one, and missing regions leave the index alone, so
  // each row varies exactly one part of the metadata.
  struct Case {
    const char* name;
    std::string tool_version;
    std::optional<JsonValue> regions;
  };
  const JsonValue other_regions = JsonArray{JsonObject{{"physical_base", 0x1000}, {"guest_base", 0x2000}, {"bytes", 64}}};
  for (const Case& c : {Case{"a later tool", "0.6.0", std::nullopt}, Case{"other regions", "", other_regions}}) {
    SCOPED_TRACE(c.name);
    // Kept so that the index can be put back below. Without that the last packaging would look for
    // the changed container again.
    const JsonObject index = load(title_ / "content.tap");
    auto first = package();
    ASSERT_TRUE(first) << first.error().message;
    const std::string old_bytes = kelvo_test::read_file(first->module);
    ASSERT_EQ(kelvo_test::set_last_write_time(first->module, 1'600'000'000, 0), "");
    const auto stamp = fs::last_write_time(first->module);
    const std::string old_record = sorted(*load(title_ / "kelvo-state.json").find("module"));

    if (c.regions) edit_index([&](JsonObject& i) { i.insert_or_assign("physical_memory_regions", *c.regions); });
    // Called directly because package() has no parameter for the tool version.
    auto changed = mod::package_private_module(title_, native_, std::nullopt, kTriple, kTranslator, std::nullopt,
                                               CancelToken(), c.tool_version);
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(changed->status, "packaged");
    EXPECT_NE(changed->module, first->module);
    EXPECT_EQ(changed->module.parent_path(), first->module.parent_path());
    EXPECT_EQ(kelvo_test::read_file(first->module), old_bytes);
    EXPECT_EQ(fs::last_write_time(first->module), stamp);
    const std::string new_bytes = kelvo_test::read_file(changed->module);
    EXPECT_EQ(changed->module_sha256, sha(new_bytes));
    const JsonObject metadata = *kelvo_base::legacy_json::load_object(metadata_of(new_bytes));
    // An empty version must be recorded as content::kToolVersion and not as an empty string.
    EXPECT_EQ(*metadata.find("kelvo_tool_version"),
              JsonValue(c.tool_version.empty() ? std::string(content::kToolVersion) : c.tool_version));
    const JsonObject record = *load(title_ / "kelvo-state.json").find("module")->as_object();
    EXPECT_EQ(*record.find("container"), JsonValue("modules/" + changed->module.filename().string()));
    EXPECT_EQ(*record.find("sha256"), JsonValue(sha(new_bytes)));

    // Back to what the old record describes: its container is found and reused as it is.
    store(title_ / "content.tap", index);
    // The index is restored and package() uses the default tool version, so both rows arrive at
    // the first key again. The record must then equal the old one in full.
    auto back = package();
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->status, "reused");
    EXPECT_EQ(back->module, first->module);
    EXPECT_EQ(sorted(*load(title_ / "kelvo-state.json").find("module")), old_record);
    EXPECT_EQ(fs::last_write_time(first->module), stamp);
    // Lets the next row start without the containers of this one.
    kelvo_test::remove_all(title_ / "modules");
  }
}

// The same title prepared in another data root: the same container, so the same key, but a file
// of its own in that title's folder.
TEST_F(ModuleTest, TitlesShareAKeyButNotAFile) {
  TitleSetup other;
  auto prepared = other.prepare();
  ASSERT_TRUE(prepared);
  auto a = package();
  auto b = package(std::nullopt, std::nullopt, &prepared->directory);
  // The streamed text is evaluated only when the assertion fails, and it picks the result that
  // holds an error: b's if a succeeded, otherwise a's.
  ASSERT_TRUE(a && b) << (a ? b.error().message : a.error().message);
  EXPECT_EQ(a->module.filename(), b->module.filename());
  EXPECT_NE(a->module, b->module);
  EXPECT_EQ(b->module.parent_path(), prepared->directory / "modules");
}

// One row of the refusal table. It holds no error kind, because each row expects InvalidInput.
struct IndexRefusal {
  const char* name;
  std::function<void(JsonObject&)> change;
  std::string message;
};

TEST_F(ModuleTest, TheIndexMustCarryTheModuleIdentity) {
  // Returns a change that replaces only the region list. The value is captured by copy because the
  // returned function outlives this call.
  auto regions = [](JsonValue v) { return [v](JsonObject& i) { i.insert_or_assign("physical_memory_regions", v); }; };
  // In the row with two faulty regions the incomplete one is reported although the malformed one
  // comes first. The overlapping pair covers physical bytes 0 to 15 and 8 to 23, which collide at
  // 8, while its guest ranges 0 to 15 and 64 to 79 stay apart, so the physical ranges alone cause
  // the refusal.
  const std::vector<IndexRefusal> cases = {
      {"no regions", [](JsonObject& i) { i.erase("physical_memory_regions"); }, "content.tap is missing module identity metadata"},
      {"regions an object", regions(JsonObject{}), "content.tap is missing module identity metadata"},
      {"recipe empty", [](JsonObject& i) { i.insert_or_assign("recipe", ""); }, "content.tap recipe is invalid"},
      {"recipe a number", [](JsonObject& i) { i.insert_or_assign("recipe", 5); }, "content.tap recipe is invalid"},
      {"a region not an object", regions(JsonArray{5}), "content.tap physical-memory region is malformed"},
      {"a region without members", regions(JsonArray{JsonObject{{"physical_base", 0}}}),
       "content.tap physical-memory region is incomplete"},
      {"an incomplete region after a malformed one",
       regions(JsonArray{5, JsonObject{{"physical_base", 0}}}), "content.tap physical-memory region is incomplete"},
      {"a base that is no integer",
       regions(JsonArray{JsonObject{{"physical_base", 1.5}, {"guest_base", 0}, {"bytes", 16}}}), "physical base is not an integer"},
      {"a size that is no integer",
       regions(JsonArray{JsonObject{{"physical_base", 0}, {"guest_base", 0}, {"bytes", "16"}}}), "physical region size is not an integer"},
      {"no regions at all", regions(JsonArray{}),
       "cannot package private game module: PICA service requires at least one physical memory region"},
      {"overlapping regions",
       regions(JsonArray{JsonObject{{"physical_base", 0}, {"guest_base", 0}, {"bytes", 16}},
                         JsonObject{{"physical_base", 8}, {"guest_base", 64}, {"bytes", 16}}}),
       "cannot package private game module: physical memory regions overlap"},
  };
  for (const IndexRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonObject original = load(title_ / "content.tap");
    JsonObject state = load(title_ / "kelvo-state.json");
    // The recipe is checked against the state, so a changed recipe must be changed there too.
    JsonObject changed = original;
    c.change(changed);
    // No row erases the recipe, so the lookup can be dereferenced. A new row that removes it would
    // need another way to set the state.
    state.insert_or_assign("recipe", *changed.find("recipe"));
    store(title_ / "kelvo-state.json", state);
    store(title_ / "content.tap", changed);
    // Taken after the state was rewritten for this row, so it shows only what packaging itself
    // does to the file.
    const std::string state_before = kelvo_test::read_file(title_ / "kelvo-state.json");
    auto r = package();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(kelvo_test::read_file(title_ / "kelvo-state.json"), state_before);
    // A refused index must not leave even an empty modules folder, so the checks have to come
    // before anything is created.
    EXPECT_FALSE(fs::exists(title_ / "modules"));
    // The rows share one title, so both documents are put back before the next change.
    store(title_ / "content.tap", original);
    state.insert_or_assign("recipe", *original.find("recipe"));
    store(title_ / "kelvo-state.json", state);
  }
}

TEST_F(ModuleTest, TheCodeInputIsProvedUnchangedFirst) {
  std::string code = kelvo_test::read_file(t_.code());
  // One flipped bit keeps the size, so only hashing reveals it. The expected message is the one
  // that loading the title gives for a changed input.
  code[0] ^= 1;
  kelvo_test::write_file(t_.code(), code);
  auto r = package();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "code input changed after content preparation");
}

TEST_F(ModuleTest, TheNativeImageMustBeARegularFileAsGiven) {
  auto missing = mod::package_private_module(title_, t_.data() / "none.bin", std::nullopt, kTriple, kTranslator,
                                             std::nullopt, CancelToken());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "native module image is invalid: " + text(t_.data() / "none.bin"));
  const fs::path link = t_.data() / "link.bin";
  if (!kelvo_test::make_symlink(native_, link).empty()) GTEST_SKIP() << "no links here";
  auto linked = mod::package_private_module(title_, link, std::nullopt, kTriple, kTranslator, std::nullopt, CancelToken());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, ErrorKind::InvalidInput);
  // The message names the file the link leads to, whereas the missing image above is named by the
  // path that was given.
  EXPECT_EQ(linked.error().message, "native module image is invalid: " + text(native_));
}

TEST_F(ModuleTest, ContainerValidationAndWriteFailuresAreWorded) {
  // Everything except the triple is valid, so the message must consist of the packaging prefix
  // followed by the complaint about the triple.
  auto bad_triple = mod::package_private_module(title_, native_, std::nullopt, "riscv64-unknown-none", kTranslator,
                                                std::nullopt, CancelToken());
  ASSERT_FALSE(bad_triple);
  EXPECT_EQ(bad_triple.error().message, "cannot package private game module: unsupported target triple: riscv64-unknown-none");
}

// The title's module folder is the tool's own: a file, a FIFO or a link (to a folder elsewhere,
// to a file, to nothing) at its name holds no module entry and is removed as itself, the module
// is written into a folder of the title's own, and nothing is written through the link.
TEST_F(ModuleTest, WhatStandsAtTheModuleFoldersNameIsRemovedAsItself) {
  // Holds the link targets outside the title folder, so anything written through a link would
  // appear here.
  const fs::path outside = t_.data() / "outside";
  fs::create_directories(outside / "folder");
  kelvo_test::write_file(outside / "file.bin", "the user's own file");
  const struct {
    const char* what;
    std::function<std::string(const fs::path&)> plant;
  } kinds[] = {
      {"a file", [](const fs::path& p) { kelvo_test::write_file(p, "a file where the folder goes"); return std::string(); }},
      {"a FIFO", [](const fs::path& p) { return kelvo_test::make_fifo(p); }},
      {"a link to a folder elsewhere", [&](const fs::path& p) { return kelvo_test::make_symlink(outside / "folder", p); }},
      {"a link to a file", [&](const fs::path& p) { return kelvo_test::make_symlink(outside / "file.bin", p); }},
      {"a link to nothing", [&](const fs::path& p) { return kelvo_test::make_symlink(outside / "missing", p); }},
  };
  const fs::path modules = title_ / "modules";
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // Removes what the previous row left, usually the real folder with its container. Without
    // this, planting the next object would meet an occupied name.
    kelvo_test::remove_all(modules);
    if (const std::string why = kind.plant(modules); !why.empty()) {
      std::cout << "[  SKIPPED ] " << kind.what << ": " << why << "\n";
      continue;
    }
    auto packaged = package();
    ASSERT_TRUE(packaged) << packaged.error().message;
    // The unfollowed status is needed: fs::status would report a link to a folder as a directory,
    // and the check would pass with the link still in place.
    const auto status = fs::symlink_status(modules);
    EXPECT_TRUE(fs::is_directory(status) && !fs::is_symlink(status));
    EXPECT_EQ(std::distance(fs::directory_iterator(modules), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    EXPECT_EQ(kelvo_test::read_file(outside / "file.bin"), "the user's own file");
    // Checks the name itself, so an object of any kind created at the dangling link's target would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")));
  }
}

TEST_F(ModuleTest, PackagingCanMakeTheTitleActive) {
  auto r = package(std::nullopt, t_.data() / "active-title.json");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->active_title);
  EXPECT_EQ(*r->active_title, t_.data() / "active-title.json");
  EXPECT_EQ(*r->as_json()->find("active_title"), JsonValue(text(t_.data() / "active-title.json")));
  const JsonObject index = load(title_ / "content.tap");
  // Compared byte for byte. The file lies in the data root that holds the titles, so the directory
  // is written relative to that root and the scope says so.
  // AnActiveTitleFileElsewhereNamesTheFullPath shows the other form.
  EXPECT_EQ(kelvo_test::read_file(t_.data() / "active-title.json"),
            kelvo_base::legacy_json::pretty_file_bytes(JsonObject{
                {"content_key", *index.find("content_key")},
                {"directory", "titles/rev-a/" + title_.filename().string()},
                {"directory_scope", "relative"},
                {"format", "ostrelin_active_title_v1"},
                {"module_sha256", r->module_sha256},
                {"recipe", "rev-a"}}));
}

TEST_F(ModuleTest, ActivationNeedsAPackagedModule) {
  const fs::path active = t_.data() / "active-title.json";
  // The first round uses the state as preparing left it, and the second erases the module record.
  // The order matters, because the erasure is not undone.
  for (const char* how : {"not built", "no module"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "no module") {
      JsonObject state = load(title_ / "kelvo-state.json");
      state.erase("module");
      store(title_ / "kelvo-state.json", state);
    }
    auto r = mod::activate_prepared_title(title_, active, CancelToken());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "only a title with a verified private module can be active");
    // The refusal has to come before the file is written, or a title without a module would be
    // left selected.
    EXPECT_FALSE(fs::exists(active));
  }
}

TEST_F(ModuleTest, AnActiveTitleFileElsewhereNamesTheFullPath) {
  // Activation needs a packaged module, so this must come first.
  ASSERT_TRUE(package());
  // A separate temporary folder, not the data root that holds the title, so a relative directory
  // would not lead back to it.
  kelvo_test::TempDir elsewhere;
  auto r = mod::activate_prepared_title(title_, elsewhere / "active-title.json", CancelToken());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->document.find("directory"), JsonValue(text(title_)));
  EXPECT_EQ(*r->document.find("directory_scope"), JsonValue("external"));
  EXPECT_EQ(load(elsewhere / "active-title.json"), load(r->path));
}

// From inputs just verified through the hash cache, preparing reads the ExHeader and 8 bytes
// of the RomFS, and packaging proves the code once: no input is read twice.
TEST(PrepareAndPackage, EachVerifiedInputIsReadAtMostOnceMore) {
  TitleSetup t(kelvo_fixtures::ExheaderFields{}, 0x40000);
  kelvo_prepare::hash_cache::HashCache cache(t.titles() / ".hash-cache.json", true);
  // The byte counts below hold only if the cache already knows all three inputs, so the test stops
  // here if setting up the title did not leave an entry for each.
  ASSERT_EQ(cache.entries().size(), 3u);
  const fs::path native = t.data() / "native.bin";
  const std::string native_bytes(3000, 'n');
  kelvo_test::write_file(native, native_bytes);
  // Handed to prepare() as its manifest builder, so the manifest is made through this cache
  // object.
  auto through_cache = [&](const fs::path& x, const fs::path& c, const fs::path& r,
                           const CancelToken& cancel) -> kelvo_base::Result<JsonValue> {
    return JsonValue(KELVO_TRY(kelvo_prepare::process_manifest::build_manifest(x, c, r, cache, cancel)));
  };
  // Sampled after the cache was opened and the native image written, so neither enters the count.
  const std::uint64_t start = os::bytes_read_total();
  auto prepared = t.prepare(through_cache);
  ASSERT_TRUE(prepared) << prepared.error().message;
  const std::uint64_t after_prepare = os::bytes_read_total();
  EXPECT_EQ(after_prepare - start, t.inputs.exheader.bytes + 8);
  auto packaged = mod::package_private_module(prepared->directory, native, std::nullopt, kTriple, kTranslator,
                                              std::nullopt, CancelToken());
  ASSERT_TRUE(packaged) << packaged.error().message;
  // These sizes are taken after packaging, which relies on packaging leaving both files as they
  // were. The state is the one document whose earlier size has to be rebuilt.
  const std::uint64_t documents = fs::file_size(prepared->directory / "content.tap") +
                                  fs::file_size(prepared->directory / "process-manifest.json");
  // The state was read before packaging rewrote it; its size then was the initial state's.
  const std::uint64_t state = kelvo_base::legacy_json::pretty_file_bytes(
      content::initial_state("rev-a", content::content_key("rev-a", t.inputs))).size();
  // The native image is hashed to build the container and copied to write it.
  EXPECT_EQ(os::bytes_read_total() - after_prepare, documents + state + t.inputs.code.bytes + 2 * native_bytes.size());
}

// The hashed text is the version string and then t, x, n, an empty field and m, with one NUL
// before each. The missing title image leaves two NULs side by side, so a value cannot slide into
// the neighbouring field and give the same key.
TEST(ModuleCacheKey, NulSeparatedFieldsAndNothingAfterTheLast) {
  // hashlib.sha256(b"ostrelin-private-module-v1\0t\0x\0n\0\0m").hexdigest()
  const std::string expected = "ab8a1cb32a3c4a92f0aca1bd487d0fa2b560ad645e1f966b7215c1efd63cbfd5";
  // A fixed digest pins the layout. If a separator, the order or the version string changed,
  // containers already stored would no longer be found under their names.
  EXPECT_EQ(mod::module_cache_key("t", "x", "n", "", "m"), expected);
  EXPECT_NE(mod::module_cache_key("t", "x", "n", "a", "m"), expected);
  // Changing m to M gives another key, so this field is hashed as given, without folding its case.
  EXPECT_NE(mod::module_cache_key("t", "x", "n", "", "M"), expected);
}

}  // namespace
