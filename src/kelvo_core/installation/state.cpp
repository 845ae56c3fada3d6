/*
 * Turns an installation state, a variant with one alternative set, into what callers see: a status
 * code, whether the game can be played, the error behind it and a JSON document. to_value draws on
 * the other methods: it writes status and can_play, adds the members of the alternative held, and
 * ends with explanation, which returns a stored document or has the Explainer write one for
 * explained_error. These methods only read the value given at construction and do not examine the
 * installation. package_version and file_sha256 stand apart and read files.
 */
#include "kelvo_core/installation/state.hpp"

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_core/installation/path_text.hpp"

namespace kelvo_core::state {

using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::Subject;

namespace {

// A missing text becomes JSON null, so the member itself is still present in the document.
JsonValue optional_text(const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); }

KelvoError state_error(const std::string& details, ErrorKind kind, ErrorOperation op, std::optional<Subject> subject,
                       std::optional<ErrorReason> reason) {
  KelvoError e = KelvoError::make(kind, details);
  e.operation = op;
  e.subject = subject;
  e.reason = reason;
  return e;
}

}  // namespace

// The texts end up in the document as the reason's kind, so changing one changes the format. There
// is no default case, which lets a compiler warn about an enumerator without a text; the empty
// result is left for values outside the enumeration.
std::string_view code(RepairReason r) {
  switch (r) {
    case RepairReason::InterruptedActivation: return "interrupted_activation";
    case RepairReason::RuntimeMissing: return "runtime_missing";
    case RepairReason::ReceiptMismatch: return "receipt_mismatch";
    case RepairReason::ConfigUnreadable: return "config_unreadable";
    case RepairReason::InterruptedRestore: return "interrupted_restore";
    case RepairReason::InterruptedUpdate: return "interrupted_update";
  }
  return "";
}

std::string_view code(IncompatibleReason r) {
  switch (r) {
    case IncompatibleReason::TargetMismatch: return "target_mismatch";
    case IncompatibleReason::MissingCatalogue: return "missing_catalogue";
    case IncompatibleReason::MissingTitleModule: return "missing_title_module";
    case IncompatibleReason::MissingRuntime: return "missing_runtime";
    case IncompatibleReason::PackageIntegrity: return "package_integrity";
  }
  return "";
}

// The two members show absence differently: a digest that was not recorded stays an empty text, a
// missing version becomes null.
JsonValue PackageIdentity::to_value() const {
  JsonObject o;
  o.append_new("runtime_sha256", runtime_sha256);
  o.append_new("version", optional_text(version));
  return o;
}

std::string_view InstallationState::status() const {
  // Indexed by the position of the alternative in Variant, so both lists must keep the same order:
  // RepairNeeded has index 4 and gives "repair_needed". An alternative added to Variant without a
  // text here would shift the codes or read past the end.
  static constexpr std::string_view kCodes[] = {"not_installed",  "preparing",        "ready",        "update_available",
                                                "repair_needed", "needs_game_input", "incompatible", "failed"};
  return kCodes[value_.index()];
}

// An available update does not count as playable here, though a package is installed.
bool InstallationState::can_play() const {
  if (std::holds_alternative<Ready>(value_)) return true;
  // Compares the whole text, so whoever reports the removal must use the constant unaltered. With
  // other details the state needs game input and can still be played.
  if (auto* n = std::get_if<NeedsGameInput>(&value_)) return n->details != kPreparedGameRemoved;
  return false;
}

