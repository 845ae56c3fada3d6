// The renderer pass shaders: the release's compiler fills the installation's renderer cache
// folder once per install, repair or refresh, its result file is checked strictly, and the
// outcome is kept as a record; a failed or doubtful run is recorded, not raised.
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_catalog/pyjson.hpp"
#include "kelvo_native/pyerr.hpp"
#include "kelvo_native/shader.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_native::shader {

namespace {

namespace os = kelvo_base::os;
namespace pyvalue = kelvo_base::pyvalue;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

// Demanded of the compiler's result file and also written into a "failed" record, so both outcomes
// carry the same format.
constexpr std::string_view kRendererRecordFormat = "ostrelin_renderer_shader_preparation_v1";
// Inclusive upper bound: 256 modules are accepted, 257 are refused, and so is 0.
constexpr std::uint64_t kMaxRendererModules = 256;

// Gives no value for anything but an unsigned integer, so a count given as text or as a negative
// number is refused by the caller.
std::optional<std::uint64_t> renderer_count(const JsonObject& result, std::string_view key) {
  const JsonValue& v = pyvalue::get(result, key);
  return v.is_uint() ? v.as_u64() : std::nullopt;
}

}  // namespace

// Works as a chain of refusals that share one error, so a caller learns that the result was not
// accepted but not which test failed. Only an unreadable file or a path that cannot be resolved
// gives an error of its own.
Result<JsonObject> renderer_result(const Path& manifest, const Path& cache) {
  JsonObject result = KELVO_TRY(pyerr::load_json_object(manifest));
  const KelvoError not_persisted =
      KelvoError::make(ErrorKind::PreparationFailed, "Renderer shader preparation did not persist the requested cache");
  const auto modules = renderer_count(result, "modules");
  const auto hits = renderer_count(result, "hits");
  const auto compiled = renderer_count(result, "compiled");
  if (!modules || !hits || !compiled) return kelvo_base::fail(not_persisted);
  const std::string* reported = pyvalue::get(result, "cache_directory").as_string();
  if (!reported) return kelvo_base::fail(not_persisted);
  const std::string* format = pyvalue::get(result, "format").as_string();
  if (!format || *format != kRendererRecordFormat) return kelvo_base::fail(not_persisted);
  // The member must be present and a real boolean false; leaving it out, or writing 0, is refused.
  const JsonValue* booted = result.find("game_booted");
  if (!booted || !booted->is_bool() || *booted->as_bool()) return kelvo_base::fail(not_persisted);
  if (*modules < 1 || *modules > kMaxRendererModules) return kelvo_base::fail(not_persisted);
  // The first test guards the unsigned subtraction in the second, which would wrap if hits
  // exceeded modules. With 10 modules and 7 hits, compiled must be 3; with 12 hits the result is
  // refused before 10 - 12 is formed.
  if (*hits > *modules || *compiled != *modules - *hits) return kelvo_base::fail(not_persisted);
  // Every compiled module must also have been written: in the example of 10 modules and 7 hits,
  // writes must equal the 3 compiled, with both failure counts at 0.
  if (!pyvalue::py_eq(pyvalue::get(result, "compile_failed"), JsonValue(0)) ||
      !pyvalue::py_eq(pyvalue::get(result, "write_failed"), JsonValue(0)) ||
      !pyvalue::py_eq(pyvalue::get(result, "writes"), pyvalue::get(result, "compiled"))) {
    return kelvo_base::fail(not_persisted);
  }
  // The compiler must say it filled the folder it was given, not another one: compared as the
  // host compares names, so that on a case-sensitive host another spelling is another folder.
  const Path reported_folder = KELVO_TRY(kelvo_prepare::paths::resolve(os::path_from_utf8(*reported)));
  if (!kelvo_catalog::paths::same_path(reported_folder, KELVO_TRY(kelvo_prepare::paths::resolve(cache)))) {
    return kelvo_base::fail(not_persisted);
  }
  // Overwrites any value the compiler itself put under this key. The caller reads it back for its
  // closing progress message.
  result.insert_or_assign("renderer_shader_preparation", JsonValue("complete"));
  return result;
}

