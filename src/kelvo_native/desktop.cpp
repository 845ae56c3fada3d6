/*
 * Builds a run plan for each native operation and has run_plan carry it out, returning the
 * captured output as decoded text. The plan builders are apart from the running, so arguments,
 * folder, time-out and flags can be seen without starting a process. The device helper takes
 * another path: run_device_helper starts the child with both outputs going to log files and then
 * polls it. In each round it looks at exit, cancellation, time and log size in that order, and
 * lets ProgressReader report new lines. Every way out of that loop leads through the same kill and
 * wait.
 */
#include "kelvo_native/desktop.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_native/pyerr.hpp"

namespace kelvo_native::desktop {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

// The pause between two rounds of the device helper loop; an exit, a cancellation or a spent
// budget may be noticed about this much late.
constexpr auto kDevicePollPeriod = std::chrono::milliseconds(50);
constexpr std::uint32_t kHelperFlags = kCreateNoWindow | kBelowNormalPriorityClass;

// Takes over the finished run. The return code is carried along unjudged, so a non-zero exit is
// still a NativeOutput.
NativeOutput decoded(process::Completed&& c) {
  NativeOutput out;
  out.stdout_text = pyerr::decode_text(c.stdout_bytes);
  out.stderr_text = pyerr::decode_text(c.stderr_bytes);
  out.returncode = c.returncode;
  out.program_sha256 = std::move(c.program_sha256);
  return out;
}

Path folder_of(const Path& runtime) { return runtime.parent_path(); }

Result<os::File> open_for_reading(const Path& path) {
  auto f = os::File::open_read(path);
  if (!f) return kelvo_base::fail(pyerr::io_failure(f.error(), pyerr::open_error(f.error(), path)));
  return std::move(*f);
}

// Creates the cancel file without truncating one that is already there; nothing is written.
kelvo_base::Status touch_cancel_file(const Path& path) {
  auto f = os::File::create_new(path);
  if (f || f.error().klass == os::IoClass::AlreadyExists) return {};
  return kelvo_base::fail(pyerr::io_failure(f.error(), pyerr::open_error(f.error(), path)));
}

// A string is given bare, because repr would put quotes into the progress message; other values go
// through repr.
std::string progress_value(const kelvo_base::JsonObject& line, std::string_view key) {
  const kelvo_base::JsonValue& v = kelvo_base::pyvalue::get(line, key);
  if (const std::string* s = v.as_string()) return *s;
  return kelvo_base::pyvalue::repr(v);
}

}  // namespace

Args program(const Path& program_path, const Args& arguments) {
  Args a;
  a.reserve(arguments.size() + 1);
  a.push_back(program_path.native());
  a.insert(a.end(), arguments.begin(), arguments.end());
  return a;
}

// Leaves expected_sha256 unset; callers that have a digest add it to the returned options.
Result<process::RunOptions> helper_options(const Path& program_path, const Path& cwd, double timeout,
                                           std::uint32_t creation_flags) {
  process::RunOptions o;
  o.cwd = cwd;
  o.env = process::native_helper_environment(program_path);
  o.timeout = timeout;
  o.creation_flags = creation_flags;
  return o;
}

// With a plugin the arguments are runtime, "--verify-title-plugin", plugin path; without one they
// are runtime, "--product-info". Unlike the helper plans, this one sets neither an environment nor
// creation flags.
Result<RunPlan> product_info_plan(const Path& runtime, const std::optional<Path>& title_plugin) {
  RunPlan plan;
  if (title_plugin) {
    plan.args = program(runtime, {os::os_string_from_utf8("--verify-title-plugin"), title_plugin->native()});
  } else {
    plan.args = program(runtime, {os::os_string_from_utf8("--product-info")});
  }
  plan.options.cwd = folder_of(runtime);
  plan.options.timeout = kProductInfoTimeout;
  // The digest the product query reports is that of the file that answered.
  plan.options.measure_program = true;
  return plan;
}

Result<RunPlan> game_language_plan(const Path& runtime, const services::LanguageQuery& query) {
  RunPlan plan;
  plan.args = program(runtime, query.arguments());
  plan.options.cwd = folder_of(runtime);
  plan.options.timeout = kGameLanguageTimeout;
  return plan;
}

Result<RunPlan> interior_sun_plan(const services::InteriorSunRequest& request) {
  RunPlan plan;
  plan.args = program(request.program, request.arguments());
  // Only the no-window flag is given here; the shader tools and the device helper also run below
  // normal priority.
  plan.options = KELVO_TRY(helper_options(request.program, request.cwd, kInteriorSunTimeout, kCreateNoWindow));
  plan.options.expected_sha256 = request.program_sha256;
  // Without this, run_plan would pass a null token and the caller's cancellation would be ignored.
  plan.cancellable = true;
  return plan;
}

