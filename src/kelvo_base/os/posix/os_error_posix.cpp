#include <cerrno>
#include <cstring>
#include <string>

#include "kelvo_base/os/os_error.hpp"

namespace kelvo_base::os {

OsError OsError::from_errno(int err) {
  OsError e;
  e.family = CodeFamily::Errno;
  e.code = err;
  e.klass = classify_errno(err);
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  e.text = std::string(text) + " (os error " + std::to_string(err) + ")";
  return e;
}

OsError OsError::windows(std::int32_t code) {
  // There is no Windows message table here; the fallback form names the code.
  OsError e;
  e.family = CodeFamily::Windows;
  e.code = code;
  e.klass = classify_windows_code(code);
  e.text = "OS Error " + std::to_string(code) + " (os error " + std::to_string(code) + ")";
  return e;
}

OsError OsError::last() { return from_errno(errno); }

OsError OsError::from_error_code(const std::error_code& ec) { return from_errno(ec.value()); }

}  // namespace kelvo_base::os
