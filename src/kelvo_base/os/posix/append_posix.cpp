#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kelvo_base/os/append.hpp"

namespace kelvo_base::os {

OsResult<void> append_to_file(const std::filesystem::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(OsError::last());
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
