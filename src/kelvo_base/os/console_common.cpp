/*
 * Builds an argument from text and moves raw bytes through the C stdio streams, where a failure
 * comes back as an errno-based error, or EIO when stdio failed without setting errno.
 */
#include <cerrno>
#include <cstdio>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/console.hpp"

namespace kelvo_base::os {

ProcessArgument ProcessArgument::from_utf8(std::string_view text) {
  ProcessArgument a;
  a.text = std::string(text);
  a.unicode = !legacy_json::check_utf8(text).has_value();
  a.path = path_from_utf8(text);
  return a;
}

OsResult<void> write_std(StdStream stream, std::string_view bytes) {
  std::FILE* f = stream == StdStream::Out ? stdout : stderr;
  errno = 0;
  const std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Saved before `fflush` can overwrite errno; a short write is reported ahead of a failed flush.
  const int write_errno = errno;
  const bool flushed = std::fflush(f) == 0;
  const int flush_errno = errno;
  if (written != bytes.size()) return std::unexpected(OsError::from_errno(write_errno ? write_errno : EIO));
  if (!flushed) return std::unexpected(OsError::from_errno(flush_errno ? flush_errno : EIO));
  return {};
}

OsResult<StdinRead> read_stdin(std::size_t limit) {
  StdinRead out;
  char buffer[65536];
  for (;;) {
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    if (got > 0) {
      // Cannot wrap, since at most `room` bytes are appended. With limit 10, exactly ten bytes of
      // input are not truncated, eleven are.
      const std::size_t room = limit - out.bytes.size();
      if (got > room) {
        out.bytes.append(buffer, room);
        out.truncated = true;
        return out;
      }
      out.bytes.append(buffer, got);
    }
    if (got < sizeof buffer) {
      if (std::ferror(stdin)) {
        if (errno == EINTR) {
          // The flag is sticky: left set, a later plain end of input would be reported as EIO.
          std::clearerr(stdin);
          continue;
        }
        return std::unexpected(OsError::from_errno(errno ? errno : EIO));
      }
      return out;
    }
  }
}

}  // namespace kelvo_base::os
