/*
 * Turns a user's game dump into a JSON answer naming its recipe, label, program id and languages.
 * A cartridge file or a folder of extracted parts is first reduced to the same Executable: code,
 * ExHeader, program id and where the RomFS lies. The code, ExHeader and program id are matched
 * against the recipe catalog, and the RomFS location then goes to the package's runtime, which
 * lists the languages. The stages run in that order because each needs the one before, and an
 * error carries the stage it stopped in. A runtime that cannot list languages still leaves a
 * successful answer.
 */
#include "kelvo_core/install/recognize.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_native/language.hpp"
#include "kelvo_prepare/paths.hpp"
#include "kelvo_rom/extract.hpp"
#include "kelvo_rom/layout.hpp"
#include "kelvo_rom/types.hpp"

namespace kelvo_core::recognize {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::fail;

// These stage names go both to the progress callback and into errors, so a failure can be tied to
// the step last reported.
constexpr std::string_view kIdentify = "identify";
constexpr std::string_view kVerify = "verify";
constexpr std::string_view kLanguages = "languages";

// A failure leaves with the stage that was under way and the Recognize operation, unless it
// already names its own: the front end then knows what the user was waiting for.
KelvoError completed(KelvoError error, std::string_view stage) {
  // Details set deeper down win; only empty fields are filled in.
  if (!error.stage) error.stage = stage;
  if (!error.operation) error.operation = ErrorOperation::Recognize;
  return error;
}

// Links are followed, so a link to a regular file counts; a path whose status cannot be read does
// not.
bool regular_file_at(const fs::path& p) {
  auto status = os::status_follow(p);
  return status && status->type == os::FileType::Regular;
}

bool folder_at(const fs::path& p) {
  auto status = os::status_follow(p);
  return status && status->type == os::FileType::Directory;
}

// "~" has to be expanded before resolving, or it would be taken as an ordinary folder name.
Result<fs::path> resolved(const fs::path& p) { return kelvo_prepare::paths::resolve(kelvo_prepare::paths::expanduser(p)); }

// Checks run from cheapest to dearest: existence, file type, extension, and only then opening and
// parsing. The path is resolved once, and that same resolved path is later given to the language
// query.
Result<Executable> read_rom_file(const fs::path& given, const kelvo_base::CancelToken& cancel) {
  const fs::path path = KELVO_TRY(resolved(given));
  const auto status = os::status_follow(path);
  // A folder gets the same message as a missing path, since neither is a ROM file.
  if (!status || status->type == os::FileType::Directory)
    return fail(KelvoError::invalid("the selected ROM does not exist: " + os::path_to_utf8(path)));
  // A device or a FIFO exists but is no ROM: it is refused as the bounded reader refuses it,
  // without being opened, and never read without end or waited on.
  if (status->type != os::FileType::Regular)
    return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), os::not_regular_file(path)));
  if (!kelvo_rom::extract::is_supported_rom_path(path))
    return fail(KelvoError::make(ErrorKind::UnsupportedFormat, "Kelvo accepts decrypted ROMs with .3ds or .cci extension"));
  // The type is checked again while opening, because the path may have changed since its status
  // was read.
  auto file = os::File::open_read_regular(path);
  if (!file) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(file).error()));
  return read_cartridge(std::move(*file), path, cancel);
}

// Takes no cancel token; the caller checks for cancellation once this returns.
Result<Executable> read_extracted_folder(const fs::path& given) {
  const fs::path folder = KELVO_TRY(resolved(given));
  if (!folder_at(folder)) return fail(KelvoError::invalid("Select a regular extracted-data directory"));
  // All three members must be there before any is read, so an incomplete folder fails by naming
  // the first missing file.
  for (std::string_view member : {"code", "exheader", "romfs"}) {
    if (!regular_file_at(folder / (std::string(member) + ".bin")))
      return fail(KelvoError::invalid("Extracted data requires a local " + std::string(member) + ".bin file"));
  }
  Executable out;
  out.exheader = KELVO_TRY(read_limited(folder / "exheader.bin", kelvo_rom::kExheaderSize));
  // The exact size also guards the program id loop below, which reads up to offset 0x207.
  if (out.exheader.size() != kelvo_rom::kExheaderSize)
    return fail(KelvoError::invalid("Extracted ExHeader must contain exactly 2048 bytes"));
  out.code = KELVO_TRY(read_limited(folder / "code.bin", kMaxExtractedCode));
  // The upper bound can trip because read_limited returns up to one byte more than the limit it is
  // given.
  if (out.code.empty() || out.code.size() > kMaxExtractedCode)
    return fail(KelvoError::invalid("Extracted code.bin has an invalid size"));
  // The id is stored little-endian at 0x200, so the loop starts at the highest byte. With 0x34 at
  // 0x200, 0x12 at 0x201 and zeros after, the result is 0x1234.
  for (int i = 7; i >= 0; --i) out.program_id = (out.program_id << 8) | out.exheader[0x200 + static_cast<std::size_t>(i)];
  // The whole file is the RomFS here, so no window is set, unlike for a cartridge.
  out.language_query.path = folder / "romfs.bin";
  return out;
}

