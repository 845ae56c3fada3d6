/*
 * Makes the odd file-system objects that tests plant, each through the system's own call. The
 * makers share one convention: an empty string means the object was made, and other text is the
 * reason it was not, so a caller can report it or skip. endless_files builds on them, so its
 * entries answer in the same way.
 */
#include "support/links.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kelvo_test {

std::string make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  // Unprivileged creation needs developer mode; without it the error says so.
  constexpr DWORD kAllowUnprivileged = 0x2;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), kAllowUnprivileged))
    return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
  // Wine reports success without making anything.
  const DWORD attrs = GetFileAttributesW(link.c_str());
  // The attributes asked for are those of the link itself, not of what it points to, so a link to
  // a missing target still passes here.
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return "CreateSymbolicLinkW reported success but made no link";
  return {};
#else
  if (::symlink(target.c_str(), link.c_str()) == 0) return {};
  return std::strerror(errno);
#endif
}

std::string make_fifo(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return "Windows file systems have no FIFOs";
#else
  if (::mkfifo(path.c_str(), 0600) == 0) return {};
  return std::strerror(errno);
#endif
}

std::string make_device(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return "Windows file systems have no device nodes";
#else
  // Linux's zero device: 1, 5.
  if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) return {};
  return std::strerror(errno);
#endif
}

std::vector<EndlessFile> endless_files() {
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // EndlessFile.
  return {
      {"a FIFO", [](const std::filesystem::path& p) { return make_fifo(p); }},
#ifndef _WIN32
      {"a link to /dev/zero", [](const std::filesystem::path& p) { return make_symlink("/dev/zero", p); }},
#endif
  };
}

}  // namespace kelvo_test
