/*
 * Asks a runtime executable to describe itself and accepts it only if the answer fits what this
 * program needs. query_product_at resolves the path, runs the runtime through the native services,
 * finds the JSON in its output and validates it, returning the product together with the runtime's
 * digest. A run that fails or gives no JSON also leaves a diagnostic file behind.
 * ensure_runtime_config applies the same validation before it uses the published defaults for a
 * first configuration file.
 */
#include "kelvo_native/product.hpp"

#include <cinttypes>
#include <cstdio>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/title.hpp"
#include "kelvo_native/process.hpp"
#include "kelvo_native/pyerr.hpp"
#include "kelvo_native/pyplatform.hpp"
#include "kelvo_native/utf8.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_native::product {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::pyvalue::get;

// The same four codes that process::describe_exit_status puts into words; here they select the
// machine-readable reason of the error.
constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
constexpr std::uint32_t kInvalidImageFormat = 0xC000007B;
constexpr std::uint32_t kDllNotFound = 0xC0000135;
constexpr std::uint32_t kEntryPointNotFound = 0xC0000139;

bool is_text(const JsonValue& v, std::string_view text) {
  const std::string* s = v.as_string();
  return s != nullptr && *s == text;
}

// Strict on purpose of type: a missing member, the number 1 or the text "true" does not count as
// true.
bool is_true(const JsonValue* v) { return v != nullptr && v->is_bool() && *v->as_bool(); }

// The runtime could not be asked at all: the cause is kept, the message says what failed.
KelvoError wrapped(const KelvoError& cause) {
  // The kind becomes that of a preflight failure, while the cause's operation and reason are
  // carried over, so query_product_at fills in an operation only where the cause had none.
  KelvoError e = preflight("Cannot query the playable runtime: " + cause.message);
  e.os_code = cause.os_code;
  e.subject = cause.subject;
  e.operation = cause.operation;
  e.reason = cause.reason;
  return e;
}

// Eight digits are always printed from the low 32 bits: 0 gives "0x00000000" and 3221225781 gives
// "0xC0000135".
std::string exit_status_text(std::int64_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08" PRIX32, static_cast<std::uint32_t>(code & 0xFFFFFFFF));
  return hex;
}

// Builds the error for a runtime that ran but gave no usable answer, and saves the details beside
// it. Of the plugin only its presence matters here, as it decides the operation's name in the log.
KelvoError fail_through_error_file(const Path& error_file, const std::string& runtime_sha256,
                                   const std::optional<Path>& plugin, std::int64_t code, const std::string& description,
                                   const services::NativeOutput& output) {
  JsonObject doc;
  doc.insert_or_assign("format", "ostrelin_preflight_error_v1");
  doc.insert_or_assign("platform", pyplatform::platform());
  doc.insert_or_assign("runtime_sha256", runtime_sha256);
  doc.insert_or_assign("operation", plugin ? "verify-title-plugin" : "product-info");
  doc.insert_or_assign("exit_status", exit_status_text(code));
  doc.insert_or_assign("description", description);
  doc.insert_or_assign("stdout", pyerr::tail(output.stdout_text, 8000));
  doc.insert_or_assign("stderr", pyerr::tail(output.stderr_text, 8000));
  const std::string path_text = os::path_to_utf8(error_file);
  std::string note;
  // Failing to save the log does not replace the real failure; it only changes the note at the end
  // of the message.
  if (auto written = kelvo_base::fsutil::atomic_write_bytes(
          error_file, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(std::move(doc))))) {
    note = "Diagnostic log: " + path_text + ". Review personal paths before sharing.";
  } else {
    note = "Could not save diagnostic log at " + path_text + ": " + written.error().message;
  }
  // The error stream is preferred for the message, with standard output standing in when it is
  // empty. The log holds both.
  const std::string& tail_source = output.stderr_text.empty() ? output.stdout_text : output.stderr_text;
  KelvoError e = preflight("Runtime preflight failed (" + description + "): " + pyerr::tail(tail_source, 2000) + "\n" +
                           note);
  // Code 0 arrives here when the runtime exited normally but printed no readable JSON; such a
  // failure, like one with an ordinary code such as 1, gets no reason.
  if (code != 0) {
    const auto low = static_cast<std::uint32_t>(code & 0xFFFFFFFF);
    if (low == kIllegalInstruction) {
      e.reason = ErrorReason::UnsupportedCpu;
    } else if (low == kInvalidImageFormat || low == kDllNotFound || low == kEntryPointNotFound) {
      e.reason = ErrorReason::MissingLoaderDependency;
    }
  }
  return e;
}

