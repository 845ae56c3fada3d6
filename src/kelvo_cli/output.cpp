/*
 * Turns results, errors, explanations and progress into the bytes of the two standard streams,
 * through the Console each function is handed. Documents and event lines are first built as JSON
 * text and then written to standard output in one call under the console's lock; explanations and
 * maintenance progress go to standard error without that lock. A failure passes through explained,
 * which writes the line for people, and then print_error, which writes the document for programs.
 */
#include "kelvo_cli/output.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/explain.hpp"
#include "kelvo_core/jobs/log.hpp"

namespace ostrelin_kelvo {

namespace {

using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace os = kelvo_base::os;

class SystemConsole final : public Console {
 public:
  bool out(std::string_view bytes) override { return os::write_std(os::StdStream::Out, bytes).has_value(); }
  bool err(std::string_view bytes) override { return os::write_std(os::StdStream::Err, bytes).has_value(); }
  os::OsResult<os::StdinRead> read_stdin(std::size_t limit) override { return os::read_stdin(limit); }
};

std::string command_document(const JsonValue& value) {
  kelvo_base::legacy_json::DumpOptions options;
  options.sort_keys = false;
  options.ensure_ascii = true;
  options.layout = kelvo_base::legacy_json::DumpLayout::Indented;
  return kelvo_base::legacy_json::dumps(value, options) + "\n";
}

}  // namespace

Console& system_console() {
  // Built on the first call and shared from then on, so that all callers lock the same mutex.
  static SystemConsole console;
  return console;
}

int print_result(Console& console, const JsonValue& value) {
  const std::string text = command_document(value);
  // Taken after the text is built, so that other writers wait only for the write. The mutex is not
  // recursive: a caller that already holds it must not call this.
  std::scoped_lock lock(console.out_lock());
  console.out(text);
  return 0;
}

int print_error(Console& console, std::string_view message) {
  JsonObject doc;
  doc.append_new("status", "error");
  doc.append_new("error", message);
  print_result(console, doc);
  return 1;
}

void explain_on_stderr(Console& console, const JsonValue& event) {
  auto explanation = kelvo_core::explain::explain_value(event);
  if (!explanation) return;
  // Without a language from the environment the explanation stays as explain_value gave it.
  if (auto language = kelvo_core::explain::environment_language()) explanation = explanation->localized(language);
  std::string line(explanation->title);
  line += ": ";
  line += explanation->next_action;
  line += "\n";
  console.err(line);
}

std::string explained(Console& console, const kelvo_base::KelvoError& error) {
  explain_on_stderr(console, kelvo_core::abi::error_event(error));
  return error.message;
}

int failed(Console& console, const kelvo_base::KelvoError& error) {
  return print_error(console, explained(console, error));
}

void emit(Console& console, std::string_view kind, const JsonValue& payload) {
  JsonObject line;
  line.append_new("kelvo_worker_event", kind);
  line.append_new("payload", payload);
  kelvo_base::legacy_json::DumpOptions options;
  options.sort_keys = false;
  options.ensure_ascii = true;
  options.layout = kelvo_base::legacy_json::DumpLayout::Spaced;
  const std::string text = kelvo_base::legacy_json::dumps(line, options) + "\n";
  std::scoped_lock lock(console.out_lock());
  console.out(text);
}

Progress maintenance_progress(Console& console, const kelvo_core::log::KelvoLog* log) {
  // The returned function keeps a reference to the console and the bare log pointer, so both must
  // outlive it.
  return [&console, log](std::string_view stage, std::string_view message) {
    std::string line = "[";
    line += stage;
    line += "] ";
    line += message;
    line += "\n";
    console.err(line);
    if (log) log->line("stage " + std::string(stage) + ": " + std::string(message));
  };
}

Progress worker_progress(Console& console) {
  return [&console](std::string_view stage, std::string_view message) {
    // The payload goes by position: stage "copy" with message "3 files" gives ["copy", "3 files"].
    emit(console, "stage", JsonArray{JsonValue(stage), JsonValue(message)});
  };
}

}  // namespace ostrelin_kelvo
