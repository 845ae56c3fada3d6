#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <sys/random.h>
#include <sys/statfs.h>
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

OsResult<FileNumbers> volume_file_numbers(const std::filesystem::path& path) {
  // The kernel's magic numbers of the file systems whose inode numbers do not outlast a mount:
  // FAT of every width (vfat and msdos share one), exFAT, and FUSE, whose daemons hand out node
  // numbers of their own unless told to pass the volume's on (exfat-fuse and ntfs-3g both show
  // as "fuseblk", so the subtype cannot tell a lasting one from the others).
  constexpr unsigned long kMsdos = 0x4d44;
  constexpr unsigned long kExfat = 0x2011bab0;
  constexpr unsigned long kFuse = 0x65735546;
  struct statfs st{};
  if (::statfs(path.c_str(), &st) != 0) return std::unexpected(OsError::from_errno(errno));
  const auto type = static_cast<unsigned long>(st.f_type);
  if (type == kMsdos || type == kExfat || type == kFuse) return FileNumbers::PerMount;
  return FileNumbers::Lasting;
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

OsResult<void> system_random(void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::getrandom(at, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace kelvo_base::os
