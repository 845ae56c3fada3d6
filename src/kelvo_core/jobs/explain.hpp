#pragma once
// Plain-language explanations of errors and notices: a stable id chosen by an ordered rule
// table over the error's codes, the catalogue's title, cause and next action in the chosen
// language, a button code for the front end, and a details text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/jobs/explain_catalogue.hpp"

namespace kelvo_base::os {
class EnvLookup;
}

namespace kelvo_core::explain {

enum class Severity : std::uint8_t { Error, Warning, Info };
std::string_view code(Severity v);

// The front end's button for an explanation.
enum class PrimaryAction : std::uint8_t {
  CheckInput,
  CheckInstallation,
  ChooseDecryptedInput,
  ChooseSupportedInput,
  ViewSupportedRevisions,
  ChooseCompatiblePackage,
  ReviewDetails,
  ReviewSettings,
  FreeStorage,
  ReviewAccess,
  CloseAndRetry,
  ViewDiagnostics,
  ReturnToInstallation,
  CopyDiagnostics,
  RetrySetting,
  ChooseShorterLocation,
  RestoreSettings,
  SelectRom,
  ChooseWritableDestination,
  CheckPrerequisites,
  ReviewGraphicsRequirements,
  RetryStep,
  ContinueWithNativeAssets,
  OpenRecoveryOptions,
  Play,
  RetryLanguageDetection,
  ReviewDisplaySettings,
};
inline constexpr int kPrimaryActionCount = 27;
std::string_view code(PrimaryAction v);

// Notices that accompany a successful result.
enum class NoticeOutcome : std::uint8_t {
  GraphicsPreparationIncomplete,
  LanguagesUnreadable,
  DisplaySettingsReset,
  GameExitedWithError,
};
std::string_view code(NoticeOutcome v);
std::optional<NoticeOutcome> notice_outcome_from_code(std::string_view c);

// What an explanation is chosen from: the error without its paths.
struct ErrorFacts {
  kelvo_base::ErrorKind code = kelvo_base::ErrorKind::Internal;
  std::optional<std::string> stage;
  std::string message;
  std::optional<std::int64_t> os_code;
  std::optional<kelvo_base::ErrorOperation> operation;
  std::optional<kelvo_base::Subject> subject;
  std::optional<kelvo_base::ErrorReason> reason;

  static ErrorFacts from_error(const kelvo_base::KelvoError& error);
  // Read back from an error object as the job runner writes it; a code that names no kind
  // gives internal, members of the wrong type count as absent.
  static ErrorFacts from_object(const kelvo_base::JsonObject& object);
};

struct Explanation {
  std::optional<ErrorFacts> error;  // absent for notices
  std::string details;
  std::string_view id;  // catalogue constants
  std::string_view title;
  std::string_view cause;
  std::string_view next_action;
  Severity severity = Severity::Error;
  PrimaryAction primary_action = PrimaryAction::CopyDiagnostics;

  // The English texts of a catalogue id; an id without its three texts is an internal
  // fault (std::logic_error).
  static Explanation from_record(std::string_view id, PrimaryAction action, Severity severity,
                                 std::string details);

  // A copy with the texts of the language; the details of an error are rendered again in
  // it, those of a notice kept.
  Explanation localized(Language language) const;

  // The "ostrelin_explanation_v1" document.
  kelvo_base::JsonValue to_value() const;
};

Explanation explain(const kelvo_base::KelvoError& error);
Explanation explain_facts(ErrorFacts facts);

// The redacted message, then the stage, operation and OS-code lines, each only when present.
std::string details_in(const ErrorFacts& facts, Language language);

// The explanation of a "failed" or "cancelled" event, an error object or a notice; none for
// anything else.
std::optional<Explanation> explain_value(const kelvo_base::JsonValue& value);

// The explain subcommand: JSON bytes in, one line of the line form out ("null" when the
// bytes do not parse or explain nothing). The input's "language" member picks the language.
std::string explain_bytes(std::string_view bytes);

// The notices of a job's result: incomplete graphics preparation, then unreadable languages.
kelvo_base::JsonArray result_notices(const kelvo_base::JsonValue& result);

// {"outcome": ..., "details": ...} with the details redacted.
kelvo_base::JsonValue notice(NoticeOutcome outcome, std::string_view details);

// The language named by the first usable of OSTRELIN_KELVO_LANGUAGE, LC_ALL, LC_MESSAGES and
// LANG (a variable that is unset, not Unicode, empty, "C" or "POSIX" is skipped).
Language environment_language();
Language environment_language(const kelvo_base::os::EnvLookup& env);

}  // namespace kelvo_core::explain
