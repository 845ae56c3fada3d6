#pragma once
// The install pipeline: the user's decrypted game image or extracted-data folder becomes the
// package's precompiled title, installed and active. Stages, in order: "preflight",
// "extract", "verify", "adapt" (only for a recipe with an input adapter), "prepare",
// "activate" and "ready", each reported through the caller's progress callback.
#include <functional>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/install/precompiled.hpp"
#include "kelvo_core/install/publish.hpp"
#include "kelvo_core/install/sources.hpp"

namespace kelvo_core::install {

// The staging folder of one install: "titles/.rom-import-" and 32 lowercase hex digits drawn
// afresh for every call, so that two installs into one data folder never share it.
inline constexpr std::string_view kStagingPrefix = ".rom-import-";

// Removes from a data root's titles folder the staging folders of installs that no longer run,
// with their marks: a running install holds the mark ".rom-import-<hex>.lock" beside its
// staging folder from before the folder is made until after it is gone. Failures are ignored.
void remove_abandoned_staging(const std::filesystem::path& titles);

// Removes everything that stopped steps left below a data root and that no running process
// holds: the install's and the title preparation's staging folders, the part files of
// copies and downloads, the staging folders of imports, extractions, shader tools and the
// interior-sun build, the asset folders' write temporaries and unnamed interface generations.
// Each kind is also removed by the next run of the step that makes it. Failures are ignored.
void remove_stopped_work(const std::filesystem::path& data_root);

// The activation stage as the pipeline calls it; install_precompiled_title in production.
using ActivationStage = std::function<kelvo_base::Result<kelvo_base::JsonObject>(
    const PrecompiledInstallRequest& request, const kelvo_native::services::NativeServices& services,
    const InstallProgress& progress, const kelvo_base::CancelToken& cancel)>;

// Runs the whole install on the caller's thread and returns {"status": "ready", "recipe",
// "prepared", "build", "adaptation", "install_wall_seconds"}. The update gate is held shared
// for the whole call. The staging folder is removed on every outcome; published inputs, the
// hash cache and the prepared title folder stay for a later install to reuse. An error of a
// stage carries that stage's word unless it already names one.
kelvo_base::Result<kelvo_base::JsonValue> install_private_title_with(InstallRequest request,
                                                                    publish::HudLayout hud_layout,
                                                                    const kelvo_native::services::NativeServices& services,
                                                                    const InstallProgress& progress,
                                                                    const kelvo_base::CancelToken& cancel);

// The same with the activation stage given by the caller.
kelvo_base::Result<kelvo_base::JsonValue> install_private_title_with(InstallRequest request,
                                                                    publish::HudLayout hud_layout,
                                                                    const kelvo_native::services::NativeServices& services,
                                                                    const InstallProgress& progress,
                                                                    const kelvo_base::CancelToken& cancel,
                                                                    const ActivationStage& activate);

}  // namespace kelvo_core::install
