#pragma once
// The process's command line and standard streams: the arguments as the system gave them
// (text for matching, the native form for paths), stream set-up, and raw byte writes and
// reads that never stop the process.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

// One command-line argument. `text` is UTF-8 (on POSIX the bytes as given, on Windows the
// UTF-16 converted, unpaired surrogates as U+FFFD); `unicode` tells whether it was valid
// Unicode; `path` is the argument in the native form, exact even when it was not Unicode.
struct ProcessArgument {
  std::string text;
  bool unicode = true;
  std::filesystem::path path;

  static ProcessArgument from_utf8(std::string_view text);
};

// The arguments of this process, the program first. POSIX reads argv; Windows ignores it
// and reads the UTF-16 command line, which argv would have passed through the ANSI code page.
std::vector<ProcessArgument> process_arguments(int argc, char** argv);

// Readies the standard streams for the tool: on POSIX a closed pipe no longer ends the
// process (a write then fails with an error instead of raising SIGPIPE); on Windows the
// streams carry bytes unchanged ("\n" stays one byte).
void prepare_console();

enum class StdStream { Out, Err };
// Writes every byte and flushes; the error when the stream is closed or full.
OsResult<void> write_std(StdStream stream, std::string_view bytes);

// Standard input up to `limit` bytes, and whether more followed.
struct StdinRead {
  std::string bytes;
  bool truncated = false;
};
OsResult<StdinRead> read_stdin(std::size_t limit);

}  // namespace kelvo_base::os
