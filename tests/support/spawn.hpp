#pragma once
// Test-only child processes: started from an argument list (never a shell), with standard
// input and output piped, so a test can drive a fake line by line.
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_test {

class Child {
 public:
  // Starts the program; throws std::runtime_error when it cannot be started.
  Child(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of the child's standard output without its line break; empty at the end.
  std::string read_line();
  // Sends one line to the child's standard input.
  void write_line(const std::string& line);
  // Closes the child's standard input and waits for it to end; returns its exit code.
  int finish();

 private:
  struct Impl;
  Impl* impl_;
};

// The path of a fake program built into <build>/fakes.
std::filesystem::path fake_program(const std::string& name);

}  // namespace kelvo_test
