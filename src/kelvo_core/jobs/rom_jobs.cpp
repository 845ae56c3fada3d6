#include "kelvo_core/jobs/rom_jobs.hpp"

#include <cstdio>

#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_rom/layout.hpp"

namespace kelvo_core::jobs {

using kelvo_base::KelvoError;

std::string program_id_text(std::uint64_t program_id) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(program_id));
  return text;
}

Result<JsonValue> rom_identify(Source source, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel) {
  sink.stage("identify", "Reading the cartridge layout");
  // The file is closed when it goes out of scope, whichever step fails.
  auto file = KELVO_TRY(std::move(source).open());
  auto size = file.size();
  if (!size) return kelvo_base::fail(KelvoError::io("Cannot inspect the selected file", std::move(size).error()));
  auto layout = KELVO_TRY(kelvo_rom::layout::find_title_layout(file, *size, cancel));
  JsonObject result;
  result.append_new("container", layout.bare_ncch ? "NCCH" : "NCSD");
  result.append_new("partition", layout.partition_index);
  result.append_new("program_id", program_id_text(layout.program_id));
  result.append_new("compressed_code", layout.code_compressed);
  result.append_new("code_size", layout.code_size);
  result.append_new("romfs_size", layout.romfs_size);
  result.append_new("file_size", *size);
  return result;
}

}  // namespace kelvo_core::jobs
