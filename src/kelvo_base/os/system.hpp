#pragma once
// Questions to the operating system about the host: free space of a volume and how long its
// file numbers last, whether a shared library can be loaded, the version records a platform
// description is built from, and random bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

// Bytes the current user may still write on the volume that holds the path, asked of the
// system with the path as given (GetDiskFreeSpaceExW / statvfs).
OsResult<std::uint64_t> available_bytes(const std::filesystem::path& path);

// How long the file numbers of a volume (identity_nofollow's index) last.
enum class FileNumbers : std::uint8_t {
  Lasting,   // a file keeps its number while it exists
  PerMount,  // handed out anew at each mount (FAT, exFAT, FUSE) or, on Windows FAT, even at a rename
};

// The kind of file numbers of the volume that holds `path` (links followed; something must
// exist there), decided by the file-system type: statfs's f_type on Linux, the file-system name
// of GetVolumeInformationW on Windows. Only the types known to hand numbers out anew are
// PerMount; every other is Lasting.
OsResult<FileNumbers> volume_file_numbers(const std::filesystem::path& path);

// Whether the system's loader, with its normal search, can load the library; nothing stays
// loaded afterwards.
bool library_loadable(std::string_view name);
// Whether the library is loaded in this process now (without loading it).
bool library_loaded(std::string_view name);

// The Windows version record (RtlGetVersion); none on other hosts.
struct WindowsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint16_t service_pack_major = 0;
  std::uint16_t service_pack_minor = 0;
  std::uint8_t product_type = 0;  // 1 workstation, 2 domain controller, 3 server
};
std::optional<WindowsVersion> windows_version();

// uname and the C library of a POSIX host; none on Windows.
struct UnixVersion {
  std::string system;   // "Linux"
  std::string release;  // kernel release
  std::string machine;  // "x86_64"
  std::string libc;     // "glibc"; empty when unknown
  std::string libc_version;
};
std::optional<UnixVersion> unix_version();

// Fills the buffer from the system's own random generator (getrandom; BCryptGenRandom with the
// system-preferred generator on Windows).
OsResult<void> system_random(void* buffer, std::size_t size);

}  // namespace kelvo_base::os
