#pragma once
// The interface through which the whole system reaches native executables (the package's
// runtime and the release's shader tools and device helper), the request values that describe
// one run each and build their own argument lists, and the result of a run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/os/process.hpp"

namespace kelvo_native::services {

using kelvo_base::Result;
using kelvo_base::os::OsString;
using Args = std::vector<OsString>;
using Path = std::filesystem::path;

// Progress of a long run: (stage, message).
using ProgressFn = std::function<void(std::string_view stage, std::string_view message)>;

// One run of the runtime or a shader tool. A non-zero exit code is not an error here: each
// caller judges it.
struct NativeOutput {
  std::string stdout_text;  // decoded: lossy UTF-8, carriage returns made line feeds
  std::string stderr_text;
  std::int64_t returncode = 0;
  // SHA-256 of the program file that ran, when the run measured it.
  std::optional<std::string> program_sha256;
};

// The runtime's game-language query.
struct LanguageQuery {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> romfs_window;  // (offset, size) in `path`
  Path path;
  std::optional<std::string> code_sha256;

  LanguageQuery with_code_sha256(std::string digest) const&;
  LanguageQuery with_code_sha256(std::string digest) &&;
  Args arguments() const;
};

// Requests that name their own program may carry the program's expected SHA-256, as the
// release lists it: the run then starts the program only from a file with that digest, read
// from the very file that starts.

// The runtime's offline interior-sun prebuild.
struct InteriorSunRequest {
  Path program;
  Path cwd;
  Path romfs;
  Path renderer_cache_directory;
  Path manifest;
  std::optional<Path> mask_table;
  std::optional<std::string> program_sha256;
  Args arguments() const;
};

// The transferable shader-cache importer.
struct TransferableImport {
  Path program;
  Path cwd;
  std::string dialect;
  Path output;
  std::vector<Path> inputs;
  std::optional<std::string> program_sha256;
  Args arguments() const;
};

// The portable shader compiler.
struct PortableCompile {
  Path program;
  Path cwd;
  Path pack;
  Path manifest;
  std::vector<Path> inventories;
  std::optional<std::string> program_sha256;
  Args arguments() const;
};

// The renderer-pass shader compiler.
struct RendererPassRequest {
  Path program;
  Path cwd;
  Path cache_directory;
  Path manifest;
  std::optional<std::string> program_sha256;
  Args arguments() const;
};

// One GPU pipeline preparation by the device helper.
struct DeviceJob {
  Path program;
  Path cwd;
  Path job_dir;  // holds the run's logs, its cancel file and its result
  Path pack;
  std::string pipeline_cache_namespace;  // empty: none
  Path cache_dir;
  std::vector<Path> manifests;
  std::optional<Path> title_program_pack;
  std::optional<std::string> helper_tool_mode;  // put before every argument by the runner
  double timeout = 0;                           // seconds
  std::uint32_t adapter = 0;
  bool startup_programs = false;
  std::optional<std::string> program_sha256;
  // Without helper_tool_mode, which the runner puts first.
  Args arguments() const;
  Path report_path() const;
  Path cancel_path() const;
};

// Every operation blocks its caller until the program has ended or the run has failed. Only
// the interior-sun prebuild and the device helper can be cancelled; the others are bounded by
// their time-outs alone. Implementations hold no state; concurrent calls are independent.
class NativeServices {
 public:
  virtual ~NativeServices() = default;
  virtual Result<NativeOutput> product_info(const Path& runtime, const std::optional<Path>& title_plugin) const = 0;
  virtual Result<NativeOutput> game_language_info(const Path& runtime, const LanguageQuery& query) const = 0;
  virtual Result<NativeOutput> prebuild_interior_sun(const InteriorSunRequest& request,
                                                     const kelvo_base::CancelToken& cancel) const = 0;
  virtual Result<NativeOutput> prepare_renderer_passes(const RendererPassRequest& request) const = 0;
  virtual Result<NativeOutput> import_transferable_shaders(const TransferableImport& request) const = 0;
  virtual Result<NativeOutput> compile_portable_shaders(const PortableCompile& request) const = 0;
  // The helper's exit code, an unsigned 32-bit value widened.
  virtual Result<std::int64_t> prepare_device_pipelines(const DeviceJob& job, const kelvo_base::CancelToken& cancel,
                                                        const ProgressFn& progress) const = 0;
};

}  // namespace kelvo_native::services
