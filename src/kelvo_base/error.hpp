/*
 * Carries a failure from the place it occurs to whoever reports it, as one value that pairs a
 * broad kind and a message with optional detail. A failing function builds a KelvoError through a
 * factory, narrows it with chained setters and returns it through fail, which fits a Result of
 * whatever value type. Callers either inspect the error or pass it on unchanged with KELVO_TRY.
 * The enumerations give the detail a fixed vocabulary, which the code functions turn into text and
 * the lookups turn back.
 */
#pragma once
// The one error value of both programs and its code vocabularies.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/os/os_error.hpp"

namespace kelvo_base {

// Values count up from 1, so InvalidInput is 1 and Internal is 16, and 0 is no kind. Inserting an
// entry in the middle renumbers all that follow it.
enum class ErrorKind : std::int32_t {
  InvalidInput = 1,
  EncryptedInput,
  MissingKey,
  UnsupportedFormat,
  UnsupportedRevision,
  IncompatibleTarget,
  ArtifactIntegrity,
  InvalidSettings,
  StorageFull,
  PermissionDenied,
  Busy,
  RecoveryRequired,
  NativePreflight,
  PreparationFailed,
  Cancelled,
  Internal,
};

enum class Subject {
  SelectedInput,
  InstalledData,
  Package,
  Settings,
  Destination,
  OptionalEnhancement,
  Runtime,
};

enum class ErrorOperation {
  RequestValidation,
  LockInspection,
  Recognize,
  Spool,
  Identify,
  Extract,
  Verify,
  Repair,
  Prepare,
  Preflight,
  PackageVerify,
  RuntimeQuery,
  DeviceQuery,
  RequiredAssets,
  InteriorSun,
  NativeHelper,
  OptionalDownload,
  OptionalImport,
  Install,
  Update,
  Restore,
  PackageReplace,
  Activate,
  SettingsLoad,
  SettingsSave,
  Inspect,
  Launch,
  Backup,
  Migration,
  Cleanup,
};

enum class ErrorReason {
  NotFound,
  AccessDenied,
  ReadOnlyDestination,
  StorageFull,
  InsufficientSpace,
  PathTooLong,
  FileLocked,
  VerifiedFileHolder,
  TimedOut,
  LegacyLock,
  MalformedSettings,
  NewerSchema,
  MissingModule,
  MissingCatalogue,
  MissingRuntime,
  MissingRetainedSource,
  IdentityMismatch,
  ProviderGrantLost,
  MissingLoaderDependency,
  UnsupportedCpu,
  NoCompatibleDevice,
  StepFailed,
  RollbackFailure,
  AfterActivationCommitted,
  GameRunning,
  KelvoRunning,
  OtherGame,
  InvalidBackup,
  InterruptedRestore,
  UnsignedPackage,
  InvalidSignature,
  UpdateInProgress,
  InterruptedUpdate,
};

// Kept by hand: adding an enumerator means raising its count too. Kinds run from 1 to 16, while
// the other three start at 0, so the last Subject is 6, the last operation 29 and the last reason
// 32.
inline constexpr int kErrorKindCount = 16;
inline constexpr int kSubjectCount = 7;
inline constexpr int kErrorOperationCount = 30;
inline constexpr int kErrorReasonCount = 33;

std::string_view code(ErrorKind v);
std::string_view code(Subject v);
std::string_view code(ErrorOperation v);
std::string_view code(ErrorReason v);

// Exact, case-sensitive lookups of a wire code; anything else gives none.
std::optional<ErrorKind> error_kind_from_code(std::string_view c);
std::optional<Subject> subject_from_code(std::string_view c);
std::optional<ErrorOperation> operation_from_code(std::string_view c);
std::optional<ErrorReason> reason_from_code(std::string_view c);

struct KelvoError {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  // A view that owns nothing: text built at run time would dangle once its string is gone, as the
  // error outlives the function that made it.
  std::optional<std::string_view> stage;  // always a constant text
  std::optional<std::int32_t> os_code;
  std::vector<std::filesystem::path> paths;
  std::optional<ErrorOperation> operation;
  std::optional<Subject> subject;
  // fsutil::file_error sets VerifiedFileHolder here only when it can name a process holding the
  // locked file.
  std::optional<ErrorReason> reason;

  static KelvoError make(ErrorKind kind, std::string message);
  static KelvoError invalid(std::string message);
  static KelvoError io(std::string_view context, os::OsError error);
  static KelvoError cancelled();
  static KelvoError internal(std::string message) { return make(ErrorKind::Internal, std::move(message)); }

  // On a temporary, the setters return a reference to that same temporary, so a chain must be
  // consumed within its full expression, as by passing it to fail or initialising a KelvoError.
  // Paths accumulate with each call, whereas the other setters overwrite the earlier value.
  KelvoError&& with_path(std::filesystem::path p) && { paths.push_back(std::move(p)); return std::move(*this); }
  KelvoError&& with_stage(std::string_view s) && { stage = s; return std::move(*this); }
  KelvoError&& with_operation(ErrorOperation o) && { operation = o; return std::move(*this); }
  KelvoError&& with_subject(Subject s) && { subject = s; return std::move(*this); }
  KelvoError&& with_reason(ErrorReason r) && { reason = r; return std::move(*this); }
  // For a named error, changed in place and still usable afterwards.
  KelvoError& with_path(std::filesystem::path p) & { paths.push_back(std::move(p)); return *this; }
  KelvoError& with_stage(std::string_view s) & { stage = s; return *this; }
  KelvoError& with_operation(ErrorOperation o) & { operation = o; return *this; }
  KelvoError& with_subject(Subject s) & { subject = s; return *this; }
  KelvoError& with_reason(ErrorReason r) & { reason = r; return *this; }
};

template <class T>
using Result = std::expected<T, KelvoError>;
using Status = Result<void>;

// Taking the error by value moves it out of a setter chain before the temporary dies.
inline std::unexpected<KelvoError> fail(KelvoError e) { return std::unexpected<KelvoError>(std::move(e)); }

namespace error {
// The specific reason of an I/O error, derived only from its code and class.
std::optional<ErrorReason> os_reason(const os::OsError& e);
// The kind of an I/O error, by its class.
ErrorKind os_kind(const os::OsError& e);
}  // namespace error

}  // namespace kelvo_base

// Propagates a failed Result out of the enclosing function, else yields its value.
#define KELVO_TRY(expr)                                                        \
  ({                                                                           \
    auto&& kelvo_try_result_ = (expr);                                         \
    if (!kelvo_try_result_.has_value())                                        \
      return ::std::unexpected(std::move(kelvo_try_result_).error());          \
    std::move(kelvo_try_result_).value();                                      \
  })
