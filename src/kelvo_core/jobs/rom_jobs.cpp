/*
 * Answers questions about a selected game image without writing to it. Identification opens the
 * file, finds the title layout and copies its fields into a JSON object. Recognition first parses
 * a request into a RecognizeJob, then passes it with the desktop services to recognize_rom, whose
 * stages go to the event sink.
 */
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/jobs/rom_jobs.hpp"

#include <cstdio>

#include "kelvo_base/outside_path.hpp"
#include "kelvo_core/install/recognize.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_native/desktop.hpp"
#include "kelvo_rom/layout.hpp"

namespace kelvo_core::jobs {

using kelvo_base::KelvoError;

Result<JsonValue> rom_identify(Source source, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel) {
  sink.stage("identify", "Reading the cartridge layout");
  // The file is closed when it goes out of scope, whichever step fails.
  auto file = KELVO_TRY(std::move(source).open());
  // The layout search needs the total size, and the same value is reported later as file_size.
  auto size = file.size();
  if (!size) return kelvo_base::fail(KelvoError::io("Cannot inspect the selected file", std::move(size).error()));
  auto layout = KELVO_TRY(kelvo_rom::layout::find_title_layout(file, *size, cancel));
  JsonObject result;
  // A bare NCCH is a single partition without the NCSD container around it.
  result.append_new("container", layout.bare_ncch ? "NCCH" : "NCSD");
  result.append_new("partition", layout.partition_index);
  result.append_new("program_id", kelvo_catalog::recipes::program_id_text(layout.program_id));
  result.append_new("compressed_code", layout.code_compressed);
  result.append_new("code_size", layout.code_size);
  result.append_new("romfs_size", layout.romfs_size);
  result.append_new("file_size", *size);
  return result;
}

Result<RecognizeJob> RecognizeJob::parse(const JsonObject& request) {
  // The kind is optional here, so a request without source_kind lets the path decide between a ROM
  // file and extracted data.
  auto source = KELVO_TRY(install_source(request, false));
  auto data_root = text_member(request, "data_root");
  if (data_root) KELVO_TRY(kelvo_base::outside_path::check("data_root", *data_root));
  auto package = KELVO_TRY(jobs::package_root(request));
  KELVO_TRY(android_job(request));
  // Recognition only reads the package, so the check asks for less than the repair and rebuild
  // jobs, which pass Write.
  KELVO_TRY(install::check_package_root(package, install::PackageUse::Read));
  return RecognizeJob{std::move(source), std::move(package), std::move(data_root)};
}

Result<JsonValue> RecognizeJob::run(RecognizeJob job, const abi::EventSink& sink,
                                    const kelvo_base::CancelToken& cancel) {
  const kelvo_native::desktop::DesktopServices services;
  recognize::RecognizeRequest request{std::move(job.source), std::move(job.package_root), std::nullopt, std::nullopt};
  // Left unset when the request named no data root. Reading job.data_root is still valid here
  // because only the other two members were moved from.
  if (job.data_root) request.data_root = kelvo_base::os::path_from_utf8(*job.data_root);
  return recognize::recognize_rom(
      std::move(request), services,
      [&sink](std::string_view stage, std::string_view message) { sink.stage(stage, message); }, cancel);
}

}  // namespace kelvo_core::jobs
