#include <windows.h>

#include <string>

#include "kelvo_base/os/system.hpp"

namespace kelvo_base::os {

namespace {

std::wstring ascii_wide(std::string_view name) { return std::wstring(name.begin(), name.end()); }

// The record RtlGetVersion fills; declared here since the SDK keeps it in driver headers.
struct OsVersionInfoExW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
};
static_assert(sizeof(OsVersionInfoExW) == 284);

}  // namespace

OsResult<std::uint64_t> available_bytes(const std::filesystem::path& path) {
  ULARGE_INTEGER free_to_caller{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &free_to_caller, nullptr, nullptr)) return std::unexpected(OsError::last());
  return static_cast<std::uint64_t>(free_to_caller.QuadPart);
}

bool library_loadable(std::string_view name) {
  HMODULE module = LoadLibraryW(ascii_wide(name).c_str());
  if (module == nullptr) return false;
  FreeLibrary(module);
  return true;
}

bool library_loaded(std::string_view name) { return GetModuleHandleW(ascii_wide(name).c_str()) != nullptr; }

std::optional<WindowsVersion> windows_version() {
  using RtlGetVersionFn = LONG(WINAPI*)(OsVersionInfoExW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return std::nullopt;
  OsVersionInfoExW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // Its status is not consulted: the record is zeroed first, so a failure reads as 0.0.0.
  fn(&info);
  WindowsVersion v;
  v.major = info.dwMajorVersion;
  v.minor = info.dwMinorVersion;
  v.build = info.dwBuildNumber;
  v.service_pack_major = info.wServicePackMajor;
  v.service_pack_minor = info.wServicePackMinor;
  v.product_type = info.wProductType;
  return v;
}

std::optional<UnixVersion> unix_version() { return std::nullopt; }

}  // namespace kelvo_base::os
