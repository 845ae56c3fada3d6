#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cwchar>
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

OsResult<FileNumbers> volume_file_numbers(const std::filesystem::path& path) {
  // The folder the volume is mounted at (a drive's root, or a folder a volume is mounted on).
  std::wstring root(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) return std::unexpected(OsError::last());
  root.resize(wcslen(root.c_str()));
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1))
    return std::unexpected(OsError::last());
  // FAT's file index is the place of the file's directory entry, which a rename to a longer
  // name or a remount can change; NTFS, ReFS and the rest keep theirs.
  for (const wchar_t* fat : {L"FAT", L"FAT32", L"exFAT"})
    if (_wcsicmp(name, fat) == 0) return FileNumbers::PerMount;
  return FileNumbers::Lasting;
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

OsResult<void> system_random(void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    const NTSTATUS status = BCryptGenRandom(nullptr, at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::unexpected(OsError::custom(IoClass::Other, "The system's random generator failed"));
    at += n;
    size -= n;
  }
  return {};
}

}  // namespace kelvo_base::os
