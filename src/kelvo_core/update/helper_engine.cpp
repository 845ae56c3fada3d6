/*
 * Runs the new package's program as a child process and turns its output and exit code into a JSON
 * answer or an error. run_engine builds the child's environment, reads both output streams at the
 * same time, waits for the exit, and then lets find_answer search the standard output. Standard
 * error serves for the message when no answer is found. The last two functions judge the
 * installation state after an update against the state before it.
 */
#include "kelvo_core/update/helper_engine.hpp"

#include <array>
#include <cstdio>
#include <thread>
#include <utility>

#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/process.hpp"

namespace kelvo_core::update_helper {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

KelvoError engine_run_error(std::string message) {
  return KelvoError::make(ErrorKind::PreparationFailed, std::move(message)).with_operation(ErrorOperation::Update);
}

std::string_view trim_engine_text(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<JsonValue> engine_object(std::string_view text) {
  auto parsed = kelvo_base::legacy_json::parse(trim_engine_text(text));
  // Valid JSON that is not an object, such as a bare number or an array, is no answer either.
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  return std::move(parsed->value);
}

// Lines as the engine wrote them: "\n" ends a line, a "\r" before it is not part of it, and a
// final "\n" starts no empty line.
std::vector<std::string_view> engine_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Empty text gives no lines, and "a\r\nb\n" gives "a" and "b": after the last "\n" start equals
  // the size and the loop ends.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A "\r" on a last line that has no "\n" stays part of it.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// A whole stream as text: what was read before an error is kept; bytes that are not UTF-8
// count as no text.
std::string drain_engine_stream(os::PipeReader& reader, std::string_view first_output_point = {}) {
  std::string text;
  std::array<char, 65536> buffer;
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      if (n.error().klass == os::IoClass::Interrupted) continue;
      break;
    }
    if (*n == 0) break;
    // Text is empty just until the first chunk is stored, so the point is reached at most once,
    // and before any output is kept.
    if (text.empty() && !first_output_point.empty()) kelvo_base::kill_point::reach(first_output_point);
    text.append(buffer.data(), *n);
  }
  reader.close();
  // Checked on the whole text, because a character may be split between two reads. A single bad
  // byte discards the entire stream.
  if (kelvo_base::legacy_json::check_utf8(text)) return {};
  return text;
}

}  // namespace

os::EnvironmentPairs environment_without_update_variables() {
  const auto upper = [](std::string text) {
    for (char& c : text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
  };
  os::EnvironmentPairs env;
  for (auto& [name, value] : os::environment_pairs()) {
    // Case is ignored on Linux too, so a variable that differs from one of the three in case alone
    // is also left out.
    const std::string n = upper(os::os_string_to_utf8(name));
    if (n == update::kProposalVariable || n == update::kParentVariable || n == update::kJournalVariable) continue;
    env.emplace_back(std::move(name), std::move(value));
  }
  return env;
}

std::optional<HelperProgram> parse_program(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  return update::Program::parse(*value);
}

KelvoError engine_failure(std::string_view label, const JsonValue& answer) {
  const JsonValue* error = answer.is_object() ? answer.as_object()->find("error") : nullptr;
  return engine_run_error(std::string(label) + ": " +
                          (error != nullptr && error->is_string() ? *error->as_string() : std::string("no result")));
}

// The whole text is tried first because an object spread over several lines would not parse line
// by line. After that the search runs backwards: with "start {x}" and then "done {\"a\": 1}", the
// last line yields the object {"a": 1}. A line whose text from its first "{" does not parse is
// passed over for the one before it.
std::optional<JsonValue> find_answer(std::string_view out) {
  if (auto whole = engine_object(out)) return whole;
  const auto lines = engine_lines(out);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::size_t brace = it->find('{');
    if (brace == std::string_view::npos) continue;
    if (auto found = engine_object(it->substr(brace))) return found;
  }
  return std::nullopt;
}

std::string exit_status_text(std::uint32_t code) {
  char buffer[32];
  // 3 becomes "exit code: 3" and 0xC0000005 becomes "exit code: 0xc0000005". The longest result
  // has 21 characters, well within the buffer.
  if ((code & 0x80000000U) != 0) {
    std::snprintf(buffer, sizeof buffer, "exit code: 0x%08x", static_cast<unsigned>(code));
  } else {
    std::snprintf(buffer, sizeof buffer, "exit code: %u", static_cast<unsigned>(code));
  }
  return buffer;
}

