#pragma once
// Job requests: the readers every job kind shares (package root, optional paths and texts,
// data root, job log, input source, Android target) and the refusal every reader words.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/jobs/log.hpp"

namespace kelvo_core::jobs {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;
using kelvo_base::Status;

// "package_root" when it is a text (unchanged, even empty), else the running executable's
// package. Every path text of a request is refused when it holds a NUL character, with an
// InvalidInput error naming its member ("source.path", "data_root").
Result<std::filesystem::path> package_root(const JsonObject& request);
// A text member as a path, also when empty; none for anything else. A text holding a NUL
// character is refused, naming the key.
Result<std::optional<std::filesystem::path>> optional_path(const JsonObject& request, std::string_view key);
// Absent or null: none; a non-empty text: the text; anything else: "<key> must be a nonempty
// string".
Result<std::optional<std::string>> optional_text(const JsonObject& request, std::string_view key);
// A text member, or none for any other value.
std::optional<std::string> text_member(const JsonObject& request, std::string_view key);

// The data root of a job: the text expanded and resolved, else the package's default data
// folder; none when that cannot be had. Errors are dropped.
std::optional<std::filesystem::path> job_data_root(const std::optional<std::string>& data_root,
                                                   const std::filesystem::path& package_root,
                                                   const install::AndroidTarget* android);
// The log of a job in that data root, or none (the job then runs without one).
std::optional<log::KelvoLog> job_log(std::string job, const std::optional<std::string>& data_root,
                                     const std::filesystem::path& package_root,
                                     const install::AndroidTarget* android);

// The input file of a job: "source": {"path": text}.
struct Source {
  std::filesystem::path path;

  // `value` is the request's "source" member, or null when there is none.
  static Result<Source> parse(const JsonValue* value);
  // Open for reading, sharing with other processes; "Cannot open <path>: <OS text>". Only a
  // regular file is opened: a FIFO is never waited on, a device never read without end.
  Result<kelvo_base::os::File> open() &&;
};

// "source" and "source_kind" ("rom" or "extracted_directory"); without a kind, when none is
// required, an existing folder is extracted data and anything else a ROM file.
Result<install::InstallSource> install_source(const JsonObject& request, bool kind_required);

// Refuses every "android" object: a malformed one for what is wrong, a complete one because
// this build cannot serve it.
Status android_job(const JsonObject& request);

// A path as text, with what is not valid Unicode replaced by U+FFFD.
std::string lossy_text(const std::filesystem::path& p);

}  // namespace kelvo_core::jobs
