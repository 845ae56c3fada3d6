/*
 * Checks how an error becomes an explanation a user can act on. Tables of error facts go through
 * explain, and the id, severity and suggested action that come back are compared as text codes.
 * Further tests follow the same explanation into its wording: the labelled detail lines, redaction
 * of the user name, and translation through localized. The last group covers which environment
 * variable picks the language. Tests that touch the process environment set or unset the variables
 * they depend on first, because the outcome follows from them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_core/jobs/explain.hpp"
#include "support/scoped_env.hpp"

namespace ex = kelvo_core::explain;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::KelvoError;
using kelvo_base::Subject;

namespace {

using K = ErrorKind;
using Op = ErrorOperation;
using R = ErrorReason;
using S = Subject;

// One row of the tables below: the facts put into an error, then the codes expected back. An empty
// optional means the error leaves that fact unset; it is not a wildcard.
struct RuleCase {
  // Shown in failure output through PrintTo. The suites pass no name generator, so googletest
  // numbers the cases by position, and inserting a row renumbers those after it.
  const char* name;
  // The kind takes part in the match as well as the reason: NewerSchema during Restore expects
  // invalid_settings for InvalidSettings but backup.refused for UnsupportedFormat.
  K kind;
  // StorageFull without a reason expects the plain storage_full; adding InsufficientSpace gives
  // storage.insufficient_space.
  std::optional<R> reason;
  // Unset differs from a non-matching operation. LegacyLock with no operation still expects
  // lock.legacy, while LegacyLock with Backup falls back to invalid_input.
  std::optional<Op> operation;
  // Can change the action while the id stays the same: ArtifactIntegrity with no reason expects
  // choose_compatible_package for Package, check_input for SelectedInput and review_details when
  // unset.
  std::optional<S> subject;
  // Ids of specific rules contain a dot, as in session.game_running. The fallback ids are the bare
  // code of the kind, as in busy, so the id shows which path was taken.
  const char* id;
  const char* severity;
  const char* action;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// Builds the error from the row. The three optional facts are assigned even when empty, so the row
// alone decides them. The message is a fixed text because the table checks do not look at it.
KelvoError error_of(const RuleCase& c) {
  KelvoError e = KelvoError::make(c.kind, "message");
  e.reason = c.reason;
  e.operation = c.operation;
  e.subject = c.subject;
  return e;
}

// Empty fixture that carries the row. Three suites instantiate it, so the same checks run for
// matching rules, for the edges where a rule stops applying, and for the plain defaults.
class ExplainRules : public ::testing::TestWithParam<RuleCase> {};

// For the row "space", StorageFull with InsufficientSpace during Install must give
// storage.insufficient_space, error and free_storage. Where two rules could match, the earlier one
// is expected: InvalidInput with AfterActivationCommitted and RequestValidation gives
// settings_save.after_activation, not request.invalid.
TEST_P(ExplainRules, ChoosesIdSeverityAndAction) {
  const auto& c = GetParam();
  auto e = ex::explain(error_of(c));
  EXPECT_EQ(e.id, c.id);
  EXPECT_EQ(ex::code(e.severity), c.severity);
  EXPECT_EQ(ex::code(e.primary_action), c.action);
  // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(e.error.has_value());
  EXPECT_EQ(e.error->code, c.kind);
}

// Converts to each of the three optional types in RuleCase, so one short word serves for reason,
// operation and subject.
constexpr std::nullopt_t none = std::nullopt;

// One matching error per rule, in the rule table's order.
INSTANTIATE_TEST_SUITE_P(
    EachRule, ExplainRules,
    ::testing::Values(
        RuleCase{"after_activation", K::InvalidSettings, R::AfterActivationCommitted, Op::SettingsSave, none,
                 "settings_save.after_activation", "warning", "retry_setting"},
        RuleCase{"request", K::InvalidInput, none, Op::RequestValidation, none, "request.invalid", "error",
                 "copy_diagnostics"},
        RuleCase{"legacy_lock", K::InvalidInput, R::LegacyLock, Op::LockInspection, none, "lock.legacy", "error",
                 "check_installation"},
        RuleCase{"space", K::StorageFull, R::InsufficientSpace, Op::Install, none, "storage.insufficient_space",
                 "error", "free_storage"},
        RuleCase{"too_long", K::PreparationFailed, R::PathTooLong, none, none, "path.too_long", "error",
                 "choose_shorter_location"},
        RuleCase{"malformed", K::InvalidSettings, R::MalformedSettings, Op::SettingsLoad, none,
                 "settings_load.malformed", "error", "restore_settings"},
        RuleCase{"newer", K::InvalidInput, R::NewerSchema, Op::SettingsLoad, none, "settings_load.newer", "error",
                 "restore_settings"},
        RuleCase{"component", K::UnsupportedRevision, R::MissingCatalogue, Op::PackageVerify, none,
                 "package.component_missing", "error", "choose_compatible_package"},
        RuleCase{"source", K::ArtifactIntegrity, R::MissingRetainedSource, Op::Repair, none, "source.needed",
                 "error", "select_rom"},
        RuleCase{"identity", K::UnsupportedRevision, R::IdentityMismatch, Op::Recognize, none,
                 "revision.identity_mismatch", "error", "view_supported_revisions"},
        RuleCase{"grant", K::PermissionDenied, R::ProviderGrantLost, Op::Spool, none, "provider.grant_lost",
                 "error", "select_rom"},
        RuleCase{"holder", K::PermissionDenied, R::VerifiedFileHolder, Op::PackageReplace, none,
                 "package_replace.file_holder", "error", "close_and_retry"},
        RuleCase{"game_running", K::Busy, R::GameRunning, Op::Backup, none, "session.game_running", "error",
                 "close_and_retry"},
        RuleCase{"kelvo_running", K::Busy, R::KelvoRunning, Op::Install, none, "session.kelvo_running", "error",
                 "close_and_retry"},
        RuleCase{"read_only", K::InvalidInput, R::ReadOnlyDestination, Op::Install, none, "destination.read_only",
                 "error", "choose_writable_destination"},
        RuleCase{"loader", K::NativePreflight, R::MissingLoaderDependency, Op::Preflight, none,
                 "runtime.missing_dependency", "error", "check_prerequisites"},
        RuleCase{"device", K::NativePreflight, R::NoCompatibleDevice, Op::DeviceQuery, none, "device.unsupported",
                 "error", "review_graphics_requirements"},
        RuleCase{"step", K::PreparationFailed, R::TimedOut, Op::InteriorSun, none, "preparation.required_step",
                 "error", "retry_step"},
        RuleCase{"enhancement", K::PreparationFailed, none, Op::OptionalImport, S::OptionalEnhancement,
                 "enhancement.not_ready", "warning", "continue_with_native_assets"},
        RuleCase{"unsigned", K::ArtifactIntegrity, R::UnsignedPackage, Op::Update, S::Package, "update.unsigned",
                 "error", "choose_compatible_package"},
        RuleCase{"signature", K::ArtifactIntegrity, R::InvalidSignature, none, none, "update.bad_signature",
                 "error", "choose_compatible_package"},
        RuleCase{"in_progress", K::Busy, R::UpdateInProgress, Op::Install, none, "update.in_progress", "error",
                 "close_and_retry"},
        RuleCase{"interrupted_update", K::RecoveryRequired, R::InterruptedUpdate, Op::Inspect, none,
                 "update.interrupted", "error", "check_installation"},
        RuleCase{"rollback", K::RecoveryRequired, R::RollbackFailure, Op::Restore, none,
                 "recovery.rollback_failure", "error", "open_recovery_options"},
        RuleCase{"other_game", K::IncompatibleTarget, R::OtherGame, Op::Restore, none, "backup.other_game",
                 "error", "choose_supported_input"},
        RuleCase{"refused", K::ArtifactIntegrity, R::InvalidBackup, Op::Restore, none, "backup.refused", "error",
                 "choose_supported_input"},
        RuleCase{"interrupted_restore", K::RecoveryRequired, R::InterruptedRestore, none, none,
                 "restore.interrupted", "error", "restore_settings"}));

// Where a rule stops applying, and the defaults that take over.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ExplainRules,
    ::testing::Values(
        RuleCase{"kelvo_running_any_operation", K::Busy, R::KelvoRunning, Op::Install, none,
                 "session.kelvo_running", "error", "close_and_retry"},
        RuleCase{"holder_not_for_restore", K::Busy, R::VerifiedFileHolder, Op::Restore, none, "busy", "error",
                 "close_and_retry"},
        RuleCase{"holder_without_operation", K::Busy, R::VerifiedFileHolder, none, none,
                 "package_replace.file_holder", "error", "close_and_retry"},
        RuleCase{"legacy_lock_no_operation", K::InvalidInput, R::LegacyLock, none, none, "lock.legacy", "error",
                 "check_installation"},
        RuleCase{"legacy_lock_backup", K::InvalidInput, R::LegacyLock, Op::Backup, none, "invalid_input", "error",
                 "check_input"},
        RuleCase{"storage_no_reason", K::StorageFull, none, none, none, "storage_full", "error", "free_storage"},
        RuleCase{"storage_with_reason", K::StorageFull, R::InsufficientSpace, none, none,
                 "storage.insufficient_space", "error", "free_storage"},
        RuleCase{"refused_backup", K::ArtifactIntegrity, R::InvalidBackup, Op::Restore, none, "backup.refused",
                 "error", "choose_supported_input"},
        RuleCase{"integrity_package", K::ArtifactIntegrity, none, none, S::Package, "artifact_integrity", "error",
                 "choose_compatible_package"},
        RuleCase{"integrity_selected", K::ArtifactIntegrity, none, none, S::SelectedInput, "artifact_integrity",
                 "error", "check_input"},
        RuleCase{"integrity_no_subject", K::ArtifactIntegrity, none, none, none, "artifact_integrity", "error",
                 "review_details"},
        RuleCase{"enhancement_prepare", K::PreparationFailed, none, Op::Prepare, S::OptionalEnhancement,
                 "preparation_failed", "error", "check_installation"},
        RuleCase{"cancelled_ignores_rules", K::Cancelled, R::UpdateInProgress, Op::Update, none, "cancelled",
                 "info", "return_to_installation"},
        RuleCase{"request_needs_invalid_input", K::Busy, none, Op::RequestValidation, none, "busy", "error",
                 "close_and_retry"},
        RuleCase{"newer_schema_restore", K::InvalidSettings, R::NewerSchema, Op::Restore, none,
                 "invalid_settings", "error", "review_settings"},
        RuleCase{"newer_schema_backup_refused", K::UnsupportedFormat, R::NewerSchema, Op::Restore, none,
                 "backup.refused", "error", "choose_supported_input"},
        RuleCase{"invalid_input_installed_data", K::InvalidInput, none, none, S::InstalledData, "invalid_input",
                 "error", "check_installation"},
        RuleCase{"first_rule_wins", K::InvalidInput, R::AfterActivationCommitted, Op::RequestValidation, none,
                 "settings_save.after_activation", "warning", "retry_setting"}));

// The default of every kind when no rule matches.
INSTANTIATE_TEST_SUITE_P(
    KindDefaults, ExplainRules,
    ::testing::Values(
        RuleCase{"invalid_input", K::InvalidInput, none, none, none, "invalid_input", "error", "check_input"},
        RuleCase{"encrypted_input", K::EncryptedInput, none, none, none, "encrypted_input", "error",
                 "choose_decrypted_input"},
        RuleCase{"missing_key", K::MissingKey, none, none, none, "missing_key", "error", "choose_decrypted_input"},
        RuleCase{"unsupported_format", K::UnsupportedFormat, none, none, none, "unsupported_format", "error",
                 "choose_supported_input"},
        RuleCase{"unsupported_revision", K::UnsupportedRevision, none, none, none, "unsupported_revision", "error",
                 "view_supported_revisions"},
        RuleCase{"incompatible_target", K::IncompatibleTarget, none, none, none, "incompatible_target", "error",
                 "choose_compatible_package"},
        RuleCase{"invalid_settings", K::InvalidSettings, none, none, none, "invalid_settings", "error",
                 "review_settings"},
        RuleCase{"permission_denied", K::PermissionDenied, R::AccessDenied, none, none, "permission_denied",
                 "error", "review_access"},
        RuleCase{"busy", K::Busy, R::FileLocked, none, none, "busy", "error", "close_and_retry"},
        RuleCase{"recovery_required", K::RecoveryRequired, none, none, none, "recovery_required", "error",
                 "check_installation"},
        RuleCase{"native_preflight", K::NativePreflight, none, none, none, "native_preflight", "error",
                 "view_diagnostics"},
        RuleCase{"preparation_failed", K::PreparationFailed, none, none, none, "preparation_failed", "error",
                 "check_installation"},
        RuleCase{"cancelled", K::Cancelled, none, none, none, "cancelled", "info", "return_to_installation"},
        RuleCase{"internal", K::Internal, none, none, none, "internal", "error", "copy_diagnostics"}));

// Pins the exact English wording, which is what explain yields when no language is given. An edit
// to these catalogue texts has to be repeated here.
TEST(ExplainTexts, ComeFromTheEnglishCatalogue) {
  auto e = ex::explain(KelvoError::make(K::Busy, "held"));
  EXPECT_EQ(e.title, "Ostrelin files are in use");
  EXPECT_EQ(e.cause, "Another operation or program holds the installation or one of its files.");
  EXPECT_EQ(e.next_action, "Close the game or the other Kelvo operation named in the details, then retry.");
}

// The lines come in the order stage, operation, system code, joined by newlines with none at the
// end. A known stage shows its translated name with the raw code in brackets. The operation keeps
// its code in each language and only its label changes. The error kind set on the facts does not
// appear.
TEST(DetailsIn, LinesInOrderLabelledInTheLanguage) {
  ex::ErrorFacts f;
  f.code = K::PermissionDenied;
  f.stage = "spool";
  f.operation = Op::Spool;
  f.os_code = 5;
  EXPECT_EQ(ex::details_in(f, std::nullopt),
            "Stage: Copying the selected file (spool)\nOperation: spool\nSystem error code: 5");
  EXPECT_EQ(ex::details_in(f, std::string_view("fr")),
            "Étape: Copie du fichier sélectionné (spool)\nOpération: spool\nCode d'erreur système: 5");
  f.stage = "unpack";  // no catalogue name: the raw stage
  // An unset fact drops its whole line, label included: the German text below goes straight from
  // the stage to the system code.
  f.operation.reset();
  // Negative codes are printed in signed decimal, not as hexadecimal or as a large unsigned
  // number.
  f.os_code = -2147024891;
  EXPECT_EQ(ex::details_in(f, std::string_view("de")), "Phase: unpack\nSystemfehlercode: -2147024891");
  EXPECT_EQ(ex::details_in(ex::ErrorFacts{}, std::nullopt), "");
}

// The message has no label and stands above the stage line. Redaction applies to the details only;
// the error facts inside the explanation keep the original text.
TEST(DetailsIn, TheMessageComesFirstAndRedacted) {
  kelvo_test::ScopedEnv env;
  // The name is capitalised here and lower case in the path, so the match has to ignore case. USER
  // and LOGNAME are unset so that an account name from the host cannot take part.
  env.set("USERNAME", "Zoe").unset("USER").unset("LOGNAME");
  auto e = ex::explain(KelvoError::make(K::InvalidInput, R"(Cannot read D:\zoe\game.3ds: gone)")
                           .with_stage("verify"));
  // The folder lies directly under the drive and not in a home folder, so it is the name from the
  // environment that gets replaced. The rest of the path stays readable.
  EXPECT_EQ(e.details, "Cannot read D:\\<user>\\game.3ds: gone\nStage: Verifying the game revision (verify)");
  // The facts keep the message as it was.
  EXPECT_EQ(e.error->message, R"(Cannot read D:\zoe\game.3ds: gone)");
}

// With an error present, the details are built again from its facts in the new language. Codes
// such as the id, severity and action must not change, since they identify the explanation
// independently of language.
TEST(Localized, TranslatesTextsAndErrorDetails) {
  auto e = ex::explain(KelvoError::make(K::Busy, "held").with_stage("verify"));
  auto de = e.localized(std::string_view("de"));
  EXPECT_EQ(de.id, "busy");
  EXPECT_EQ(de.title, "Ostrelin-Dateien werden verwendet");
  // The message "held" stays as it was written; the label and the stage name are translated.
  EXPECT_EQ(de.details, "held\nPhase: Spielrevision wird geprüft (verify)");
  EXPECT_EQ(de.severity, e.severity);
  EXPECT_EQ(de.primary_action, e.primary_action);
  // No language means English, so this gives back the texts explain produced. It also shows that
  // the German call left the source explanation unchanged.
  auto en = e.localized(std::nullopt);
  EXPECT_EQ(en.title, e.title);
  EXPECT_EQ(en.details, e.details);
}

// A notice has no error facts to rebuild its details from, so localized translates the catalogue
// texts and passes the given details through. Here they even resemble a stage line, yet must come
// out unaltered.
TEST(Localized, KeepsTheDetailsOfANotice) {
  auto n = ex::Explanation::from_record("outcome.languages_unreadable", ex::PrimaryAction::RetryLanguageDetection,
                                        ex::Severity::Warning, "Stage: as given");
  auto it = n.localized(std::string_view("it"));
  EXPECT_EQ(it.title, "ROM riconosciuta: non è stato possibile leggere le lingue disponibili");
  EXPECT_EQ(it.details, "Stage: as given");
  EXPECT_FALSE(it.error.has_value());
}

// The id is expected to come from code, so one that the catalogue lacks throws a logic_error
// instead of yielding an explanation without texts.
TEST(FromRecord, AnUnknownIdIsAnInternalFault) {
  EXPECT_THROW(ex::Explanation::from_record("no.such", ex::PrimaryAction::Play, ex::Severity::Info, ""),
               std::logic_error);
  // The id is the catalogue's own text, not the caller's buffer.
  std::string id = "busy";
  auto e = ex::Explanation::from_record(id, ex::PrimaryAction::CloseAndRetry, ex::Severity::Error, "");
  // The new text has the same length as the old one, so an id that merely viewed this string would
  // now read "xxxx".
  id = "xxxx";
  EXPECT_EQ(e.id, "busy");
}

TEST(Codes, SeverityActionAndNoticeVocabularies) {
  EXPECT_EQ(ex::code(ex::Severity::Error), "error");
  EXPECT_EQ(ex::code(ex::Severity::Warning), "warning");
  EXPECT_EQ(ex::code(ex::Severity::Info), "info");
  EXPECT_EQ(ex::code(ex::PrimaryAction::CheckInput), "check_input");
  EXPECT_EQ(ex::code(ex::PrimaryAction::ReviewDisplaySettings), "review_display_settings");
  // Ties the count to the last enumerator. An action appended after ReviewDisplaySettings needs a
  // larger kPrimaryActionCount and a new last name on this line.
  EXPECT_EQ(static_cast<int>(ex::PrimaryAction::ReviewDisplaySettings) + 1, ex::kPrimaryActionCount);
  // Round trip: each of these outcomes is turned into its code and read back, so the two
  // directions cannot drift apart for them.
  for (auto o : {ex::NoticeOutcome::GraphicsPreparationIncomplete, ex::NoticeOutcome::LanguagesUnreadable,
                 ex::NoticeOutcome::DisplaySettingsReset, ex::NoticeOutcome::GameExitedWithError})
    EXPECT_EQ(ex::notice_outcome_from_code(ex::code(o)), o);
  // Differs from a valid code only by the capital letter, so the lookup must be case-sensitive.
  EXPECT_EQ(ex::notice_outcome_from_code("Languages_unreadable"), std::nullopt);
}

// The search order is OSTRELIN_KELVO_LANGUAGE, LC_ALL, LC_MESSAGES, LANG. The values "C" and
// "POSIX" are passed over; the first other usable value settles the result.
TEST(EnvironmentLanguage, TheFirstUsableVariableDecides) {
  struct Case {
    std::optional<std::string> kelvo, lc_all, lc_messages, lang;
    std::optional<std::string_view> expected;
  };
  // Columns follow the search order, then the expected language. In the first row LC_ALL is "C"
  // and is skipped, so "fr_FR.UTF-8" in LANG decides and is cut down to "fr". In the second, "ja"
  // decides and gives no language, so the German LANG is not consulted. "DE" shows that the
  // language name itself is matched without regard to case.
  const Case cases[] = {
      {{}, "C", {}, "fr_FR.UTF-8", "fr"},
      {"ja", {}, {}, "de_DE", std::nullopt},  // the first usable variable decides even when it names none
      {"", "POSIX", "", "it_IT", "it"},
      {{}, {}, "es_ES.UTF-8", "de_DE", "es"},
      {"DE", "fr_FR", {}, {}, "de"},
      {{}, {}, {}, {}, std::nullopt},
      {{}, "c", {}, "fr", std::nullopt},  // only "C" itself is skipped
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so the rows neither depend on the host's locale nor
    // change it.
    auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      if (name == "OSTRELIN_KELVO_LANGUAGE") return c.kelvo;
      if (name == "LC_ALL") return c.lc_all;
      if (name == "LC_MESSAGES") return c.lc_messages;
      if (name == "LANG") return c.lang;
      // A variable outside the four counts as unset, so a result cannot come from some other name.
      return std::nullopt;
    };
    EXPECT_EQ(ex::environment_language(lookup), c.expected);
  }
}

// Uses the overload without a lookup, which reads the real environment and must follow the same
// order.
TEST(EnvironmentLanguage, ReadsTheProcessEnvironment) {
  kelvo_test::ScopedEnv env;
  // All four variables are fixed here; one left alone could let the host's locale decide the
  // result.
  env.unset("OSTRELIN_KELVO_LANGUAGE").set("LC_ALL", "C").unset("LC_MESSAGES").set("LANG", "fr_FR.UTF-8");
  EXPECT_EQ(ex::environment_language(), "fr");
  // LC_ALL and LC_MESSAGES keep their state from above. "ja" now comes first and ends the search,
  // although LANG would give German.
  env.set("OSTRELIN_KELVO_LANGUAGE", "ja").set("LANG", "de_DE");
  EXPECT_EQ(ex::environment_language(), std::nullopt);
}

}  // namespace
