#pragma once
// The one implementation of NativeServices: for each operation the program, its arguments,
// folder, environment, time-out, creation flags and cancellation. The device helper differs
// from every other run: its output goes to log files in its job folder, its progress is read
// back from the log while it runs, cancellation reaches it through a cancel file with a grace
// period, and its time and log size are budgeted.
#include <cstdint>
#include <filesystem>
#include <string>

#include "kelvo_base/os/files.hpp"
#include "kelvo_native/process.hpp"
#include "kelvo_native/services.hpp"

namespace kelvo_native::desktop {

using kelvo_base::Result;
using services::Args;
using services::NativeOutput;
using services::Path;
using services::ProgressFn;

inline constexpr double kProductInfoTimeout = 15;
inline constexpr double kGameLanguageTimeout = 30;
inline constexpr double kInteriorSunTimeout = 3600;
inline constexpr double kShaderToolTimeout = 600;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
inline constexpr std::uint32_t kBelowNormalPriorityClass = 0x00004000;
inline constexpr double kCancelGraceSeconds = 10;
inline constexpr std::uint64_t kLogBudget = 16 * 1024 * 1024;
inline constexpr std::size_t kProgressReadSize = 65536;

class DesktopServices final : public services::NativeServices {
 public:
  Result<NativeOutput> product_info(const Path& runtime, const std::optional<Path>& title_plugin) const override;
  Result<NativeOutput> game_language_info(const Path& runtime, const services::LanguageQuery& query) const override;
  Result<NativeOutput> prebuild_interior_sun(const services::InteriorSunRequest& request,
                                             const kelvo_base::CancelToken& cancel) const override;
  Result<NativeOutput> prepare_renderer_passes(const services::RendererPassRequest& request) const override;
  Result<NativeOutput> import_transferable_shaders(const services::TransferableImport& request) const override;
  Result<NativeOutput> compile_portable_shaders(const services::PortableCompile& request) const override;
  Result<std::int64_t> prepare_device_pipelines(const services::DeviceJob& job, const kelvo_base::CancelToken& cancel,
                                                const ProgressFn& progress) const override;
};

// How one run with captured output is made: its argument list and options, and whether the
// operation passes its cancel token. The operations run exactly these.
struct RunPlan {
  Args args;
  process::RunOptions options;
  bool cancellable = false;
};
Result<RunPlan> product_info_plan(const Path& runtime, const std::optional<Path>& title_plugin);
Result<RunPlan> game_language_plan(const Path& runtime, const services::LanguageQuery& query);
Result<RunPlan> interior_sun_plan(const services::InteriorSunRequest& request);
Result<RunPlan> shader_tool_plan(const Path& program_path, const Path& cwd, const Args& arguments,
                                 const std::optional<std::string>& program_sha256);
// The device helper's full argument list: the mode word first when there is one.
Args device_helper_args(const services::DeviceJob& job);

// The list with the program put first.
Args program(const Path& program_path, const Args& arguments);

// Options of a helper run: that folder, the helper environment of the program, that time-out
// and those flags.
Result<process::RunOptions> helper_options(const Path& program_path, const Path& cwd, double timeout,
                                           std::uint32_t creation_flags);

// Operations 4 to 6: a shader tool below normal priority, without a window, 600 seconds.
Result<NativeOutput> run_shader_tool(const Path& program_path, const Path& cwd, const Args& arguments,
                                     const std::optional<std::string>& program_sha256 = std::nullopt);

// Operation 7: the device helper with its output in the job folder's logs; its exit code.
// The grace period after the cancel file is a parameter only so that tests need not wait ten
// seconds.
Result<std::int64_t> run_device_helper(const Args& args, const Path& cwd, const Path& job_dir,
                                       const kelvo_base::CancelToken& cancel, const ProgressFn& progress,
                                       double timeout, const std::optional<std::string>& program_sha256 = std::nullopt,
                                       double cancel_grace = kCancelGraceSeconds);

// Reads the device helper's standard-output log while it runs and reports its progress lines.
class ProgressReader {
 public:
  explicit ProgressReader(kelvo_base::os::File file) : file_(std::move(file)) {}
  // Reads once (at most kProgressReadSize bytes) and reports each complete progress line as
  // ("pipelines", "Preparing GPU pipelines: A/T"). An incomplete line longer than 65,536 bytes
  // fails with "Invalid pipeline progress record".
  kelvo_base::Status poll(const ProgressFn& progress);
  kelvo_base::os::File& file() { return file_; }

 private:
  std::string pending_;
  kelvo_base::os::File file_;
};

// Creates the file or empties it, for writing, shared with other readers and writers.
Result<kelvo_base::os::File> create_log(const Path& path);
// The file's current size, or 0 when it cannot be read.
std::uint64_t file_size(kelvo_base::os::File& file);

}  // namespace kelvo_native::desktop
