#pragma once
// A release package in a test folder for the preparation steps: files put under its root and
// the artifact records (path, bytes, sha256) that name them; and a NativeServices over the
// real desktop runs whose device helper waits a short grace period after the cancel file.
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_native/desktop.hpp"

namespace kelvo_test {

class NativePackage {
 public:
  explicit NativePackage(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }
  // Writes the file (folders created) and gives its record.
  kelvo_base::JsonValue put(const std::string& rel, const std::string& bytes) const;
  // The record of a file already there (a fake program copied in, say).
  kelvo_base::JsonValue record(const std::string& rel) const;
  // The record of another file under a path of the package's that need not exist.
  static kelvo_base::JsonValue record_for(const std::string& rel, const std::filesystem::path& file);

 private:
  std::filesystem::path root_;
};

// The "/"-separated path of a file below a folder, as a record names it.
std::string relative_text(const std::filesystem::path& file, const std::filesystem::path& folder);

// The SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256_text(const std::string& bytes);

// The progress messages of one stage; a message of another stage fails the test.
struct ProgressLog {
  explicit ProgressLog(std::string stage_name) : stage(std::move(stage_name)) {}
  std::string stage;
  std::vector<std::string> seen;
  kelvo_native::services::ProgressFn fn();
};

// Names in a folder that begin with ".preparing-".
std::vector<std::string> staging_folders(const std::filesystem::path& folder);

class QuickCancelServices final : public kelvo_native::services::NativeServices {
 public:
  explicit QuickCancelServices(double grace) : grace_(grace) {}
  using Output = kelvo_native::services::NativeOutput;
  using Path = kelvo_native::services::Path;
  template <class T>
  using Result = kelvo_base::Result<T>;
  Result<Output> product_info(const Path& r, const std::optional<Path>& p) const override {
    return real_.product_info(r, p);
  }
  Result<Output> game_language_info(const Path& r, const kelvo_native::services::LanguageQuery& q) const override {
    return real_.game_language_info(r, q);
  }
  Result<Output> prebuild_interior_sun(const kelvo_native::services::InteriorSunRequest& r,
                                       const kelvo_base::CancelToken& c) const override {
    return real_.prebuild_interior_sun(r, c);
  }
  Result<Output> prepare_renderer_passes(const kelvo_native::services::RendererPassRequest& r) const override {
    return real_.prepare_renderer_passes(r);
  }
  Result<Output> import_transferable_shaders(const kelvo_native::services::TransferableImport& r) const override {
    return real_.import_transferable_shaders(r);
  }
  Result<Output> compile_portable_shaders(const kelvo_native::services::PortableCompile& r) const override {
    return real_.compile_portable_shaders(r);
  }
  Result<std::int64_t> prepare_device_pipelines(const kelvo_native::services::DeviceJob& job,
                                                const kelvo_base::CancelToken& cancel,
                                                const kelvo_native::services::ProgressFn& progress) const override;

 private:
  kelvo_native::desktop::DesktopServices real_;
  double grace_;
};

}  // namespace kelvo_test