Result<RunPlan> shader_tool_plan(const Path& program_path, const Path& cwd, const Args& arguments,
                                 const std::optional<std::string>& program_sha256) {
  RunPlan plan;
  plan.args = program(program_path, arguments);
  plan.options = KELVO_TRY(helper_options(program_path, cwd, kShaderToolTimeout, kHelperFlags));
  plan.options.expected_sha256 = program_sha256;
  return plan;
}

Args device_helper_args(const services::DeviceJob& job) {
  Args arguments = job.arguments();
  // The mode goes in front of the job's own arguments and program() then puts the executable
  // before both, giving program, mode, job arguments.
  if (job.helper_tool_mode) arguments.insert(arguments.begin(), os::os_string_from_utf8(*job.helper_tool_mode));
  return program(job.program, arguments);
}

namespace {

// A plan that could not be built gives its own error and nothing is started. The token is handed
// on only when the plan is marked cancellable, so passing one for another plan has no effect.
Result<NativeOutput> run_plan(const Result<RunPlan>& plan, const kelvo_base::CancelToken* cancel) {
  if (!plan) return kelvo_base::fail(plan.error());
  auto done = process::run_native(plan->args, plan->options, plan->cancellable ? cancel : nullptr);
  if (!done) return kelvo_base::fail(std::move(done.error()));
  return decoded(std::move(*done));
}

}  // namespace

Result<NativeOutput> DesktopServices::product_info(const Path& runtime, const std::optional<Path>& title_plugin) const {
  return run_plan(product_info_plan(runtime, title_plugin), nullptr);
}

Result<NativeOutput> DesktopServices::game_language_info(const Path& runtime,
                                                         const services::LanguageQuery& query) const {
  return run_plan(game_language_plan(runtime, query), nullptr);
}

Result<NativeOutput> DesktopServices::prebuild_interior_sun(const services::InteriorSunRequest& request,
                                                            const kelvo_base::CancelToken& cancel) const {
  return run_plan(interior_sun_plan(request), &cancel);
}

Result<NativeOutput> run_shader_tool(const Path& program_path, const Path& cwd, const Args& arguments,
                                     const std::optional<std::string>& program_sha256) {
  return run_plan(shader_tool_plan(program_path, cwd, arguments, program_sha256), nullptr);
}

Result<NativeOutput> DesktopServices::prepare_renderer_passes(const services::RendererPassRequest& request) const {
  return run_shader_tool(request.program, request.cwd, request.arguments(), request.program_sha256);
}

Result<NativeOutput> DesktopServices::import_transferable_shaders(const services::TransferableImport& request) const {
  return run_shader_tool(request.program, request.cwd, request.arguments(), request.program_sha256);
}

Result<NativeOutput> DesktopServices::compile_portable_shaders(const services::PortableCompile& request) const {
  return run_shader_tool(request.program, request.cwd, request.arguments(), request.program_sha256);
}

Result<std::int64_t> DesktopServices::prepare_device_pipelines(const services::DeviceJob& job,
                                                               const kelvo_base::CancelToken& cancel,
                                                               const ProgressFn& progress) const {
  return run_device_helper(device_helper_args(job), job.cwd, job.job_dir, cancel, progress, job.timeout,
                           job.program_sha256);
}

Result<os::File> create_log(const Path& path) {
  auto f = os::File::create_truncate(path);
  if (!f) return kelvo_base::fail(pyerr::io_failure(f.error(), pyerr::open_error(f.error(), path)));
  return std::move(*f);
}

// A failed size query counts as 0, so by itself it does not end a run through the log budget.
std::uint64_t file_size(os::File& file) {
  auto size = file.size();
  return size ? *size : 0;
}

// Each call does one read and keeps the unfinished last line in pending_ for the next call.
// Between calls pending_ therefore never holds a newline.
kelvo_base::Status ProgressReader::poll(const ProgressFn& progress) {
  std::string buffer(kProgressReadSize, '\0');
  os::OsResult<std::size_t> n = file_.read(buffer.data(), buffer.size());
  while (!n && n.error().klass == os::IoClass::Interrupted) n = file_.read(buffer.data(), buffer.size());
  if (!n) return kelvo_base::fail(pyerr::io_failure(n.error(), pyerr::os_error(n.error())));
  pending_.append(buffer.data(), *n);

  std::string complete;
  // Cuts after the last newline, as a read can stop inside a line or a character. With "a\nb\nc"
  // pending, the newline is at 3, so the first 4 bytes are complete and "c" stays.
  if (const auto feed = pending_.rfind('\n'); feed != std::string::npos) {
    complete = pending_.substr(0, feed + 1);
    pending_.erase(0, feed + 1);
  }
  // The remainder can pass the limit only when this read brought no newline, so no complete line
  // is lost by failing here. A remainder of exactly 65,536 bytes is still accepted.
  if (pending_.size() > kProgressReadSize) {
    return kelvo_base::fail(KelvoError::make(ErrorKind::PreparationFailed, "Invalid pipeline progress record"));
  }
  if (complete.empty()) return {};

  const std::string text = pyerr::decode_text(complete);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    // Moved on before the checks below, since their `continue` would otherwise meet the same line
    // again.
    start = end + 1;
    auto parsed = kelvo_base::legacy_json::parse(line);
    // Lines that are not JSON, not objects or not progress events are skipped without an error, so
    // the helper may write other text to the same log.
    if (!parsed) continue;
    const kelvo_base::JsonObject* object = parsed->value.as_object();
    if (object == nullptr) continue;
    const kelvo_base::JsonValue* event = object->find("event");
    if (event == nullptr || event->as_string() == nullptr || *event->as_string() != "pipeline_progress") continue;
    // An event with "attempted" 3 and "total" 12 gives "Preparing GPU pipelines: 3/12".
    const std::string message =
        "Preparing GPU pipelines: " + progress_value(*object, "attempted") + "/" + progress_value(*object, "total");
    if (progress) progress("pipelines", message);
  }
  return {};
}

