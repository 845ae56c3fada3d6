// DesktopServices: what each operation starts, and the device helper's logs, cancel file,
// budgets and progress lines, with the fake outside program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_native/desktop.hpp"
#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

#include "arg_texts.hpp"

namespace os = kelvo_base::os;
namespace dk = kelvo_native::desktop;
namespace sv = kelvo_native::services;
using kelvo_base::ErrorKind;
using kelvo_test::FakeProgram;
using kelvo_test::TempDir;
using Path = std::filesystem::path;

namespace {

using kelvo_test::arg_texts;
using kelvo_test::path_text;

// Collects the progress texts of one run. The callback from fn() captures this, so the object must
// stay in place and outlive the run that holds the callback.
struct Progress {
  std::vector<std::string> messages;
  sv::ProgressFn fn() {
    return [this](std::string_view stage, std::string_view message) {
      // A wrong stage marks the test as failed but does not stop the callback, so the message is
      // still stored for the later comparison.
      EXPECT_EQ(stage, "pipelines");
      // The message arrives as a view that need not outlive the call, so it is copied into a
      // string here.
      messages.emplace_back(message);
    };
  }
};

// Only the job folder is created on disk. The pack, the cache folder and the manifest are plain
// paths, enough to build the helper's arguments for a fake program.
sv::DeviceJob device_job(const FakeProgram& helper, const Path& root) {
  sv::DeviceJob job;
  job.program = helper.path();
  job.cwd = root;
  job.job_dir = root / "job";
  std::filesystem::create_directories(job.job_dir);
  job.pack = root / "portable.d3er";
  job.cache_dir = root / "cache";
  job.manifests = {root / "m.json"};
  job.timeout = 600;
  return job;
}

}  // namespace

