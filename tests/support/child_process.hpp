#pragma once
// Test-only: a child program started from an argument list (never through a shell), with its
// standard input and output on pipes, and the test programs' fakes found in the build tree.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelvo_test {

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  static ChildProcess start(const std::filesystem::path& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Closes the child's standard input and waits for it to end.
  ~ChildProcess();

  std::uint32_t pid() const;
  // The next line of the child's standard output without its line feed; "" at the end.
  std::string read_line();
  // Ends the child's standard input: the fakes take that as the signal to end.
  void close_stdin();
  // Waits for the child to end; its exit code.
  int wait();

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// <build>/fakes/<name>, with ".exe" on Windows.
std::filesystem::path fake_program(const std::string& name);

// Whether this Windows program runs under Wine (ntdll exports wine_get_version there).
bool running_under_wine();

#ifdef _WIN32
// CreateProcessW with the handles inherited and the given creation flags, tried again when Wine
// fails it with its internal error, as the product's starts are (kelvo_base::os). Gives the last
// try's error, 0 once it started.
unsigned long start_inheriting(const std::filesystem::path& program, std::wstring& command, void* startup_info,
                               void* process_information, unsigned long creation_flags = 0);
#endif

// The path as a program of the host names it: under Wine the Unix path Wine maps it to (for
// host programs the tests start, such as python3); elsewhere the path's own text. Empty when
// Wine cannot map it.
std::string host_path_text(const std::filesystem::path& path);

}  // namespace kelvo_test
