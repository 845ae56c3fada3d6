/*
 * Turns a bundle plan into a ZIP file. The destination is checked first; then the members are
 * taken in plan order, those from files read and redacted, and added to an archive in memory. The
 * manifest goes in last because it records which members were stored and which could not be read.
 * An unreadable member is noted and skipped, while a failure of the archive itself ends the write
 * before the destination is written.
 */
#include "kelvo_core/diagnostics/bundle_writer.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_base/zip_writer.hpp"
#include "kelvo_core/diagnostics/bundle_plan.hpp"
#include "kelvo_core/diagnostics/game_run.hpp"
#include "kelvo_core/diagnostics/own_files.hpp"
#include "kelvo_core/diagnostics/redactor.hpp"
#include "kelvo_native/utf8.hpp"

namespace kelvo_core::diagnostics {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

KelvoError bundle_build_error(std::string_view cause) {
  return KelvoError::internal("Cannot build the support bundle: " + std::string(cause));
}

// The member's bytes, or the I/O error's text when its file could not be read.
using MemberBytes = std::expected<std::string, std::string>;

MemberBytes whole_file_member(const std::filesystem::path& file, const Redactor& redactor) {
  // The plan left out whole files above the member limit; one that has grown past it since is
  // not read whole either.
  auto bytes = read_own_file(file, kMemberLimitBytes);
  if (!bytes) return std::unexpected(bytes.error().text);
  // JSON is redacted as parsed values, where a path has its plain form: the bytes "C:\\Users"
  // stand for C:\Users. It is then written out anew, so its layout may differ from the file's.
  // Anything that does not parse is redacted as plain text.
  if (auto parsed = kelvo_base::legacy_json::parse(*bytes))
    return kelvo_base::legacy_json::pretty_file_bytes(redactor.json(parsed->value));
  return redactor.text(kelvo_native::utf8::lossy(*bytes));
}

MemberBytes tail_member(const std::filesystem::path& file, const Redactor& redactor) {
  auto opened = open_own_file(file);
  if (!opened) return std::unexpected(opened.error().text);
  auto size = opened->size();
  if (!size) return std::unexpected(size.error().text);
  // A log of 5000000 bytes is read from offset 2902848; one of 2097152 or fewer from 0.
  const std::uint64_t offset = *size >= kMemberLimitBytes ? *size - kMemberLimitBytes : 0;
  std::string bytes(static_cast<std::size_t>(*size - offset), '\0');
  auto filled = os::read_exactly_at(*opened, offset, bytes.data(), bytes.size());
  if (!filled) return std::unexpected(filled.error().text);
  // The log may shrink between taking its size and reading it; this cuts off the zero bytes the
  // buffer was filled with beforehand.
  bytes.resize(*filled);
  std::string text = kelvo_native::utf8::lossy(bytes);
  // The read may begin in the middle of a line, so everything through the first line break goes.
  // Where the tail has no line break at all, only the note about the left-out bytes remains.
  if (*size > kMemberLimitBytes) {
    const std::size_t newline = text.find('\n');
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    text.insert(0, "[" + std::to_string(offset) + " earlier bytes left out]\n");
  }
  std::string out;
  for (const std::string& line : split_log_lines(text)) {
    out += redactor.text(line);
    out += '\n';
  }
  // A log that yields no lines is stored as a single line break.
  if (out.empty()) out = "\n";
  return out;
}

}  // namespace

kelvo_base::Result<BundleSummary> write_bundle(const BundlePlan& plan, const std::filesystem::path& path) {
  if (auto usable = kelvo_base::fsutil::check_file_destination(path); !usable) {
    KelvoError error = std::move(usable).error();
    error.operation = kelvo_base::ErrorOperation::Backup;
    return kelvo_base::fail(std::move(error));
  }
  kelvo_base::zip::MemorySink sink;
  kelvo_base::zip::Writer archive(sink);
  std::vector<std::string> stored;
  JsonArray unreadable;
  // A name is recorded only once the archive has accepted its bytes, so the manifest and the
  // summary list what was really stored.
  auto store = [&](const std::string& name, std::string_view bytes) -> kelvo_base::Status {
    if (auto added = archive.add_bytes(name, bytes); !added) return kelvo_base::fail(bundle_build_error(added.error().message));
    stored.push_back(name);
    return {};
  };

  for (const Member& member : plan.members) {
    MemberBytes bytes = std::visit(
        [&](const auto& source) -> MemberBytes {
          using T = std::decay_t<decltype(source)>;
          // Text is stored unchanged, so whoever makes it must have redacted it already. The last
          // branch takes whatever is neither Text nor WholeFile, which today is LogTail; a new
          // kind of source needs its own branch.
          if constexpr (std::is_same_v<T, Text>) return source.text;
          else if constexpr (std::is_same_v<T, WholeFile>) return whole_file_member(source.path, plan.redactor);
          else return tail_member(source.path, plan.redactor);
        },
        member.source);
    if (!bytes) {
      // The error text is redacted too, since it may name the file's path.
      unreadable.push_back(JsonValue(JsonObject{{"name", member.name}, {"reason", plan.redactor.text(bytes.error())}}));
      continue;
    }
    KELVO_TRY(store(member.name, *bytes));
  }

  JsonArray omitted;
  for (const auto& [name, reason] : plan.omitted)
    omitted.push_back(JsonValue(JsonObject{{"name", name}, {"reason", reason}}));
  // Copied before the manifest is stored, so the manifest does not list itself, though the summary
  // does.
  JsonArray member_names;
  for (const std::string& name : stored) member_names.push_back(JsonValue(name));
  const JsonValue manifest(JsonObject{{"format", std::string(kBundleFormat)},
                                      {"members", std::move(member_names)},
                                      {"omitted", std::move(omitted)},
                                      {"unreadable", std::move(unreadable)},
                                      {"redaction", std::string(kRedactionNote)}});
  KELVO_TRY(store("manifest.json", kelvo_base::legacy_json::pretty_file_bytes(manifest)));
  // A ZIP's central directory comes after its members, so the sink's bytes are a usable archive
  // only once this has succeeded.
  auto finished = archive.finish();
  if (!finished) return kelvo_base::fail(bundle_build_error(finished.error().message));

  const std::string& bytes = sink.bytes();
  if (auto written = kelvo_base::fsutil::atomic_write_bytes(path, std::string_view(bytes)); !written) {
    KelvoError error = std::move(written).error();
    // Fills in the operation only where the write set none; the destination check above replaces
    // it in any case.
    if (!error.operation) error.operation = kelvo_base::ErrorOperation::Backup;
    return kelvo_base::fail(std::move(error));
  }
  return BundleSummary{path, bytes.size(), std::move(stored)};
}

}  // namespace kelvo_core::diagnostics
