// The GPU pipeline prewarm: the package section's checks, the helper's result judged strictly,
// and the receipt of every run, with the fake device helper and with a recording stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_native/desktop.hpp"
#include "kelvo_native/device.hpp"
#include "native_package.hpp"
#include "support/fake_program.hpp"
#include "support/json_print.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dev = kelvo_native::device;
namespace sv = kelvo_native::services;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_test::FakeProgram;
using kelvo_test::NativePackage;
using kelvo_test::TempDir;
using Path = std::filesystem::path;

namespace {

// Stands both in the package's section and in the result that the helper writes; each is refused
// if it names another format.
constexpr const char* kFormat = "ostrelin_device_pipeline_preparation_v1";

// Records the job it is given and answers with a fixed exit code, writing nothing.
class RecordingDevice final : public sv::NativeServices {
 public:
  using Output = sv::NativeOutput;
  // Mutable because the service methods are const, yet the recorder has to store what it was
  // given.
  mutable std::vector<sv::DeviceJob> jobs;
  // Zero unless a test replaces it, which stands for a helper that ended well but wrote no report.
  // It can also hold an error, for a helper that could not be started.
  kelvo_base::Result<std::int64_t> answer = 0;
  kelvo_base::Result<Output> product_info(const Path&, const std::optional<Path>&) const override { return no(); }
  kelvo_base::Result<Output> game_language_info(const Path&, const sv::LanguageQuery&) const override { return no(); }
  kelvo_base::Result<Output> prebuild_interior_sun(const sv::InteriorSunRequest&,
                                                   const kelvo_base::CancelToken&) const override {
    return no();
  }
  kelvo_base::Result<Output> prepare_renderer_passes(const sv::RendererPassRequest&) const override { return no(); }
  kelvo_base::Result<Output> import_transferable_shaders(const sv::TransferableImport&) const override { return no(); }
  kelvo_base::Result<Output> compile_portable_shaders(const sv::PortableCompile&) const override { return no(); }
  kelvo_base::Result<std::int64_t> prepare_device_pipelines(const sv::DeviceJob& job, const kelvo_base::CancelToken&,
                                                            const sv::ProgressFn&) const override {
    // Stores a copy, so a test can look at the job after the call that built it has returned.
    jobs.push_back(job);
    return answer;
  }

 private:
  // The answer of the operations that a prewarm should not need. A call to one of them shows up as
  // an error and not as a quiet success.
  static kelvo_base::Result<Output> no() { return kelvo_base::fail(kelvo_base::KelvoError::internal("not scripted")); }
};

// A package with a fake helper, two manifests and a dependency; a data root; a pack; a cache.
struct DeviceWorld {
  // Declared first because the members below build their paths from it. Members are destroyed in
  // reverse order, so the folder also outlives the package and the helper inside it.
  TempDir dir;
  NativePackage package{dir / "pkg"};
  FakeProgram helper{dir / "pkg" / "tools", "helper"};
  Path data = dir / "data";
  Path pack = dir / "data" / "portable.d3er";
  Path cache = dir / "cache";
  JsonValue manifest_a, manifest_b, dependency;
  JsonObject section;

  // Fills the world with a valid section; tests change that section before they call run(). The
  // first manifest is listed twice on purpose, so a normal run also covers duplicates.
  DeviceWorld() {
    std::filesystem::create_directories(data);
    kelvo_test::write_file(pack, "pack bytes");
    manifest_a = package.put("pipelines/a.json", "manifest a");
    manifest_b = package.put("pipelines/b.json", "manifest b");
    dependency = package.put("pipelines/dep.bin", "dependency");
    section = JsonObject{{"format", JsonValue(kFormat)},
                         {"helper", helper_record()},
                         {"manifests", JsonValue(JsonArray{manifest_a, manifest_b, manifest_a})},
                         {"dependencies", JsonValue(JsonArray{dependency})}};
  }
  // The helper lies below the package root, so its record can name it by a relative path like any
  // other packaged file.
  JsonValue helper_record() const {
    return package.record(kelvo_test::relative_text(helper.path(), package.root()));
  }
  // Built from the current section on each call, so a change made to the section counts from the
  // next run on.
  JsonObject entry() const { return JsonObject{{"device_pipeline_preparation", JsonValue(section)}}; }
  // The folder below which each run gets its own job folder, and where latest.json keeps the
  // newest receipt.
  Path root() const { return data / "shader-seeds" / "device-preparation"; }
  Path latest() const { return root() / "latest.json"; }

