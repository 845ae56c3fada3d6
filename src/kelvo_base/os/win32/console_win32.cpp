/*
 * Reads the command line from the system as UTF-16, giving each argument as UTF-8 text, a validity
 * flag and a path with the exact units, and sets up the standard streams and Ctrl+C handling.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "kelvo_base/os/console.hpp"
#include "kelvo_base/os/interrupt.hpp"

namespace kelvo_base::os {

namespace {

// Whether the UTF-16 text has no unpaired surrogate.
bool valid_utf16(std::wstring_view w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    const wchar_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it: D83D DE00 passes, D83D 0041
      // fails.
      if (i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return false;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
  }
  return true;
}

}  // namespace

std::vector<ProcessArgument> process_arguments(int, char**) {
  std::vector<ProcessArgument> args;
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!list) return args;
  for (int i = 0; i < count; ++i) {
    const std::wstring_view w(list[i]);
    ProcessArgument a;
    a.text = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
    a.unicode = valid_utf16(w);
    a.path = std::filesystem::path(std::wstring(w));
    args.push_back(std::move(a));
  }
  LocalFree(list);
  return args;
}

void prepare_console() {
  // Text mode would turn \n into \r\n on output and take Ctrl+Z as the end of input.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// A null handler with FALSE clears the ignore-Ctrl+C state that a process can inherit from its
// parent.
void end_on_interrupt() { SetConsoleCtrlHandler(nullptr, FALSE); }

}  // namespace kelvo_base::os