// Each plan is built while the table is initialised, and the loop only compares its fields. The
// test creates none of the named paths, so a plan must succeed without the program being there.
TEST(DesktopPlans, EachOperationsProgramFolderEnvironmentTimeOutAndFlags) {
  const Path runtime = Path("/pkg/runtime") / "Ostrelin.exe";
  const Path tool = Path("/pkg/tools") / "compile";
  struct Case {
    std::string name;
    kelvo_base::Result<dk::RunPlan> plan;
    std::vector<std::string> args;
    Path cwd;
    // True means the plan must carry an explicit environment equal to environment_pairs(); false
    // means its env must be left unset.
    bool helper_environment;
    double timeout;
    std::uint32_t flags;
    bool cancellable;
  };
  // Only the path is set, so the expected arguments also show that the query's other fields add
  // nothing when left at their defaults.
  sv::LanguageQuery q;
  q.path = "/roms/game.3ds";
  // The two empty optionals at the end must add no arguments: the expected list stops after the
  // manifest.
  const sv::InteriorSunRequest sun{runtime, "/pkg", "/r.bin", "/cache", "/m.json", std::nullopt, std::nullopt};
  // The working folder differs by kind of plan. The queries to the runtime run in the program's
  // own folder, /pkg/runtime, while the interior sun and shader tool plans run in /pkg, although
  // their programs lie in folders below it.
  const std::vector<Case> cases = {
      {"product", dk::product_info_plan(runtime, std::nullopt), {path_text(runtime), "--product-info"}, "/pkg/runtime", false,
       15, 0, false},
      {"plugin", dk::product_info_plan(runtime, Path("/data/title.dll")),
       {path_text(runtime), "--verify-title-plugin", "/data/title.dll"}, "/pkg/runtime", false, 15, 0, false},
      {"languages", dk::game_language_plan(runtime, q), {path_text(runtime), "--game-language-info", "/roms/game.3ds"},
       "/pkg/runtime", false, 30, 0, false},
      {"interior sun", dk::interior_sun_plan(sun),
       {path_text(runtime), "--prebuild-interior-sun", "--romfs", "/r.bin", "--renderer-cache-directory", "/cache",
        "--manifest", "/m.json"},
       "/pkg", true, 3600, 0x08000000, true},
      {"shader tool", dk::shader_tool_plan(tool, "/pkg", {os::os_string_from_utf8("--pack")}, std::nullopt),
       {path_text(tool), "--pack"}, "/pkg", true, 600, 0x08004000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An assertion rather than an expectation, because the following lines dereference the plan.
    ASSERT_TRUE(c.plan.has_value());
    EXPECT_EQ(arg_texts(c.plan->args), c.args);
    EXPECT_EQ(c.plan->options.cwd, c.cwd);
    EXPECT_EQ(c.plan->options.env.has_value(), c.helper_environment);
    if (c.helper_environment) {
      EXPECT_EQ(*c.plan->options.env, os::environment_pairs());
    }
    EXPECT_EQ(c.plan->options.timeout, c.timeout);
    EXPECT_EQ(c.plan->options.creation_flags, c.flags);
    EXPECT_EQ(c.plan->cancellable, c.cancellable);
  }
  // With only the program and the tool mode set, the test looks at the first three arguments
  // alone. The mode goes between the program and "--pack"; without a mode "--pack" moves up to
  // index 1, as the helper tests further down expect.
  sv::DeviceJob job;
  job.program = tool;
  job.helper_tool_mode = "--pipeline-prepare";
  const auto device = arg_texts(dk::device_helper_args(job));
  ASSERT_GE(device.size(), 3u);
  EXPECT_EQ(device[0], path_text(tool));
  EXPECT_EQ(device[1], "--pipeline-prepare");
  EXPECT_EQ(device[2], "--pack");
}

TEST(DesktopServices, RunsTheRuntimeInItsFolderAndDecodesItsOutput) {
  TempDir tmp;
  FakeProgram runtime(tmp.path() / "runtime", "Ostrelin");
  // Escapes are doubled so that the fake program receives a backslash and a letter and produces
  // the byte itself. The single "\n" at the end of each part separates one scenario step from the
  // next.
  runtime.scenario("out log line\\r\\n{\\\"a\\\": 1}\\r\\n\nerr bad \\xff byte\\r\nexit 0\n");
  const dk::DesktopServices services;
  const auto r = services.product_info(runtime.path(), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The program wrote CR LF line ends; the service hands back LF only.
  EXPECT_EQ(r->stdout_text, "log line\n{\"a\": 1}\n");
  // The byte 0xFF cannot occur in UTF-8, so it is decoded to U+FFFD, which is EF BF BD in UTF-8.
  // Output with bad bytes is thus kept instead of failing the call.
  EXPECT_EQ(r->stderr_text, "bad \xEF\xBF\xBD byte\n");
  EXPECT_EQ(r->returncode, 0);
  EXPECT_TRUE(r->program_sha256.has_value());
  const auto rec = runtime.record();
  ASSERT_TRUE(rec.has_value());
  // The record counts the program itself as the first argument, so two entries mean the program
  // and one switch.
  EXPECT_EQ(rec->args.size(), 2u);
  EXPECT_EQ(rec->args[1], "--product-info");
  EXPECT_EQ(Path(rec->cwd), tmp.path() / "runtime");
}

// A tool that ran to its end gives a successful result whatever its exit code. The caller has to
// look at returncode; an error is kept for runs that could not be completed.
TEST(DesktopServices, AShaderToolsExitCodeIsNotAnError) {
  TempDir tmp;
  FakeProgram tool(tmp.path(), "compiler");
  tool.scenario("err failed\nexit 3\n");
  const dk::DesktopServices services;
  // The empty list and the empty optional stand for options that were not given, and the argument
  // list checked below shows that they leave no trace.
  const sv::PortableCompile req{tool.path(), tmp.path(), tmp / "p.d3er", tmp / "m.json", {}, std::nullopt};
  const auto r = services.compile_portable_shaders(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->returncode, 3);
  EXPECT_EQ(r->stderr_text, "failed");
  const auto rec = tool.record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->args, (std::vector<std::string>{path_text(tool.path()), "--pack", path_text(tmp / "p.d3er"), "--manifest",
                                                  path_text(tmp / "m.json")}));
}

// The token is cancelled before the call, so the outcome does not depend on timing. The long sleep
// makes sure that the program cannot end by itself first.
TEST(DesktopServices, InteriorSunIsCancellable) {
  TempDir tmp;
  FakeProgram runtime(tmp.path(), "Ostrelin");
  runtime.scenario("sleep 600000\n");
  const dk::DesktopServices services;
  kelvo_base::CancelToken token;
  token.cancel();
  const sv::InteriorSunRequest req{runtime.path(), tmp.path(), tmp / "r", tmp / "c", tmp / "m", std::nullopt,
                                   std::nullopt};
  const auto r = services.prebuild_interior_sun(req, token);
  ASSERT_FALSE(r.has_value());
  // A cancelled run has its own error kind here. The device helper differs: after a cancel it
  // yields the helper's exit code, or PreparationFailed if the helper had to be ended.
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(r.error().message, "The operation was cancelled");
}

TEST(DesktopServices, AVerifiedProgramMustStillMatch) {
  TempDir tmp;
  FakeProgram tool(tmp.path(), "compiler");
  const dk::DesktopServices services;
  // Sixty-four "f" characters have the form of a SHA-256 digest but do not match the fake tool's
  // bytes.
  const sv::RendererPassRequest req{tool.path(), tmp.path(), tmp / "c", tmp / "m.json", std::string(64, 'f')};
  const auto r = services.prepare_renderer_passes(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::ArtifactIntegrity);
  // No record means that the tool never ran: the digest is compared before the start, not
  // afterwards.
  EXPECT_FALSE(tool.record().has_value());
}

TEST(DeviceHelper, ReportsProgressLinesAndItsExitCode) {
  TempDir tmp;
  FakeProgram helper(tmp.path(), "device");
  // A line split over two writes, texts and floats, other events, non-JSON lines, a missing
  // member; then the helper ends.
  helper.scenario(
      "out {\\\"event\\\": \\\"pipeline_progress\\\", \\\"attem\n"
      "sleep 150\n"
      "out pted\\\": 3, \\\"total\\\": 40}\\n\n"
      "sleep 150\n"
      "out not json\\n{\\\"event\\\": \\\"other\\\", \\\"attempted\\\": 1}\\n[1]\\n\n"
      "out {\\\"event\\\": \\\"pipeline_progress\\\", \\\"attempted\\\": \\\"12\\\", \\\"total\\\": 40.0}\\r\\n\n"
      "out {\\\"event\\\": \\\"pipeline_progress\\\", \\\"attempted\\\": 3.0}\\n\n"
      "err some diagnostics\n"
      // Long enough for a poll to read the last lines: lines written after the last poll
      // before the end are not reported.
      "sleep 1000\n"
      "exit 0\n");
  const sv::DeviceJob job = device_job(helper, tmp.path());
  // Left in place before the run to show that the log is started anew. If the helper's output were
  // appended, the old text would still stand at the front of the file.
  kelvo_test::write_file(job.job_dir / "stdout.log", "stale content of an earlier run\n");
  Progress progress;
  const dk::DesktopServices services;
  const auto r = services.prepare_device_pipelines(job, kelvo_base::CancelToken(), progress.fn());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 0);
  // The two halves of the split line join into 3/40. The plain text, the other event and the array
  // give no message. The text "12" is shown without quotes, the floats 40.0 and 3.0 keep their
  // decimals, and the absent total is shown as None.
  EXPECT_EQ(progress.messages, (std::vector<std::string>{"Preparing GPU pipelines: 3/40",
                                                         "Preparing GPU pipelines: 12/40.0",
                                                         "Preparing GPU pipelines: 3.0/None"}));
  EXPECT_EQ(kelvo_test::read_file(job.job_dir / "stderr.log"), "some diagnostics");
  EXPECT_EQ(kelvo_test::read_file(job.job_dir / "stdout.log").rfind("stale", 0), std::string::npos);
  const auto rec = helper.record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->args[1], "--pack");
}

