/*
 * Runs the activation of one prepared title on a PublishTree and checks the returned result
 * against the files left on disk. An Activation fills the request and inputs from the tree once,
 * for desktop or Android; its run() then loads the prepared content and calls run_activation
 * inside the journaled transaction. The two success tests compare the package, runtime and
 * active-title results with the title's state document. The failure test takes the bytes of the
 * six targets before the run and expects the same bytes after it, with no journal left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_helpers.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/install/activation_run.hpp"
#include "kelvo_core/install/precompiled.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"
#include "publish_fixture.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace activation_run_test {

namespace fs = std::filesystem;
using core_test::PublishTree;
using kelvo_base::CancelToken;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core::install::ActivationRunInputs;
using kelvo_core::install::ActivationRunResult;
using kelvo_core::install::PrecompiledInstallRequest;

// 64 characters, the length of a SHA-256 in hex; the Android test expects this same text back in
// the module record.
const std::string kTranslator(64, 'e');

// Dereferences without a check, so the path must be one that path_string can turn into text.
std::string path_text(const fs::path& p) { return *kelvo_prepare::paths::path_string(p); }
// Documents are compared as text in their file form, so a mismatch prints both in full.
std::string sorted_form(const JsonObject& o) { return kelvo_base::legacy_json::pretty_file_bytes(JsonValue(o)); }
JsonObject load_object(const fs::path& p) { return *kelvo_base::fsutil::load_json_object(p); }
// The error_code overload makes a failed lookup count as absent instead of throwing in the middle
// of a test.
bool on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// One activation of the tree's title as the activation stage runs it: the run inside the
// journaled transaction of the six targets.
class Activation {
 public:
  // The inputs hold pointers to this object's own request_ and cancel_ and to the tree's services.
  // A copied or moved Activation would still point into the old one, and the tree must outlive it.
  Activation(PublishTree& tree, bool android) : t_(tree) {
    const kelvo_core::publish::RuntimePublication pub = android ? t_.android() : t_.desktop();
    request_.prepared_title = t_.title;
    request_.package_root = t_.package;
    request_.data_root = t_.data;
    request_.plugin_target = pub.plugin_target;
    request_.launch_profile_target = pub.launch_profile;
    request_.active_title_target = t_.data / "active-title.json";
    request_.android = pub.android;
    // Only a desktop run is given a native module to package; on Android the title plugin itself
    // is recorded as the module.
    if (!android) inputs_.native_module = t_.native_module;
    inputs_.title_plugin = t_.plugin;
    inputs_.target_triple = android ? "aarch64-linux-android" : "x86_64-w64-windows-gnu";
    inputs_.translator_identity = kTranslator;
    inputs_.request = &request_;
    inputs_.data_root = t_.data;
    inputs_.package_root = t_.package;
    inputs_.services = &t_.services;
    inputs_.cancel = &cancel_;
    // The settings target differs by platform, so the transaction covers the file belonging to the
    // platform being activated.
    const std::string settings = android ? "Ostrelin.android.json" : "Ostrelin.json";
    targets_ = {request_.plugin_target,        request_.launch_profile_target, request_.active_title_target,
                t_.state_file(),               t_.config(settings),            t_.config("topscreen_ui.json")};
  }

  ActivationRunInputs& inputs() { return inputs_; }
  const kelvo_core::transaction::ActivationTargets& targets() const { return targets_; }

  // Content that does not load is reported as a test failure and returned as an error before the
  // transaction starts, so no target is touched.
  kelvo_base::Result<ActivationRunResult> run() {
    auto loaded = kelvo_prepare::content::load_prepared_content(t_.title, {}, cancel_);
    EXPECT_TRUE(loaded) << loaded.error().message;
    if (!loaded) return kelvo_base::fail(loaded.error());
    // Kept in a member because inputs_ takes its address, which must stay valid while
    // run_activation works.
    prepared_ = std::move(*loaded);
    inputs_.prepared = &prepared_;
    // The transaction is rooted at the folder holding the plugin target. An error returned by the
    // body comes out as the error of run().
    return kelvo_core::transaction::activation_transaction(request_.plugin_target.parent_path(), targets_,
                                                           [&] { return kelvo_core::install::run_activation(inputs_); });
  }

  // Each target's bytes, "<absent>" for a missing one.
  std::vector<std::string> contents() const {
    // In the order of targets_, so two calls compare entry by entry. An empty file gives "" and so
    // still differs from a missing one.
    std::vector<std::string> out;
    for (const fs::path& p : targets_) out.push_back(on_disk(p) ? kelvo_test::read_file(p) : "<absent>");
    return out;
  }

 private:
  PublishTree& t_;
  CancelToken cancel_;
  PrecompiledInstallRequest request_;
  ActivationRunInputs inputs_;
  kelvo_prepare::content::PreparedContent prepared_;
  kelvo_core::transaction::ActivationTargets targets_;
};

TEST(ActivationRun, DesktopRunPackagesTheModulePublishesAndActivates) {
  PublishTree t;
  Activation activation(t, false);
  auto run = activation.run();
  ASSERT_TRUE(run) << run.error().message;

  // Read after the run, so the checks below see what the activation wrote.
  const JsonObject state = t.state();
  EXPECT_EQ(core_test::member(run->package, "status"), "packaged");
  EXPECT_EQ(core_test::member(run->package, "directory"), path_text(t.title));
  EXPECT_EQ(core_test::member(run->package, "module_sha256"), core_test::member(state, "module.sha256"));
  // The state names the container relative to the title folder, while the package result gives a
  // full path; once resolved, both must be the same file.
  EXPECT_EQ(core_test::resolved(t.title / kelvo_base::os::path_from_utf8(core_test::member(state, "module.container"))),
            kelvo_base::os::path_from_utf8(core_test::member(run->package, "module")));
  EXPECT_TRUE(on_disk(kelvo_base::os::path_from_utf8(core_test::member(run->package, "module"))));

  // Desktop runs the private copy of the plugin; the Android test expects the original path here.
  EXPECT_EQ(core_test::member(run->runtime, "plugin"), path_text(t.private_plugin()));
  EXPECT_EQ(core_test::member(state, "runtime.plugin_sha256"), t.plugin_sha256());

  EXPECT_EQ(run->active_title.path, core_test::resolved(t.data / "active-title.json"));
  EXPECT_EQ(core_test::member(load_object(run->active_title.path), "module_sha256"),
            core_test::member(state, "module.sha256"));
  EXPECT_FALSE(on_disk(t.inst / "data" / ".kelvo-activation" / "journal.json"));
}

TEST(ActivationRun, AndroidRunRecordsTheLibraryAsTheModule) {
  PublishTree t;
  // An earlier desktop packaging left its own module record.
  JsonObject before = t.state();
  // Carries a "cache_key" and a container path that the library record lacks, so merging into the
  // old record instead of replacing it would fail the comparison below.
  before.insert_or_assign("module", JsonObject{{"status", "ready"},
                                               {"container", "modules/0123.ovm"},
                                               {"cache_key", std::string(64, 'c')},
                                               {"sha256", std::string(64, 'a')}});
  ASSERT_TRUE(kelvo_base::fsutil::atomic_write_json(t.state_file(), before));
  const std::string code_sha256 = core_test::member(
      *kelvo_base::fsutil::load_json_object(t.title / "content.tap"), "inputs.code.sha256");

  Activation activation(t, true);
  auto run = activation.run();
  ASSERT_TRUE(run) << run.error().message;

  const std::string digest = t.plugin_sha256();
  const JsonObject package{{"status", "library"},
                           {"directory", path_text(t.title)},
                           {"module", path_text(t.plugin)},
                           {"module_sha256", digest}};
  EXPECT_EQ(run->package, package);

  // "container" is present with a null value, which is not the same as leaving it out.
  const JsonObject library{{"status", "ready"},
                           {"container", JsonValue()},
                           {"library", "title-plugin.bin"},
                           {"bytes", t.plugin_bytes.size()},
                           {"sha256", digest},
                           {"source_identity_sha256", code_sha256},
                           {"translator_identity_sha256", kTranslator},
                           {"title_aot_image_sha256", digest},
                           {"target_triple", "aarch64-linux-android"}};
  JsonObject state = t.state();
  EXPECT_EQ(sorted_form(*state.find("module")->as_object()), sorted_form(library));
  // Only "module" and "runtime" change.
  state.erase("runtime");
  // Only the module is replaced in the earlier state, so the comparison also relies on that state
  // having had no "runtime" member.
  before.insert_or_assign("module", library);
  EXPECT_EQ(sorted_form(state), sorted_form(before));

  EXPECT_EQ(core_test::member(run->runtime, "plugin"), path_text(t.plugin));
  EXPECT_EQ(core_test::member(run->active_title.document, "module_sha256"), digest);
  EXPECT_FALSE(on_disk(t.inst / "private-plugins"));
}

TEST(ActivationRun, AFailedRunLeavesEveryTargetAsItWas) {
  struct Case {
    std::string name;
    bool android;
    bool native_module_present;
    std::string message;
    // How many service calls the run makes before it fails: 0 when packaging stops it first, 2
    // when the plugin is refused.
    std::size_t product_calls;
  };
  const std::vector<Case> cases = {
      // The module record is already written when the runtime refuses the plugin.
      {"android plugin refused", true, true, "The selected private title failed its native ABI preflight", 2},
      {"desktop plugin refused", false, true, "The selected private title failed its native ABI preflight", 2},
      {"desktop module not packaged", false, false, "native module image is invalid: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishTree t;
    // Set for the unpackaged module too: its different message and 0 calls show that packaging
    // fails before the plugin is tried.
    t.services.plugin_loads = false;
    if (!c.native_module_present) fs::remove(t.native_module);
    // Puts known bytes in the sixth target, so the comparison also covers an existing file there.
    core_test::write(t.config("topscreen_ui.json"), "{\"schema\": \"dir3o_topscreen_ui_v2\"}\n");
    Activation activation(t, c.android);
    // Taken after all the setup above and before the run, or the setup's own changes would count
    // as differences.
    const std::vector<std::string> before = activation.contents();

    auto run = activation.run();
    ASSERT_FALSE(run);
    // Only the start is compared, since the packaging message goes on with a detail after its
    // colon.
    EXPECT_TRUE(run.error().message.starts_with(c.message)) << run.error().message;
    EXPECT_EQ(t.services.product_calls.size(), c.product_calls);
    EXPECT_EQ(activation.contents(), before);
    EXPECT_FALSE(on_disk(t.inst / "data" / ".kelvo-activation" / "journal.json"));
  }
}

}  // namespace activation_run_test
