// What a folder is to the system on Windows: the folder a volume is mounted at, and the
// Windows folder, Program Files and the folders that hold the users' profiles.
#include <windows.h>
#include <shlobj.h>

#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/os/places.hpp"

namespace kelvo_base::os {

namespace fs = std::filesystem;

namespace {

std::wstring folder_lower(std::wstring text) {
  const std::wstring verbatim = L"\\\\?\\";
  if (text.starts_with(verbatim)) text.erase(0, verbatim.size());
  for (auto& c : text) {
    if (c == L'/') c = L'\\';
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  while (text.size() > 1 && text.back() == L'\\') text.pop_back();
  return text;
}

}  // namespace

namespace detail {

std::vector<SystemFolder> host_system_folders() {
  std::vector<SystemFolder> out;
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH + 1);
  if (length > 0 && length <= MAX_PATH) out.push_back({fs::path(std::wstring(buffer, length)), SystemFolder::Tree});
  const auto known = [&](int csidl, SystemFolder::Reach reach) {
    wchar_t folder[MAX_PATH + 1] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder)) && folder[0] != L'\0') {
      out.push_back({fs::path(folder), reach});
      return fs::path(folder);
    }
    return fs::path();
  };
  known(CSIDL_PROGRAM_FILES, SystemFolder::Tree);
  known(CSIDL_PROGRAM_FILESX86, SystemFolder::Tree);
  known(CSIDL_PROGRAM_FILES_COMMON, SystemFolder::Tree);
  known(CSIDL_COMMON_APPDATA, SystemFolder::Itself);
  // The user's profile and the folder of all profiles, themselves.
  if (const fs::path profile = known(CSIDL_PROFILE, SystemFolder::Itself); !profile.empty() && profile.has_parent_path())
    out.push_back({profile.parent_path(), SystemFolder::Itself});
  return out;
}

}  // namespace detail

OsResult<bool> is_volume_root(const fs::path& p) {
  // GetVolumePathNameW answers for a path where nothing is, too.
  if (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) return std::unexpected(OsError::last());
  std::wstring root(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(p.c_str(), root.data(), static_cast<DWORD>(root.size()))) return std::unexpected(OsError::last());
  root.resize(wcslen(root.c_str()));
  return folder_lower(root) == folder_lower(p.native());
}

OsResult<Ownership> ownership(const fs::path&) {
  // An elevated administrator's new files and folders are owned by the Administrators group,
  // so comparing the owner's SID with the user's would refuse the user's own folders.
  return Ownership::Unknown;
}

}  // namespace kelvo_base::os
