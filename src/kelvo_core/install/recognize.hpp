#pragma once
// Recognition of a game dump before anything is installed: which supported revision it is,
// the label the user sees for it, and which game languages it holds. It reads the dump and
// writes nothing: no extraction, no staging folder, no cache.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_native/services.hpp"

namespace kelvo_core::recognize {

using kelvo_base::Result;

struct RecognizeRequest {
  install::InstallSource source;
  std::filesystem::path package_root;
  // The data folder whose stored language choice is merged in; none: the package's default.
  std::optional<std::filesystem::path> data_root;
  std::optional<install::AndroidTarget> android;
};

// What recognition takes from a dump.
struct Executable {
  // The file the runtime reads the languages from: a ROM with its RomFS window, or an
  // extracted "romfs.bin" without one. No code digest yet.
  kelvo_native::services::LanguageQuery language_query;
  std::uint64_t program_id = 0;
  std::vector<std::uint8_t> code;      // plain code
  std::vector<std::uint8_t> exheader;  // 2048 bytes
};

// The largest extracted "code.bin" accepted: the most code a title may have.
inline constexpr std::uint64_t kMaxExtractedCode = 0x20000000;

// {"recipe", "label", "program_id", "languages", "language_error"} of the dump. A failure to
// learn the languages does not fail the recognition: it is reported in "language_error".
// Stages are reported as ("identify" | "verify" | "languages", message). Every failure
// carries a stage and an operation (Recognize unless it already had one). An open file in
// the source is closed before this returns.
Result<kelvo_base::JsonValue> recognize_rom(RecognizeRequest request,
                                            const kelvo_native::services::NativeServices& services,
                                            const kelvo_native::services::ProgressFn& progress,
                                            const kelvo_base::CancelToken& cancel);

// The ExHeader, code, program id and RomFS window of an open card image or NCCH; the file is
// closed before this returns.
Result<Executable> read_cartridge(kelvo_base::os::File file, std::filesystem::path path,
                                  const kelvo_base::CancelToken& cancel);

// At most limit + 1 bytes of the file, so that a file longer than the limit is told from one
// of exactly the limit without reading an oversized file to its end.
Result<std::vector<std::uint8_t>> read_limited(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace kelvo_core::recognize
