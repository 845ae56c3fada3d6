/*
 * Sorts raw system error numbers into the platform-neutral IoClass, gives each class a fixed
 * English description, and builds errors that have no system code. Windows codes and errno values
 * go through separate tables because the same number can differ in meaning: 5 is access denied on
 * Windows but an I/O error as a Linux errno. A number missing from its table becomes Other. The
 * functions keep no state and make no system calls.
 */
#include "kelvo_base/os/os_error.hpp"

#include <cerrno>

namespace kelvo_base::os {

// The codes are written as plain numbers, without a Windows header, so this table also builds and
// runs on Linux.
IoClass classify_windows_code(std::int32_t code) {
  switch (code) {
    case 2: case 3: case 15: case 53: case 67:
      return IoClass::NotFound;
    case 5: case 10013:
      return IoClass::PermissionDenied;
    case 19:
      return IoClass::ReadOnlyFilesystem;
    case 39: case 112:
      return IoClass::StorageFull;
    case 1295: case 10069:
      return IoClass::QuotaExceeded;
    case 170:
      return IoClass::ResourceBusy;
    case 121: case 258: case 594: case 995: case 1053: case 1121: case 1460: case 5910:
    case 7012: case 7040: case 8014: case 8226: case 9705: case 10060: case 13805:
    case 15402: case 15403:
      return IoClass::TimedOut;
    case 80: case 183:  // file exists, already exists
      return IoClass::AlreadyExists;
    case 10048:
      return IoClass::AddrInUse;
    default:
      return IoClass::Other;
  }
}

IoClass classify_errno(int err) {
  switch (err) {
    case ENOENT: return IoClass::NotFound;
    case EACCES:
    case EPERM: return IoClass::PermissionDenied;
    case EROFS: return IoClass::ReadOnlyFilesystem;
    case ENOSPC: return IoClass::StorageFull;
#ifdef EDQUOT
    case EDQUOT: return IoClass::QuotaExceeded;
#endif
    case EBUSY: return IoClass::ResourceBusy;
    case ETXTBSY: return IoClass::ExecutableFileBusy;
    case ETIMEDOUT: return IoClass::TimedOut;
    case EINTR: return IoClass::Interrupted;
    case EEXIST: return IoClass::AlreadyExists;
    case EADDRINUSE: return IoClass::AddrInUse;
    default: return IoClass::Other;
  }
}

const char* class_description(IoClass klass) {
  switch (klass) {
    case IoClass::NotFound: return "entity not found";
    case IoClass::PermissionDenied: return "permission denied";
    case IoClass::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case IoClass::StorageFull: return "no storage space";
    case IoClass::QuotaExceeded: return "quota exceeded";
    case IoClass::ResourceBusy: return "resource busy";
    case IoClass::ExecutableFileBusy: return "executable file busy";
    case IoClass::TimedOut: return "timed out";
    case IoClass::InvalidData: return "invalid data";
    case IoClass::UnexpectedEof: return "unexpected end of file";
    case IoClass::Interrupted: return "operation interrupted";
    case IoClass::AlreadyExists: return "entity already exists";
    case IoClass::AddrInUse: return "address in use";
    // Other leaves the switch and shares the final return with any value outside the enumeration.
    case IoClass::Other: break;
  }
  return "other error";
}

// The family stays None, so has_code() is false and `code` carries no meaning; the text is kept
// exactly as given, with no number added.
OsError OsError::custom(IoClass klass, std::string text) {
  OsError e;
  e.klass = klass;
  e.text = std::move(text);
  return e;
}

}  // namespace kelvo_base::os