Result<ProductQuery> query(const services::NativeServices& services, const Path& runtime,
                           const std::optional<Path>& title_plugin, const Path& error_file) {
  // A plugin that was asked for but cannot be resolved ends the query before anything is run.
  std::optional<Path> plugin;
  if (title_plugin) {
    auto resolved = resolve_strict(*title_plugin);
    if (!resolved) return kelvo_base::fail(wrapped(resolved.error()));
    plugin = std::move(*resolved);
  }
  auto ran = services.product_info(runtime, plugin);
  if (!ran) return kelvo_base::fail(wrapped(ran.error()));
  const services::NativeOutput& output = *ran;

  // The digest of the file that answered, when the run measured it; else the file now.
  auto runtime_digest = [&]() -> Result<std::string> {
    if (output.program_sha256) return *output.program_sha256;
    return file_sha256(runtime);
  };

  // Doubles as the failure flag: a non-zero exit sets it and skips parsing, and a parse error sets
  // it afterwards. Past the check below it is empty, so the parsed value is certain to be present.
  std::optional<std::string> description;
  if (output.returncode != 0) {
    description = process::describe_exit_status(output.returncode);
  }
  std::optional<JsonValue> value;
  if (!description) {
    auto parsed = pyerr::json_loads(document_text(output.stdout_text));
    if (parsed) {
      value = std::move(*parsed);
    } else {
      description = "exited normally without product information (" + parsed.error() + ")";
    }
  }
  if (description) {
    auto digest = runtime_digest();
    if (!digest) return kelvo_base::fail(wrapped(digest.error()));
    return kelvo_base::fail(
        fail_through_error_file(error_file, *digest, title_plugin, output.returncode, *description, output));
  }

  JsonObject* object = value->as_object();
  if (object == nullptr) return kelvo_base::fail(preflight("Runtime product information is not an object"));
  KELVO_TRY(validate_product_info_for(*object));
  // Checked only when a plugin was passed. The runtime can exit with 0 and describe itself
  // correctly without having loaded the title, so its own statement is required.
  if (title_plugin && !is_true(object->find("private_title_loaded"))) {
    return kelvo_base::fail(preflight("The selected private title failed its native ABI preflight"));
  }
  ProductQuery result;
  result.runtime_sha256 = KELVO_TRY(runtime_digest());
  result.product = std::move(*object);
  return result;
}

}  // namespace

KelvoError preflight(std::string message) { return KelvoError::make(ErrorKind::NativePreflight, std::move(message)); }

Result<Path> resolve_strict(const Path& path) {
  // Links are followed: a link to a missing file does not name an existing runtime.
  auto attributes = os::status_follow(path);
  if (attributes) return kelvo_prepare::paths::resolve(path);
  // For the message alone: the path is shown in absolute form where that can be worked out, else
  // as it was given. An empty path stays empty instead of turning into the working folder.
  Path display = path;
  if (!path.empty()) {
    if (auto absolute = os::absolute(path)) display = std::move(*absolute);
  }
  KelvoError e = KelvoError::io("", attributes.error());
  e.message = pyerr::os_error(attributes.error(), display);
  return kelvo_base::fail(std::move(e));
}

Result<std::string> file_sha256(const Path& path) {
  // The token is a fresh one that no caller holds, so this hashing cannot be cancelled from
  // outside.
  auto identity = kelvo_base::hashing::sha256_file(path, kelvo_base::CancelToken());
  if (!identity) return kelvo_base::fail(std::move(identity.error()));
  return kelvo_base::hashing::hex(identity->digest);
}

