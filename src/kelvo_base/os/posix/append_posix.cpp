#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kelvo_base/os/append.hpp"

namespace kelvo_base::os {

OsResult<void> append_to_file(const std::filesystem::path& p, std::string_view bytes) {
  // Never through a link, and never waiting on a FIFO (without a reader its open would wait
  // for one): the lines go only into a regular file of that name.
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(OsError::last());
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(not_regular_file(p));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    OsError e = OsError::last();
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OsError e = OsError::last();
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(OsError::last());
  return {};
}

}  // namespace kelvo_base::os
