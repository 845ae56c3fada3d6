#pragma once
// What ostrelin-kelvo writes on its standard streams: the result document, the error
// document, the one-line explanation of a failure, progress lines and worker event lines.
// Standard output carries what programs read, standard error what people read.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/os/console.hpp"

namespace kelvo_base {
class JsonValue;
struct KelvoError;
}  // namespace kelvo_base

namespace kelvo_core::log {
class KelvoLog;
}

namespace ostrelin_kelvo {

// The standard streams of one run; tests give their own to read what a run wrote.
class Console {
 public:
  virtual ~Console() = default;
  // Writes and flushes; whether every byte went out.
  virtual bool out(std::string_view bytes) = 0;
  virtual bool err(std::string_view bytes) = 0;
  virtual kelvo_base::os::OsResult<kelvo_base::os::StdinRead> read_stdin(std::size_t limit) = 0;

  // Held for each whole line written on standard output and its flush, so that no other
  // output of the process lands inside a line.
  std::mutex& out_lock() { return out_lock_; }

 private:
  std::mutex out_lock_;
};

// The process's own standard streams.
Console& system_console();

// The result in the command document form (indented, members in insertion order, ASCII
// escapes) and a line feed on standard output. Returns 0, the exit status of a result.
int print_result(Console& console, const kelvo_base::JsonValue& value);
// {"status": "error", "error": message}, printed like a result. Returns 1.
int print_error(Console& console, std::string_view message);
// Title, ": " and next action of the event's explanation on standard error, in the language
// the environment names; nothing when the value explains nothing.
void explain_on_stderr(Console& console, const kelvo_base::JsonValue& event);
// The explanation line of the error, then its error document. Returns 1.
int failed(Console& console, const kelvo_base::KelvoError& error);
// The explanation line of the error; its message is handed back for the caller to print.
std::string explained(Console& console, const kelvo_base::KelvoError& error);
// One worker event line {"kelvo_worker_event": kind, "payload": payload}, flushed.
void emit(Console& console, std::string_view kind, const kelvo_base::JsonValue& payload);

using Progress = std::function<void(std::string_view stage, std::string_view message)>;
// "[stage] message" on standard error, and "stage <stage>: <message>" in the job log when
// one is open.
Progress maintenance_progress(Console& console, const kelvo_core::log::KelvoLog* log);
// Worker event lines of kind "stage".
Progress worker_progress(Console& console);

}  // namespace ostrelin_kelvo