// Calls run_device_helper directly because the grace period is one of its parameters, which the
// service method does not take.
TEST(DeviceHelper, CancelFileGraceAndBudgets) {
  struct Case {
    std::string name;
    std::string scenario;
    bool cancel;
    double timeout;
    std::optional<std::int64_t> code;  // none: fails with the message
    std::string message;
    // A helper that obeys ends as soon as it sees the file, so its grace can be generous without
    // costing time; a loaded machine can take many seconds to let the helper look.
    double grace = 0.3;
  };
  // A helper that ignores the cancel file ends with the time budget message although its 600
  // second budget is hardly touched: the grace period of 0.3 ran out. A negative budget counts as
  // already used up. The flood of 17825792 bytes is exactly 17 MiB, one more than the limit.
  const std::vector<Case> cases = {
      {"obeys the cancel file", "wait-cancel 600000 7\n", true, 600, 7, "", 600.0},
      {"ignores the cancel file", "sleep 600000\n", true, 600, std::nullopt,
       "Device pipeline preparation exceeded its time budget"},
      {"runs out of time", "sleep 600000\n", false, 0.3, std::nullopt,
       "Device pipeline preparation exceeded its time budget"},
      {"negative time budget", "sleep 600000\n", false, -1, std::nullopt,
       "Device pipeline preparation exceeded its time budget"},
      {"standard error over 16 MiB", "flood err 17825792\nsleep 600000\n", false, 600, std::nullopt,
       "Device pipeline preparation exceeded its diagnostic budget"},
      {"a progress line too long", "flood out 70000\nsleep 600000\n", false, 600, std::nullopt,
       "Invalid pipeline progress record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps a cancel file or a run record of one case from being seen
    // by the next.
    TempDir tmp;
    FakeProgram helper(tmp.path(), "device");
    helper.scenario(c.scenario);
    sv::DeviceJob job = device_job(helper, tmp.path());
    job.timeout = c.timeout;
    kelvo_base::CancelToken token;
    if (c.cancel) token.cancel();
    Progress progress;
    // A short grace period stands in for the ten seconds where the helper ignores the file.
    const auto r = dk::run_device_helper(dk::device_helper_args(job), job.cwd, job.job_dir, token, progress.fn(),
                                         job.timeout, std::nullopt, c.grace);
    if (c.code) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.code);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
      // The kind is the same for each failing case, including the cancelled one, so only the
      // message tells the causes apart.
      EXPECT_EQ(r.error().kind, ErrorKind::PreparationFailed);
    }
    std::error_code ec;
    // The cancel file appears only on a cancel request. Running out of time or over a size limit
    // ends the helper without one.
    EXPECT_EQ(std::filesystem::exists(job.job_dir / "cancel", ec), c.cancel);
    // A helper ended very early, as with the negative budget, may not have written its record yet,
    // so the check for a leftover process is made only when there is one.
    if (const auto rec = helper.record()) {
      EXPECT_TRUE(kelvo_test::process_gone(rec->pid));
    }
  }
}

