/*
 * Translates error enums to stable text codes and back, and builds error values from messages or
 * operating system failures. Each code table is indexed by its enum's numeric value, so `code`
 * reads it directly and the reverse functions search it. For a system failure, `io` derives a
 * broad kind and, where one applies, a finer reason from the same `OsError`, independently of each
 * other.
 */
#include "kelvo_base/error.hpp"

#include <array>

namespace kelvo_base {
namespace {

// The order must follow the enum, whose values start at 1: "cancelled" is at index 14 and stands
// for value 15. Too many strings fail to compile, but too few leave empty codes at the end.
constexpr std::array<std::string_view, kErrorKindCount> kKindCodes = {
    "invalid_input",       "encrypted_input",   "missing_key",       "unsupported_format",
    "unsupported_revision", "incompatible_target", "artifact_integrity", "invalid_settings",
    "storage_full",        "permission_denied", "busy",              "recovery_required",
    "native_preflight",    "preparation_failed", "cancelled",        "internal",
};

// This table and the two after it follow enums that start at 0, so index and value are equal.
constexpr std::array<std::string_view, kSubjectCount> kSubjectCodes = {
    "selected_input", "installed_data", "package", "settings",
    "destination",    "optional_enhancement", "runtime",
};

constexpr std::array<std::string_view, kErrorOperationCount> kOperationCodes = {
    "request_validation", "lock_inspection", "recognize",       "spool",
    "identify",           "extract",         "verify",          "repair",
    "prepare",            "preflight",       "package_verify",  "runtime_query",
    "device_query",       "required_assets", "interior_sun",    "native_helper",
    "optional_download",  "optional_import", "install",         "update",
    "restore",            "package_replace", "activate",        "settings_load",
    "settings_save",      "inspect",         "launch",          "backup",
    "migration",          "cleanup",
};

constexpr std::array<std::string_view, kErrorReasonCount> kReasonCodes = {
    "not_found",
    "access_denied",
    "read_only_destination",
    "storage_full",
    "insufficient_space",
    "path_too_long",
    "file_locked",
    "verified_file_holder",
    "timed_out",
    "legacy_lock",
    "malformed_settings",
    "newer_schema",
    "missing_module",
    "missing_catalogue",
    "missing_runtime",
    "missing_retained_source",
    "identity_mismatch",
    "provider_grant_lost",
    "missing_loader_dependency",
    "unsupported_cpu",
    "no_compatible_device",
    "step_failed",
    "rollback_failure",
    "after_activation_committed",
    "game_running",
    "kelvo_running",
    "other_game",
    "invalid_backup",
    "interrupted_restore",
    "unsigned_package",
    "invalid_signature",
    "update_in_progress",
    "interrupted_update",
};

// Linear search for an exact, case-sensitive match; an unknown code gives nullopt. `first` is the
// enum's lowest value: index 0 becomes 1 for `ErrorKind` and 0 for the others.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& codes, std::string_view c, int first) {
  for (std::size_t i = 0; i < N; ++i) {
    if (codes[i] == c) return static_cast<E>(static_cast<int>(i) + first);
  }
  return std::nullopt;
}

}  // namespace

// Undoes the offset of 1. A value outside the table, 0 included as it wraps to a huge index, makes
// `at` throw std::out_of_range; the other overloads throw likewise beyond their tables.
std::string_view code(ErrorKind v) { return kKindCodes.at(static_cast<std::size_t>(static_cast<int>(v) - 1)); }
std::string_view code(Subject v) { return kSubjectCodes.at(static_cast<std::size_t>(v)); }
std::string_view code(ErrorOperation v) { return kOperationCodes.at(static_cast<std::size_t>(v)); }
std::string_view code(ErrorReason v) { return kReasonCodes.at(static_cast<std::size_t>(v)); }

std::optional<ErrorKind> error_kind_from_code(std::string_view c) { return lookup<ErrorKind>(kKindCodes, c, 1); }
std::optional<Subject> subject_from_code(std::string_view c) { return lookup<Subject>(kSubjectCodes, c, 0); }
std::optional<ErrorOperation> operation_from_code(std::string_view c) {
  return lookup<ErrorOperation>(kOperationCodes, c, 0);
}
std::optional<ErrorReason> reason_from_code(std::string_view c) { return lookup<ErrorReason>(kReasonCodes, c, 0); }

KelvoError KelvoError::make(ErrorKind kind, std::string message) {
  KelvoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

KelvoError KelvoError::invalid(std::string message) { return make(ErrorKind::InvalidInput, std::move(message)); }

KelvoError KelvoError::cancelled() { return make(ErrorKind::Cancelled, "The operation was cancelled"); }

// The message reads "context: system text". The context is only viewed and gets copied, so it may
// be a temporary.
KelvoError KelvoError::io(std::string_view context, os::OsError error) {
  KelvoError e;
  e.kind = error::os_kind(error);
  e.message.reserve(context.size() + 2 + error.text.size());
  e.message.append(context).append(": ").append(error.text);
  // Left unset when the error carries no code, so that an absent code is not taken for a real
  // number.
  if (error.has_code()) e.os_code = error.code;
  e.reason = error::os_reason(error);
  return e;
}

namespace error {

ErrorKind os_kind(const os::OsError& e) {
  using os::IoClass;
  switch (e.klass) {
    case IoClass::NotFound:
    case IoClass::InvalidData:
    case IoClass::UnexpectedEof:
      return ErrorKind::InvalidInput;
    case IoClass::StorageFull:
    case IoClass::QuotaExceeded:
      return ErrorKind::StorageFull;
    case IoClass::PermissionDenied:
      return ErrorKind::PermissionDenied;
    // Timeouts, busy files and read-only file systems also end here; `os_reason` is what tells
    // them apart.
    default:
      return ErrorKind::PreparationFailed;
  }
}

// Raw codes are looked at before the class, as they can be more specific. A code that matches none
// of them falls through to the class.
std::optional<ErrorReason> os_reason(const os::OsError& e) {
  using os::IoClass;
  // The family has to be known first, because the same number means different things: 32 is a
  // sharing violation on Windows but a broken pipe as a Linux errno.
  if (e.family == os::CodeFamily::Windows) {
    if (e.code == 32 || e.code == 33) return ErrorReason::FileLocked;
    if (e.code == 19) return ErrorReason::ReadOnlyDestination;
    if (e.code == 206) return ErrorReason::PathTooLong;
  } else if (e.family == os::CodeFamily::Errno) {
    // The errno counterpart of the Windows name-too-long code has no class of its own either.
    if (e.code == 36 /* ENAMETOOLONG on Linux */) return ErrorReason::PathTooLong;
  }
  switch (e.klass) {
    case IoClass::NotFound: return ErrorReason::NotFound;
    case IoClass::PermissionDenied: return ErrorReason::AccessDenied;
    case IoClass::ReadOnlyFilesystem: return ErrorReason::ReadOnlyDestination;
    case IoClass::TimedOut: return ErrorReason::TimedOut;
    case IoClass::StorageFull:
    case IoClass::QuotaExceeded: return ErrorReason::StorageFull;
    case IoClass::ResourceBusy:
    case IoClass::ExecutableFileBusy: return ErrorReason::FileLocked;
    // No reason is a normal result; the error then carries just its kind, message and perhaps
    // code.
    default: return std::nullopt;
  }
}

}  // namespace error
}  // namespace kelvo_base
