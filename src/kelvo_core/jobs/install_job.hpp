#pragma once
// The install job: the user's ROM or extracted folder installed through the install
// pipeline, its stages turned into the protocol's public stage events, and the report of the
// configuration files the install changed.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/install/publish.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/jobs/request.hpp"

namespace kelvo_core::abi {
class EventSink;
}
namespace kelvo_mods::catalog {
class UiTexturePack;
}
namespace kelvo_mods::download {
class Downloader;
}

namespace kelvo_core::jobs {

// A pipeline's stage word as the protocol's public stage: the install stages stand for
// themselves, "pipelines" and "interior-sun" for "shaders", and every other word for "assets".
std::string_view public_stage(std::string_view stage);

// Turns a pipeline's (stage, message) reports into events: a "stage" event when the public
// stage changes, else a "report" event in the current public stage.
class StageEvents {
 public:
  explicit StageEvents(const abi::EventSink& sink) : sink_(sink) {}
  void report(std::string_view stage, std::string_view message);

 private:
  std::string last_;
  const abi::EventSink& sink_;
};

// Where the install's HD interface texture archive comes from: the catalogue entry (its
// addresses and contract key) and the HTTPS client that fetches it.
struct HdArchiveSource {
  std::shared_ptr<const kelvo_mods::catalog::UiTexturePack> pack;
  std::shared_ptr<kelvo_mods::download::Downloader> downloader;

  // The built-in entry over an HTTPS client that trusts the system's authorities.
  static HdArchiveSource standard();
};

struct InstallJob {
  install::InstallSource source;
  std::filesystem::path package_root;
  std::optional<std::string> data_root;
  std::optional<std::string> game_language;
  bool download_hd_textures = true;
  publish::HudLayout hud_layout = publish::HudLayout::Keep;
  // Unset: HdArchiveSource::standard(). Never read from a request.
  std::optional<HdArchiveSource> hd_source;

  // "source" and "source_kind" (required), the package root, "download_hd_textures",
  // "android", "game_language", "data_root" and "hud_layout", in that order.
  static Result<InstallJob> parse(const JsonObject& request);
  // The HD texture step, then the install pipeline with the desktop services; the result
  // gains "config_changes" when the data root is known.
  static Result<JsonValue> run(InstallJob job, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel);
};

// The HD interface texture archive the install would apply, fetched when it is wanted and
// neither prepared nor stored: a "stage" event, the download's "progress" and "report" events
// and one "report" event with its outcome, all in stage "preflight". Only a cancellation is
// an error: a failed download leaves the install to go on with the native textures.
kelvo_base::Status fetch_archive(const InstallJob& job, const abi::EventSink& sink,
                                 const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_core::jobs
