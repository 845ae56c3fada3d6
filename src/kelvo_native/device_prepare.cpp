// The GPU pipeline prewarm: the package section read and every named file verified before
// anything is written, one run of the device helper in a job folder of its own, the helper's
// result judged strictly, and a receipt of the run kept whatever its outcome.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_catalog/pyjson.hpp"
#include "kelvo_native/device.hpp"
#include "kelvo_native/pyerr.hpp"
#include "kelvo_native/shader.hpp"
#include "kelvo_native/utf8.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_native::device {

namespace {

namespace os = kelvo_base::os;
namespace pyvalue = kelvo_base::pyvalue;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

// Both limits apply to what the package section states: up to 64 manifest records, counted before
// duplicates are dropped, and adapter numbers 0 to 63. The refusal text in device_manifests spells
// out the 64, so the two have to change together.
constexpr std::size_t kMaxDeviceManifests = 64;
constexpr std::uint64_t kMaxDeviceAdapter = 63;

// Used once a helper run is being judged. What the section or the arguments get wrong is reported
// through contract() instead, which keeps the two causes apart for the caller.
KelvoError device_run_failure(std::string message) {
  return KelvoError::make(ErrorKind::PreparationFailed, std::move(message));
}

// The expected program digest of a checked artifact record, when it names one.
std::optional<std::string> device_record_sha256(const JsonValue& record) {
  // A record that is no object, or whose sha256 is not text, gives an empty result and not an
  // error; the job then carries no expected digest.
  if (const JsonObject* o = record.as_object()) {
    if (const std::string* s = pyvalue::get(*o, "sha256").as_string()) return *s;
  }
  return std::nullopt;
}

// What the section asks of one run, with every file checked.
struct DevicePlan {
  // The path as checked_file returned it: a file of the package, or the installed runtime when the
  // section names a tool mode.
  Path helper;
  std::optional<std::string> helper_sha256;
  std::optional<Path> title_program_pack;
  // In section order, with no path twice and at least one entry.
  std::vector<Path> manifests;
  std::vector<Path> dependencies;
  std::uint32_t adapter = 0;
  bool startup_programs = false;
  std::optional<std::string> helper_tool_mode;
};

// Picks the folder the helper record is checked against. Without a runtime, or without a tool mode
// in the section, the record is checked in the package like the other files.
Result<Path> device_helper_path(const Path& package_root, const JsonObject& section, const JsonValue& record,
                                const std::optional<Path>& runtime, const kelvo_base::CancelToken& token) {
  // The presence of the key is enough here; device_plan checks its value later, so an unsupported
  // mode is refused only after the files were checked.
  if (runtime && section.contains("helper_tool_mode")) {
    // The helper is the installed runtime in its pipeline mode: the release's size and digest
    // of the helper are checked against the runtime executable itself.
    const Path resolved = KELVO_TRY(kelvo_prepare::paths::resolve(*runtime));
    // checked_file takes a folder and a record relative to it, so the runtime path must split into
    // both: /opt/k/run becomes the folder /opt/k and the path "run".
    if (!resolved.has_parent_path() || !resolved.has_filename()) {
      return kelvo_base::fail(contract("Invalid installed runtime path"));
    }
    // The record belongs to the caller's entry, so the path is replaced in a copy. Its other
    // members stay as the release gave them. A record that is no object passes unchanged, and
    // checked_file has to judge it.
    JsonValue copy = record;
    if (JsonObject* o = copy.as_object()) {
      o->insert_or_assign("path", JsonValue(utf8::lossy(os::path_to_utf8(resolved.filename()))));
    }
    return kelvo_catalog::precompiled::checked_file(resolved.parent_path(), copy, token);
  }
  return kelvo_catalog::precompiled::checked_file(package_root, record, token);
}

// Accepts one record under "manifest" or a list under "manifests" and returns the checked paths. A
// key that is present with a null value counts as given, so it still clashes with the other one.
Result<std::vector<Path>> device_manifests(const Path& package_root, const JsonObject& section,
                                           const kelvo_base::CancelToken& token) {
  const JsonValue* many = section.find("manifests");
  const JsonValue* one = section.find("manifest");
  if (many && one) return kelvo_base::fail(contract("Specify manifest or manifests, not both"));
  JsonArray records;
  bool valid = false;
  if (many) {
    if (const JsonArray* list = many->as_array()) {
      records = *list;
      valid = !records.empty() && records.size() <= kMaxDeviceManifests;
    }
  } else if (one) {
    records.push_back(*one);
    valid = true;
  }
  // Reached when neither key is there, when "manifests" is not a list, and when the list has no
  // records or more than 64.
  if (!valid) return kelvo_base::fail(contract("Device preparation requires 1 to 64 pipeline manifests"));
  std::vector<Path> out;
  // Duplicates are found by the key of the checked path, not by the text of the record, and the
  // first one keeps its place. Records for A, B and A again give A, B, though all three were
  // checked and counted towards the limit.
  std::set<std::string> seen;
  for (const auto& record : records) {
    Path checked = KELVO_TRY(kelvo_catalog::precompiled::checked_file(package_root, record, token));
    if (seen.insert(path_key(checked)).second) out.push_back(std::move(checked));
  }
  return out;
}

// Turns the section into a plan or returns the first error. It only reads, so the caller can run
// it before creating a folder.
Result<DevicePlan> device_plan(const Path& package_root, const JsonObject& entry, const JsonObject& section,
                               const std::optional<Path>& runtime) {
  // The files are checked under a token of their own: the caller's cancellation reaches only
  // the helper run.
  const kelvo_base::CancelToken token;
  DevicePlan plan;
  const JsonValue* helper_record = KELVO_TRY(kelvo_catalog::precompiled::index_map(section, "helper"));
  plan.helper = KELVO_TRY(device_helper_path(package_root, section, *helper_record, runtime, token));
  plan.helper_sha256 = device_record_sha256(*helper_record);
  // The title program pack is named by the entry itself, while the other files come from the
  // section inside it.
  if (const JsonValue* pack = entry.find("title_program_pack")) {
    plan.title_program_pack = KELVO_TRY(kelvo_catalog::precompiled::checked_file(package_root, *pack, token));
  }
  plan.manifests = KELVO_TRY(device_manifests(package_root, section, token));
  // Dependencies are checked here and hashed for the receipt, but they are not handed to the job.
  // Repeated records are kept, so the digest list matches the section one to one.
  if (const JsonValue* deps = section.find("dependencies")) {
    for (const auto& record : KELVO_TRY(kelvo_catalog::pyjson::list(*deps, "dependencies"))) {
      plan.dependencies.push_back(KELVO_TRY(kelvo_catalog::precompiled::checked_file(package_root, record, token)));
    }
  }
  if (const JsonValue* adapter = section.find("adapter")) {
    // A value that is not an unsigned integer ends as nullopt and is refused, as is 64. The upper
    // bound also makes the cast to 32 bits lossless.
    const auto index = adapter->is_uint() ? adapter->as_u64() : std::nullopt;
    if (!index || *index > kMaxDeviceAdapter) return kelvo_base::fail(contract("Invalid device preparation adapter"));
    plan.adapter = static_cast<std::uint32_t>(*index);
  }
  if (const JsonValue* startup = section.find("startup_programs")) {
    const auto flag = startup->as_bool();
    if (!flag) return kelvo_base::fail(contract("Invalid device preparation startup programs"));
    plan.startup_programs = *flag;
  }
  // A missing key leaves the mode empty. A present one must be exactly this text; null or another
  // type is refused too.
  if (const JsonValue* mode = section.find("helper_tool_mode")) {
    const std::string* text = mode->as_string();
    if (!text || *text != "--pipeline-prepare") {
      return kelvo_base::fail(contract("Unsupported device preparation helper tool mode"));
    }
    plan.helper_tool_mode = *text;
  }
  return plan;
}

// The last 4000 bytes of the helper's standard error, when the log can be read.
std::optional<std::string> device_diagnostics(const Path& log) {
  // Each failure in here gives an empty result, so trouble with the log leaves out the diagnostics
  // and does not replace the error being reported.
  auto status = os::status_follow(log);
  if (!status || status->type != os::FileType::Regular) return std::nullopt;
  auto file = os::File::open_read(log);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  // The comparison keeps the unsigned subtraction from wrapping on a short log. With a tail of
  // 4000, a log of 10000 bytes is read from 6000 and one of 1200 from 0.
  std::uint64_t offset = *size > kDiagnosticTail ? *size - kDiagnosticTail : 0;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto n = file->read_at(offset, buffer, sizeof buffer);
    if (!n) {
      // The offset moves only after a successful read, so an interrupted one is repeated at the
      // same place with no bytes lost or doubled.
      if (n.error().klass == os::IoClass::Interrupted) continue;
      return std::nullopt;
    }
    if (*n == 0) break;
    bytes.append(buffer, *n);
    offset += *n;
  }
  // The tail starts at a byte offset and may cut a UTF-8 character in two, hence the lossy
  // conversion before the text goes into JSON.
  return utf8::lossy(bytes);
}