  // Supplies the world's package, data, pack and cache, so a test states only what it varies.
  // Tests that leave out the pack or the cache folder call the function directly.
  kelvo_base::Result<std::optional<JsonObject>> run(const sv::NativeServices& services, kelvo_test::ProgressLog& messages,
                                                     const kelvo_base::CancelToken& cancel = {},
                                                     std::string_view name_space = "",
                                                     const std::optional<Path>& runtime = std::nullopt) const {
    return dev::prepare_installed_device_pipelines(name_space, services, package.root(), data, entry(), pack, cache,
                                                   runtime, messages.fn(), cancel);
  }
};

// Puts the right format in front of the given members. A comma is added after the format in any
// case, so the members must not be empty and must not end in a comma.
std::string result_json(const std::string& members) {
  return std::string("{\"format\": \"") + kFormat + "\", " + members + "}";
}

}  // namespace

TEST(DevicePipelines, CompleteRunKeepsTheResultWithDigestsAndCache) {
  DeviceWorld w;
  // The pause after the progress line gives a poll time to read it before the helper ends. The
  // cache file is written before the report, and the marker in cache_path has to turn into the
  // folder passed as --cache-dir, since a report that names any other file is refused.
  w.helper.scenario(
      "out {\"event\": \"pipeline_progress\", \"attempted\": 3, \"total\": 5}\\n\n"
      "sleep 300\n"
      "write-in --cache-dir nri_pipeline_cache.bin cache bytes\n"
      "write-json --report " +
      result_json("\"device_pipeline_prewarm\": \"complete\", \"total\": 5, \"prepared\": 5.0, \"failed\": false, "
                  "\"game_booted\": false, \"game_coverage_proven\": true, \"own\": [1], "
                  "\"cache_path\": \"@{--cache-dir}/nri_pipeline_cache.bin\"") +
      "\nexit 0\n");
  kelvo_test::ProgressLog messages{"pipelines"};
  const dev::Path cache_file = w.cache / "nri_pipeline_cache.bin";
  const auto r = w.run(kelvo_native::desktop::DesktopServices(), messages);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Two layers are checked: the call succeeded, and it returned a receipt. A package without a
  // section also succeeds, but with an empty optional.
  ASSERT_TRUE(r->has_value());
  const JsonObject& receipt = **r;
  // as_string() gives a pointer, and [0] reads the string it points to.
  EXPECT_EQ(receipt.find("device_pipeline_prewarm")->as_string()[0], "complete");
  // Computed from the file on disk. The helper's report holds only the path of the cache, not its
  // digest.
  EXPECT_EQ(*receipt.find("cache_sha256"), JsonValue(kelvo_test::sha256_text("cache bytes")));
  // The helper claimed true. The receipt says false all the same, because this member is not taken
  // from the helper's report.
  EXPECT_EQ(*receipt.find("game_coverage_proven"), JsonValue(false));
  // A member that the prewarm does not know is carried over into the receipt unchanged.
  EXPECT_EQ(*receipt.find("own"), JsonValue(JsonArray{JsonValue(1)}));
  EXPECT_EQ(*receipt.find("pack_sha256"), JsonValue(kelvo_test::sha256_text("pack bytes")));
  EXPECT_FALSE(receipt.contains("title_program_pack_sha256"));
  // The same manifest twice runs once, so two remain and no single digest is named.
  EXPECT_EQ(*receipt.find("manifest_sha256"), JsonValue());
  EXPECT_EQ(*receipt.find("manifest_sha256s"), JsonValue(JsonArray{JsonValue(kelvo_test::sha256_text("manifest a")), JsonValue(kelvo_test::sha256_text("manifest b"))}));
  EXPECT_EQ(*receipt.find("dependency_sha256"), JsonValue(JsonArray{JsonValue(kelvo_test::sha256_text("dependency"))}));
  EXPECT_EQ(*receipt.find("helper_sha256"), *w.helper_record().as_object()->find("sha256"));
  // The stored receipt and the returned one have to agree, so a later reader of latest.json sees
  // what the caller saw.
  EXPECT_TRUE(kelvo_base::pyvalue::objects_eq(*kelvo_base::fsutil::load_json_object(w.latest()), receipt));
  EXPECT_EQ(messages.seen, (std::vector<std::string>{"Preparing Vulkan pipelines on this GPU (no game boot)...",
                                                     "Preparing GPU pipelines: 3/5",
                                                     "GPU pipeline preparation: complete"}));
  // The job folder of the run is removed after use. What lasts is the receipt and the cache in its
  // own folder.
  EXPECT_TRUE(kelvo_test::staging_folders(w.root()).empty());

  const auto rec = w.helper.record();
  ASSERT_TRUE(rec);
  int manifests = 0;
  // Adds one for each switch found. The section lists three manifests, a, b and a again, and the
  // helper is given two.
  for (const auto& a : rec->args) manifests += a == "--manifest";
  EXPECT_EQ(manifests, 2);
  EXPECT_EQ(rec->args[1], "--pack");
}