// Skips whatever the runtime printed ahead of its JSON and returns the text from the first line
// that begins with a brace. For "ok\r\n{}" the scan steps over both line-end characters, finds the
// brace at offset 4 and returns "{}". An indented brace, or one in mid-line, does not count.
std::string document_text(std::string_view text) {
  // Line boundaries as the earlier tool split them: "\r\n" counts once; the vertical tab,
  // form feed, the separators 1C to 1E, NEL and the Unicode line and paragraph separators
  // end lines too.
  auto is_boundary = [](char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
  };
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    if (text[line_start] == '{') return std::string(text.substr(line_start));
    std::size_t i = line_start;
    for (;;) {
      // No line began with a brace. The whole text goes back, so the JSON parser sees the original
      // output and its error describes that.
      if (i >= text.size()) return std::string(text);
      // Whole characters are decoded, not bytes, so a byte 0x85 inside a longer UTF-8 sequence is
      // not mistaken for the NEL line end.
      const char32_t c = utf8::next(text, i);
      if (is_boundary(c)) {
        if (c == U'\r' && i < text.size() && text[i] == '\n') ++i;
        break;
      }
    }
    line_start = i;
  }
  return std::string(text);
}

// The checks run from identity to details and stop at the first mismatch, so a foreign program is
// told apart before its capabilities or defaults are discussed.
kelvo_base::Status validate_product_info_for(const JsonObject& product) {
  if (!is_text(get(product, "format"), "ostrelin_product_info_v1") ||
      !is_text(get(product, "runtime"), "dir3o_native_game") ||
      !kelvo_base::pyvalue::py_eq(get(product, "whole_aot_plugin_abi"), JsonValue(2))) {
    return kelvo_base::fail(preflight("This is not the playable Ostrelin ABI-v2 runtime"));
  }
  const JsonValue* capabilities = product.find("capabilities");
  const JsonObject empty;
  // A missing member is treated as an empty object and a member of another type gives null; both
  // end in the same message below.
  const JsonObject* caps = capabilities == nullptr ? &empty : capabilities->as_object();
  if (caps == nullptr || !is_true(caps->find("nri")) || !is_true(caps->find("f1")) ||
      !is_true(caps->find("topscreen"))) {
    return kelvo_base::fail(preflight("Ostrelin is missing NRI, F1 or TopScreen support"));
  }
  if (auto message = kelvo_catalog::title::runtime_title_error(kelvo_catalog::title::current_title(),
                                                               product.find("titles"))) {
    return kelvo_base::fail(preflight(*message));
  }
  const JsonObject* defaults = get(product, "default_config").as_object();
  // Null is passed along, so defaults that are missing or no object and defaults without a
  // graphics object share one error.
  const JsonObject* graphics = defaults == nullptr ? nullptr : get(*defaults, "Graphics").as_object();
  if (graphics == nullptr) return kelvo_base::fail(preflight("Runtime did not publish its graphics defaults"));
  if (!is_text(get(*graphics, "Preset"), "Enhanced")) {
    return kelvo_base::fail(preflight("Runtime defaults do not select the Enhanced preset"));
  }
  const JsonObject* frame_rate = get(*graphics, "FrameRate").as_object();
  if (frame_rate == nullptr || !is_text(get(*frame_rate, "Mode"), "Interpolatedx2")) {
    return kelvo_base::fail(preflight("Runtime defaults do not enable visual interpolation x2"));
  }
  return {};
}

Result<ProductQuery> query_product_at(const services::NativeServices& services, const Path& runtime,
                                      const std::optional<Path>& title_plugin, const Path& error_file) {
  auto resolved = resolve_strict(runtime);
  if (!resolved) {
    KelvoError e = std::move(resolved.error());
    // Operation and reason are filled in only where still empty, so a more exact one set further
    // down survives.
    if (!e.operation) e.operation = ErrorOperation::PackageVerify;
    if (!e.reason) e.reason = ErrorReason::MissingRuntime;
    return kelvo_base::fail(std::move(e));
  }
  auto result = query(services, *resolved, title_plugin, error_file);
  if (!result && !result.error().operation) result.error().operation = ErrorOperation::RuntimeQuery;
  return result;
}

// Returns true when the file was created from the defaults and false when one was already there.
// Validating first ensures that the defaults written are an object with the required graphics
// settings.
Result<bool> ensure_runtime_config(const Path& config_file, const JsonObject& product) {
  KELVO_TRY(validate_product_info_for(product));
  if (!os::status_follow(config_file)) {
    KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(
        config_file, kelvo_base::legacy_json::pretty_file_bytes(get(product, "default_config"))));
    return true;
  }
  // An existing file is loaded only to prove that it is a readable JSON object; the result is
  // dropped and the user's settings stay as they are.
  KELVO_TRY(pyerr::load_json_object(config_file));
  return false;
}

}  // namespace kelvo_native::product
