/*
 * Turns an error, a job event or a notice into an explanation that a front end can show. Each
 * error input is first reduced to ErrorFacts; explain_facts then takes id, severity and action
 * from the ordered rule table, or from a fallback by error kind, and from_record looks up the
 * English texts. localized replaces the texts with another language afterwards, and to_value
 * writes the document. explain_bytes runs this path from JSON bytes to one output line. In the
 * other direction, result_notices and notice build the objects that explain_value reads back by
 * their "outcome".
 */
#include "kelvo_core/jobs/explain.hpp"

#include <array>
#include <initializer_list>
#include <stdexcept>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_core/jobs/redact.hpp"

namespace kelvo_core::explain {
namespace {

using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Subject;
using PA = PrimaryAction;

// Indexed by the enumerator's value, so the order must follow Severity: Warning is 1 and gives
// "warning".
constexpr std::array<std::string_view, 3> kSeverityCodes = {"error", "warning", "info"};

// Indexed by PrimaryAction in declaration order. A new enumerator needs its code at the same
// position and a raised kPrimaryActionCount; a list that is too long does not compile, but one
// that is too short does and leaves empty codes at its end.
constexpr std::array<std::string_view, kPrimaryActionCount> kActionCodes = {
    "check_input",
    "check_installation",
    "choose_decrypted_input",
    "choose_supported_input",
    "view_supported_revisions",
    "choose_compatible_package",
    "review_details",
    "review_settings",
    "free_storage",
    "review_access",
    "close_and_retry",
    "view_diagnostics",
    "return_to_installation",
    "copy_diagnostics",
    "retry_setting",
    "choose_shorter_location",
    "restore_settings",
    "select_rom",
    "choose_writable_destination",
    "check_prerequisites",
    "review_graphics_requirements",
    "retry_step",
    "continue_with_native_assets",
    "open_recovery_options",
    "play",
    "retry_language_detection",
    "review_display_settings",
};

// Ties the code a notice object carries to the catalogue id, severity and button its explanation
// gets.
struct NoticeInfo {
  std::string_view outcome;
  std::string_view id;
  Severity severity;
  PrimaryAction action;
};

// Position is meaning here: code() indexes the table by NoticeOutcome, and
// notice_outcome_from_code casts a found index back to the enum, so the rows must keep the enum's
// order.
constexpr std::array<NoticeInfo, 4> kNotices = {{
    {"graphics_preparation_incomplete", "outcome.graphics_preparation_incomplete", Severity::Warning, PA::Play},
    {"languages_unreadable", "outcome.languages_unreadable", Severity::Warning, PA::RetryLanguageDetection},
    {"display_settings_reset", "outcome.display_settings_reset", Severity::Warning, PA::ReviewDisplaySettings},
    {"game_exited_with_error", "outcome.game_exited_with_error", Severity::Error, PA::CopyDiagnostics},
}};

// A short constant list; empty means "any".
template <class T, std::size_t N = 5>
struct List {
  // Slots from size onward hold T's zero value, which for an enum can equal a real enumerator;
  // contains therefore stops at size and must not scan the whole array.
  std::array<T, N> items{};
  std::size_t size = 0;
  constexpr List() = default;
  // The rules are constexpr, so a sixth value in a list of five would index past the array during
  // constant evaluation and stop the build.
  constexpr List(std::initializer_list<T> values) {
    for (T v : values) items[size++] = v;
  }
  constexpr bool contains(T v) const {
    for (std::size_t i = 0; i < size; ++i)
      if (items[i] == v) return true;
    return false;
  }
  constexpr bool empty() const { return size == 0; }
};

// One rule matches on exactly one field: its reasons, its subjects or its operations.
struct Rule {
  // Must be a catalogue id with title, cause and next action, or from_record throws once the rule
  // matches.
  std::string_view id;
  // The deciding field, when filled: the error must carry one of these reasons. matches looks at
  // reasons first, then subjects, then matched_operations, so a second filled field of the three
  // would be ignored.
  List<ErrorReason> reasons = {};
  List<Subject> subjects = {};
  // Needs the error to name one of these operations, unlike the operations filter below, which an
  // error without an operation passes.
  List<ErrorOperation> matched_operations = {};
  // A filter on top of the deciding field; an empty list lets each kind through.
  List<ErrorKind> kinds = {};
  // A filter that applies only when the error names an operation, so errors raised without that
  // detail can still reach the rule.
  List<ErrorOperation> operations = {};
  Severity severity = Severity::Error;
  PrimaryAction action = PrimaryAction::CopyDiagnostics;
};

using K = ErrorKind;
using Op = ErrorOperation;
using R = ErrorReason;
constexpr Severity kError = Severity::Error;
constexpr Severity kWarning = Severity::Warning;

// Tried in this order; the first match wins.
constexpr Rule kRules[] = {
    {.id = "settings_save.after_activation", .reasons = {R::AfterActivationCommitted},
     .severity = kWarning, .action = PA::RetrySetting},
    {.id = "request.invalid", .matched_operations = {Op::RequestValidation}, .kinds = {K::InvalidInput},
     .severity = kError, .action = PA::CopyDiagnostics},
    {.id = "lock.legacy", .reasons = {R::LegacyLock}, .kinds = {K::InvalidInput},
     .operations = {Op::LockInspection, Op::Install, Op::Activate, Op::Launch, Op::Inspect},
     .severity = kError, .action = PA::CheckInstallation},
    {.id = "storage.insufficient_space", .reasons = {R::InsufficientSpace}, .kinds = {K::StorageFull},
     .severity = kError, .action = PA::FreeStorage},
    {.id = "path.too_long", .reasons = {R::PathTooLong},
     .kinds = {K::InvalidSettings, K::PreparationFailed, K::InvalidInput},
     .severity = kError, .action = PA::ChooseShorterLocation},
    {.id = "settings_load.malformed", .reasons = {R::MalformedSettings},
     .kinds = {K::InvalidSettings, K::InvalidInput}, .operations = {Op::SettingsLoad},
     .severity = kError, .action = PA::RestoreSettings},
    {.id = "settings_load.newer", .reasons = {R::NewerSchema},
     .kinds = {K::InvalidSettings, K::InvalidInput}, .operations = {Op::SettingsLoad},
     .severity = kError, .action = PA::RestoreSettings},
    {.id = "package.component_missing", .reasons = {R::MissingModule, R::MissingCatalogue, R::MissingRuntime},
     .kinds = {K::ArtifactIntegrity, K::InvalidInput, K::UnsupportedRevision}, .operations = {Op::PackageVerify},
     .severity = kError, .action = PA::ChooseCompatiblePackage},
    {.id = "source.needed", .reasons = {R::MissingRetainedSource},
     .kinds = {K::InvalidInput, K::ArtifactIntegrity}, .operations = {Op::Verify, Op::Repair, Op::Inspect},
     .severity = kError, .action = PA::SelectRom},
    {.id = "revision.identity_mismatch", .reasons = {R::IdentityMismatch}, .kinds = {K::UnsupportedRevision},
     .operations = {Op::Recognize, Op::Verify}, .severity = kError, .action = PA::ViewSupportedRevisions},
    {.id = "provider.grant_lost", .reasons = {R::ProviderGrantLost}, .kinds = {K::PermissionDenied},
     .operations = {Op::Spool, Op::Identify, Op::Extract, Op::Recognize}, .severity = kError,
     .action = PA::SelectRom},
    {.id = "package_replace.file_holder", .reasons = {R::VerifiedFileHolder},
     .kinds = {K::Busy, K::PermissionDenied},
     .operations = {Op::PackageReplace, Op::Update, Op::Install, Op::Activate, Op::Launch},
     .severity = kError, .action = PA::CloseAndRetry},
    {.id = "session.game_running", .reasons = {R::GameRunning}, .kinds = {K::Busy}, .severity = kError,
     .action = PA::CloseAndRetry},
    {.id = "session.kelvo_running", .reasons = {R::KelvoRunning}, .kinds = {K::Busy}, .severity = kError,
     .action = PA::CloseAndRetry},
    {.id = "destination.read_only", .reasons = {R::ReadOnlyDestination},
     .kinds = {K::PermissionDenied, K::PreparationFailed, K::InvalidInput}, .severity = kError,
     .action = PA::ChooseWritableDestination},
    {.id = "runtime.missing_dependency", .reasons = {R::MissingLoaderDependency}, .kinds = {K::NativePreflight},
     .operations = {Op::RuntimeQuery, Op::Preflight}, .severity = kError, .action = PA::CheckPrerequisites},
    {.id = "device.unsupported", .reasons = {R::NoCompatibleDevice}, .kinds = {K::NativePreflight},
     .operations = {Op::DeviceQuery, Op::RuntimeQuery, Op::Preflight}, .severity = kError,
     .action = PA::ReviewGraphicsRequirements},
    {.id = "preparation.required_step", .reasons = {R::StepFailed, R::TimedOut}, .kinds = {K::PreparationFailed},
     .operations = {Op::RequiredAssets, Op::InteriorSun, Op::NativeHelper}, .severity = kError,
     .action = PA::RetryStep},
    {.id = "enhancement.not_ready", .subjects = {Subject::OptionalEnhancement},
     .kinds = {K::PreparationFailed, K::ArtifactIntegrity, K::UnsupportedFormat},
     .operations = {Op::OptionalDownload, Op::OptionalImport}, .severity = kWarning,
     .action = PA::ContinueWithNativeAssets},
    {.id = "update.unsigned", .reasons = {R::UnsignedPackage}, .kinds = {K::ArtifactIntegrity},
     .severity = kError, .action = PA::ChooseCompatiblePackage},
    {.id = "update.bad_signature", .reasons = {R::InvalidSignature}, .kinds = {K::ArtifactIntegrity},
     .severity = kError, .action = PA::ChooseCompatiblePackage},
    {.id = "update.in_progress", .reasons = {R::UpdateInProgress}, .kinds = {K::Busy}, .severity = kError,
     .action = PA::CloseAndRetry},
    {.id = "update.interrupted", .reasons = {R::InterruptedUpdate}, .kinds = {K::RecoveryRequired},
     .severity = kError, .action = PA::CheckInstallation},
    {.id = "recovery.rollback_failure", .reasons = {R::RollbackFailure}, .kinds = {K::RecoveryRequired},
     .operations = {Op::Update, Op::Restore, Op::Activate, Op::Install}, .severity = kError,
     .action = PA::OpenRecoveryOptions},
    {.id = "backup.other_game", .reasons = {R::OtherGame}, .kinds = {K::IncompatibleTarget},
     .operations = {Op::Restore}, .severity = kError, .action = PA::ChooseSupportedInput},
    {.id = "backup.refused", .reasons = {R::InvalidBackup, R::NewerSchema},
     .kinds = {K::ArtifactIntegrity, K::UnsupportedFormat, K::InvalidInput}, .operations = {Op::Restore},
     .severity = kError, .action = PA::ChooseSupportedInput},
    {.id = "restore.interrupted", .reasons = {R::InterruptedRestore}, .kinds = {K::RecoveryRequired},
     .severity = kError, .action = PA::RestoreSettings},
};
// Adding or removing a rule means changing this count, and its place in the table matters.
// NewerSchema, for instance, is listed by settings_load.newer and by backup.refused: operation
// Restore skips the first and reaches the second, but an InvalidInput error with no operation
// passes both operation filters and gets settings_load.newer, because it stands earlier.
static_assert(std::size(kRules) == 27);

// The kind and operation filters can only reject; a rule is accepted by its one deciding field,
// and an error that lacks that field does not match.
bool matches(const Rule& rule, const ErrorFacts& f) {
  if (!rule.kinds.empty() && !rule.kinds.contains(f.code)) return false;
  // An absent operation is not a mismatch. With reason LegacyLock and kind InvalidInput, an error
  // without an operation still matches lock.legacy, while one naming Restore does not.
  if (f.operation && !rule.operations.empty() && !rule.operations.contains(*f.operation)) return false;
  if (!rule.reasons.empty()) return f.reason && rule.reasons.contains(*f.reason);
  if (!rule.subjects.empty()) return f.subject && rule.subjects.contains(*f.subject);
  // Reached by rules with neither reasons nor subjects. Here an empty list does not mean "any":
  // contains gives false on it, so a rule with all three deciding fields empty matches nothing.
  return f.operation && rule.matched_operations.contains(*f.operation);
}

// Chooses the button when no rule matched, from the kind and, for two kinds, the subject.
// Internal, like a value outside the cases, ends at CopyDiagnostics.
PrimaryAction default_action(const ErrorFacts& f) {
  switch (f.code) {
    case K::InvalidInput:
      // Comparing an empty optional with a value gives false, so an error without a subject gets
      // CheckInput.
      return f.subject == Subject::InstalledData ? PA::CheckInstallation : PA::CheckInput;
    case K::EncryptedInput:
    case K::MissingKey:
      return PA::ChooseDecryptedInput;
    case K::UnsupportedFormat:
      return PA::ChooseSupportedInput;
    case K::UnsupportedRevision:
      return PA::ViewSupportedRevisions;
    case K::IncompatibleTarget:
      return PA::ChooseCompatiblePackage;
    case K::ArtifactIntegrity:
      // The same kind can concern the user's own file or a package; with another subject, or none,
      // only a look at the details is suggested.
      if (f.subject == Subject::SelectedInput) return PA::CheckInput;
      if (f.subject == Subject::Package) return PA::ChooseCompatiblePackage;
      return PA::ReviewDetails;
    case K::InvalidSettings:
      return PA::ReviewSettings;
    case K::StorageFull:
      return PA::FreeStorage;
    case K::PermissionDenied:
      return PA::ReviewAccess;
    case K::Busy:
      return PA::CloseAndRetry;
    case K::RecoveryRequired:
      return PA::CheckInstallation;
    case K::NativePreflight:
      return PA::ViewDiagnostics;
    case K::PreparationFailed:
      return PA::CheckInstallation;
    case K::Cancelled:
      return PA::ReturnToInstallation;
    case K::Internal:
      break;
  }
  return PA::CopyDiagnostics;
}

// Builds the catalogue key by joining with a dot: "outcome.languages_unreadable" and "title" give
// "outcome.languages_unreadable.title".
std::string key_of(std::string_view id, std::string_view field) {
  std::string key(id);
  key += '.';
  key += field;
  return key;
}

// Looks up English, the language each lookup falls back on, so a gap here means the catalogue
// lacks the text altogether. That is a programming fault and throws instead of showing an empty
// explanation. The returned view refers to the catalogue's constant data, not to the local key.
std::string_view required_text(std::string_view id, std::string_view field) {
  std::string key = key_of(id, field);
  auto text = translated_text(std::nullopt, key);
  if (!text) throw std::logic_error("explanation text " + key + " is missing");
  return *text;
}

// Gives null both for an absent member and for one that is not text, which lets callers treat the
// two alike.
const std::string* text_member(const JsonObject& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v ? v->as_string() : nullptr;
}

// Takes an optional enum and writes null when it is empty, so the key stays in the document
// instead of vanishing.
JsonValue code_or_null(const auto& value) {
  if (!value) return JsonValue();
  return JsonValue(kelvo_base::code(*value));
}

// Falls back on the key itself: a missing label shows as "details.stage" and the line is kept.
std::string_view label(Language language, std::string_view key) { return translated_text(language, key).value_or(key); }

}  // namespace

// at() throws std::out_of_range for a value outside the table, such as a bad cast, where plain
// indexing would read past the end. The two overloads below do the same.
std::string_view code(Severity v) { return kSeverityCodes.at(static_cast<std::size_t>(v)); }
std::string_view code(PrimaryAction v) { return kActionCodes.at(static_cast<std::size_t>(v)); }
std::string_view code(NoticeOutcome v) { return kNotices.at(static_cast<std::size_t>(v)).outcome; }

// Inverse of code(NoticeOutcome); text that names no row gives none, and explain_value then
// explains nothing.
std::optional<NoticeOutcome> notice_outcome_from_code(std::string_view c) {
  for (std::size_t i = 0; i < kNotices.size(); ++i)
    if (kNotices[i].outcome == c) return static_cast<NoticeOutcome>(i);
  return std::nullopt;
}

ErrorFacts ErrorFacts::from_error(const kelvo_base::KelvoError& error) {
  ErrorFacts f;
  f.code = error.kind;
  // Copied into a string of its own, since the facts are stored in an Explanation that can outlive
  // the error.
  if (error.stage) f.stage = std::string(*error.stage);
  f.message = error.message;
  if (error.os_code) f.os_code = *error.os_code;
  f.operation = error.operation;
  f.subject = error.subject;
  f.reason = error.reason;
  return f;
}

ErrorFacts ErrorFacts::from_object(const JsonObject& object) {
  ErrorFacts f;
  const std::string* code = text_member(object, "code");
  // An absent code and an unknown one both become Internal, so each object yields usable facts and
  // at worst the general internal explanation.
  f.code = code ? kelvo_base::error_kind_from_code(*code).value_or(K::Internal) : K::Internal;
  if (const std::string* stage = text_member(object, "stage")) f.stage = *stage;
  if (const std::string* message = text_member(object, "message")) f.message = *message;
  if (const JsonValue* os_code = object.find("os_code")) f.os_code = os_code->as_i64();
  if (const std::string* op = text_member(object, "operation")) f.operation = kelvo_base::operation_from_code(*op);
  if (const std::string* subject = text_member(object, "subject"))
    f.subject = kelvo_base::subject_from_code(*subject);
  if (const std::string* reason = text_member(object, "reason")) f.reason = kelvo_base::reason_from_code(*reason);
  return f;
}

Explanation Explanation::from_record(std::string_view id, PrimaryAction action, Severity severity,
                                     std::string details) {
  Explanation e;
  // English first, whatever language is wanted; localized replaces these texts later.
  e.title = required_text(id, "title");
  e.cause = required_text(id, "cause");
  e.next_action = required_text(id, "next_action");
  // Keep the catalogue's own copy of the id, so the explanation never points into the
  // caller's text.
  for (std::string_view known : explanation_ids())
    if (known == id) e.id = known;
  // The texts alone are not enough: an id missing from explanation_ids() would leave e.id empty,
  // and localized would then build keys without an id.
  if (e.id.empty()) throw std::logic_error("explanation id " + std::string(id) + " is not catalogued");
  e.details = std::move(details);
  e.severity = severity;
  e.primary_action = action;
  return e;
}

Explanation Explanation::localized(Language language) const {
  Explanation copy = *this;
  // translated_text already falls back to English, so value_or keeps the present text only when
  // the catalogue has no entry at all.
  copy.title = translated_text(language, key_of(id, "title")).value_or(title);
  copy.cause = translated_text(language, key_of(id, "cause")).value_or(cause);
  copy.next_action = translated_text(language, key_of(id, "next_action")).value_or(next_action);
  // Rendered again from the stored facts, because the labels and the stage name depend on the
  // language; the message and the codes stay the same. A notice has no facts and its details are
  // free text, so they are left alone.
  if (error) copy.details = details_in(*error, language);
  return copy;
}

JsonValue Explanation::to_value() const {
  JsonObject doc;
  doc.append_new("format", "ostrelin_explanation_v1");
  doc.append_new("id", id);
  doc.append_new("severity", code(severity));
  doc.append_new("title", title);
  doc.append_new("cause", cause);
  doc.append_new("next_action", next_action);
  doc.append_new("primary_action", code(primary_action));
  doc.append_new("details", details);
  if (error) {
    // Facts that are absent are written as null, so an "error" object has the same six members
    // each time. The raw message is not among them; it reaches the document through details, after
    // redaction.
    JsonObject facts;
    facts.append_new("code", kelvo_base::code(error->code));
    facts.append_new("stage", error->stage ? JsonValue(*error->stage) : JsonValue());
    facts.append_new("operation", code_or_null(error->operation));
    facts.append_new("subject", code_or_null(error->subject));
    facts.append_new("reason", code_or_null(error->reason));
    // std::int64_t is long on some platforms and long long on others; the cast hands JsonValue the
    // same type on each.
    facts.append_new("os_code", error->os_code ? JsonValue(static_cast<long long>(*error->os_code)) : JsonValue());
    doc.append_new("error", std::move(facts));
  }
  return doc;
}

Explanation explain(const kelvo_base::KelvoError& error) { return explain_facts(ErrorFacts::from_error(error)); }

Explanation explain_facts(ErrorFacts facts) {
  // Staying empty marks that no rule has matched, which sends control to the fallback by kind.
  std::string_view id;
  Severity severity = Severity::Error;
  PrimaryAction action = PA::CopyDiagnostics;
  // Decided before the table, since settings_save.after_activation has no kind filter and would
  // turn a cancelled error carrying its reason into a warning.
  if (facts.code == K::Cancelled) {
    id = kelvo_base::code(K::Cancelled);
    severity = Severity::Info;
    action = PA::ReturnToInstallation;
  } else {
    // StorageFull with reason InsufficientSpace stops at storage.insufficient_space. StorageFull
    // without a reason matches no rule and takes the kind's own code as its id, with FreeStorage
    // from default_action.
    for (const Rule& rule : kRules) {
      if (matches(rule, facts)) {
        id = rule.id;
        severity = rule.severity;
        action = rule.action;
        break;
      }
    }
    if (id.empty()) {
      // The error kinds are catalogue ids too, so this id has texts of its own. The severity keeps
      // its starting value, Error.
      id = kelvo_base::code(facts.code);
      action = default_action(facts);
    }
  }
  // Must come before facts is moved into the explanation below. An empty language gives English
  // labels, in step with the texts from from_record.
  std::string details = details_in(facts, std::nullopt);
  Explanation e = Explanation::from_record(id, action, severity, std::move(details));
  e.error = std::move(facts);
  return e;
}

std::string details_in(const ErrorFacts& facts, Language language) {
  std::string out;
  // Puts the line break before each line but the first, so the text has no trailing newline and no
  // blank line when the message is empty.
  auto add_line = [&out](std::string_view text) {
    if (!out.empty()) out += '\n';
    out += text;
  };
  // Redaction happens on rendering; the facts keep the message as it came, which is why each
  // rendering has to pass through here.
  if (!facts.message.empty()) add_line(redact::redact(facts.message));
  if (facts.stage) {
    std::string line(label(language, "details.stage"));
    line += ": ";
    // A stage with a catalogue name shows that name followed by the raw stage in brackets, which
    // keeps it searchable in any language; a stage without one is shown raw.
    if (auto name = translated_text(language, key_of("stage", *facts.stage))) {
      line += *name;
      line += " (";
      line += *facts.stage;
      line += ')';
    } else {
      line += *facts.stage;
    }
    add_line(line);
  }
  if (facts.operation) {
    std::string line(label(language, "details.operation"));
    line += ": ";
    // The operation's code is left untranslated in each language; only its label changes.
    line += kelvo_base::code(*facts.operation);
    add_line(line);
  }
  if (facts.os_code) {
    std::string line(label(language, "details.os_code"));
    line += ": ";
    line += std::to_string(*facts.os_code);
    add_line(line);
  }
  return out;
}

// Tries "event", then "code", then "outcome", and the first that applies decides. An object with
// both "code" and "outcome" is therefore explained as an error.
std::optional<Explanation> explain_value(const JsonValue& value) {
  const JsonObject* object = value.as_object();
  if (!object) return std::nullopt;
  // An "event" that is not text does not count as one, and the checks below still run.
  if (const std::string* event = text_member(*object, "event")) {
    if (*event == "cancelled") return explain(kelvo_base::KelvoError::cancelled());
    if (*event == "failed") {
      const JsonValue* error = object->find("error");
      const JsonObject* error_object = error ? error->as_object() : nullptr;
      // A failed event whose "error" is absent or not an object still gets an explanation: the
      // empty object reads back as Internal.
      return explain_facts(ErrorFacts::from_object(error_object ? *error_object : JsonObject()));
    }
    return std::nullopt;  // a text event decides, even beside a "code"
  }
  // Presence is enough. A "code" that is not text still makes this an error object, with kind
  // Internal.
  if (object->contains("code")) return explain_facts(ErrorFacts::from_object(*object));
  if (const std::string* outcome = text_member(*object, "outcome")) {
    auto which = notice_outcome_from_code(*outcome);
    if (!which) return std::nullopt;
    const NoticeInfo& info = kNotices[static_cast<std::size_t>(*which)];
    const std::string* details = text_member(*object, "details");
    // No facts are attached, which is how localized and to_value tell a notice from an error.
    // Absent details become an empty text, and details are redacted here as well, since the value
    // need not have been built by notice().
    return Explanation::from_record(info.id, info.action, info.severity,
                                    redact::redact(details ? std::string_view(*details) : std::string_view()));
  }
  return std::nullopt;
}

std::string explain_bytes(std::string_view bytes) {
  auto parsed = kelvo_base::legacy_json::parse(bytes);
  // Input that does not parse still gives one valid output line, holding null.
  if (!parsed) return kelvo_base::legacy_json::compact_line_bytes(JsonValue());
  Language language;
  // Input that is not an object leaves the language unset, and explain_value then gives none for
  // it.
  if (const JsonObject* object = parsed->value.as_object())
    if (const std::string* text = text_member(*object, "language")) language = normalize_language(*text);
  auto explanation = explain_value(parsed->value);
  if (!explanation) return kelvo_base::legacy_json::compact_line_bytes(JsonValue());
  // Unset when the member is absent or names no language that normalize_language knows, and the
  // English texts stay. "fr_FR.UTF-8" becomes "fr" and is localized.
  if (language) explanation = explanation->localized(language);
  return kelvo_base::legacy_json::compact_line_bytes(explanation->to_value());
}

JsonArray result_notices(const JsonValue& result) {
  struct Step {
    std::string_view member;
    std::string_view status_member;
    std::string_view label;
  };
  // The member that holds a step and the status member inside it can differ: the pipeline step's
  // status sits in "device_pipeline_prewarm".
  static constexpr Step kSteps[] = {
      {"renderer_shader_preparation", "renderer_shader_preparation", "Renderer shader preparation"},
      {"device_pipeline_preparation", "device_pipeline_prewarm", "GPU pipeline preparation"},
  };
  JsonArray notices;
  const JsonObject* object = result.as_object();
  const JsonValue* build_value = object ? object->find("build") : nullptr;
  // A missing or mistyped level gives null here and in the lookups below, so a result without
  // "build" simply adds no lines.
  const JsonObject* build = build_value ? build_value->as_object() : nullptr;
  std::string lines;
  for (const Step& step : kSteps) {
    const JsonValue* value = build ? build->find(step.member) : nullptr;
    const JsonObject* step_object = value ? value->as_object() : nullptr;
    // An absent step is not reported, while a step that is there without a status counts as
    // "unknown" and is reported.
    if (!step_object) continue;
    const std::string* status_text = text_member(*step_object, step.status_member);
    std::string_view status = status_text ? std::string_view(*status_text) : std::string_view("unknown");
    if (status == "complete") continue;
    if (!lines.empty()) lines += '\n';
    // A shader step with status "failed" and error "timeout" gives "Renderer shader preparation:
    // failed: timeout".
    lines += step.label;
    lines += ": ";
    lines += status;
    if (const std::string* error = text_member(*step_object, "error")) {
      lines += ": ";
      lines += *error;
    }
  }
  // Both steps share one notice, one line each, so a result yields at most one graphics notice.
  if (!lines.empty()) notices.push_back(notice(NoticeOutcome::GraphicsPreparationIncomplete, lines));
  // "language_error" is read from the top level of the result, not from "build", so it is reported
  // even when there is no build.
  if (object)
    if (const std::string* language_error = text_member(*object, "language_error"))
      notices.push_back(notice(NoticeOutcome::LanguagesUnreadable, *language_error));
  return notices;
}

// These two members are what explain_value looks for, so a notice can be stored in a result and
// explained later in a chosen language.
JsonValue notice(NoticeOutcome outcome, std::string_view details) {
  JsonObject object;
  object.append_new("outcome", code(outcome));
  object.append_new("details", redact::redact(details));
  return object;
}

Language environment_language() { return environment_language(kelvo_base::os::EnvLookup::process()); }

Language environment_language(const kelvo_base::os::EnvLookup& env) {
  for (const char* var : {"OSTRELIN_KELVO_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(var);
    if (!value || value->empty() || *value == "C" || *value == "POSIX") continue;
    // The first usable variable decides even when it names no supported language: LC_ALL
    // "pt_BR.UTF-8" gives none, and a LANG of "fr_FR.UTF-8" is not consulted.
    return normalize_language(*value);
  }
  return std::nullopt;
}

}  // namespace kelvo_core::explain
