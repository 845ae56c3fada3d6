#include <windows.h>

#include <vector>

#include "kelvo_base/os/env.hpp"

namespace kelvo_base::os {
namespace {

// Exact conversion; none when the text is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                              nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(),
                      n);
  return out;
}

// Exact conversion; none for a lone surrogate.
std::optional<std::string> to_utf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  auto wide_name = to_wide(name);
  if (!wide_name) return std::nullopt;
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide_name->c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      // 0 is both "unset" and "set to the empty text"; only the error code tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) return to_utf8(buffer.data(), n);
    buffer.resize(n);  // n is the size needed, terminator included
  }
}

bool set_env(std::string_view name, const std::optional<std::string>& value) {
  auto wide_name = to_wide(name);
  if (!wide_name) return false;
  if (!value) return SetEnvironmentVariableW(wide_name->c_str(), nullptr) != 0;
  auto wide_value = to_wide(*value);
  if (!wide_value) return false;
  return SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str()) != 0;
}

}  // namespace kelvo_base::os