Result<std::int64_t> run_device_helper(const Args& args, const Path& cwd, const Path& job_dir,
                                       const kelvo_base::CancelToken& cancel, const ProgressFn& progress,
                                       double timeout, const std::optional<std::string>& program_sha256,
                                       double cancel_grace) {
  // Checked first because args.front() is read below as the program path.
  if (args.empty()) return kelvo_base::fail(KelvoError::invalid("Empty native command"));
  const Path cancel_file = job_dir / "cancel";
  const Path out_log = job_dir / "stdout.log";
  const Path err_log = job_dir / "stderr.log";
  // The logs are created before they are opened for reading, so they exist and hold nothing from
  // an earlier run when the reader starts.
  auto out_write = KELVO_TRY(create_log(out_log));
  auto err_write = KELVO_TRY(create_log(err_log));
  ProgressReader reader(KELVO_TRY(open_for_reading(out_log)));
  // Used only to measure the error log; its text is not read here.
  auto err_read = KELVO_TRY(open_for_reading(err_log));

  using Clock = std::chrono::steady_clock;
  // The clock starts before the launch, so the time spent starting the child counts against the
  // budget.
  const auto start = Clock::now();
  // A NaN kept as the budget would make the comparison in the loop false every time, and the run
  // would never time out.
  const double budget = timeout > 0 ? timeout : 0;  // negative or NaN: no time at all
  auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };

  auto options = KELVO_TRY(helper_options(Path(args.front()), cwd, timeout, kHelperFlags));
  options.expected_sha256 = program_sha256;
  auto child = KELVO_TRY(process::popen_native(args, options, std::move(out_write), std::move(err_write)));

  std::optional<Clock::time_point> cancelled_at;
  // From here on the child is running, so failures are stored in outcome and leave by break; an
  // early return would skip the kill and wait below.
  Result<std::int64_t> outcome = 0;
  for (;;) {
    // Asked first in each round, so an exit already seen wins over a cancellation or a spent
    // budget. A failed query differs from an empty answer, which means the child is still running.
    auto ended = child.try_wait();
    if (!ended) {
      outcome = kelvo_base::fail(pyerr::io_failure(ended.error(), pyerr::os_error(ended.error())));
      break;
    }
    if (*ended) {
      outcome = static_cast<std::int64_t>(**ended);
      break;
    }
    // Entered once at most after a successful touch: cancelled_at stays set, so later rounds do
    // not restart the grace period.
    if (!cancelled_at && cancel.is_cancelled()) {
      // The file is the only way to ask the helper to stop; it then has a grace period.
      if (auto touched = touch_cancel_file(cancel_file); !touched) {
        outcome = kelvo_base::fail(std::move(touched.error()));
        break;
      }
      cancelled_at = Clock::now();
    }
    // The grace period does not extend the budget. With a time-out of 600 and a grace of 10, a
    // cancel at 100 seconds ends the wait just after 110, but one at 595 ends it just after 600.
    if (seconds_since(start) > budget || (cancelled_at && seconds_since(*cancelled_at) > cancel_grace)) {
      outcome = kelvo_base::fail(
          KelvoError::make(ErrorKind::PreparationFailed, "Device pipeline preparation exceeded its time budget"));
      break;
    }
    // Each log is measured alone, not their sum; exactly 16 MiB still passes.
    if (std::max(file_size(reader.file()), file_size(err_read)) > kLogBudget) {
      outcome = kelvo_base::fail(
          KelvoError::make(ErrorKind::PreparationFailed, "Device pipeline preparation exceeded its diagnostic budget"));
      break;
    }
    if (auto polled = reader.poll(progress); !polled) {
      outcome = kelvo_base::fail(std::move(polled.error()));
      break;
    }
    std::this_thread::sleep_for(kDevicePollPeriod);
  }
  // Reached on every outcome, so the function does not return while the child may still be writing
  // to the logs.
  child.kill();
  child.wait();
  return outcome;
}

}  // namespace kelvo_native::desktop
