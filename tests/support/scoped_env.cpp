#include "support/scoped_env.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvo_test {
namespace {

#ifdef _WIN32
std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::string> get(const std::string& name) {
  const std::wstring w = wide(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

void set(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring w = wide(name);
  if (value) {
    const std::wstring v = wide(*value);
    SetEnvironmentVariableW(w.c_str(), v.c_str());
    _wputenv_s(w.c_str(), v.c_str());
  } else {
    SetEnvironmentVariableW(w.c_str(), nullptr);
    _wputenv_s(w.c_str(), L"");
  }
}
#else
std::optional<std::string> get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void set(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), saved_(get(name_)) {
  set(name_, value);
}

ScopedEnv::~ScopedEnv() { set(name_, saved_); }

}  // namespace kelvo_test
