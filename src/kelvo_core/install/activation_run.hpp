#pragma once
// The body of an activation: readies the title's module (packages the module container on a
// desktop target, records the title library as the module on Android), publishes the private
// runtime and writes the active-title file. It runs inside the activation transaction, which
// puts the six targets back when it fails.
#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/install/launch_profile.hpp"
#include "kelvo_prepare/module.hpp"

namespace kelvo_native::services {
class NativeServices;  // kelvo_native/services.hpp
}  // namespace kelvo_native::services

namespace kelvo_prepare::content {
struct PreparedContent;  // kelvo_prepare/content.hpp
}  // namespace kelvo_prepare::content

namespace kelvo_core::install {

struct PrecompiledInstallRequest;  // kelvo_core/install/precompiled.hpp

// What the activation stage binds into the run; everything is borrowed for the transaction.
struct ActivationRunInputs {
  std::optional<std::filesystem::path> native_module;  // none on an Android target
  const kelvo_prepare::content::PreparedContent* prepared = nullptr;  // only its folder is used
  std::filesystem::path title_plugin;
  std::string target_triple;
  std::string translator_identity;
  const PrecompiledInstallRequest* request = nullptr;
  std::filesystem::path data_root;
  std::filesystem::path package_root;
  publish::RuntimeAssets assets;
  const kelvo_native::services::NativeServices* services = nullptr;
  const kelvo_base::CancelToken* cancel = nullptr;
};

struct ActivationRunResult {
  kelvo_base::JsonObject package;  // the packaging outcome, or the Android library record
  kelvo_base::JsonObject runtime;  // the publication's runtime object
  kelvo_prepare::module::ActivationResult active_title;
};

// Runs the activation body once; any error is returned unchanged for the transaction to undo.
kelvo_base::Result<ActivationRunResult> run_activation(const ActivationRunInputs& inputs);

}  // namespace kelvo_core::install