std::string error_tail(std::string_view err) {
  const auto lines = engine_lines(err);
  std::string tail;
  std::size_t taken = 0;
  // Lines "a", "b", "c", "d" give "d | c | b". Empty lines count towards the three.
  for (auto it = lines.rbegin(); it != lines.rend() && taken < 3; ++it, ++taken) {
    if (taken > 0) tail += " | ";
    tail += *it;
  }
  return tail;
}

Result<JsonValue> run_engine(const HelperProgram& program, std::string_view update_id, std::string_view label) {
  os::ChildSpec spec;
  spec.args.push_back(program.program.native());
  for (const auto& a : program.arguments) spec.args.push_back(os::os_string_from_utf8(a));
  os::EnvironmentPairs env = environment_without_update_variables();
  // Added after the inherited copy was filtered out, so the engine sees a single journal variable,
  // holding this update's id.
  env.emplace_back(os::os_string_from_utf8(update::kJournalVariable), os::os_string_from_utf8(update_id));
  spec.env = std::move(env);
  spec.creation_flags = os::kCreateNoWindow;
  spec.stdin_null = true;
  spec.stdout_mode = os::ChildOutput::Pipe;
  spec.stderr_mode = os::ChildOutput::Pipe;

  // The child joins its own kill-on-close job (Windows) or process group with a death signal
  // (Linux) before it runs its first instruction, so nothing it starts escapes the helper.
  auto started = os::Child::spawn(spec);
  if (!started)
    return kelvo_base::fail(engine_run_error(std::string(label) + ": cannot start " +
                                             os::path_to_utf8(program.program) + ": " + started.error().text));
  os::Child child = std::move(*started);
  os::PipeReader err_reader = child.take_stderr();
  os::PipeReader out_reader = child.take_stdout();

  std::string err;
  std::thread drain;
  try {
    // Both pipes must be emptied at once: an engine blocked on a full error pipe would not finish
    // its standard output, and the read below would not end. The thread uses err and err_reader by
    // reference, so it has to be joined before either is read or destroyed.
    drain = std::thread([&err, &err_reader] {
      os::set_current_thread_name("engine-stderr");
      err = drain_engine_stream(err_reader);
    });
  } catch (...) {
    // Without a thread, standard error is read after standard output; an engine that fills
    // its error pipe first would stall, so the pipe is simply dropped instead.
    err_reader.close();
  }
  // Read to its end before the wait, since an engine with more output than the pipe holds cannot
  // exit until someone reads it.
  const std::string out = drain_engine_stream(out_reader, "helper.engine-output");
  const std::optional<std::uint32_t> code = child.wait();
  // From here on err is complete and may be read by this thread.
  if (drain.joinable()) drain.join();
  if (!code) {
    return kelvo_base::fail(KelvoError::io(std::string(label) + ": the engine did not finish", os::OsError::last())
                                .with_operation(ErrorOperation::Update));
  }

  // The answer is looked for before the exit code is judged, so a failing engine's own error text
  // reaches the user. An exit code of 0 without an answer is still a failure.
  std::optional<JsonValue> answer = find_answer(out);
  if (!answer)
    return kelvo_base::fail(engine_run_error(std::string(label) + " (exit " + exit_status_text(*code) +
                                             "): " + error_tail(err)));
  if (*code != 0) return kelvo_base::fail(engine_failure(label, *answer));
  return std::move(*answer);
}

// An update may turn "ready" or "update_available" into "ready" and nothing else. An installation
// that was incompatible through "target_mismatch" may come out in several states. Any other state
// must be unchanged: "not_installed" before requires "not_installed" after, and "incompatible" for
// another or no reason stays "incompatible".
bool accepted_after_update(std::string_view before, std::optional<std::string_view> reason_before,
                           std::string_view after) {
  if (before == "ready" || before == "update_available") return after == "ready";
  if (before == "incompatible" && reason_before == "target_mismatch")
    return after == "ready" || after == "update_available" || after == "needs_game_input" || after == "not_installed";
  return after == before;
}

// Supplies message text; accepted_after_update makes the decision, so a rule changed there needs
// its wording changed here. "ready" reaches the last line and names itself.
std::string expected_after_update(std::string_view before, std::optional<std::string_view> reason_before) {
  if (before == "update_available") return "ready";
  if (before == "incompatible" && reason_before == "target_mismatch") return "ready, not_installed or needs_game_input";
  return std::string(before);
}

}  // namespace kelvo_core::update_helper
