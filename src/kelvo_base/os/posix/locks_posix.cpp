#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kelvo_base/os/locks.hpp"

namespace kelvo_base::os {

namespace {

struct flock whole_file(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file and beyond, however it grows
  fl.l_pid = 0;  // required for open-file-description locks
  return fl;
}

}  // namespace

LockFile::~LockFile() { close(); }

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OsResult<LockFile> LockFile::open_or_create(const std::filesystem::path& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(OsError::last());
  LockFile f;
  f.fd_ = fd;
  return f;
}

namespace {

// Opens a lock file or mark without following a link at the name and without waiting on what
// stands there (O_NONBLOCK: a FIFO's open returns at once); anything but a regular file is
// refused, judged on the opened descriptor itself.
OsResult<int> open_regular_nofollow(const std::filesystem::path& p, int create) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | create, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    const OsError e = OsError::last();
    // ELOOP is a link at the name (or a path that loops); EISDIR a folder.
    struct stat st {};
    if (err == EISDIR || (err == ELOOP && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
      return std::unexpected(not_regular_file(p));
    return std::unexpected(e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const OsError e = OsError::last();
    ::close(fd);
    return std::unexpected(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(not_regular_file(p));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const OsError e = OsError::last();
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

}  // namespace

OsResult<LockFile> LockFile::open_or_create_nofollow(const std::filesystem::path& p) {
  auto fd = open_regular_nofollow(p, O_CREAT);
  if (!fd) return std::unexpected(std::move(fd).error());
  LockFile f;
  f.fd_ = *fd;
  return f;
}

OsResult<LockFile> LockFile::open_existing_nofollow(const std::filesystem::path& p) {
  auto fd = open_regular_nofollow(p, 0);
  if (!fd) return std::unexpected(std::move(fd).error());
  LockFile f;
  f.fd_ = *fd;
  return f;
}

bool LockFile::is_open() const { return fd_ >= 0; }

OsResult<std::size_t> LockFile::read(void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

OsResult<std::uint64_t> LockFile::size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(OsError::last());
  return static_cast<std::uint64_t>(st.st_size);
}

OsResult<void> LockFile::write_all(const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

OsResult<FileIdentity> LockFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(OsError::last());
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

OsResult<void> LockFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(OsError::last());
  return {};
}

OsResult<bool> LockFile::try_lock(LockMode mode) {
  struct flock fl = whole_file(mode == LockMode::Exclusive ? F_WRLCK : F_RDLCK);
  for (;;) {
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return std::unexpected(OsError::last());
  }
}

void LockFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool is_lock_violation(const OsError& e) { return e.is_windows(33); }

bool lock_conflicts(const std::filesystem::path& p, LockMode mode) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // Asking with a write lock finds any holder; with a read lock only a writer conflicts.
  struct flock fl = whole_file(mode == LockMode::Exclusive ? F_WRLCK : F_RDLCK);
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0 && fl.l_type != F_UNLCK;
}

}  // namespace kelvo_base::os