// Maps a state to the error whose explanation fits it. The details text is carried over unchanged;
// kind, operation, subject and reason are chosen here.
std::optional<KelvoError> InstallationState::explained_error() const {
  if (auto* r = std::get_if<RepairNeeded>(&value_)) {
    switch (r->reason) {
      case RepairReason::ConfigUnreadable:
        // The active title's record is the tool's own, written whole by every activation and
        // kept in no backup: the repair writes it anew, which a restore of the settings cannot.
        if (r->file == kActiveTitleFile)
          return state_error(r->details, ErrorKind::RecoveryRequired, ErrorOperation::Inspect, std::nullopt,
                             std::nullopt);
        // Reached for a file other than the active title's record, for example
        // "config/Ostrelin.json": the error is then about the settings and not about recovery.
        return state_error(r->details, ErrorKind::InvalidSettings, ErrorOperation::SettingsLoad, std::nullopt,
                           ErrorReason::MalformedSettings);
      case RepairReason::InterruptedRestore:
        return state_error(r->details, ErrorKind::RecoveryRequired, ErrorOperation::Inspect, std::nullopt,
                           ErrorReason::InterruptedRestore);
      case RepairReason::InterruptedUpdate:
        return state_error(r->details, ErrorKind::RecoveryRequired, ErrorOperation::Inspect, std::nullopt,
                           ErrorReason::InterruptedUpdate);
      // Takes InterruptedActivation, RuntimeMissing and ReceiptMismatch, which get no reason of
      // their own. A newly added RepairReason would land here too, without a compiler warning.
      default:
        return state_error(r->details, ErrorKind::RecoveryRequired, ErrorOperation::Inspect, std::nullopt,
                           std::nullopt);
    }
  }
  if (auto* n = std::get_if<NeedsGameInput>(&value_)) {
    return state_error(n->details, ErrorKind::InvalidInput, ErrorOperation::Inspect, std::nullopt,
                       ErrorReason::MissingRetainedSource);
  }
  if (auto* i = std::get_if<Incompatible>(&value_)) {
    switch (i->reason) {
      case IncompatibleReason::TargetMismatch:
        return state_error(i->details, ErrorKind::IncompatibleTarget, ErrorOperation::PackageVerify, std::nullopt,
                           std::nullopt);
      case IncompatibleReason::MissingCatalogue:
        return state_error(i->details, ErrorKind::ArtifactIntegrity, ErrorOperation::PackageVerify, Subject::Package,
                           ErrorReason::MissingCatalogue);
      case IncompatibleReason::MissingRuntime:
        return state_error(i->details, ErrorKind::ArtifactIntegrity, ErrorOperation::PackageVerify, Subject::Package,
                           ErrorReason::MissingRuntime);
      // These two give the same error apart from the details; the kind text that to_value writes
      // still tells them apart.
      case IncompatibleReason::MissingTitleModule:
      case IncompatibleReason::PackageIntegrity:
        return state_error(i->details, ErrorKind::ArtifactIntegrity, ErrorOperation::PackageVerify, Subject::Package,
                           ErrorReason::MissingModule);
    }
  }
  // Failed ends up here as well, because it already carries a finished document and needs no error
  // to explain.
  return std::nullopt;
}

std::optional<JsonObject> InstallationState::explanation(const Explainer& explainer) const {
  // explained_error gives none for Failed, so without this test its stored document would be lost.
  // The explainer is not called for it.
  if (auto* f = std::get_if<Failed>(&value_)) return f->explanation;
  if (auto e = explained_error()) return explainer.explain(*e);
  return std::nullopt;
}

JsonValue InstallationState::to_value(const Explainer& explainer) const {
  JsonObject o;
  // The order of the appends is the fixed member order of the document, so new members must not be
  // slipped in at random.
  o.append_new("format", "ostrelin_installation_state_v1");
  o.append_new("status", std::string(status()));
  o.append_new("can_play", can_play());
  // NotInstalled and Preparing match no branch and add nothing. Failed matches none either and
  // contributes just its explanation, at the end.
  if (auto* r = std::get_if<Ready>(&value_)) {
    o.append_new("recipe", r->recipe);
    o.append_new("package_version", optional_text(r->package_version));
    o.append_new("language", optional_text(r->language));
  } else if (auto* u = std::get_if<UpdateAvailable>(&value_)) {
    o.append_new("recipe", u->recipe);
    o.append_new("installed_package_identity", u->installed.to_value());
    o.append_new("present_package_identity", u->present.to_value());
  } else if (auto* rn = std::get_if<RepairNeeded>(&value_)) {
    JsonObject reason;
    reason.append_new("kind", std::string(code(rn->reason)));
    // The file is written for this reason alone; for the others the field has no meaning.
    if (rn->reason == RepairReason::ConfigUnreadable) reason.append_new("file", rn->file);
    o.append_new("reason", std::move(reason));
    // Details pass through redact before they enter the document, since they may contain user
    // names; a new branch that writes details has to do the same.
    o.append_new("details", explainer.redact(rn->details));
  } else if (auto* n = std::get_if<NeedsGameInput>(&value_)) {
    o.append_new("recipe", n->recipe);
    o.append_new("details", explainer.redact(n->details));
  } else if (auto* i = std::get_if<Incompatible>(&value_)) {
    JsonObject reason;
    reason.append_new("kind", std::string(code(i->reason)));
    o.append_new("reason", std::move(reason));
    o.append_new("details", explainer.redact(i->details));
  }
  if (auto e = explanation(explainer)) o.append_new("explanation", std::move(*e));
  return o;
}

// A defect in a manifest is not reported but moves the search on to the next candidate. If
// "release-manifest.json" gives the version as the number 2, the text in
// "docs/release-manifest.json" is used, and none is returned if that fails too.
std::optional<std::string> package_version(const std::filesystem::path& package_root) {
  for (std::string_view candidate : {"release-manifest.json", "docs/release-manifest.json"}) {
    auto path = kelvo_catalog::paths::join_posix(package_root, candidate);
    if (!path) continue;
    auto manifest = kelvo_base::fsutil::load_json_object(*path);
    if (!manifest) continue;
    const JsonValue* release = manifest->find("release");
    if (!release || !release->is_object()) continue;
    const JsonValue* version = release->as_object()->find("version");
    if (version && version->is_string()) return *version->as_string();
  }
  return std::nullopt;
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
  // The token is created here and shared with nobody, so a caller cannot cancel the hashing of a
  // large file.
  auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(path, kelvo_base::CancelToken()));
  return kelvo_base::hashing::hex(identity.digest);
}

}  // namespace kelvo_core::state
