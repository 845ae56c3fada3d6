/*
 * Reads and writes environment variables and finds the running program's path and the final path
 * behind a name, with UTF-8 at the interface for variables and UTF-16 towards the system. The
 * three queries that return text share one pattern: call with a guessed buffer, compare the
 * returned count with its size, and grow and repeat until the text fits. EnvLookup::process wraps
 * the variable lookup as a function pointer with an unused context.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "kelvo_base/os/environment.hpp"

namespace kelvo_base::os {

namespace {

std::wstring widen_ascii_or_utf8(std::string_view s) {
  if (s.empty()) return {};
  // With flags 0, malformed UTF-8 is replaced by U+FFFD instead of failing, unlike the strict
  // conversion back. The explicit length keeps a terminator out of n.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// UTF-16 to UTF-8; none when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(const std::wstring& w) {
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), nullptr,
                              0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), s.data(), n,
                      nullptr, nullptr);
  return s;
}

std::optional<std::string> process_lookup(const void*, std::string_view name) {
  return environment_variable(name);
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
  std::wstring wname = widen_ascii_or_utf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty value also returns 0 and may leave the last error untouched, so an old "not found"
    // code would make it look unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set but empty
    }
    // On success n leaves out the terminator; otherwise it is the size needed with it. A value of
    // 300 units returns 301 first, then 300 in a buffer of 301. The loop also covers a value that
    // grows between calls.
    if (n < value.size()) {
      value.resize(n);
      // An unpaired surrogate gives none here too, so none does not prove that the variable is
      // unset.
      return narrow_strict(value);
    }
    value.resize(n);
  }
}

bool set_environment_variable(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring wname = widen_ascii_or_utf8(name);
  // No value deletes the variable, while an empty string is passed on as a value.
  if (!value) return SetEnvironmentVariableW(wname.c_str(), nullptr) != 0;
  const std::wstring wvalue = widen_ascii_or_utf8(*value);
  return SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()) != 0;
}

EnvLookup EnvLookup::process() { return EnvLookup(&process_lookup, nullptr); }

OsResult<std::filesystem::path> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(OsError::last());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    // A short buffer gets a truncated path and n equal to its size, with no hint of the length
    // needed, hence the doubling: 260, 520, 1040.
    buf.resize(buf.size() * 2);
  }
}

OsResult<std::filesystem::path> final_path(const std::filesystem::path& p) {
  // No access rights, and backup semantics, so that folders open as well as files.
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(OsError::last());
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      // The error is taken before CloseHandle, which may overwrite it.
      OsError e = OsError::last();
      CloseHandle(h);
      return std::unexpected(e);
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  CloseHandle(h);
  return std::filesystem::path(buf);
}

}  // namespace kelvo_base::os