// Hashes the files after the helper has ended, for a good and a failed run alike. insert_or_assign
// overwrites members of the same name that came from the helper's report, so these values are the
// host's own. A file that cannot be hashed ends the call before latest.json is written.
kelvo_base::Status add_digests(JsonObject& receipt, const Path& pack, const DevicePlan& plan,
                               const std::vector<Path>& manifests) {
  // Set on each receipt, whatever the helper's report says about it.
  receipt.insert_or_assign("game_coverage_proven", JsonValue(false));
  receipt.insert_or_assign("pack_sha256", JsonValue(KELVO_TRY(file_sha256(pack))));
  if (plan.title_program_pack) {
    receipt.insert_or_assign("title_program_pack_sha256", JsonValue(KELVO_TRY(file_sha256(*plan.title_program_pack))));
  }
  JsonArray manifest_digests;
  for (const auto& m : manifests) manifest_digests.emplace_back(KELVO_TRY(file_sha256(m)));
  // The single form holds a digest only for exactly one manifest: with two it is null and the list
  // below has both. It must be built first, because the next line moves the list away.
  receipt.insert_or_assign("manifest_sha256", manifest_digests.size() == 1 ? manifest_digests.front() : JsonValue());
  receipt.insert_or_assign("manifest_sha256s", JsonValue(std::move(manifest_digests)));
  receipt.insert_or_assign("helper_sha256", JsonValue(KELVO_TRY(file_sha256(plan.helper))));
  JsonArray dependency_digests;
  for (const auto& d : plan.dependencies) dependency_digests.emplace_back(KELVO_TRY(file_sha256(d)));
  receipt.insert_or_assign("dependency_sha256", JsonValue(std::move(dependency_digests)));
  return {};
}

