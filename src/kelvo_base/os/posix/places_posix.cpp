// What a folder is to the system on Linux: statx's mount-root attribute and the devices of a
// folder and its parent, the owner's uid, and the folders of the file-system hierarchy.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/places.hpp"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace kelvo_base::os {

namespace fs = std::filesystem;

namespace detail {

std::vector<SystemFolder> host_system_folders() {
  std::vector<SystemFolder> out;
  // The system's own trees: nothing in them is a user's save folder or settings file.
  for (const char* tree : {"/bin", "/boot", "/dev", "/efi", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc",
                           "/run", "/sbin", "/sys", "/usr", "/var/cache", "/var/lib", "/var/log", "/var/spool"})
    out.push_back({tree, SystemFolder::Tree});
  // Folders that hold everyone's places: only the folder itself is the system's.
  for (const char* itself : {"/", "/home", "/media", "/mnt", "/opt", "/root", "/snap", "/srv", "/tmp", "/var",
                             "/var/home", "/var/tmp"})
    out.push_back({itself, SystemFolder::Itself});
  // The users' places within the system's trees: shared memory, removable drives, each user's
  // runtime folder.
  for (const char* open : {"/dev/shm", "/run/media", "/run/user"}) out.push_back({open, SystemFolder::Open});
  // The user's home folder itself (its folders are the user's own).
  if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/')
    out.push_back({user->pw_dir, SystemFolder::Itself});
  if (const auto home = environment_variable("HOME"); home && home->starts_with('/'))
    out.push_back({*home, SystemFolder::Itself});
  return out;
}

}  // namespace detail

OsResult<bool> is_volume_root(const fs::path& p) {
  struct statx at {};
  int rc;
  do {
    rc = ::statx(AT_FDCWD, p.c_str(), 0, STATX_INO, &at);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(OsError::from_errno(errno));
  if ((at.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (at.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return true;
  // Kernels before 5.8 have no such attribute: a mount point's device differs from its
  // parent's, and "/" is its own parent.
  struct stat self {}, parent {};
  if (::stat(p.c_str(), &self) != 0) return std::unexpected(OsError::from_errno(errno));
  if (!S_ISDIR(self.st_mode)) return false;
  if (::stat((p / "..").c_str(), &parent) != 0) return std::unexpected(OsError::from_errno(errno));
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

OsResult<Ownership> ownership(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(OsError::from_errno(errno));
  return st.st_uid == ::geteuid() ? Ownership::CurrentUser : Ownership::OtherUser;
}

}  // namespace kelvo_base::os
