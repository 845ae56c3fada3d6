#pragma once
// The jobs that read a game image the front end selected without changing anything:
// rom_identify (the container layout) and rom_recognize (the revision and its languages).
#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/jobs/request.hpp"

namespace kelvo_core::abi {
class EventSink;
}

namespace kelvo_core::jobs {

// {"container", "partition", "program_id", "compressed_code", "code_size", "romfs_size",
// "file_size"} of the selected file.
Result<JsonValue> rom_identify(Source source, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel);

// rom_recognize: the dump to recognise and the package and data folder to recognise it with.
struct RecognizeJob {
  install::InstallSource source;
  std::filesystem::path package_root;
  std::optional<std::string> data_root;

  // "source" ("source_kind" optional), "data_root" (a text, else absent), the package root
  // and "android", in that order.
  static Result<RecognizeJob> parse(const JsonObject& request);
  // The recognition with the desktop services; each of its stages becomes a "stage" event.
  static Result<JsonValue> run(RecognizeJob job, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel);
};

}  // namespace kelvo_core::jobs