// Asks for agreement of all the counts, not just the word "complete". total 12, prepared 12,
// failed 0 passes; prepared 11 fails, and so does a total of 0, where nothing was prepared.
bool device_complete(const JsonObject& result) {
  const JsonValue* outcome = result.find("device_pipeline_prewarm");
  if (!outcome || !outcome->as_string() || *outcome->as_string() != "complete") return false;
  const JsonValue& total = pyvalue::get(result, "total");
  const auto count = total.is_uint() ? total.as_u64() : std::nullopt;
  if (!count || *count < 1) return false;
  if (!pyvalue::py_eq(pyvalue::get(result, "prepared"), total)) return false;
  if (!pyvalue::py_eq(pyvalue::get(result, "failed"), JsonValue(0))) return false;
  // The report must state false as a boolean. A missing member or a number 0 does not count.
  const JsonValue* booted = result.find("game_booted");
  return booted && booted->is_bool() && *booted->as_bool() == false;
}

}  // namespace

// Judges the report in the job folder together with the exit code. Two outcomes come back as a
// result: complete with exit code 0 and the requested cache present, and cancelled. The rest
// becomes an error, including a complete report from a helper that exited with another code.
Result<JsonObject> evaluate(const services::DeviceJob& job, std::int64_t exit_code) {
  JsonObject result = KELVO_TRY(pyerr::load_json_object(job.report_path()));
  const std::string* format = pyvalue::get(result, "format").as_string();
  if (!format || *format != kDevicePreparationFormat) {
    return kelvo_base::fail(device_run_failure("Invalid device preparation receipt"));
  }
  if (exit_code == 0 && device_complete(result)) {
    const auto name = title_cache_filename(kPipelineCacheName, job.pipeline_cache_namespace);
    if (!name) return kelvo_base::fail(contract("Invalid pipeline cache namespace"));
    const Path expected = KELVO_TRY(kelvo_prepare::paths::resolve(job.cache_dir / os::path_from_utf8(*name)));
    const std::string* reported = pyvalue::get(result, "cache_path").as_string();
    const Path claimed = KELVO_TRY(kelvo_prepare::paths::resolve(os::path_from_utf8(reported ? *reported : "")));
    auto status = os::status_follow(expected);
    // The helper must name the file it was asked for, compared as the host compares names.
    if (kelvo_catalog::paths::same_path(claimed, expected) && status && status->type == os::FileType::Regular) {
      // Hashed only once the path matched and the file was found, so a receipt with this digest
      // refers to the cache file the job asked for.
      result.insert_or_assign("cache_sha256", JsonValue(KELVO_TRY(file_sha256(expected))));
      return result;
    }
    return kelvo_base::fail(device_run_failure("Preparation did not produce the requested device cache"));
  }
  // Cancellation is accepted whatever the exit code was, and the report is returned without a
  // cache digest.
  const std::string* outcome = pyvalue::get(result, "device_pipeline_prewarm").as_string();
  if (outcome && *outcome == "cancelled") return result;
  return kelvo_base::fail(device_run_failure("Device pipeline preparation was incomplete"));
}