// The source is taken by mutable reference because an open document is closed here before it is
// refused.
Result<Executable> read_dump(install::InstallSource& source, const kelvo_base::CancelToken& cancel) {
  auto& kind = source.kind();
  if (auto* rom = std::get_if<install::InstallSource::Rom>(&kind)) return read_rom_file(rom->path, cancel);
  if (auto* folder = std::get_if<install::InstallSource::Directory>(&kind)) return read_extracted_folder(folder->path);
  // Only the Android application hands over open documents; this build never reads one.
  std::get<install::InstallSource::OpenRom>(kind).file.close();
  return fail(KelvoError::make(ErrorKind::IncompatibleTarget, "Opened ROM documents are read only on Android"));
}

// Labels decide whether several matches are compatible; the id is what gets reported.
struct Match {
  std::string id;
  std::string label;
};

// The languages through the package's runtime. A runtime that cannot answer does not fail
// the recognition: its message is reported instead, unless the user cancelled.
Result<std::pair<JsonValue, JsonValue>> languages(const install::InstallationPaths& roots,
                                                  const install::AndroidTarget* android,
                                                  const kelvo_native::services::NativeServices& services,
                                                  const kelvo_native::services::LanguageQuery& query) {
  // Wrapping both steps in a lambda makes KELVO_TRY return here rather than from the outer
  // function, so a runtime that cannot be located is handled like a query that fails.
  auto discovered = [&]() -> Result<JsonObject> {
    const fs::path runtime = KELVO_TRY(install::target_runtime(roots.package_root, android));
    return kelvo_native::language::discover_query(services, runtime, query);
  }();
  if (!discovered) {
    // Cancellation must stay an error; reported as a language message, it would let the
    // recognition finish as a success.
    if (discovered.error().kind == ErrorKind::Cancelled) return fail(std::move(discovered).error());
    return std::pair{JsonValue(), JsonValue(discovered.error().message)};
  }
  // A stored choice that cannot be read must not hide the languages the dump holds.
  auto merged = kelvo_native::language::merged(roots.data_root, JsonValue(*discovered), std::nullopt);
  // The merge worked on a copy, so the discovered languages are still intact to fall back on.
  return std::pair{JsonValue(merged ? std::move(*merged) : std::move(*discovered)), JsonValue()};
}

}  // namespace

// Reads one byte past the limit at most, so a caller can tell an oversized file from one that just
// fits without loading it all. With a limit of 2048, a 5000-byte file yields 2049 bytes, which the
// caller's size check refuses.
Result<std::vector<std::uint8_t>> read_limited(const fs::path& path, std::uint64_t limit) {
  auto file = os::File::open_read_regular(path);
  if (!file) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(file).error()));
  // Adding one to the largest value would wrap to 0 and nothing would be read.
  const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  constexpr std::uint64_t kChunk = 1 << 20;
  std::vector<std::uint8_t> out;
  while (out.size() < most) {
    const std::size_t done = out.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, most - done));
    out.resize(done + want);
    auto got = file->read(out.data() + done, want);
    if (!got) {
      // Drops the space added for this read before retrying, so its zero bytes are never taken for
      // file content.
      out.resize(done);
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(got).error()));
    }
    // A read may return less than was asked for; the buffer is cut to what arrived and the loop
    // goes on until a read gives 0.
    out.resize(done + *got);
    if (*got == 0) break;
  }
  return out;
}

