#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_base/os/file_status.hpp"

namespace kelvo_base::os {
namespace {

std::unexpected<OsError> errno_failure() { return std::unexpected(OsError::from_errno(errno)); }

// Removes everything inside the open folder `dir_fd`; entries are examined without following
// links, and sub-folders are opened relative to their parent with O_NOFOLLOW, so a link
// swapped in meanwhile is never entered.
OsResult<void> clear_folder(int dir_fd) {
  int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return errno_failure();
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    int err = errno;
    ::close(list_fd);
    return std::unexpected(OsError::from_errno(err));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return errno_failure();
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno_failure();
    }
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return errno_failure();
      auto cleared = clear_folder(child);
      ::close(child);
      if (!cleared) return cleared;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno_failure();
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno_failure();
    }
  }
  return {};
}

}  // namespace

OsResult<FileStatus> status_follow(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return errno_failure();
  FileStatus s;
  if (S_ISREG(st.st_mode)) {
    s.type = FileType::Regular;
    s.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    s.type = FileType::Directory;
  }
  s.last_write.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  s.last_write.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return s;
}

OsResult<void> create_directory_new(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0777) != 0) return errno_failure();
  return {};
}

OsResult<void> remove_tree(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno_failure();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0) return errno_failure();
    return {};
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_failure();
  auto cleared = clear_folder(fd);
  ::close(fd);
  if (!cleared) return cleared;
  if (::rmdir(p.c_str()) != 0) return errno_failure();
  return {};
}

OsResult<std::filesystem::path> link_target(const std::filesystem::path& p) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return errno_failure();
    // A text that fills the buffer may have been cut: read it again into a larger one.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(target);
    }
    if (target.size() >= 65536) return std::unexpected(OsError::from_errno(ENAMETOOLONG));
    target.resize(target.size() * 2);
  }
}

OsResult<void> create_link(const std::filesystem::path& target, const std::filesystem::path& at, bool folder) {
  (void)folder;  // a POSIX link leads to whatever is there
  if (::symlink(target.c_str(), at.c_str()) != 0) return errno_failure();
  return {};
}

namespace {

// The rights the owner needs of a regular file or folder; none of anything else. A program
// counts as having lost them by its read and write rights alone (a package may ship one without
// the run right); once given back it gets the run right too.
mode_t owner_rights_needed(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return S_IRWXU;
  if (S_ISREG(st.st_mode)) return S_IRUSR | S_IWUSR;
  return 0;
}

}  // namespace

bool owner_rights_missing(const std::filesystem::path& p, bool program) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  (void)program;
  const mode_t needed = owner_rights_needed(st);
  return (st.st_mode & needed) != needed;
}

OsResult<void> give_owner_rights(const std::filesystem::path& p, bool program) {
  // The entry is opened as itself (a link at the name opens the link), and its mode changed
  // through that very descriptor, so that nothing put at the name meanwhile is changed.
  const int fd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_failure();
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } const closing{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_failure();
  const mode_t needed = owner_rights_needed(st);
  if (st.st_uid != ::geteuid() || (st.st_mode & needed) == needed) return {};
  const mode_t given = needed | (program && S_ISREG(st.st_mode) ? S_IXUSR : 0);
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(by_descriptor.c_str(), (st.st_mode & 07777) | given) != 0) return errno_failure();
  return {};
}

}  // namespace kelvo_base::os