// Gives an empty optional when the entry asks for no preparation. A run that fails or is judged
// incomplete still returns a receipt, with "failed" as its outcome, so callers must read
// device_pipeline_prewarm and not take a value for success. Errors are left for refused input and
// for failures around the run.
Result<std::optional<JsonObject>> prepare_installed_device_pipelines(
    std::string_view name_space, const services::NativeServices& services, const Path& package_root,
    const Path& data_root, const JsonObject& entry, const std::optional<Path>& pack,
    const std::optional<Path>& cache_dir, const std::optional<Path>& runtime, const services::ProgressFn& progress,
    const kelvo_base::CancelToken& cancel) {
  const JsonValue* found = entry.find("device_pipeline_preparation");
  if (!found || found->is_null()) return std::optional<JsonObject>();
  if (!title_cache_filename(kPipelineCacheName, name_space)) {
    return kelvo_base::fail(contract("Invalid pipeline cache namespace"));
  }
  const JsonObject* section = found->as_object();
  const std::string* format = section ? pyvalue::get(*section, "format").as_string() : nullptr;
  if (!format || *format != kDevicePreparationFormat) {
    return kelvo_base::fail(contract("Unsupported device pipeline preparation contract"));
  }
  // A missing path, a failed status query and a folder all count as no pack.
  const bool pack_is_file = [&] {
    if (!pack) return false;
    auto status = os::status_follow(*pack);
    return status && status->type == os::FileType::Regular;
  }();
  if (!pack_is_file) return kelvo_base::fail(contract("Device pipeline preparation requires prepared portable shaders"));

  // Comes before the first directory is created: a section that is refused here leaves nothing on
  // disk.
  const DevicePlan plan = KELVO_TRY(device_plan(package_root, entry, *section, runtime));
  const Path cache = KELVO_TRY(kelvo_prepare::paths::resolve(cache_dir ? *cache_dir : KELVO_TRY(renderer_cache_directory())));
  const Path root = KELVO_TRY(kelvo_prepare::paths::resolve(data_root)) / "shader-seeds" / "device-preparation";
  KELVO_TRY(shader::create_directory(root));
  if (progress) progress("pipelines", "Preparing Vulkan pipelines on this GPU (no game boot)...");
  // The folder must outlive the judging below, since the standard error log is read from it after
  // the run.
  shader::TemporaryStage job_folder = KELVO_TRY(shader::temporary_stage(root));

  services::DeviceJob job;
  job.program = plan.helper;
  job.cwd = package_root;
  job.job_dir = job_folder.path();
  job.pack = *pack;
  job.pipeline_cache_namespace = std::string(name_space);
  job.cache_dir = cache;
  job.manifests = plan.manifests;
  job.title_program_pack = plan.title_program_pack;
  job.helper_tool_mode = plan.helper_tool_mode;
  job.timeout = plan.startup_programs ? kDeviceStartupTimeout : kDeviceTimeout;
  job.adapter = plan.adapter;
  job.startup_programs = plan.startup_programs;
  job.program_sha256 = plan.helper_sha256;

  auto run = services.prepare_device_pipelines(job, cancel, progress);
  // A run that returned an error has no exit code to judge, so its error takes the place of
  // evaluate's and both kinds of failure share the branch below.
  Result<JsonObject> judged = run ? evaluate(job, *run) : Result<JsonObject>(kelvo_base::fail(std::move(run.error())));
  JsonObject receipt;
  if (judged) {
    receipt = std::move(*judged);
  } else {
    receipt.insert_or_assign("format", JsonValue(std::string(kDevicePreparationFormat)));
    receipt.insert_or_assign("device_pipeline_prewarm", JsonValue("failed"));
    receipt.insert_or_assign("error", JsonValue(judged.error().message));
    if (auto diagnostics = device_diagnostics(job.job_dir / "stderr.log")) {
      receipt.insert_or_assign("diagnostics", JsonValue(std::move(*diagnostics)));
    }
  }
  KELVO_TRY(add_digests(receipt, *pack, plan, job.manifests));
  // Lies beside the job folders and not in one, so it survives the removal below. Each run that
  // gets this far replaces the receipt of the one before.
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(root / "latest.json", JsonValue(receipt)));
  if (progress) {
    const std::string* outcome = pyvalue::get(receipt, "device_pipeline_prewarm").as_string();
    progress("pipelines", "GPU pipeline preparation: " + (outcome ? *outcome : std::string()));
  }
  // Removed last, when the log has been read and the receipt is written.
  job_folder.remove();
  return std::optional<JsonObject>(std::move(receipt));
}

}  // namespace kelvo_native::device
