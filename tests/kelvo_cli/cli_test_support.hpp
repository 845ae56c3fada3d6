#pragma once
// In-process runs of the command line: a console that keeps what a run writes, and argument
// lists from UTF-8 texts.
#include <string>
#include <vector>

#include "kelvo_base/os/console.hpp"
#include "kelvo_cli/entry.hpp"
#include "kelvo_cli/output.hpp"

namespace kelvo_cli_test {

class CapturingConsole final : public ostrelin_kelvo::Console {
 public:
  explicit CapturingConsole(std::string stdin_bytes = "") : stdin_(std::move(stdin_bytes)) {}
  bool out(std::string_view bytes) override {
    out_ += bytes;
    both_ += "O:" + std::string(bytes);
    return true;
  }
  bool err(std::string_view bytes) override {
    err_ += bytes;
    // Keeps the order of the two streams, for checks that one line came before another.
    both_ += "E:" + std::string(bytes);
    return true;
  }
  kelvo_base::os::OsResult<kelvo_base::os::StdinRead> read_stdin(std::size_t limit) override {
    kelvo_base::os::StdinRead r;
    r.bytes = stdin_.substr(0, limit);
    r.truncated = stdin_.size() > limit;
    return r;
  }
  const std::string& out_text() const { return out_; }
  const std::string& err_text() const { return err_; }
  // Both streams in the order they were written, each write marked "O:" or "E:".
  const std::string& both() const { return both_; }

 private:
  std::string stdin_, out_, err_, both_;
};

inline std::vector<kelvo_base::os::ProcessArgument> argv(std::initializer_list<std::string> texts) {
  std::vector<kelvo_base::os::ProcessArgument> out;
  out.push_back(kelvo_base::os::ProcessArgument::from_utf8("ostrelin-kelvo"));
  for (const auto& t : texts) out.push_back(kelvo_base::os::ProcessArgument::from_utf8(t));
  return out;
}

inline std::vector<kelvo_base::os::ProcessArgument> argv(const std::vector<std::string>& texts) {
  std::vector<kelvo_base::os::ProcessArgument> out;
  out.push_back(kelvo_base::os::ProcessArgument::from_utf8("ostrelin-kelvo"));
  for (const auto& t : texts) out.push_back(kelvo_base::os::ProcessArgument::from_utf8(t));
  return out;
}

}  // namespace kelvo_cli_test

namespace kelvo_cli_test {

// One in-process run of the command line: its exit status and both streams.
struct InProcessRun {
  int status = 0;
  std::string out, err;
};

inline InProcessRun run_in_process(const std::vector<std::string>& args) {
  CapturingConsole console;
  const int status = ostrelin_kelvo::main(argv(args), console);
  return {status, console.out_text(), console.err_text()};
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace kelvo_cli_test