// Once the section has passed its checks, a failing helper is not an error to the caller: the call
// succeeds and returns a receipt that says "failed". Both ways of failing are covered, a bad exit
// code and a helper that never ran.
TEST(DevicePipelines, FailedRunsBecomeReceiptsWithDiagnostics) {
  DeviceWorld w;
  // A log of 10,000 bytes gives its last 4000 as the diagnostics.
  w.helper.scenario("err " + std::string(6000, 'a') + std::string(4000, 'b') + "\nwrite-json --report " +
                    result_json("\"device_pipeline_prewarm\": \"failed\", \"total\": 5") + "\nexit 2\n");
  kelvo_test::ProgressLog messages{"pipelines"};
  const auto r = w.run(kelvo_native::desktop::DesktopServices(), messages);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const JsonObject& receipt = **r;
  EXPECT_EQ(*receipt.find("device_pipeline_prewarm"), JsonValue("failed"));
  EXPECT_EQ(*receipt.find("error"), JsonValue("Device pipeline preparation was incomplete"));
  EXPECT_EQ(*receipt.find("diagnostics"), JsonValue(std::string(4000, 'b')));
  // The report did contain a total, but a failed receipt does not take over the helper's members.
  // The digests of the inputs are still there, as the next line checks.
  EXPECT_FALSE(receipt.contains("total"));
  EXPECT_TRUE(receipt.contains("helper_sha256"));
  EXPECT_EQ(messages.seen.back(), "GPU pipeline preparation: failed");
  EXPECT_TRUE(kelvo_test::staging_folders(w.root()).empty());

  // A helper that could not be run leaves no log: no diagnostics.
  RecordingDevice refusing;
  refusing.answer = kelvo_base::fail(kelvo_base::KelvoError::make(ErrorKind::PreparationFailed, "cannot start"));
  const auto refused = w.run(refusing, messages);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*(*refused)->find("error"), JsonValue("cannot start"));
  EXPECT_FALSE((*refused)->contains("diagnostics"));
  // The receipt of the second run has replaced that of the first in latest.json.
  EXPECT_TRUE(kelvo_base::pyvalue::objects_eq(*kelvo_base::fsutil::load_json_object(w.latest()), **refused));
}

// One token, cancelled in advance, serves both runs. The prewarm does not give up early because of
// it: the helper is still started and gets the chance to stop in its own way.
TEST(DevicePipelines, CancelFileIsHonouredOrTheHelperIsKilled) {
  DeviceWorld w;
  kelvo_base::CancelToken cancel;
  cancel.cancel();
  // A helper that sees the cancel file, reports "cancelled" and stops with a non-zero code.
  w.helper.scenario("write-json --report " + result_json("\"device_pipeline_prewarm\": \"cancelled\", \"total\": 5") +
                    "\nwait-cancel 20000 3\nexit 0\n");
  kelvo_test::ProgressLog messages{"pipelines"};
  // The helper that obeys ends as soon as it sees the cancel file, so its grace period can be
  // generous: it must outlast a sanitized helper's start however busy the machine is, or the
  // helper is killed before it could look.
  const kelvo_test::QuickCancelServices patient(600.0);
  const auto r = w.run(patient, messages, cancel);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The exit code 3 does not turn this into a failure. For a helper that reports "cancelled" a
  // non-zero code is accepted, while "complete" needs code 0.
  EXPECT_EQ(*(*r)->find("device_pipeline_prewarm"), JsonValue("cancelled"));
  // A cancelled run makes no claim about the cache, so no digest is recorded even if a file is
  // there.
  EXPECT_FALSE((*r)->contains("cache_sha256"));
  EXPECT_EQ(messages.seen.back(), "GPU pipeline preparation: cancelled");

  // One that ignores it is ended after the grace period and the run is recorded as failed. It
  // is ended whether or not it had started to wait, so a short grace period stands in for the
  // real one.
  w.helper.scenario("sleep 30000\n");
  const kelvo_test::QuickCancelServices quick(3.0);
  const auto killed = w.run(quick, messages, cancel);
  ASSERT_TRUE(killed.has_value()) << killed.error().message;
  EXPECT_EQ(*(*killed)->find("device_pipeline_prewarm"), JsonValue("failed"));
  // The same text as for a real timeout. A receipt does not show whether the helper overran its
  // budget or ignored the cancel file.
  EXPECT_EQ(*(*killed)->find("error"), JsonValue("Device pipeline preparation exceeded its time budget"));
  // The job folder has to go even when the helper was ended by force.
  EXPECT_TRUE(kelvo_test::staging_folders(w.root()).empty());
}