TEST(DeviceHelper, AnExistingCancelFileIsKept) {
  TempDir tmp;
  FakeProgram helper(tmp.path(), "device");
  helper.scenario("wait-cancel 600000 0\n");
  const sv::DeviceJob job = device_job(helper, tmp.path());
  kelvo_test::write_file(job.job_dir / "cancel", "kept");
  kelvo_base::CancelToken token;
  token.cancel();
  // Uses an empty progress callback and the default grace period. The helper finds the cancel file
  // at once, and the run must neither replace nor empty it.
  const auto r = dk::run_device_helper(dk::device_helper_args(job), job.cwd, job.job_dir, token, {}, 600);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(kelvo_test::read_file(job.job_dir / "cancel"), "kept");
}

TEST(DeviceHelper, MissingJobFolderFailsOnItsLog) {
  TempDir tmp;
  FakeProgram helper(tmp.path(), "device");
  sv::DeviceJob job = device_job(helper, tmp.path());
  // device_job created its own job folder; pointing the job elsewhere afterwards leaves it with
  // one that does not exist.
  job.job_dir = tmp / "absent";
  const auto r = dk::DesktopServices().prepare_device_pipelines(job, kelvo_base::CancelToken(), {});
  ASSERT_FALSE(r.has_value());
  // Searching backwards from position 0 is a prefix test. The rest of the message holds a
  // temporary path that changes from run to run.
  EXPECT_EQ(r.error().message.rfind("[Errno 2] No such file or directory: ", 0), 0u);
  EXPECT_NE(r.error().message.find("stdout.log"), std::string::npos);
  // The log is opened before the helper is started, so a missing folder means that nothing ran.
  EXPECT_FALSE(helper.record().has_value());
}
