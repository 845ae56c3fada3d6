#pragma once
// What state an installation is in and whether the game can be played: the value, its
// document "ostrelin_installation_state_v1", and two helpers other subsystems share (the
// version of a package, the digest of a file).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::state {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

struct PackageIdentity {
  std::string runtime_sha256;  // 64 lowercase hex digits, or empty when not recorded
  std::optional<std::string> version;

  // {"runtime_sha256": ..., "version": text or null}
  JsonValue to_value() const;
};

enum class RepairReason {
  InterruptedActivation,
  RuntimeMissing,
  ReceiptMismatch,
  ConfigUnreadable,
  InterruptedRestore,
  InterruptedUpdate,
};

enum class IncompatibleReason {
  TargetMismatch,
  MissingCatalogue,
  MissingTitleModule,
  MissingRuntime,
  PackageIntegrity,
};

std::string_view code(RepairReason r);
std::string_view code(IncompatibleReason r);

struct NotInstalled {};
struct Preparing {};
struct Ready {
  std::string recipe;
  std::optional<std::string> package_version;
  std::optional<std::string> language;  // the selected game language
};
struct UpdateAvailable {
  std::string recipe;
  PackageIdentity installed;
  PackageIdentity present;
};
struct RepairNeeded {
  std::string details;
  RepairReason reason;
  std::string file;  // config_unreadable only: relative to the data root, "/"-separated
};
struct NeedsGameInput {
  std::string recipe;
  std::string details;
};
struct Incompatible {
  std::string details;
  IncompatibleReason reason;
};
struct Failed {
  JsonObject explanation;  // the explanation document of the failure
};

// What the document takes from the job layer: the explanation document of an error (the
// English one, as the explanation module writes it) and the redaction of user names.
struct Explainer {
  std::function<JsonObject(const KelvoError&)> explain;
  std::function<std::string(std::string_view)> redact;
};

// The job layer's English explanation documents and user-name redaction.
Explainer standard_explainer();

class InstallationState {
 public:
  using Variant =
      std::variant<NotInstalled, Preparing, Ready, UpdateAvailable, RepairNeeded, NeedsGameInput, Incompatible, Failed>;

  // A state is any one of its variants.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  InstallationState(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  const Variant& value() const { return value_; }

  std::string_view status() const;
  bool can_play() const;
  // The error that the explanation of repair_needed, needs_game_input and incompatible
  // explains; none for the other statuses.
  std::optional<KelvoError> explained_error() const;
  // The explanation document: none for not_installed, preparing, ready, update_available.
  std::optional<JsonObject> explanation(const Explainer& explainer) const;
  // The "ostrelin_installation_state_v1" document, members in their fixed order.
  JsonValue to_value(const Explainer& explainer) const;

 private:
  Variant value_;
};

// The file name of the active title's record in the data root, as `RepairNeeded::file` names it.
inline constexpr std::string_view kActiveTitleFile = "active-title.json";

// The details text after which the game can no longer be played from the kept game data.
inline constexpr std::string_view kPreparedGameRemoved = "The game data prepared from your ROM was removed";

// The package's version from its release manifest ("release-manifest.json", else
// "docs/release-manifest.json"), or none.
std::optional<std::string> package_version(const std::filesystem::path& package_root);

// The file's SHA-256 as 64 lowercase hex digits.
Result<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace kelvo_core::state