// These mistakes are returned as errors, unlike a failing helper, and leave no receipt. Each case
// changes one thing in an otherwise valid call, so the message expected can only come from that
// change.
TEST(DevicePipelines, SectionChecksComeBeforeAnythingIsWritten) {
  DeviceWorld w;
  // Works on a copy, so the valid section stays as it was for the cases that follow.
  auto with = [&](const std::string& key, JsonValue value) {
    JsonObject s = w.section;
    s.insert_or_assign(key, std::move(value));
    return JsonValue(s);
  };
  auto without = [&](const std::string& key) {
    JsonObject s = w.section;
    s.erase(key);
    return JsonValue(s);
  };
  // The same manifest 65 times. It is refused although only one would remain without duplicates,
  // so the limit applies to the list as written.
  JsonArray many(65, w.manifest_a);
  // Path and size stay right and only the digest is wrong, which shows that a matching size is not
  // enough.
  JsonValue bad_helper = w.helper_record();
  bad_helper.as_object()->insert_or_assign("sha256", JsonValue(std::string(64, '0')));
  struct Case {
    std::string name;
    JsonValue section;
    std::string name_space;
    // False passes an empty optional in place of the pack's path.
    bool pack = true;
    std::string message;
    ErrorKind kind = ErrorKind::ArtifactIntegrity;
  };
  JsonObject both = w.section;
  both.insert_or_assign("manifest", w.manifest_a);
  // The types are judged strictly. An adapter has to be an integer from 0 to 63, so 1.0 and true
  // are refused even though they equal 1 as numbers. startup_programs has to be a boolean, so 1 is
  // refused. A namespace of 33 bytes is one over the limit.
  const std::vector<Case> cases = {
      {"namespace with a capital", JsonValue(w.section), "Dir3o", true, "Invalid pipeline cache namespace"},
      {"namespace over 32 bytes", JsonValue(w.section), std::string(33, 'a'), true, "Invalid pipeline cache namespace"},
      {"section not an object", JsonValue(JsonArray{}), "", true, "Unsupported device pipeline preparation contract"},
      {"other format", with("format", JsonValue("ostrelin_device_pipeline_preparation_v2")), "", true,
       "Unsupported device pipeline preparation contract"},
      {"no pack", JsonValue(w.section), "", false, "Device pipeline preparation requires prepared portable shaders"},
      {"no helper", without("helper"), "", true, "Malformed catalog data: missing \"helper\""},
      {"helper of another digest", with("helper", bad_helper), "", true,
       "Precompiled artifact failed integrity validation: " + w.helper_record().as_object()->find("path")->as_string()[0]},
      {"manifest and manifests", JsonValue(both), "", true, "Specify manifest or manifests, not both"},
      {"no manifests", without("manifests"), "", true, "Device preparation requires 1 to 64 pipeline manifests"},
      {"empty manifests", with("manifests", JsonValue(JsonArray{})), "", true,
       "Device preparation requires 1 to 64 pipeline manifests"},
      {"65 manifests", with("manifests", JsonValue(many)), "", true,
       "Device preparation requires 1 to 64 pipeline manifests"},
      {"manifests not a list", with("manifests", w.manifest_a), "", true,
       "Device preparation requires 1 to 64 pipeline manifests"},
      {"dependencies not a list", with("dependencies", JsonValue(1)), "", true,
       "Malformed catalog data: dependencies is not a list"},
      {"adapter 64", with("adapter", JsonValue(64)), "", true, "Invalid device preparation adapter"},
      {"adapter -1", with("adapter", JsonValue(-1)), "", true, "Invalid device preparation adapter"},
      {"adapter 1.0", with("adapter", JsonValue(1.0)), "", true, "Invalid device preparation adapter"},
      {"adapter true", with("adapter", JsonValue(true)), "", true, "Invalid device preparation adapter"},
      {"startup programs 1", with("startup_programs", JsonValue(1)), "", true,
       "Invalid device preparation startup programs"},
      {"another tool mode", with("helper_tool_mode", JsonValue("--prepare")), "", true,
       "Unsupported device preparation helper tool mode"},
  };
  // One recorder for all cases, so a single look at its jobs after the loop proves that no case
  // got as far as the helper.
  RecordingDevice services;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::ProgressLog messages{"pipelines"};
    // Built by hand and not with w.entry(), because some cases replace the whole section, once
    // with something that is not an object.
    const JsonObject entry{{"device_pipeline_preparation", c.section}};
    const auto r = dev::prepare_installed_device_pipelines(
        c.name_space, services, w.package.root(), w.data, entry,
        c.pack ? std::optional<Path>(w.pack) : std::nullopt, w.cache, std::nullopt, messages.fn(), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind);
    // The first progress message is sent only after the checks, so a refused call is silent.
    EXPECT_TRUE(messages.seen.empty());
  }
  EXPECT_TRUE(services.jobs.empty());
  // Not even the parent of the job folders has been created, so a refused section leaves the data
  // folder as it was.
  EXPECT_FALSE(std::filesystem::exists(w.data / "shader-seeds"));

  // A pack that is a folder is no pack either.
  kelvo_test::ProgressLog messages{"pipelines"};
  // The data folder stands in for the pack. It exists, but it is not a regular file and gives the
  // same error as no pack at all.
  const auto folder_pack = dev::prepare_installed_device_pipelines("", services, w.package.root(), w.data, w.entry(),
                                                                   w.data, w.cache, std::nullopt, messages.fn(), {});
  ASSERT_FALSE(folder_pack.has_value());
  EXPECT_EQ(folder_pack.error().message, "Device pipeline preparation requires prepared portable shaders");

  // No section, or null: nothing happens at all.
  for (const JsonObject& entry : {JsonObject{}, JsonObject{{"device_pipeline_preparation", JsonValue()}}}) {
    const auto none = dev::prepare_installed_device_pipelines("", services, w.package.root(), w.data, entry, w.pack,
                                                              w.cache, std::nullopt, messages.fn(), {});
    ASSERT_TRUE(none.has_value());
    // An empty optional in a successful result tells the caller that there was nothing to do, in
    // contrast to a receipt of a failed run.
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(w.data / "shader-seeds"));
}

