/*
 * Builds OsError values from Windows codes, errno values and std::error_code, each with its
 * family, raw code, class and a readable text. The other entry points end in windows() or
 * from_errno(), so the text ends in the same "(os error N)" form, except when Windows has no
 * message for a code.
 */
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kelvo_base/os/os_error.hpp"

namespace kelvo_base::os {

namespace {

std::string utf16_to_utf8_lossy(const wchar_t* text, int length) {
  if (length <= 0) return {};
  // The first call only measures, the second fills the string. The length is passed in, so no
  // terminator is counted.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

OsError OsError::windows(std::int32_t code) {
  OsError e;
  e.family = CodeFamily::Windows;
  e.code = code;
  e.klass = classify_windows_code(code);
  wchar_t buf[2048];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) {
    DWORD fm_error = GetLastError();
    e.text = "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
             std::to_string(fm_error) + ")";
    return e;
  }
  std::string text = utf16_to_utf8_lossy(buf, static_cast<int>(n));
  // System messages end in a line break: code 5 would otherwise put its "(os error 5)" on a line
  // of its own.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  e.text = text + " (os error " + std::to_string(code) + ")";
  return e;
}

OsError OsError::from_errno(int err) {
  OsError e;
  e.family = CodeFamily::Errno;
  e.code = err;
  e.klass = classify_errno(err);
  e.text = std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
  return e;
}

// The code is kept per thread and later API calls may overwrite it, so call this right after the
// failure, before any cleanup.
OsError OsError::last() { return windows(static_cast<std::int32_t>(GetLastError())); }

OsError OsError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return windows(ec.value());
  return from_errno(ec.value());
}

}  // namespace kelvo_base::os
