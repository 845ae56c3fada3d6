// The file layer on POSIX (Linux): file descriptors, rename(2), renameat2(2), link(2), unlink(2).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_nofollow.hpp"
#include "kelvo_base/os/replace_seam.hpp"
#include "kelvo_base/kill_point.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace kelvo_base::os {

namespace fs = std::filesystem;

namespace detail {
extern std::atomic<std::uint64_t> g_bytes_read;  // files_common.cpp
void observe_durability(DurabilityCall call, const fs::path& path);  // files_common.cpp
int flush_syscall(FlushSyscall call, int fd);  // files_common.cpp: through a test's caller, if any
}  // namespace detail

namespace {

void count_read(std::size_t n) { detail::g_bytes_read.fetch_add(n, std::memory_order_relaxed); }

OsError last_error() { return OsError::from_errno(errno); }

OsResult<File> open_with(const fs::path& p, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File::adopt(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Reads and writes are capped so that the count always fits a ssize_t.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

// POSIX names are bytes; they pass through unchanged so that every existing name round-trips.
std::string path_to_utf8(const std::filesystem::path& p) { return p.native(); }

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File File::adopt(int fd) {
  File f;
  f.fd_ = fd;
  return f;
}

OsResult<File> File::open_read(const fs::path& p) { return open_with(p, O_RDONLY, 0); }

OsResult<File> File::open_read_nofollow(const fs::path& p) {
  return open_with(p, O_RDONLY | O_NOFOLLOW, 0);
}

namespace {

// Opens `p` for reading (with `flags` added) and refuses what is not a regular file.
// O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one for ever. It is
// cleared once the handle is known to be a regular file, whose reads it does not change.
OsResult<File> open_regular_with(const fs::path& p, int flags) {
  auto f = open_with(p, O_RDONLY | O_NONBLOCK | flags, 0);
  if (!f) return f;
  struct stat st;
  if (::fstat(f->native(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file(p));
  const int status = ::fcntl(f->native(), F_GETFL);
  if (status < 0 || ::fcntl(f->native(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return f;
}

}  // namespace

OsResult<File> File::open_read_regular(const fs::path& p) { return open_regular_with(p, 0); }

OsResult<File> open_read_regular_nofollow(const fs::path& p) { return open_regular_with(p, O_NOFOLLOW); }

OsResult<File> File::create_new(const fs::path& p) {
  return open_with(p, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

OsResult<File> File::create_truncate(const fs::path& p) {
  return open_with(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

OsResult<File> File::create_truncate_nofollow(const fs::path& p) {
  // No O_TRUNC here: the file is only cut once it is known to be ours to cut. O_NONBLOCK keeps
  // a FIFO at the name from holding the open.
  auto f = open_with(p, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!f) return f;
  struct stat st;
  if (::fstat(f->native(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::from_errno(EEXIST));
  if (st.st_nlink > 1) return std::unexpected(OsError::from_errno(EMLINK));
  const int flags = ::fcntl(f->native(), F_GETFL);
  if (flags < 0 || ::fcntl(f->native(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  for (;;) {
    if (::ftruncate(f->native(), 0) == 0) break;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return f;
}

bool File::is_open() const { return fd_ >= 0; }

OsResult<std::size_t> File::read(void* buffer, std::size_t size) {
  ssize_t n = ::read(fd_, buffer, size < kMaxChunk ? size : kMaxChunk);
  if (n < 0) return std::unexpected(last_error());
  count_read(static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

OsResult<std::size_t> File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return std::unexpected(OsError::from_errno(EINVAL));
  ssize_t n = ::pread(fd_, buffer, size < kMaxChunk ? size : kMaxChunk, static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(last_error());
  count_read(static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

OsResult<void> File::write_all(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size < kMaxChunk ? size : kMaxChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(OsError::custom(IoClass::Other, "failed to write whole buffer"));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

OsResult<void> File::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return std::unexpected(OsError::from_errno(EINVAL));
    ssize_t n = ::pwrite(fd_, p, size < kMaxChunk ? size : kMaxChunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(OsError::custom(IoClass::Other, "failed to write whole buffer"));
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

int system_flush(FlushSyscall call, int fd) {
  const int rc = call == FlushSyscall::FileSystem ? ::syncfs(fd) : ::fsync(fd);
  return rc == 0 ? 0 : errno;
}

OsResult<void> File::flush() {
  for (;;) {
    const int err = detail::flush_syscall(FlushSyscall::File, fd_);
    if (err == 0) return {};
    if (err != EINTR) return std::unexpected(OsError::from_errno(err));
  }
}

void File::start_writeback() {
#ifdef __linux__
  // Offset 0 and length 0 cover the whole file; only pages still dirty are queued.
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

OsResult<std::uint64_t> File::size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

OsResult<File> File::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  return File::adopt(fd);
}

void File::close() {
  if (fd_ >= 0) {
    // The descriptor is gone even when close reports an error; retrying would close another.
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

std::atomic<ReplaceSyscallCaller> g_replace_syscall_caller{nullptr};

}  // namespace

int system_replace(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void set_replace_syscall_caller(ReplaceSyscallCaller caller) {
  g_replace_syscall_caller.store(caller, std::memory_order_release);
}

OsResult<void> rename_replace(const fs::path& from, const fs::path& to) {
  const ReplaceSyscallCaller caller = g_replace_syscall_caller.load(std::memory_order_acquire);
  if (const int err = caller ? caller(from, to) : system_replace(from, to); err != 0)
    return std::unexpected(OsError::from_errno(err));
  return {};
}

namespace {

std::atomic<RenameSyscallCaller> g_rename_syscall_caller{nullptr};

int rename_syscall(RenameSyscall call, const fs::path& from, const fs::path& to) {
  if (RenameSyscallCaller caller = g_rename_syscall_caller.load(std::memory_order_acquire))
    return caller(call, from, to);
  return system_rename(call, from, to);
}

// Link errors that say this volume cannot give the file a second name (FAT and exFAT answer
// EPERM, some FUSE and network file systems EOPNOTSUPP or ENOSYS, a file at the link limit
// EMLINK), so that the rename itself may still work; any other error ends the move.
bool link_unavailable(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }

bool same_node(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// pread that repeats an interrupted call; -1 on an error.
ssize_t read_some_at(int fd, char* buffer, std::size_t size, off_t at) {
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, size, at);
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::atomic<std::size_t> g_fill_chunk{1024 * 1024};

// Copies every byte of `from` (read from its start) to the same places of `to`; 0 or the
// errno value.
int copy_bytes(int from, int to) {
  static constexpr std::size_t kChunk = 1024 * 1024;
  std::vector<char> buffer(kChunk);
  for (off_t at = 0;;) {
    const ssize_t got = read_some_at(from, buffer.data(), kChunk, at);
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::pwrite(to, buffer.data() + put, static_cast<std::size_t>(got - put), at + put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;
      put += n;
    }
    at += got;
  }
}

// A link (or anything but a regular file) moved where neither the flag nor a second name
// exists. The name is reserved first by an exclusive creation, which every volume keeps (it
// fails when the name is taken), and the source renamed onto the reservation only while the
// name still holds that very file, unwritten. Another program that writes into the reservation
// while the rename runs gets its bytes back at the name and the source stays where it was.
OsResult<void> rename_onto_reserved_file(const fs::path& from, const fs::path& to) {
  int fd;
  do {
    fd = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  struct stat made;
  if (::fstat(fd, &made) != 0) {
    const OsError error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  // The reservation goes only while it is still the one made and nothing was written into it.
  const auto take_back = [&] {
    struct stat now;
    if (::lstat(to.c_str(), &now) == 0 && same_node(now, made) && now.st_size == 0) (void)::unlink(to.c_str());
    ::close(fd);
  };
  struct stat now;
  if (::lstat(to.c_str(), &now) != 0 || !same_node(now, made) || now.st_size != 0) {
    // Replaced, removed or written by another program: the name is theirs now.
    ::close(fd);
    return std::unexpected(OsError::from_errno(EEXIST));
  }
  const int moved = rename_syscall(RenameSyscall::Plain, from, to);
  if (moved != 0) {
    take_back();
    return std::unexpected(OsError::from_errno(moved));
  }
  // A program that opened the reservation by its name may have written into it up to the
  // rename: those bytes are its file, which the rename took off the name. The source goes back
  // and the bytes come back at the name, as a file of their own.
  struct stat replaced;
  if (::fstat(fd, &replaced) != 0 || replaced.st_size == 0) {
    ::close(fd);
    return {};
  }
  if (const int back = rename_syscall(RenameSyscall::Plain, to, from); back != 0) {
    ::close(fd);
    return std::unexpected(OsError::from_errno(back));
  }
  int again;
  do {
    again = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (again < 0 && errno == EINTR);
  // The bytes are the other program's: the move answers that the name was taken, or why they
  // could not be given back.
  int err = again < 0 ? errno : EEXIST;
  if (again >= 0) {
    err = copy_bytes(fd, again);
    if (err == 0) err = EEXIST;
    ::close(again);
  }
  ::close(fd);
  return std::unexpected(OsError::from_errno(err));
}

// Appends every byte of `from` (read from its start) to `to`, a new file opened for appending,
// a part at a time (the kill point "rename.fill-part" after each part but the last); 0 or the
// errno value. Where `to` holds anything but what was appended (another program wrote into it
// through its name), the part just appended is taken off again while it is still the end of
// the file, nothing more is appended, and the answer is EEXIST.
int append_copy(int from, int to) {
  const std::size_t chunk = g_fill_chunk.load(std::memory_order_relaxed);
  std::vector<char> buffer(chunk);
  for (off_t at = 0;;) {
    const ssize_t got = read_some_at(from, buffer.data(), chunk, at);
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (at > 0) kill_point::reach("rename.fill-part");
    ssize_t put = 0;
    off_t end = at;
    while (put < got) {
      const ssize_t n = ::write(to, buffer.data() + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;
      put += n;
      end = ::lseek(to, 0, SEEK_CUR);
      if (end < 0) return errno;
    }
    if (end != at + got) {
      // Another program's bytes came first: this part lies after them, at [end - got, end).
      struct stat now;
      if (::fstat(to, &now) == 0 && now.st_size == end) {
        std::vector<char> landed(static_cast<std::size_t>(got));
        if (read_some_at(to, landed.data(), landed.size(), end - got) == got &&
            std::memcmp(landed.data(), buffer.data(), landed.size()) == 0)
          (void)::ftruncate(to, end - got);
      }
      return EEXIST;
    }
    at += got;
  }
}

// Whether the two open files hold the same bytes (read from the start); false on a read error.
bool same_bytes(int a, int b) {
  static constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> left(kChunk), right(kChunk);
  for (off_t at = 0;;) {
    const ssize_t got = read_some_at(a, left.data(), kChunk, at);
    if (got < 0 || read_some_at(b, right.data(), static_cast<std::size_t>(got), at) != got) return false;
    if (got == 0) return read_some_at(b, right.data(), 1, at) == 0;
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(got)) != 0) return false;
    at += got;
  }
}

// A regular file moved where neither the flag nor a second name exists: the name is written by
// an exclusive creation (which fails when it is taken) and filled in place with the source's
// bytes, permissions and times; the source goes once the copy is on the disk. Nothing is ever
// renamed onto the name, so what another program makes there (by an exclusive creation, by its
// own write-then-rename, by a rewrite through the name) is never replaced: a file renamed over
// the copy, or bytes written into it, make the name theirs and the source stays (or comes back)
// where it was. A stop part-way leaves the source whole and, at the name, a copy of its first
// bytes (all of them once flushed).
OsResult<void> fill_new_file(const fs::path& from, const fs::path& to, const struct stat& source_stat) {
  int source;
  do {
    source = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (source < 0 && errno == EINTR);
  if (source < 0) return std::unexpected(last_error());
  struct stat opened;
  if (::fstat(source, &opened) != 0 || !same_node(opened, source_stat) || !S_ISREG(opened.st_mode)) {
    ::close(source);
    return std::unexpected(OsError::from_errno(ENOENT));
  }
  int fd;
  do {
    fd = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const OsError error = last_error();
    ::close(source);
    return std::unexpected(error);
  }
  struct stat made;
  const auto ours_at_name = [&] {
    struct stat now;
    return ::lstat(to.c_str(), &now) == 0 && same_node(now, made);
  };
  // A failed copy goes from the name only while the name still holds it.
  const auto give_up = [&](int err) {
    if (ours_at_name()) (void)::unlink(to.c_str());
    ::close(fd);
    ::close(source);
    return std::unexpected(OsError::from_errno(err));
  };
  if (::fstat(fd, &made) != 0) return give_up(errno);
  kill_point::reach("rename.fill-created");
  // The bytes are appended, so that a program that rewrites the name (opens it, creating or
  // truncating, and writes) right after the creation is never written over: its bytes stay
  // where it put them and the copy's land after them, which the fill sees (a part does not end
  // where the source's does), takes back and leaves the name to that program.
  if (const int err = append_copy(source, fd); err != 0) {
    if (err != EEXIST) return give_up(err);
    ::close(fd);
    ::close(source);
    return std::unexpected(OsError::from_errno(EEXIST));
  }
  const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
  (void)::fchmod(fd, opened.st_mode & 07777);
  (void)::futimens(fd, times);
  for (;;) {
    const int err = detail::flush_syscall(FlushSyscall::File, fd);
    if (err == 0) break;
    if (err != EINTR) return give_up(err);
  }
  // The copy counts only while it is still at the name and holds the source's bytes: another
  // program's file renamed over it, or its bytes written into it through the name, are its
  // own now, and the source stays.
  if (!ours_at_name() || !same_bytes(source, fd)) {
    ::close(fd);
    ::close(source);
    return std::unexpected(OsError::from_errno(EEXIST));
  }
  kill_point::reach("rename.fill-flushed");
  // The source is removed by its name: only while that name still holds the file copied, so
  // that another program's file renamed over the source meanwhile is not the one removed (the
  // copy of what it replaced goes from `to`, and the move fails as not found).
  struct stat at_source;
  if (::lstat(from.c_str(), &at_source) != 0 || !same_node(at_source, opened)) {
    (void)give_up(ENOENT);
    return std::unexpected(OsError::from_errno(ENOENT));
  }
  if (const int removed = rename_syscall(RenameSyscall::Unlink, fs::path(), from); removed != 0) {
    (void)give_up(removed);
    return std::unexpected(OsError::from_errno(removed));
  }
  // What another program did to the name up to the source's removal is seen now: the source's
  // bytes, still open, come back at its name, and the name stays theirs.
  if (ours_at_name() && same_bytes(source, fd)) {
    ::close(fd);
    ::close(source);
    return {};
  }
  int back;
  do {
    back = ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (back < 0 && errno == EINTR);
  int err = back < 0 ? errno : copy_bytes(source, back);
  if (back >= 0) {
    (void)::fchmod(back, opened.st_mode & 07777);
    (void)::futimens(back, times);
    if (err == 0) err = detail::flush_syscall(FlushSyscall::File, back);
    ::close(back);
  }
  ::close(fd);
  ::close(source);
  return std::unexpected(OsError::from_errno(err == 0 ? EEXIST : err));
}

// A folder moved where the flag is refused. The name is reserved by making an empty folder
// there, which every volume does exclusively, and marked at once (see kReservationMark); the
// source is renamed onto it only while the name still holds that very folder, with nothing in
// it but the mark, which goes right before the rename: only in that instant can another
// program's rename put its own empty folder there. The rename itself refuses a reservation that
// another program filled in the meantime (a folder is renamed onto an empty folder only).
OsResult<void> rename_onto_reserved_folder(const fs::path& from, const fs::path& to) {
  if (const int made_err = rename_syscall(RenameSyscall::Reserve, fs::path(), to); made_err != 0)
    return std::unexpected(OsError::from_errno(made_err));
  const fs::path mark = to / std::string(kReservationMark);
  struct stat made;
  if (::lstat(to.c_str(), &made) != 0 || !S_ISDIR(made.st_mode)) return std::unexpected(OsError::from_errno(EEXIST));
  if (const int marked = rename_syscall(RenameSyscall::Mark, fs::path(), mark); marked != 0) {
    // rmdir takes away only an empty folder, and only this one is ours.
    struct stat still;
    if (::lstat(to.c_str(), &still) == 0 && same_node(still, made)) (void)::rmdir(to.c_str());
    return std::unexpected(OsError::from_errno(marked == ENOTDIR || marked == ENOENT ? EEXIST : marked));
  }
  struct stat mark_made;
  const bool mark_known = ::lstat(mark.c_str(), &mark_made) == 0 && S_ISREG(mark_made.st_mode);
  const auto mark_is_ours = [&] {
    struct stat now;
    return mark_known && ::lstat(mark.c_str(), &now) == 0 && same_node(now, mark_made);
  };
  // The reservation may have been replaced before the mark went in: then the mark lies in
  // another program's folder, and goes from there.
  struct stat now;
  if (::lstat(to.c_str(), &now) != 0 || !same_node(now, made)) {
    if (mark_is_ours()) (void)::unlink(mark.c_str());
    return std::unexpected(OsError::from_errno(EEXIST));
  }
  const auto take_back = [&] {
    struct stat still;
    if (::lstat(to.c_str(), &still) == 0 && same_node(still, made)) {
      if (mark_is_ours()) (void)::unlink(mark.c_str());
      (void)::rmdir(to.c_str());
    }
  };
  if (!mark_is_ours()) {
    take_back();
    return std::unexpected(OsError::from_errno(EEXIST));
  }
  if (const int unmarked = rename_syscall(RenameSyscall::Unlink, fs::path(), mark); unmarked != 0) {
    take_back();
    return std::unexpected(OsError::from_errno(unmarked));
  }
  const int moved = rename_syscall(RenameSyscall::Plain, from, to);
  if (moved == 0) return {};
  // rmdir takes away only an empty folder, and only this one is ours.
  if (::lstat(to.c_str(), &now) == 0 && same_node(now, made)) (void)::rmdir(to.c_str());
  // What another program put into or at the reservation is refused like a taken name.
  if (moved == ENOTEMPTY || moved == EEXIST || moved == ENOTDIR || moved == EISDIR)
    return std::unexpected(OsError::from_errno(EEXIST));
  return std::unexpected(OsError::from_errno(moved));
}

// The move where the no-replace flag is refused.
OsResult<void> rename_noreplace_without_flag(const fs::path& from, const fs::path& to) {
  struct stat source;
  if (::lstat(from.c_str(), &source) != 0) return std::unexpected(last_error());
  if (S_ISDIR(source.st_mode)) return rename_onto_reserved_folder(from, to);
  // The link is the atomic claim of the name: it fails with EEXIST when the name is taken.
  const int linked = rename_syscall(RenameSyscall::Link, from, to);
  if (linked == 0) {
    if (::unlink(from.c_str()) == 0) return {};
    const int err = errno;
    // The file keeps its old name alone, as if nothing had happened; the second name goes
    // only while it is still this file.
    struct stat added;
    if (::lstat(to.c_str(), &added) == 0 && added.st_dev == source.st_dev && added.st_ino == source.st_ino)
      (void)::unlink(to.c_str());
    return std::unexpected(OsError::from_errno(err));
  }
  if (!link_unavailable(linked)) return std::unexpected(OsError::from_errno(linked));
  if (S_ISREG(source.st_mode)) return fill_new_file(from, to, source);
  return rename_onto_reserved_file(from, to);
}

}  // namespace

int system_rename(RenameSyscall call, const fs::path& from, const fs::path& to) {
  int rc = 0;
  switch (call) {
    case RenameSyscall::NoReplace:
      // Through the system call itself, so that no C library without the wrapper can turn it
      // into a link-and-unlink that folders do not support.
      rc = static_cast<int>(
          ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
      break;
    case RenameSyscall::Link:
      // Flags 0: a link at `from` gets a second name as itself, never its target.
      rc = ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0);
      break;
    case RenameSyscall::Plain:
      rc = ::rename(from.c_str(), to.c_str());
      break;
    case RenameSyscall::Reserve:
      rc = ::mkdir(to.c_str(), 0777);
      break;
    case RenameSyscall::Mark:
      rc = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (rc >= 0) rc = ::close(rc);
      break;
    case RenameSyscall::Unlink:
      rc = ::unlink(to.c_str());
      break;
  }
  return rc == 0 ? 0 : errno;
}

void set_fill_chunk(std::size_t bytes) { g_fill_chunk.store(bytes == 0 ? 1024 * 1024 : bytes, std::memory_order_relaxed); }

void set_rename_syscall_caller(RenameSyscallCaller caller) {
  g_rename_syscall_caller.store(caller, std::memory_order_release);
}

OsResult<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  const int err = rename_syscall(RenameSyscall::NoReplace, from, to);
  if (err == 0) return {};
  // EINVAL: the file system does not take the flag (it also answers a folder moved into
  // itself, which the plain rename then refuses the same way). ENOSYS: a kernel, or a
  // sandbox's system-call filter, without renameat2.
  if (err == EINVAL || err == ENOSYS) return rename_noreplace_without_flag(from, to);
  return std::unexpected(OsError::from_errno(err));
}

OsResult<void> remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

OsResult<void> create_hard_link(const fs::path& existing, const fs::path& link) {
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

OsResult<void> sync_folder(const fs::path& folder) {
  detail::observe_durability(DurabilityCall::FolderFlush, folder);
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  int err;
  do {
    err = detail::flush_syscall(FlushSyscall::File, fd);
  } while (err == EINTR);
  ::close(fd);
  // Some file systems cannot flush a folder at all; their entries are as durable as they get.
  if (err != 0 && err != EINVAL) return std::unexpected(OsError::from_errno(err));
  return {};
}

OsResult<void> WriteBarrier::sync() const {
  // One syncfs per file system: it writes back every dirty page and every metadata change of
  // that file system, the entries of new files and folders included.
  std::vector<dev_t> flushed;
  for (std::size_t at = 0; at < names_.size();) {
    const std::size_t end = names_.find('\0', at);
    const fs::path path(names_.substr(at, end - at));
    at = end + 1;
    detail::observe_durability(DurabilityCall::Barrier, path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    bool seen = false;
    for (const dev_t device : flushed) seen = seen || device == st.st_dev;
    if (seen) continue;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    const int err = detail::flush_syscall(FlushSyscall::FileSystem, fd);
    ::close(fd);
    if (err != 0) return std::unexpected(OsError::from_errno(err));
    flushed.push_back(st.st_dev);
  }
  return {};
}

OsResult<void> create_directories(const fs::path& folder) {
  if (folder.empty()) return std::unexpected(OsError::from_errno(ENOENT));
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(OsError::from_errno(EEXIST));
  }
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    auto made = os::create_directories(parent);
    if (!made) return made;
  }
  if (::mkdir(folder.c_str(), 0777) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(OsError::from_errno(err));
  }
  return {};
}

namespace {

// Whether a name's bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool listed_name_is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t value = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      value = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      value = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      value = c & 0x07u;
    } else {
      return false;
    }
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    if ((extra == 2 && value < 0x800) || (extra == 3 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

OsResult<std::vector<ListedEntry>> list_folder(const fs::path& folder) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const OsError error = last_error();
    ::close(dir_fd);
    return std::unexpected(error);
  }
  std::vector<ListedEntry> out;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) {
        const OsError error = last_error();
        ::closedir(dir);
        return std::unexpected(error);
      }
      break;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      const OsError error = last_error();
      ::closedir(dir);
      return std::unexpected(error);
    }
    ListedEntry entry;
    entry.name = fs::path(std::string(name));
    entry.unicode_name = listed_name_is_utf8(name);
    if (S_ISLNK(st.st_mode)) {
      entry.type = ListedType::Link;
    } else if (S_ISDIR(st.st_mode)) {
      entry.type = ListedType::Directory;
    } else if (S_ISREG(st.st_mode)) {
      entry.type = ListedType::Regular;
      entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

OsResult<FileAttributes> attributes_nofollow(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_error());
  FileAttributes a;
  a.is_directory = S_ISDIR(st.st_mode);
  a.is_link = S_ISLNK(st.st_mode);
  a.readonly = !a.is_link && (st.st_mode & S_IWUSR) == 0;
  return a;
}

OsResult<FileIdentity> identity_nofollow(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_error());
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

OsResult<void> set_readonly(const fs::path& p, bool readonly) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_error());
  // chmod would change a link's target; a link itself has no mode to change.
  if (S_ISLNK(st.st_mode)) return std::unexpected(OsError::from_errno(EOPNOTSUPP));
  mode_t mode = st.st_mode & 07777;
  mode = readonly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (::fchmodat(AT_FDCWD, p.c_str(), mode, 0) != 0) return std::unexpected(last_error());
  return {};
}

OsResult<void> set_executable(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_error());
  if (S_ISLNK(st.st_mode)) return std::unexpected(OsError::from_errno(EOPNOTSUPP));
  const mode_t mode = st.st_mode & 07777;
  if (::fchmodat(AT_FDCWD, p.c_str(), mode | ((mode & 0444) >> 2), 0) != 0) return std::unexpected(last_error());
  return {};
}

OsResult<fs::path> current_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return fs::path(buf);
    }
    if (errno != ERANGE || buf.size() > (std::size_t{1} << 20)) return std::unexpected(last_error());
    buf.resize(buf.size() * 2);
  }
}

OsResult<fs::path> absolute(const fs::path& p) {
  if (p.empty()) return std::unexpected(OsError::from_errno(ENOENT));
  if (p.is_absolute()) return p;
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(cwd.error());
  return *cwd / p;
}

}  // namespace kelvo_base::os