// Uses the upper ends of the ranges, 64 manifests and adapter 63, to show that both are still
// accepted, then compares the recorded job field by field.
TEST(DevicePipelines, JobCarriesTheCheckedSection) {
  DeviceWorld w;
  // Parentheses choose the constructor that repeats one value 64 times.
  JsonArray sixty_four(64, w.manifest_b);
  w.section.insert_or_assign("manifests", JsonValue(sixty_four));
  w.section.insert_or_assign("adapter", JsonValue(63));
  w.section.insert_or_assign("startup_programs", JsonValue(true));
  RecordingDevice services;
  kelvo_test::ProgressLog messages{"pipelines"};
  const auto r = w.run(services, messages, {}, "dir3o");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(services.jobs.size(), 1u);
  const sv::DeviceJob& job = services.jobs[0];
  EXPECT_EQ(job.adapter, 63u);
  EXPECT_TRUE(job.startup_programs);
  // The section names no time budget; this is the one that the prewarm sets for itself.
  EXPECT_EQ(job.timeout, 1800.0);
  // The 64 entries are all the same manifest, and a manifest that occurs again is passed on once
  // only.
  EXPECT_EQ(job.manifests.size(), 1u);
  EXPECT_EQ(job.pipeline_cache_namespace, "dir3o");
  EXPECT_EQ(job.program, w.helper.path());
  // The digest travels with the job, so the service can compare it with the program when it starts
  // it.
  EXPECT_EQ(job.program_sha256, *w.helper_record().as_object()->find("sha256")->as_string());
  // Only the parent is fixed. The name of the job folder itself is left open.
  EXPECT_EQ(job.job_dir.parent_path(), w.root());
  EXPECT_FALSE(job.helper_tool_mode);
  // No result was written: the receipt records the failed read.
  EXPECT_EQ(*(*r)->find("device_pipeline_prewarm"), JsonValue("failed"));
  // Exit code 0 is not enough. The recorder wrote no report, and the error from reading the absent
  // file goes into the receipt.
  EXPECT_EQ((*r)->find("error")->as_string()->rfind("[Errno 2] No such file or directory: ", 0), 0u);
  // With one manifest left after duplicates are dropped, its digest is named here. In the complete
  // run above two remain, and the same member is null.
  EXPECT_EQ(*(*r)->find("manifest_sha256"), JsonValue(kelvo_test::sha256_text("manifest b")));
}

