#pragma once
// An OS-level I/O error as a plain value: the code the system gave (a Windows system error
// code or an errno value), the class it belongs to and its text. The classification tables
// are pure functions of the code, so both the Windows and the errno tables can be tested on
// either platform.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace kelvo_base::os {

enum class IoClass {
  Other,
  NotFound,
  PermissionDenied,
  ReadOnlyFilesystem,
  StorageFull,
  QuotaExceeded,
  ResourceBusy,
  ExecutableFileBusy,
  TimedOut,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  AlreadyExists,
  AddrInUse,
};

// Where a code comes from: the two families number their errors apart.
enum class CodeFamily { None, Windows, Errno };

struct OsError {
  CodeFamily family = CodeFamily::None;
  std::int32_t code = 0;  // meaningful only when family != None
  IoClass klass = IoClass::Other;
  std::string text;       // the complete text, e.g. "... (os error 2)"

  bool has_code() const { return family != CodeFamily::None; }
  bool is_windows(std::int32_t c) const { return family == CodeFamily::Windows && code == c; }

  // An error from a Windows system error code; the text comes from the system's message
  // table where there is one (FormatMessageW on Windows), else a fixed fallback.
  static OsError windows(std::int32_t code);
  // An error from an errno value; the text is strerror's followed by " (os error N)".
  static OsError from_errno(int err);
  // An error detected by a reader itself: a class and its own text, no code.
  static OsError custom(IoClass klass, std::string text);
  // The error of the calling thread's last failed system call (GetLastError / errno).
  static OsError last();
  // A failure that the standard library reported (a folder listing): Windows system codes come
  // in the system category on Windows, errno values everywhere else.
  static OsError from_error_code(const std::error_code& ec);
};

IoClass classify_windows_code(std::int32_t code);
IoClass classify_errno(int err);
// The plain description of a class, as a class-only error shows it.
const char* class_description(IoClass klass);

}  // namespace kelvo_base::os
