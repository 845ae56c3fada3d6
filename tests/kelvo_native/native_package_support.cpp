/*
 * Builds package files with matching artifact records for tests, and gathers what a preparation
 * step reports or leaves behind. Putting a file writes it and then makes the record by reading it
 * back, so size and digest describe the bytes on disk. The device pipeline run goes to the real
 * desktop helper with the grace period chosen by the test.
 */
#include "native_package.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

}  // namespace

NativePackage::NativePackage(std::filesystem::path root) : root_(std::move(root)) {
  std::filesystem::create_directories(root_);
}

JsonValue NativePackage::put(const std::string& rel, const std::string& bytes) const {
  const auto file = root_ / os::path_from_utf8(rel);
  std::filesystem::create_directories(file.parent_path());
  write_file(file, bytes);
  return record(rel);
}

JsonValue NativePackage::record(const std::string& rel) const { return record_for(rel, root_ / os::path_from_utf8(rel)); }

// The path in the record is rel exactly as given; only the size and digest come from the file.
JsonValue NativePackage::record_for(const std::string& rel, const std::filesystem::path& file) {
  const std::string bytes = read_file(file);
  return JsonValue(JsonObject{{"path", JsonValue(rel)},
                              {"bytes", JsonValue(static_cast<std::uint64_t>(bytes.size()))},
                              {"sha256", JsonValue(kelvo_base::hashing::sha256_hex(bytes))}});
}

// Purely lexical, so neither path has to exist: /pkg/a/b.bin below /pkg gives a/b.bin.
std::string relative_text(const std::filesystem::path& file, const std::filesystem::path& folder) {
  std::string text = os::path_to_utf8(file.lexically_relative(folder));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::string sha256_text(const std::string& bytes) { return kelvo_base::hashing::sha256_hex(bytes); }

kelvo_native::services::ProgressFn ProgressLog::fn() {
  // Holds a pointer to this log, so the log must outlive the function and must not be moved
  // meanwhile. A message of the wrong stage is still recorded.
  return [this](std::string_view at, std::string_view message) {
    EXPECT_EQ(at, stage);
    seen.emplace_back(message);
  };
}

std::vector<std::string> staging_folders(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception. The order of
  // the names is unspecified.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = os::path_to_utf8(it->path().filename());
    if (name.rfind(".preparing-", 0) == 0) out.push_back(name);
  }
  return out;
}

kelvo_base::Result<std::int64_t> QuickCancelServices::prepare_device_pipelines(
    const kelvo_native::services::DeviceJob& job, const kelvo_base::CancelToken& cancel,
    const kelvo_native::services::ProgressFn& progress) const {
  return kelvo_native::desktop::run_device_helper(kelvo_native::desktop::device_helper_args(job), job.cwd,
                                                  job.job_dir, cancel, progress, job.timeout, job.program_sha256,
                                                  grace_);
}

}  // namespace kelvo_test