// Runs in three phases: the package section and its files are checked, the compiler runs into a
// stage, then the outcome is recorded. Errors before and after the run are returned as errors;
// only the run and the reading of its result are turned into a record.
Result<std::optional<JsonObject>> prepare_renderer_shader_cache(const services::NativeServices& services,
                                                                const Path& package_root, const Path& data_root,
                                                                const JsonObject& entry, const Path& cache_directory,
                                                                const services::ProgressFn& progress) {
  // The mere presence of the key decides. An entry whose own section is null gets no preparation,
  // even if it also has a "shader_preparation" section.
  const bool own = entry.contains("renderer_shader_preparation");
  const JsonValue* found = entry.find(own ? "renderer_shader_preparation" : "shader_preparation");
  if (!found || found->is_null()) return std::optional<JsonObject>();
  const JsonObject* section = found->as_object();
  const std::string_view required = own ? "ostrelin_renderer_shader_compiler_v1" : "ostrelin_shader_preparation_v1";
  // A section that is not an object leaves this null and is refused just like one with the wrong
  // format.
  const std::string* format = section ? pyvalue::get(*section, "format").as_string() : nullptr;
  if (!format || *format != required) return kelvo_base::fail(contract("Unsupported shader preparation contract"));
  const JsonValue* compiler_record = section->find("compiler");
  // No compiler means nothing to do here, not a refusal: a shared section in "portable_pack" mode
  // can do without one.
  if (!compiler_record) return std::optional<JsonObject>();

  // Nothing sets this token: the renderer pass compiler is not cancellable.
  const kelvo_base::CancelToken token;
  // The compiler and its dependencies are checked before any folder is made, so a refused package
  // leaves nothing behind in the data root.
  const Path compiler = KELVO_TRY(kelvo_catalog::precompiled::checked_file(package_root, *compiler_record, token));
  std::vector<Path> dependencies;
  if (const JsonValue* deps = section->find("dependencies")) {
    for (const auto& record : KELVO_TRY(kelvo_catalog::pyjson::list(*deps, "dependencies"))) {
      dependencies.push_back(KELVO_TRY(kelvo_catalog::precompiled::checked_file(package_root, record, token)));
    }
  }
  const Path cache = KELVO_TRY(kelvo_prepare::paths::resolve(cache_directory));
  const Path folder = KELVO_TRY(kelvo_prepare::paths::resolve(data_root)) / "shader-seeds" / "renderer-preparation";
  KELVO_TRY(shader::create_directory(folder));
  if (progress) progress("shaders", "Preparing renderer pass shaders (no game boot)...");
  TemporaryStage stage = KELVO_TRY(temporary_stage(folder));

  services::RendererPassRequest request;
  request.program = compiler;
  request.cwd = package_root;
  request.cache_directory = cache;
  // The stage is new for each run, so an earlier run's result cannot pass for this one; a compiler
  // that exits with 0 but writes no file fails when the result is loaded.
  request.manifest = stage.path() / "result.json";
  if (const JsonObject* o = compiler_record->as_object()) {
    // The digest is passed on only when the record holds it as a string; otherwise the request
    // carries no expected digest.
    if (const std::string* digest = pyvalue::get(*o, "sha256").as_string()) request.program_sha256 = *digest;
  }
  // Inside the lambda, KELVO_TRY returns from the lambda and not from the function. That is what
  // makes a failed run or a refused result land in `judged` and become a record.
  Result<JsonObject> judged = [&]() -> Result<JsonObject> {
    KELVO_TRY(checked_run(services.prepare_renderer_passes(request)));
    return renderer_result(request.manifest, cache);
  }();
  JsonObject record;
  if (judged) {
    record = std::move(*judged);
  } else {
    // Built from scratch, so nothing from a refused result file gets into the record; only the
    // error's message is kept.
    record = JsonObject{{"format", JsonValue(std::string(kRendererRecordFormat))},
                        {"renderer_shader_preparation", JsonValue("failed")},
                        {"error", JsonValue(judged.error().message)}};
  }
  // Measured from the file after the run and put over any value the compiler reported. A hashing
  // failure here returns an error and leaves the previous latest.json in place.
  record.insert_or_assign("compiler_sha256", JsonValue(KELVO_TRY(file_sha256(compiler))));
  JsonArray digests;
  for (const auto& d : dependencies) digests.emplace_back(KELVO_TRY(file_sha256(d)));
  record.insert_or_assign("dependency_sha256", JsonValue(std::move(digests)));
  // Written for failures too, so the file tells of the latest recorded run and not of the latest
  // success.
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(folder / "latest.json", JsonValue(record)));
  if (progress) {
    const std::string* outcome = pyvalue::get(record, "renderer_shader_preparation").as_string();
    progress("shaders", "Renderer shader preparation: " + (outcome ? *outcome : std::string()));
  }
  // The early returns above leave this to the destructor.
  stage.remove();
  return std::optional<JsonObject>(std::move(record));
}

}  // namespace kelvo_native::shader
