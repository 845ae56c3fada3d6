#pragma once
// The jobs of the front end's enhancement screen ("enhancements_status",
// "apply_enhancements", "texture_import", "enhancement_settings") and of the HD interface
// pack ("ui_pack_status", "ui_pack_download", "ui_pack_import").
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::abi {
class Job;
class EventSink;
}  // namespace kelvo_core::abi
namespace kelvo_mods::archive {
struct ArchiveContract;
}
namespace kelvo_mods::catalog {
class UiTexturePack;
}
namespace kelvo_mods::download {
class Downloader;
}

namespace kelvo_core::jobs::enhancements {

// Validates the request and starts the job; a refused request starts nothing and sends no
// event.
kelvo_base::Result<abi::Job> start(std::string_view job, const kelvo_base::JsonObject& request);

// "flat_confirmed": none when absent or null, the value when a boolean, else refused.
kelvo_base::Result<std::optional<bool>> flag(const kelvo_base::JsonObject& request);

}  // namespace kelvo_core::jobs::enhancements

namespace kelvo_core::jobs::ui_pack {

kelvo_base::Result<abi::Job> start(std::string_view job, const kelvo_base::JsonObject& request);

// The UI pack document; `contract` none gives null "bytes" and "archive_name".
kelvo_base::JsonValue status_value(const kelvo_mods::catalog::UiTexturePack& entry,
                                   const kelvo_mods::archive::ArchiveContract* contract, std::string_view status);

// Which download counts are worth a "progress" event: the end, a count that goes back (a
// source tried again from its start), and steps of at least 4 MiB.
class ProgressThrottle {
 public:
  bool should_report(std::uint64_t done, std::uint64_t total);

 private:
  std::uint64_t last_ = 0;
};

// Downloads the pack's original archive from the catalogue's sources, with "progress" and
// "report" events in stage "download". It holds no lock a restore waits for: a restore
// pending in the data root refuses it before its part file is made and again before the
// archive is stored.
kelvo_base::Status download(const std::filesystem::path& data_root, const kelvo_mods::catalog::UiTexturePack& entry,
                            const kelvo_mods::archive::ArchiveContract& contract, kelvo_mods::download::Downloader& downloader,
                            const abi::EventSink& sink, const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_core::jobs::ui_pack