TEST(DevicePipelines, ToolModeChecksTheHelperRecordAgainstTheRuntime) {
  DeviceWorld w;
  // Lies beside the package folder, not inside it: in tool mode the installed runtime takes the
  // place of the packaged helper.
  const Path runtime = w.dir / "install" / "Ostrelin.exe";
  std::filesystem::create_directories(runtime.parent_path());
  kelvo_test::write_file(runtime, "the runtime");
  // The record's own path is not what is checked: its size and digest are, against the runtime.
  JsonValue record = NativePackage::record_for("tools/anything", runtime);
  w.section.insert_or_assign("helper", record);
  w.section.insert_or_assign("helper_tool_mode", JsonValue("--pipeline-prepare"));
  RecordingDevice services;
  kelvo_test::ProgressLog messages{"pipelines"};
  auto r = w.run(services, messages, {}, "", runtime);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(services.jobs.size(), 1u);
  // Only the file name is compared, so the test does not fix how the rest of the path is written.
  EXPECT_EQ(services.jobs[0].program.filename(), runtime.filename());
  EXPECT_EQ(services.jobs[0].helper_tool_mode, "--pipeline-prepare");
  EXPECT_EQ(*(*r)->find("helper_sha256"), JsonValue(kelvo_test::sha256_text("the runtime")));

  // A runtime that is not the release's helper is refused.
  kelvo_test::write_file(runtime, "another runtime");
  r = w.run(services, messages, {}, "", runtime);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::ArtifactIntegrity);
  // Still the one job of the first run: the mismatch is found before the service is called.
  EXPECT_EQ(services.jobs.size(), 1u);
}

