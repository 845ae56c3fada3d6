#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <string>

#include "kelvo_base/os/system.hpp"

namespace kelvo_base::os {

OsResult<std::uint64_t> available_bytes(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(OsError::from_errno(errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool library_loadable(std::string_view name) {
  const std::string n(name);
  void* handle = ::dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

bool library_loaded(std::string_view name) {
  const std::string n(name);
  void* handle = ::dlopen(n.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

std::optional<WindowsVersion> windows_version() { return std::nullopt; }

std::optional<UnixVersion> unix_version() {
  struct utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  UnixVersion v;
  v.system = u.sysname;
  v.release = u.release;
  v.machine = u.machine;
  v.libc = "glibc";
  v.libc_version = ::gnu_get_libc_version();
  return v;
}

}  // namespace kelvo_base::os