Result<Executable> read_cartridge(os::File file, fs::path path, const kelvo_base::CancelToken& cancel) {
  // `file` is closed when it goes out of scope, whichever step ends the function.
  auto size = file.size();
  if (!size) return fail(KelvoError::io("Cannot inspect the selected ROM", std::move(size).error()));
  const auto layout = KELVO_TRY(kelvo_rom::layout::find_title_layout(file, *size, cancel));
  auto executable = KELVO_TRY(kelvo_rom::extract::read_title_executable(file, layout, cancel));
  Executable out;
  out.language_query.path = std::move(path);
  // The RomFS sits inside the cartridge file, so the query needs its offset and size along with
  // the path.
  out.language_query.romfs_window = std::pair{layout.romfs_offset, layout.romfs_size};
  out.program_id = layout.program_id;
  out.code = std::move(executable.code);
  out.exheader = std::move(executable.exheader);
  return out;
}

Result<JsonValue> recognize_rom(RecognizeRequest request, const kelvo_native::services::NativeServices& services,
                                const kelvo_native::services::ProgressFn& progress,
                                const kelvo_base::CancelToken& cancel) {
  // Points into the by-value request, which lives until this function returns.
  const install::AndroidTarget* android = request.android ? &*request.android : nullptr;
  const auto report = [&](std::string_view stage, std::string_view message) {
    if (progress) progress(stage, message);
  };

  auto roots = install::installation_paths(request.package_root, request.data_root, android);
  if (!roots) return fail(completed(std::move(roots).error(), kIdentify));
  report(kIdentify, "Reading the cartridge layout");
  auto executable = read_dump(request.source, cancel);
  if (!executable) return fail(completed(std::move(executable).error(), kIdentify));
  // Catches a cancellation made while an extracted folder was being read.
  if (cancel.is_cancelled()) return fail(completed(KelvoError::cancelled(), kIdentify));

  report(kVerify, "Identifying the supported game revision...");
  const fs::path recipes_file = kelvo_catalog::recipes::default_recipes(roots->package_root, roots->package_root);
  auto recipes =
      kelvo_catalog::recipes::recognize_recipes(executable->program_id, executable->code, executable->exheader, recipes_file);
  if (!recipes) return fail(completed(std::move(recipes).error(), kVerify));
  std::vector<Match> matches;
  bool adapted = false;
  for (const JsonObject& recipe : *recipes) {
    const JsonValue* id = recipe.find("id");
    // A recipe with a missing or non-text id is kept with an empty one.
    std::string id_text = id && id->as_string() ? *id->as_string() : std::string();
    std::string label = kelvo_catalog::recipes::recipe_label(recipe, id_text);
    matches.push_back(Match{std::move(id_text), std::move(label)});
    const JsonValue* adapter = recipe.find("input_adapter");
    // One adapted match is enough to drop the digest for the whole query.
    if (adapter && !adapter->is_null()) adapted = true;
  }
  // Revisions that look alike to the user may share a dump; revisions shown apart may not.
  for (const Match& m : matches) {
    // Two recipes with the same label pass, and the first one's id and label are returned; a
    // single differing label refuses the dump.
    if (m.label != matches.front().label)
      return fail(completed(KelvoError::make(ErrorKind::ArtifactIntegrity,
                                             "the decrypted ROM matches multiple revision recipes"),
                            kVerify));
  }
  if (cancel.is_cancelled()) return fail(completed(KelvoError::cancelled(), kVerify));

  report(kLanguages, "Reading the game languages...");
  // An adapted dump's code is not the code the runtime knows: it is asked without a digest.
  kelvo_native::services::LanguageQuery query = std::move(executable->language_query);
  if (!adapted) query = std::move(query).with_code_sha256(kelvo_base::hashing::sha256_hex(executable->code));
  auto found = languages(*roots, android, services, query);
  // Cancellation is the one failure that gets here; other runtime errors arrive as the second
  // value of the pair.
  if (!found) return fail(completed(std::move(found).error(), kLanguages));

  JsonObject result;
  result.append_new("recipe", matches.front().id);
  result.append_new("label", matches.front().label);
  result.append_new("program_id", kelvo_catalog::recipes::program_id_text(executable->program_id));
  result.append_new("languages", std::move(found->first));
  result.append_new("language_error", std::move(found->second));
  return JsonValue(std::move(result));
}

}  // namespace kelvo_core::recognize
