/*
 * Reads the members that several job kinds share out of a JSON request, and resolves the paths,
 * data root and log they lead to. There are two levels of strictness: text_member treats a value
 * of the wrong type as absent, while optional_text, Source::parse and android_job turn it into an
 * InvalidInput error. Path texts taken from the request pass through outside_path before they are
 * used.
 */
#include "kelvo_core/jobs/request.hpp"

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_base/utf8.hpp"
#include "kelvo_core/installation/layout.hpp"

namespace kelvo_core::jobs {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;
namespace os = kelvo_base::os;

// A wrong type is not an error here: {"data_root": 5} reads as if data_root were missing. A caller
// that needs the member must refuse the empty result itself.
std::optional<std::string> text_member(const JsonObject& request, std::string_view key) {
  if (const JsonValue* v = request.find(key))
    if (const std::string* s = v->as_string()) return *s;
  return std::nullopt;
}

Result<fs::path> package_root(const JsonObject& request) {
  if (auto text = text_member(request, "package_root")) return kelvo_base::outside_path::to_path("package_root", *text);
  return layout::executable_package_root();
}

Result<std::optional<fs::path>> optional_path(const JsonObject& request, std::string_view key) {
  if (auto text = text_member(request, key)) return KELVO_TRY(kelvo_base::outside_path::to_path(key, *text));
  return std::optional<fs::path>();
}

// An empty string is an error rather than "none", unlike in text_member, which returns it as a
// text.
Result<std::optional<std::string>> optional_text(const JsonObject& request, std::string_view key) {
  const JsonValue* v = request.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (const std::string* s = v->as_string(); s && !s->empty()) return std::optional<std::string>(*s);
  return kelvo_base::fail(KelvoError::invalid(std::string(key) + " must be a nonempty string"));
}

std::optional<fs::path> job_data_root(const std::optional<std::string>& data_root, const fs::path& package_root,
                                      const install::AndroidTarget* android) {
  // A data root given in the request wins over the Android target; the target's own is used only
  // when the request names none.
  if (!data_root && android) return android->data_root();
  std::optional<fs::path> given;
  if (data_root) given = os::path_from_utf8(*data_root);
  auto resolved = install::data_root(given, package_root);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

// Without a data root there is no place for a log, so the failure becomes an empty result instead
// of stopping the job.
std::optional<log::KelvoLog> job_log(std::string job, const std::optional<std::string>& data_root,
                                     const fs::path& package_root, const install::AndroidTarget* android) {
  auto root = job_data_root(data_root, package_root, android);
  if (!root) return std::nullopt;
  return log::KelvoLog(*root, std::move(job));
}

Result<Source> Source::parse(const JsonValue* value) {
  // A missing member and one that is not an object give the same message; an object without a text
  // "path" gets the second one.
  const JsonObject* object = value ? value->as_object() : nullptr;
  if (!object) return kelvo_base::fail(KelvoError::invalid("Request has no source"));
  auto path = text_member(*object, "path");
  if (!path) return kelvo_base::fail(KelvoError::invalid("Source needs a path or a descriptor"));
  return Source{KELVO_TRY(kelvo_base::outside_path::to_path("source.path", *path))};
}

// Callable only on an rvalue, so a caller either moves its Source or makes a copy first.
Result<os::File> Source::open() && {
  auto file = os::File::open_read_regular(path);
  if (!file) return kelvo_base::fail(KelvoError::io("Cannot open " + os::path_to_utf8(path), std::move(file).error()));
  return std::move(*file);
}

Result<install::InstallSource> install_source(const JsonObject& request, bool kind_required) {
  auto source = KELVO_TRY(Source::parse(request.find("source")));
  auto kind = text_member(request, "source_kind");
  if (kind && *kind == "rom") return install::InstallSource::rom(std::move(source.path));
  if (kind && *kind == "extracted_directory") return install::InstallSource::directory(std::move(source.path));
  // Reached also when source_kind has the wrong type, since text_member reads it as absent. An
  // unknown text such as "iso" is refused below even when the kind is optional.
  if (!kind && !kind_required) return install::InstallSource::from_path(source.path);
  return kelvo_base::fail(KelvoError::invalid("source_kind must be \"rom\" or \"extracted_directory\""));
}

Status android_job(const JsonObject& request) {
  const JsonValue* v = request.find("android");
  if (!v || v->is_null()) return {};
  const JsonObject* object = v->as_object();
  if (!object) return kelvo_base::fail(KelvoError::invalid("android must be an object"));
  // Checked in this order, and the first missing, empty or refused path names the error. The
  // IncompatibleTarget refusal is reached only when all three are good.
  for (std::string_view key : {"native_library_dir", "profile_root", "cache_dir"}) {
    auto text = text_member(*object, key);
    if (!text || text->empty())
      return kelvo_base::fail(KelvoError::invalid("android." + std::string(key) + " must be a path"));
    KELVO_TRY(kelvo_base::outside_path::check("android." + std::string(key), *text));
  }
  return kelvo_base::fail(KelvoError::make(ErrorKind::IncompatibleTarget,
                                           "Android installations need the Android application's native services"));
}

std::string lossy_text(const fs::path& p) {
  const std::string raw = os::path_to_utf8(p);
  // A false result means the text is valid UTF-8 and can be returned as it is.
  if (!kelvo_base::legacy_json::check_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size());
  // next_code_point advances pos itself, so the loop header has no step.
  for (std::size_t pos = 0; pos < raw.size();) kelvo_base::utf8::append(out, kelvo_base::legacy_json::next_code_point(raw, pos));
  return out;
}

}  // namespace kelvo_core::jobs