// The variable is read only because no cache folder is passed. ScopedEnv keeps the setting from
// reaching other tests.
TEST(DevicePipelines, CacheFolderFromTheEnvironment) {
  DeviceWorld w;
  kelvo_test::ScopedEnv env;
  env.set("OSTRELIN_RENDERER_CACHE_DIR", "relative/cache");
  RecordingDevice services;
  kelvo_test::ProgressLog messages{"pipelines"};
  auto r = dev::prepare_installed_device_pipelines("", services, w.package.root(), w.data, w.entry(), w.pack,
                                                   std::nullopt, std::nullopt, messages.fn(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "OSTRELIN_RENDERER_CACHE_DIR must be absolute");
  // A relative folder is a mistake in the settings, not in the package, so it has a kind of its
  // own. It is returned as an error, whereas cache adoption only reports the same text as
  // progress.
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidSettings);
  EXPECT_FALSE(std::filesystem::exists(w.data / "shader-seeds"));

  env.set("OSTRELIN_RENDERER_CACHE_DIR", os::path_to_utf8(w.cache));
  r = dev::prepare_installed_device_pipelines("", services, w.package.root(), w.data, w.entry(), w.pack, std::nullopt,
                                              std::nullopt, messages.fn(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The first call failed before the service was reached, so the job at index 0 belongs to the
  // second.
  EXPECT_EQ(services.jobs.at(0).cache_dir, w.cache);
}

// Judges prepared reports without running a helper. evaluate needs only the job's folders and
// namespace, the report file and an exit code, so each case is a text and a number.
TEST(DeviceEvaluate, HelperResultTable) {
  TempDir dir;
  sv::DeviceJob job;
  job.job_dir = dir / "job";
  job.cache_dir = dir / "cache";
  std::filesystem::create_directories(job.job_dir);
  std::filesystem::create_directories(job.cache_dir);
  kelvo_test::write_file(job.cache_dir / "nri_pipeline_cache.bin", "cache");
  // The content differs from that of the plain cache, so the digest shows which of the two files
  // was read.
  kelvo_test::write_file(job.cache_dir / "nri_pipeline_cache.dir3o.bin", "named cache");
  // Backslash and quote have to be escaped in JSON; without this a Windows path would make the
  // report unreadable.
  auto quoted = [](const Path& p) {
    std::string out;
    for (char c : os::path_to_utf8(p)) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    return "\"" + out + "\"";
  };
  const std::string here = quoted(job.cache_dir / "nri_pipeline_cache.bin");
  // Ends with a comma, so each use has to add a cache_path after it.
  const std::string good = "\"device_pipeline_prewarm\": \"complete\", \"total\": 5, \"prepared\": 5, \"failed\": 0, "
                           "\"game_booted\": false, ";
  struct Case {
    std::string name;
    std::string document;
    std::int64_t code = 0;
    std::string name_space;
    std::string error{};  // empty: accepted
    // Empty for an accepted report means that the receipt must have no digest at all, as in the
    // cancelled case.
    std::string cache_sha256{};
  };
  const std::string incomplete = "Device pipeline preparation was incomplete";
  const std::string no_cache = "Preparation did not produce the requested device cache";
  // Windows compares file names without regard to case; elsewhere another spelling is another
  // file, even one that exists.
  const bool case_blind = os::host_family() == os::HostFamily::Windows;
  if (!case_blind) kelvo_test::write_file(job.cache_dir / "NRI_Pipeline_Cache.bin", "other cache");
  // total must be an integer above zero, so 5.0 and true fail. prepared and failed are compared by
  // value, so 5.0 matches a total of 5 and false counts as 0. game_booted has to be the boolean
  // false: neither 0 nor a missing member will do. A cancelled report passes without any counts,
  // but its format is still checked.
  const std::vector<Case> cases = {
      {"cache named in other letters",
       result_json(good + "\"cache_path\": " + quoted(job.cache_dir / "NRI_Pipeline_Cache.bin")), 0, "",
       case_blind ? "" : no_cache, case_blind ? kelvo_test::sha256_text("cache") : ""},
      {"complete", result_json(good + "\"cache_path\": " + here), 0, "", "", kelvo_test::sha256_text("cache")},
      {"prepared 5.0, failed false",
       result_json("\"device_pipeline_prewarm\": \"complete\", \"total\": 5, \"prepared\": 5.0, \"failed\": false, "
                   "\"game_booted\": false, \"cache_path\": " + here),
       0, "", "", kelvo_test::sha256_text("cache")},
      {"namespaced cache", result_json(good + "\"cache_path\": " + quoted(job.cache_dir / "nri_pipeline_cache.dir3o.bin")),
       0, "dir3o", "", kelvo_test::sha256_text("named cache")},
      {"total 0", result_json("\"device_pipeline_prewarm\": \"complete\", \"total\": 0, \"prepared\": 0, \"failed\": 0, "
                              "\"game_booted\": false, \"cache_path\": " + here), 0, "", incomplete},
      {"total 5.0", result_json("\"device_pipeline_prewarm\": \"complete\", \"total\": 5.0, \"prepared\": 5, "
                                "\"failed\": 0, \"game_booted\": false, \"cache_path\": " + here), 0, "", incomplete},
      {"total true", result_json("\"device_pipeline_prewarm\": \"complete\", \"total\": true, \"prepared\": 1, "
                                 "\"failed\": 0, \"game_booted\": false, \"cache_path\": " + here), 0, "", incomplete},
      {"prepared short", result_json("\"device_pipeline_prewarm\": \"complete\", \"total\": 5, \"prepared\": 4, "
                                     "\"failed\": 0, \"game_booted\": false, \"cache_path\": " + here), 0, "", incomplete},
      {"one failed", result_json("\"device_pipeline_prewarm\": \"complete\", \"total\": 5, \"prepared\": 5, "
                                 "\"failed\": 1, \"game_booted\": false, \"cache_path\": " + here), 0, "", incomplete},
      {"game booted 0", result_json("\"device_pipeline_prewarm\": \"complete\", \"total\": 5, \"prepared\": 5, "
                                    "\"failed\": 0, \"game_booted\": 0, \"cache_path\": " + here), 0, "", incomplete},
      {"game booted missing", result_json("\"device_pipeline_prewarm\": \"complete\", \"total\": 5, \"prepared\": 5, "
                                          "\"failed\": 0, \"cache_path\": " + here), 0, "", incomplete},
      {"complete with exit code 1", result_json(good + "\"cache_path\": " + here), 1, "", incomplete},
      {"cancelled with exit code 3", result_json("\"device_pipeline_prewarm\": \"cancelled\""), 3, "", "", ""},
      {"other format", "{\"format\": \"other\", \"device_pipeline_prewarm\": \"cancelled\"}", 0, "",
       "Invalid device preparation receipt"},
      {"cache elsewhere", result_json(good + "\"cache_path\": " + quoted(dir / "nri_pipeline_cache.bin")), 0, "",
       no_cache},
      {"cache path not a text", result_json(good + "\"cache_path\": 1"), 0, "", no_cache},
      {"namespaced cache missing", result_json(good + "\"cache_path\": " + here), 0, "other", no_cache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the report of the case before. The cache files are shared by all cases and are
    // not changed in the loop.
    kelvo_test::write_file(job.report_path(), c.document);
    job.pipeline_cache_namespace = c.name_space;
    const auto r = dev::evaluate(job, c.code);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // The pointer is null when the member is absent, which is how "no digest" is told apart from
      // a wrong one.
      const JsonValue* digest = r->find("cache_sha256");
      if (c.cache_sha256.empty()) {
        EXPECT_EQ(digest, nullptr);
      } else {
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(*digest, JsonValue(c.cache_sha256));
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Checks the small functions behind the prewarm and the adoption directly: cache file names, the
// comparison of paths, the default cache folder and file digests.
TEST(DeviceHelpers, CacheFileNamesAndPathKeys) {
  struct Case {
    std::string base, name_space;
    std::optional<std::string> name;
  };
  // The namespace goes before the last extension, so "a.b.bin" becomes "a.b.x_y-1.bin", and a name
  // without an extension gets it at the end. An empty namespace leaves the name alone. Thirty-two
  // characters are allowed and 33 are not; a dot or a slash in the namespace is refused, as are
  // capitals.
  const std::vector<Case> cases = {
      {"nri_pipeline_cache.bin", "", "nri_pipeline_cache.bin"},
      {"nri_pipeline_cache.bin", "dir3o", "nri_pipeline_cache.dir3o.bin"},
      {"a.b.bin", "x_y-1", "a.b.x_y-1.bin"},
      {"cache", "dir3o", "cache.dir3o"},
      {"cache.bin", std::string(32, 'z'), "cache." + std::string(32, 'z') + ".bin"},
      {"cache.bin", std::string(33, 'z'), std::nullopt},
      {"cache.bin", "Dir3o", std::nullopt},
      {"cache.bin", "a.b", std::nullopt},
      {"cache.bin", "a/b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dev::title_cache_filename(c.base, c.name_space), c.name) << c.name_space;

  // The bytes C3 84 and C3 A4 are a capital and a small A with diaeresis, so keys ignore case
  // beyond ASCII too. The literals are split because a hex escape would otherwise take the
  // following "B" or "b" as another digit.
  EXPECT_EQ(dev::path_key(os::path_from_utf8("/Cache/\xc3\x84" "B")), dev::path_key(os::path_from_utf8("/cache/\xc3\xa4" "b")));
  EXPECT_NE(dev::path_key(Path("/cache/a")), dev::path_key(Path("/cache/b")));

  TempDir dir;
  // The ".." is resolved in the text of the path: data/../root becomes root. Neither folder exists
  // in this test.
  const auto installed = dev::installation_cache_directory(dir.path() / "data" / ".." / "root");
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(*installed, dir.path() / "root" / "cache" / "renderer");

  // A missing file comes back as an error in the errno wording that the other failures here use,
  // not as the digest of empty content.
  const auto missing = dev::file_sha256(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message.rfind("[Errno 2] No such file or directory: ", 0), 0u);
  kelvo_test::write_file(dir / "f", "abc");
  EXPECT_EQ(dev::file_sha256(dir / "f").value(), kelvo_test::sha256_text("abc"));
}
