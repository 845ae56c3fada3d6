/*
 * Exercises the preparation of a title folder from verified inputs and a recipe, on real files
 * made by TitleSetup. A first prepare call writes a process manifest, a content index and a state
 * document into a folder named by the recipe id and the first 16 characters of the content key. A
 * second call meets that folder and either reuses it or refuses it, so many tests prepare once,
 * alter the stored documents, and prepare again. Others replace the manifest builder, the inputs
 * or the recipe to check what is refused and what is left on disk. The last tests check path
 * length, integer reading and the key without preparing a title.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <set>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"
#include "kelvo_prepare/process_manifest.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/rename_seam.hpp"
#include "support/temp_dir.hpp"
#include "title_setup.hpp"

namespace {

namespace fs = std::filesystem;
namespace content = kelvo_prepare::content;
namespace os = kelvo_base::os;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_prepare_test::TitleSetup;

// A failed load is recorded and gives an empty object, so the caller can go on to its own checks.
JsonObject load(const fs::path& p) {
  auto o = kelvo_base::fsutil::load_json_object(p);
  EXPECT_TRUE(o) << o.error().message;
  return o ? *o : JsonObject();
}
// Writes in the same format that the stored documents are compared in below, so an edited document
// differs only by the edit.
void store(const fs::path& p, const JsonValue& v) { kelvo_test::write_file(p, kelvo_base::legacy_json::pretty_file_bytes(v)); }
// The path must be valid Unicode, since the result is read without a check.
std::string text(const fs::path& p) { return *kelvo_prepare::paths::path_string(p); }
// Member order aside: stored documents come back sorted.
std::string sorted(const JsonValue& v) { return kelvo_base::legacy_json::pretty_file_bytes(v); }

// Every entry under a folder with its bytes, to prove that a call wrote nothing.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Folders are entered as well as files, so an added, removed or renamed entry changes the map
  // even if it is an empty folder. The map orders by path, which makes two snapshots comparable
  // whatever order the file system lists them in.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[e.path().string()] = e.is_regular_file() ? kelvo_test::read_file(e.path()) : std::string("<dir>");
  }
  return out;
}

TEST(Prepare, AFolderIsPreparedThenReusedWithoutAWrite) {
  TitleSetup t;
  auto first = t.prepare();
  ASSERT_TRUE(first) << first.error().message;
  const std::string key = content::content_key("rev-a", t.inputs);
  // The key is a SHA-256 in hex, 64 characters, and only its first 16 name the folder.
  const fs::path title = t.titles() / "rev-a" / key.substr(0, 16);
  EXPECT_EQ(first->status, "prepared");
  EXPECT_EQ(first->directory, title);
  EXPECT_EQ(first->content_index, title / "content.tap");
  EXPECT_EQ(first->process_manifest, title / "process-manifest.json");
  EXPECT_EQ(first->module_status, JsonValue("not_built"));

  const std::string manifest_bytes = kelvo_test::read_file(title / "process-manifest.json");
  // The title folder lies three levels below the data root (titles, recipe id, key), so three
  // steps up reach the root, where sources stands.
  auto input = [&](const content::VerifiedInput& in, const char* name) {
    return JsonObject{{"path", std::string("../../../sources/input-1/") + name},
                      {"bytes", in.bytes},
                      {"sha256", in.sha256},
                      {"path_scope", "relative"}};
  };
  // The manifest's size and digest are taken from the bytes read back from disk, so the index must
  // describe the file as it was really written.
  const JsonObject expected_index{
      {"format", "ostrelin_content_index_v1"},
      {"private_local_artifact", true},
      {"redistributable", false},
      {"recipe", "rev-a"},
      {"content_key", key},
      {"inputs", JsonObject{{"code", input(t.inputs.code, "code.bin")},
                            {"exheader", input(t.inputs.exheader, "exheader.bin")},
                            {"romfs", input(t.inputs.romfs, "romfs.bin")}}},
      {"optional_inputs", JsonObject{}},
      {"process_manifest", JsonObject{{"path", "process-manifest.json"},
                                      {"bytes", manifest_bytes.size()},
                                      {"sha256", kelvo_base::hashing::sha256_hex(manifest_bytes)}}},
      {"physical_memory_regions",
       JsonArray{JsonObject{{"physical_base", 0x20000000}, {"guest_base", 0x14000000}, {"bytes", 0x4000000}},
                 JsonObject{{"physical_base", 0x18000000}, {"guest_base", 0x1F000000}, {"bytes", 0x600000}}}},
      {"path_mode", "manifest_relative_v1"},
  };
  // Whole files are compared byte for byte, which also pins formatting and member order, not just
  // the values.
  EXPECT_EQ(kelvo_test::read_file(title / "content.tap"), kelvo_base::legacy_json::pretty_file_bytes(expected_index));
  EXPECT_EQ(kelvo_test::read_file(title / "kelvo-state.json"),
            kelvo_base::legacy_json::pretty_file_bytes(content::initial_state("rev-a", key)));

  // The stored manifest is the built one with its source paths made portable.
  auto built = kelvo_prepare::process_manifest::build_manifest(t.exheader(), t.code(), t.romfs(), CancelToken());
  ASSERT_TRUE(built);
  // This reference points into the built manifest. A member is added to the manifest itself only
  // after the last use of it, because such an insertion may move what it refers to.
  JsonObject& source = *built->find("source")->as_object();
  source.insert_or_assign("code_bin_path", "../../../sources/input-1/code.bin");
  source.insert_or_assign("exheader_path", "../../../sources/input-1/exheader.bin");
  source.insert_or_assign("romfs_image_path", "../../../sources/input-1/romfs.bin");
  built->insert_or_assign("source_path_scopes", JsonObject{{"code_bin_path", "relative"},
                                                          {"exheader_path", "relative"},
                                                          {"romfs_image_path", "relative"}});
  EXPECT_EQ(manifest_bytes, kelvo_base::legacy_json::pretty_file_bytes(*built));

  // The snapshot covers the whole data root, so a stray staging folder or a changed source would
  // show as well as a change in the title folder.
  const auto before = snapshot(t.data());
  auto second = t.prepare();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->status, "reused");
  EXPECT_EQ(second->directory, title);
  EXPECT_EQ(second->module_status, JsonValue("not_built"));
  EXPECT_EQ(snapshot(t.data()), before);

  auto j = second->as_json();
  ASSERT_TRUE(j);
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(*j, (JsonObject{{"status", "reused"},
                            {"directory", text(title)},
                            {"content_index", text(title / "content.tap")},
                            {"process_manifest", text(title / "process-manifest.json")},
                            {"module_status", "not_built"}}));
}

// One edit to the stored state document and what the next preparation must make of it.
struct StateCase {
  const char* name;
  std::function<void(JsonObject&)> change;
  // An engaged JsonValue() is not the same as no value: it means the folder is reused and the
  // reported status is null.
  std::optional<JsonValue> module_status;  // none: refused
};

// Only the records that tell what the folder holds must match; the module and pipeline
// records are other writers' and change over the folder's life.
TEST(Prepare, ReuseLooksOnlyAtTheStateRecordsThatDescribeTheContent) {
  // The module's status is passed on unchecked, whatever its type: 3 stays 3, and a module object
  // without a status gives null. If there is no module object at all, the status is "unknown". An
  // edit to the content, process, recipe or format record makes the folder refused.
  const std::vector<StateCase> cases = {
      {"other tool version", [](JsonObject& s) { s.insert_or_assign("tool_version", "9.9.9"); }, JsonValue("not_built")},
      {"module packaged", [](JsonObject& s) { s.insert_or_assign("module", JsonObject{{"status", "ready"}}); },
       JsonValue("ready")},
      {"module status a number", [](JsonObject& s) { s.insert_or_assign("module", JsonObject{{"status", 3}}); },
       JsonValue(3)},
      {"module without status", [](JsonObject& s) { s.insert_or_assign("module", JsonObject{}); }, JsonValue()},
      {"no module", [](JsonObject& s) { s.erase("module"); }, JsonValue("unknown")},
      {"module not an object", [](JsonObject& s) { s.insert_or_assign("module", "ready"); }, JsonValue("unknown")},
      {"pipeline built", [](JsonObject& s) { s.insert_or_assign("pipeline", JsonObject{{"status", "ready"}}); },
       JsonValue("not_built")},
      {"content not ready", [](JsonObject& s) { s.insert_or_assign("content", JsonObject{{"status", "failed"}, {"index", "content.tap"}}); },
       std::nullopt},
      {"process without its manifest", [](JsonObject& s) { s.insert_or_assign("process", JsonObject{{"status", "ready"}}); },
       std::nullopt},
      {"other recipe", [](JsonObject& s) { s.insert_or_assign("recipe", "rev-b"); }, std::nullopt},
      {"no format", [](JsonObject& s) { s.erase("format"); }, std::nullopt},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case prepares a title of its own, so one edit cannot affect the next case.
    TitleSetup t;
    auto first = t.prepare();
    ASSERT_TRUE(first) << first.error().message;
    const fs::path state_path = first->directory / "kelvo-state.json";
    JsonObject state = load(state_path);
    c.change(state);
    store(state_path, state);
    auto again = t.prepare();
    if (c.module_status) {
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(again->status, "reused");
      EXPECT_EQ(again->module_status, *c.module_status);
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, ErrorKind::ArtifactIntegrity);
      // The message names the folder so that the user can find it.
      EXPECT_EQ(again.error().message, "existing Kelvo output does not match inputs: " + text(first->directory));
    }
  }
}

TEST(Prepare, AFolderThatDiffersOrIsIncompleteIsNeverTouched) {
  // One kind of damage to a prepared folder and the error it must lead to.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string message;  // the beginning of it
    ErrorKind kind;
  };
  // Two outcomes are kept apart. Documents that can be read but differ from the newly built ones
  // are an integrity error; a document that is absent or does not parse makes the folder
  // incomplete, which is reported as invalid input.
  const std::vector<Case> cases = {
      {"index of another key", [](const fs::path& d) {
         JsonObject i = load(d / "content.tap");
         // The value has the length of a real key, so only its content is wrong and not its form.
         i.insert_or_assign("content_key", std::string(64, '0'));
         store(d / "content.tap", i);
       }, "existing Kelvo output does not match inputs: ", ErrorKind::ArtifactIntegrity},
      {"manifest edited", [](const fs::path& d) {
         JsonObject m = load(d / "process-manifest.json");
         m.find("primary_thread")->as_object()->insert_or_assign("priority", 1);
         store(d / "process-manifest.json", m);
       }, "existing Kelvo output does not match inputs: ", ErrorKind::ArtifactIntegrity},
      {"no index", [](const fs::path& d) { fs::remove(d / "content.tap"); },
       "existing Kelvo output is incomplete: Cannot read ", ErrorKind::InvalidInput},
      {"no state", [](const fs::path& d) { fs::remove(d / "kelvo-state.json"); },
       "existing Kelvo output is incomplete: Cannot read ", ErrorKind::InvalidInput},
      {"manifest not JSON", [](const fs::path& d) { kelvo_test::write_file(d / "process-manifest.json", "{"); },
       "existing Kelvo output is incomplete: ", ErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TitleSetup t;
    auto first = t.prepare();
    ASSERT_TRUE(first) << first.error().message;
    c.change(first->directory);
    // Taken after the damage, so it shows what the second call does and not what the test did.
    const auto before = snapshot(t.data());
    auto again = t.prepare();
    EXPECT_EQ(snapshot(t.data()), before);
    if (c.message.empty()) {
      EXPECT_TRUE(again) << again.error().message;
      continue;
    }
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, c.kind);
    EXPECT_TRUE(again.error().message.starts_with(c.message)) << again.error().message;
    // No system error code is passed on, not even when the cause was a file that could not be
    // read.
    EXPECT_FALSE(again.error().os_code);
  }
}

// The prepared title's digest-named folder is the tool's own: a file, a FIFO or a link (to a
// prepared copy elsewhere, to a file, to nothing) at its name holds no prepared title; it is
// removed as itself and the title prepared anew into a folder of its own, and nothing the link
// led to changes.
TEST(Prepare, WhatStandsAtTheTitlesNameIsRemovedAsItselfAndTheTitlePreparedAnew) {
  const struct {
    const char* what;
    // Puts something at the title's name and returns an empty string, or the reason why this
    // system cannot do it.
    std::function<std::string(const fs::path& at, const fs::path& outside)> plant;
  } kinds[] = {
      {"a file", [](const fs::path& at, const fs::path&) { kelvo_test::write_file(at, "x"); return std::string(); }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { return kelvo_test::make_fifo(at); }},
      {"a link to a copy elsewhere",
       [](const fs::path& at, const fs::path& outside) { return kelvo_test::make_symlink(outside / "copy", at); }},
      {"a link to a file", [](const fs::path& at, const fs::path& outside) {
         return kelvo_test::make_symlink(outside / "file.bin", at);
       }},
      {"a link to nothing", [](const fs::path& at, const fs::path& outside) {
         return kelvo_test::make_symlink(outside / "missing", at);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    TitleSetup t;
    auto first = t.prepare();
    ASSERT_TRUE(first) << first.error().message;
    const fs::path title = first->directory;
    kelvo_test::TempDir outside;
    // The move frees the title's name and at the same time provides a complete prepared copy for a
    // link to lead to. A rename does not cross volumes, so both temporary folders must be on the
    // same one.
    fs::rename(title, outside / "copy");
    kelvo_test::write_file(outside / "file.bin", "the user's own file");
    // Taken once the copy and the file are in place, so any later difference comes from the
    // planting or from the second preparation.
    const auto outside_before = snapshot(outside.path());
    if (const std::string why = kind.plant(title, outside.path()); !why.empty()) {
      std::cout << "[  SKIPPED ] " << kind.what << ": " << why << "\n";
      // GTEST_SKIP would end the whole test; going on with the loop still runs the remaining
      // kinds.
      continue;
    }
    auto again = t.prepare();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->status, "prepared");
    // symlink_status looks at the entry itself. Following a link would let a link to the prepared
    // copy pass as a real folder.
    const auto status = fs::symlink_status(title);
    EXPECT_TRUE(fs::is_directory(status) && !fs::is_symlink(status));
    EXPECT_TRUE(fs::is_regular_file(title / "content.tap"));
    EXPECT_EQ(snapshot(outside.path()), outside_before);
    // Preparing through the dangling link would have created its target. The check does not follow
    // links, so even a broken link at that name would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")));
  }
}

// A folder written before stored paths were made portable keeps absolute paths and no mark;
// it must still compare equal, so the new documents are built the same way for it.
TEST(Prepare, AnOlderFolderWithAbsolutePathsIsStillReused) {
  TitleSetup t;
  auto first = t.prepare();
  ASSERT_TRUE(first) << first.error().message;
  const fs::path d = first->directory;
  JsonObject manifest = load(d / "process-manifest.json");
  JsonObject& source = *manifest.find("source")->as_object();
  source.insert_or_assign("code_bin_path", text(t.inputs.code.path));
  source.insert_or_assign("exheader_path", text(t.inputs.exheader.path));
  source.insert_or_assign("romfs_image_path", text(t.inputs.romfs.path));
  // Without the scopes and, below, without path_mode, the documents carry no sign that their paths
  // are relative.
  manifest.erase("source_path_scopes");
  // The manifest must be final before the index is edited, because the index records its size and
  // digest; the other order would leave them describing older bytes.
  const std::string manifest_bytes = kelvo_base::legacy_json::pretty_file_bytes(manifest);
  kelvo_test::write_file(d / "process-manifest.json", manifest_bytes);
  JsonObject index = load(d / "content.tap");
  index.erase("path_mode");
  index.insert_or_assign("process_manifest", JsonObject{{"path", text(d / "process-manifest.json")},
                                                        {"bytes", manifest_bytes.size()},
                                                        {"sha256", kelvo_base::hashing::sha256_hex(manifest_bytes)}});
  // An input's kind is also its member name under inputs, so each record replaces the relative one
  // written by the first call.
  for (const content::VerifiedInput* in : {&t.inputs.code, &t.inputs.exheader, &t.inputs.romfs}) {
    index.find("inputs")->as_object()->insert_or_assign(in->kind, *in->as_json());
  }
  store(d / "content.tap", index);
  auto again = t.prepare();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, "reused");
}

TEST(Prepare, AFolderNamedByTheFullKeyIsUsedWhenItExists) {
  TitleSetup t;
  auto first = t.prepare();
  ASSERT_TRUE(first);
  const fs::path full = first->directory.parent_path() / content::content_key("rev-a", t.inputs);
  // After the rename only the 64-character name exists, so the second call has to find the folder
  // by the full key instead of preparing the short name anew.
  fs::rename(first->directory, full);
  auto again = t.prepare();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, "reused");
  EXPECT_EQ(again->directory, full);
}

TEST(Prepare, TheRecipeIdNamesTheFolderAndMustBeOneName) {
  TitleSetup t;
  // A numeric id is turned into text once and used that way throughout: the folder is 5, and both
  // index and state store "5", not the number.
  t.recipe.insert_or_assign("id", 5);
  auto numeric = t.prepare();
  ASSERT_TRUE(numeric) << numeric.error().message;
  EXPECT_EQ(numeric->directory.parent_path(), t.titles() / "5");
  EXPECT_EQ(load(numeric->content_index).find("recipe")->as_string() != nullptr, true);
  EXPECT_EQ(*load(numeric->content_index).find("recipe"), JsonValue("5"));
  EXPECT_EQ(*load(numeric->directory / "kelvo-state.json").find("recipe"), JsonValue("5"));

  t.recipe.erase("id");
  auto none = t.prepare();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "revision recipe has no id");
  // These ids would name the recipe level itself, climb out of it or add a level. Both separators
  // and the drive form are refused on every host, so a recipe does not work on one system and fail
  // on another.
  for (const char* id : {"", ".", "..", "../escape", "a/b", "a\\b", "c:x"}) {
    SCOPED_TRACE(id);
    t.recipe.insert_or_assign("id", id);
    auto bad = t.prepare();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
    EXPECT_TRUE(bad.error().message.starts_with("revision recipe id cannot name a title folder: ")) << bad.error().message;
  }
  // From the titles folder, "../escape" would have ended here.
  EXPECT_FALSE(fs::exists(t.data() / "escape"));
}

TEST(Prepare, AnOptionalInputIsIndexedUnderItsKind) {
  TitleSetup t;
  kelvo_test::write_file(t.data() / "packs" / "hd.zip", "pack");
  // The size and digest are given by hand and must describe the file just written: "pack" is 4
  // bytes long.
  content::VerifiedInput pack{"hd_ui_pack", *kelvo_prepare::paths::resolve(t.data() / "packs" / "hd.zip"), 4,
                              kelvo_base::hashing::sha256_hex(std::string_view("pack"))};
  // The empty first argument stands in the builder's place; the preparation then uses its ordinary
  // builder.
  auto r = t.prepare({}, pack);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sorted(*load(r->content_index).find("optional_inputs")),
            sorted(JsonObject{{"hd_ui_pack", JsonObject{{"path", "../../../packs/hd.zip"},
                                                           {"bytes", 4},
                                                           {"sha256", pack.sha256},
                                                           {"path_scope", "relative"}}}}));
}

// Inputs kept outside the data root are stored with their absolute spelling.
TEST(Prepare, InputsOutsideTheDataRootAreExternal) {
  TitleSetup t;
  kelvo_test::TempDir elsewhere;
  // The folder is resolved first and the name added afterwards, because code.bin does not exist
  // there yet.
  const fs::path outside = *kelvo_prepare::paths::resolve(elsewhere.path()) / "code.bin";
  fs::copy_file(t.code(), outside);
  // Only the path changes. The copy has the same bytes, so the recorded size and digest still
  // hold.
  t.inputs.code.path = outside;
  auto r = t.prepare();
  ASSERT_TRUE(r) << r.error().message;
  const JsonObject index = load(r->content_index);
  EXPECT_EQ(sorted(*index.find("inputs")->as_object()->find("code")),
            sorted(JsonObject{{"path", text(outside)}, {"bytes", t.inputs.code.bytes},
                              {"sha256", t.inputs.code.sha256}, {"path_scope", "external"}}));
  const JsonObject manifest = load(r->process_manifest);
  EXPECT_EQ(*manifest.find("source")->as_object()->find("code_bin_path"), JsonValue(text(outside)));
  // The scope is recorded path by path, in the manifest as well as in the index.
  EXPECT_EQ(*manifest.find("source_path_scopes")->as_object()->find("code_bin_path"), JsonValue("external"));
}

// One change to a freshly built manifest, applied before the preparation sees it.
struct ManifestCase {
  const char* name;
  // Takes a JsonValue and not an object because the first case replaces the whole document with an
  // array.
  std::function<void(JsonValue&)> change;
  std::string message;  // empty: accepted
};

TEST(Prepare, TheBuiltManifestIsCheckedBeforeAnythingIsWritten) {
  // These helpers return references into the manifest and do not check that the members exist, so
  // a case may use them only while the parts they walk through are still there.
  auto process = [](JsonValue& m) -> JsonObject& { return *m.as_object()->find("process")->as_object(); };
  auto heap = [&](JsonValue& m) -> JsonObject& { return *process(m).find("linear_heap")->as_object(); };
  auto vram = [&](JsonValue& m) -> JsonObject& {
    // The VRAM region is the first entry of system_regions in the built manifest.
    return *(*process(m).find("system_regions")->as_array())[0].as_object();
  };
  // Sizes are accepted from 1 to 0xFFFFFFFF, so 0 and 0x100000000 are the first values refused on
  // either side. Guest bases are accepted up to 0xFFFFFFFF, and -1 is refused. Base and size are
  // each held to their own range: the highest base passes with the region's size unchanged. A
  // float is refused as an integer even when its value is whole, as 1048576.0 is.
  const std::vector<ManifestCase> cases = {
      {"an array", [](JsonValue& m) { m = JsonArray{}; }, "process manifest builder did not return an object"},
      {"other format", [](JsonValue& m) { m.as_object()->insert_or_assign("format", "dir3o_native_process_manifest_v2"); },
       "process manifest builder returned an unsupported format"},
      {"no source", [](JsonValue& m) { m.as_object()->erase("source"); },
       "process manifest is missing source or process metadata"},
      {"process an array", [](JsonValue& m) { m.as_object()->insert_or_assign("process", JsonArray{}); },
       "process manifest is missing source or process metadata"},
      {"other ExHeader", [](JsonValue& m) {
         m.as_object()->find("source")->as_object()->insert_or_assign("exheader_sha256", std::string(64, 'a'));
       }, "process manifest exheader_sha256 does not match verified input"},
      {"code digest in upper case", [](JsonValue& m) {
         auto& s = *m.as_object()->find("source")->as_object();
         std::string d = *s.find("code_bin_sha256")->as_string();
         // toupper is defined only for unsigned char values and EOF, hence the inner cast. The
         // case shows that digests are compared without regard to letter case.
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         s.insert_or_assign("code_bin_sha256", d);
       }, ""},
      {"other code", [](JsonValue& m) {
         // A missing digest is reported as a mismatch, with the same words as a wrong one.
         m.as_object()->find("source")->as_object()->erase("code_bin_sha256");
       }, "process manifest code_bin_sha256 does not match verified input"},
      {"entrypoint a float", [&](JsonValue& m) { process(m).insert_or_assign("entrypoint", 1048576.0); },
       "process manifest entrypoint is not an integer"},
      {"other entrypoint", [&](JsonValue& m) { process(m).insert_or_assign("entrypoint", 0x200000); },
       "process manifest entrypoint does not match recipe"},
      {"no linear heap", [&](JsonValue& m) { process(m).erase("linear_heap"); }, "process manifest has no physical-memory layout"},
      {"regions an object", [&](JsonValue& m) { process(m).insert_or_assign("system_regions", JsonObject{}); },
       "process manifest has no physical-memory layout"},
      {"no VRAM", [&](JsonValue& m) { vram(m).insert_or_assign("name", "ctr_vram2"); }, "process manifest has no CTR VRAM region"},
      {"heap size a text", [&](JsonValue& m) { heap(m).insert_or_assign("size", "64"); }, "linear heap size is not an integer"},
      {"heap base missing", [&](JsonValue& m) { heap(m).erase("base_address"); }, "linear heap base address is not an integer"},
      {"VRAM address a float", [&](JsonValue& m) { vram(m).insert_or_assign("address", 1.0); }, "CTR VRAM address is not an integer"},
      {"VRAM size missing", [&](JsonValue& m) { vram(m).erase("mapped_size"); }, "CTR VRAM mapped size is not an integer"},
      {"region of 0 bytes", [&](JsonValue& m) { heap(m).insert_or_assign("size", 0); }, "process manifest physical-memory region is invalid"},
      {"region of 4 GiB", [&](JsonValue& m) { vram(m).insert_or_assign("mapped_size", 0x100000000ull); }, "process manifest physical-memory region is invalid"},
      {"region of 1 byte", [&](JsonValue& m) { heap(m).insert_or_assign("size", 1); }, ""},
      {"region of 4 GiB less 1", [&](JsonValue& m) { heap(m).insert_or_assign("size", 0xFFFFFFFFu); }, ""},
      {"guest base at the top", [&](JsonValue& m) { vram(m).insert_or_assign("address", 0xFFFFFFFFu); }, ""},
      {"guest base past the top", [&](JsonValue& m) { vram(m).insert_or_assign("address", 0x100000000ull); }, "process manifest physical-memory region is invalid"},
      {"guest base negative", [&](JsonValue& m) { heap(m).insert_or_assign("base_address", -1); }, "process manifest physical-memory region is invalid"},
  };
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.name);
    TitleSetup t;
    // Runs the real builder and then applies the change, so everything but the changed member is
    // what a normal preparation would see.
    auto builder = [&](const fs::path& x, const fs::path& code, const fs::path& r,
                       const CancelToken& cancel) -> kelvo_base::Result<JsonValue> {
      // A builder error is returned from the lambda here, so the change only ever meets a finished
      // manifest.
      JsonValue m = KELVO_TRY(kelvo_prepare::process_manifest::build_manifest(x, code, r, cancel));
      c.change(m);
      return m;
    };
    auto result = t.prepare(builder);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message, c.message);
    // Not even the recipe's folder may exist, which shows that the manifest is checked before any
    // folder is created.
    EXPECT_FALSE(fs::exists(t.titles() / "rev-a"));
  }
}

TEST(Prepare, ARecipeWithoutProcessSkipsOnlyTheEntrypoint) {
  TitleSetup t;
  // Without this record the recipe gives no entrypoint to compare with.
  t.recipe.erase("process");
  auto builder = [](const fs::path& x, const fs::path& code, const fs::path& r,
                    const CancelToken& cancel) -> kelvo_base::Result<JsonValue> {
    JsonObject m = KELVO_TRY(kelvo_prepare::process_manifest::build_manifest(x, code, r, cancel));
    // Text here would fail the integer check if the entrypoint were looked at. The zero heap size
    // below must still be caught, which proves that the other checks go on.
    m.find("process")->as_object()->insert_or_assign("entrypoint", "anything");
    m.find("process")->as_object()->find("linear_heap")->as_object()->insert_or_assign("size", 0);
    return JsonValue(std::move(m));
  };
  auto r = t.prepare(builder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "process manifest physical-memory region is invalid");
}

TEST(Prepare, BuilderFailuresAreWordedAndCancellationPassesAsItIs) {
  TitleSetup t;
  // Fills in a system code and an operation so that the test can see them dropped.
  auto failing = [](const fs::path&, const fs::path&, const fs::path&, const CancelToken&) -> kelvo_base::Result<JsonValue> {
    KelvoError e = KelvoError::make(ErrorKind::PermissionDenied, "Cannot read x: denied");
    e.os_code = 13;
    e.operation = kelvo_base::ErrorOperation::Prepare;
    return kelvo_base::fail(e);
  };
  auto r = t.prepare(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);
  // The kind survives and the builder's message follows a fixed introduction, while the code and
  // the operation are cleared.
  EXPECT_EQ(r.error().message, "cannot derive CTR process manifest: Cannot read x: denied");
  EXPECT_FALSE(r.error().os_code);
  EXPECT_FALSE(r.error().operation);

  // Now the real builder fails, and its message gets the same introduction.
  fs::remove(t.romfs());
  auto missing = t.prepare();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot derive CTR process manifest: RomFS image does not exist: " + text(t.romfs()));

  CancelToken cancel;
  // Cancelled before the call, so the outcome does not depend on timing. The function is called
  // directly in order to hand it this token.
  cancel.cancel();
  auto c = content::prepare_content(t.recipe, t.inputs, t.titles(), std::nullopt, {}, cancel);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::Cancelled);
  // Without the introduction that other builder failures get, a cancellation stays recognisable as
  // one.
  EXPECT_EQ(c.error().message, "The operation was cancelled");
}

// A run that stopped while it wrote left a staging folder beside the title folder: it carries
// no title's name, so the next run prepares the title as if nothing had happened.
TEST(Prepare, AnInterruptedRunLeavesNothingThatLaterRunsRefuse) {
  TitleSetup t;
  const std::string key16 = content::content_key("rev-a", t.inputs).substr(0, 16);
  // The leading dot and the suffix keep a staging name from being equal to any 16-character title
  // name.
  const fs::path leftover = t.titles() / "rev-a" / ("." + key16 + "-AbC123.tmp");
  kelvo_test::write_file(leftover / "process-manifest.json", "{}");
  auto r = t.prepare();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, "prepared");
  EXPECT_TRUE(fs::exists(r->directory / "kelvo-state.json"));
  // The leftover must not spoil the later lookup either: the new folder is found and reused.
  EXPECT_EQ(t.prepare()->status, "reused");
}

#ifndef _WIN32
// The prepared folder is moved to the title's name without replacing, on every volume: what
// takes the name while the folder is written (a file, a folder, a link) stays as it is, the
// preparation fails, and its staging folder leaves nothing behind.
TEST(Prepare, TheMoveToTheTitleNeverReplacesANameTakenMeanwhile) {
  using kelvo_test::Occupant;
  // Each simulated volume is combined with each occupant, since the way a folder can be moved
  // without replacing depends on what the volume supports.
  for (const kelvo_test::SeamVolume& volume : kelvo_test::kSeamVolumes) {
    for (Occupant occupant : kelvo_test::kOccupants) {
      SCOPED_TRACE(std::string(volume.name) + ", " + kelvo_test::occupant_name(occupant));
      TitleSetup t;
      const std::string key16 = content::content_key("rev-a", t.inputs).substr(0, 16);
      const fs::path title = t.titles() / "rev-a" / key16;
      // Must exist before prepare runs: it puts the occupant at the title's name just before the
      // move, after any earlier look at that name has found it free.
      kelvo_test::RenameSeam seam(volume.flag, volume.links_refused,
                                  kelvo_test::RenameSeam::plant_before_move_to(title, occupant));
      auto r = t.prepare();
      // With nothing planted the move must succeed on every volume, which shows that the failures
      // below come from the occupant and not from the seam.
      if (occupant == Occupant::None) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, "prepared");
        EXPECT_TRUE(fs::exists(title / "kelvo-state.json"));
        continue;
      }
      ASSERT_FALSE(r);
      // rfind with position 0 can match only at the start, so this tests for a prefix; the
      // system's own wording after it may vary.
      EXPECT_EQ(r.error().message.rfind("Cannot create " + title.string() + ": ", 0), 0u) << r.error().message;
      EXPECT_TRUE(kelvo_test::planted_unchanged(occupant, title));
      std::set<std::string> left;
      // Directory iteration also lists names that begin with a dot, so a staging folder left
      // behind would appear in the set.
      for (const auto& e : fs::directory_iterator(t.titles() / "rev-a")) left.insert(e.path().filename().string());
      std::set<std::string> expected{key16};
      // A planted link has its target beside it under this name, so the target is expected to
      // remain too.
      if (occupant == Occupant::Link) expected.insert(key16 + ".aim");
      EXPECT_EQ(left, expected);
    }
  }
}

// A write that fails (here: the file-size limit stops the first document) leaves neither the
// title folder nor its staging folder; the folder of the recipe stays.
TEST(Prepare, AFailedWriteLeavesNoFolderBehind) {
  TitleSetup t;
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. When it is ignored, the write past the limit returns an
  // error that the preparation can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without special rights.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = t.prepare();
  // The limit and the signal handler are restored before any assertion, because a failed ASSERT
  // leaves the function at once and the rest of the test program would keep the small limit.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Cannot write ")) << r.error().message;
  ASSERT_TRUE(fs::is_directory(t.titles() / "rev-a"));
  // The recipe's folder shows that the run got as far as creating folders; its being empty shows
  // that the staging folder was cleared away.
  EXPECT_TRUE(fs::is_empty(t.titles() / "rev-a"));
  // The same title can be prepared once writing works again.
  auto again = t.prepare();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, "prepared");
}
#endif

TEST(TitlePathLength, CountsWhatWindowsCounts) {
  kelvo_test::TempDir tmp;
  const fs::path titles = *kelvo_prepare::paths::resolve(tmp.path() / "titles");
  // The probe adds a separator, the id, "\0000000000000000\modules\" and 36 characters.
  const std::size_t fixed = os::utf8_to_utf16(text(titles)).size() + 1 + 1 + 16 + 1 + 7 + 1 + 36;
  // Leaves room for an id in each case below; a very long temporary path would make the wanted
  // totals impossible to reach.
  ASSERT_LT(fixed, 250u);
  // Builds an id that brings the whole path to exactly total units. Units two wide can stop one
  // short, and then an 'a' fills the gap: with fixed at 101 and total at 260, 79 units reach 259
  // and one 'a' makes 260.
  auto id_of = [&](std::size_t total, std::string_view unit, std::size_t unit_width) {
    std::string id;
    for (std::size_t n = fixed; n + unit_width <= total; n += unit_width) id += unit;
    while (fixed + os::utf8_to_utf16(id).size() < total) id += 'a';
    return id;
  };
  struct Case {
    const char* name;
    std::string id;
    // The full length reported in the message, or none if the path fits.
    std::optional<std::size_t> need;  // none: accepted
  };
  // The limit lies between 259 and 260. A two-byte letter counts as one unit, so the accepted 259
  // case would be refused if bytes were counted.
  const std::vector<Case> cases = {
      {"259 ASCII", id_of(259, "a", 1), std::nullopt},
      {"260 ASCII", id_of(260, "a", 1), 260},
      {"259 with two-byte letters", id_of(259, "\xc3\xa9", 1), std::nullopt},
      {"260 with two-byte letters", id_of(260, "\xc3\xa9", 1), 260},
      // Characters beyond the first plane take two UTF-16 units each.
      {"260 units of astral characters", id_of(260, "\xf0\x9d\x84\x9e", 2), 260},
      {"258 units of astral characters", id_of(258, "\xf0\x9d\x84\x9e", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The short id comes first and fits, so the refusal must come from the longest id and not from
    // the first.
    std::vector<std::string> ids{"short", c.id};
    auto r = content::check_title_path_length(titles, ids, true);
    if (!c.need) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidSettings);
    EXPECT_EQ(r.error().operation, kelvo_base::ErrorOperation::Preflight);
    EXPECT_EQ(r.error().reason, kelvo_base::ErrorReason::PathTooLong);
    EXPECT_FALSE(r.error().subject);
    // The advice is the excess over 259: a need of 260 asks for a path 1 character shorter.
    EXPECT_EQ(r.error().message,
              "the Ostrelin folder's path is too long for Windows: its files would need " + std::to_string(*c.need) +
                  " characters and Windows allows 259. Move the Ostrelin folder to a path at least " +
                  std::to_string(*c.need - 259) + " characters shorter, such as D:\\Games\\Ostrelin, and run Kelvo again.");
  }
  const std::vector<std::string> long_ids{id_of(300, "a", 1)};
  // With the last argument false the Windows limit is not applied, so an id that brings the path
  // to 300 units passes. As the argument decides, both rules can be tested on any host.
  EXPECT_TRUE(content::check_title_path_length(titles, long_ids, false));
  // With no ids there is nothing to measure, and the check succeeds.
  EXPECT_TRUE(content::check_title_path_length(titles, {}, true));
}

TEST(ManifestInteger, ExactOverBothRangesAndNothingElse) {
  using kelvo_prepare::Int128;
  // The two extremes are 2^64 - 1 and -2^63; no 64-bit type holds both, hence Int128. The lower
  // one is written as a subtraction because its digits without the sign do not fit a long long.
  // Floats, booleans, text and null are refused, even 1.0.
  const std::pair<JsonValue, std::optional<Int128>> cases[] = {
      {JsonValue(18446744073709551615ull), Int128(18446744073709551615ull)},
      {JsonValue(-9223372036854775807ll - 1), Int128(-9223372036854775807ll - 1)},
      {JsonValue(0), Int128(0)},
      {JsonValue(1.0), std::nullopt},
      {JsonValue(true), std::nullopt},
      {JsonValue("1"), std::nullopt},
      {JsonValue(), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    auto r = content::manifest_integer(&value, "field");
    if (expected) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(*r == *expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "field is not an integer");
    }
  }
  // A null pointer stands for a member that was not found and gets the same message as a wrong
  // type.
  EXPECT_EQ(content::manifest_integer(nullptr, "missing").error().message, "missing is not an integer");
  // Four times -2^63 is -2^65, which shows that the decimal text is right beyond 64 bits.
  EXPECT_EQ(kelvo_prepare::to_decimal(Int128(-9223372036854775807ll - 1) * 4), "-36893488147419103232");
}

}  // namespace

namespace {

// Pins the key to a digest worked out independently, since a change to its recipe would give
// prepared folders other names. The separators keep neighbouring fields apart: without them "ab"
// then "c" would hash like "a" then "bc".
TEST(ContentKey, NulSeparatedFieldsAndNothingAfterTheLast) {
  content::VerifiedInputs in;
  // Only the digests of the inputs are set because only they enter the key, in the order code,
  // exheader, romfs; an input's path or size does not affect it.
  in.code.sha256 = "a";
  in.exheader.sha256 = "b";
  in.romfs.sha256 = "c";
  // hashlib.sha256(b"ostrelin-private-content-v1\0rev\0a\0b\0c").hexdigest()
  EXPECT_EQ(content::content_key("rev", in), "8718810a95a3d9e2e863e92b49858d3c029a05dcde6d88cc7d1d7d3cd8c0b398");
}

}  // namespace
