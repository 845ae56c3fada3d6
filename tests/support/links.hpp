#pragma once
// Test-only: symbolic links on both builds (the Windows C++ library does not make them), and
// FIFOs where the system has them.
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_test {

// Makes `link` point to `target`; empty on success, else why it could not be made here.
std::string make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// Makes a FIFO (named pipe) at `path`; empty on success, else why it could not be made here
// (always on Windows, whose file system has none).
std::string make_fifo(const std::filesystem::path& path);

// Makes a character device node at `path` that reads zeros without end, as /dev/zero does;
// empty on success, else why it could not be made here (a process without the right to make
// device nodes, and always on Windows).
std::string make_device(const std::filesystem::path& path);

// What never ends where a regular file is expected: a FIFO, whose open waits for a writer, and
// (outside Windows, where the link would lead nowhere) a link to /dev/zero, whose reading never
// ends. Each is made at a path as the makers above make theirs: empty on success, else why it
// could not be made here.
struct EndlessFile {
  const char* name;
  std::string (*make)(const std::filesystem::path& path);
};
std::vector<EndlessFile> endless_files();

}  // namespace kelvo_test
