#pragma once
// A data root with one synthetic title's inputs under "sources/", its exact recipe, the
// inputs verified against it, and the "titles" folder to prepare them into.
#include <filesystem>
#include <string>

#include "fixtures/exheader.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_prepare/content.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_prepare_test {

class TitleSetup {
 public:
  explicit TitleSetup(const kelvo_fixtures::ExheaderFields& fields = {}, std::uint64_t romfs_bytes = 0x3000);

  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path titles() const { return data_ / "titles"; }
  std::filesystem::path code() const { return sources_ / "code.bin"; }
  std::filesystem::path exheader() const { return sources_ / "exheader.bin"; }
  std::filesystem::path romfs() const { return sources_ / "romfs.bin"; }

  // The exact recipe of the inputs: "id", "inputs" and "process" with the entrypoint.
  kelvo_base::JsonObject recipe;
  kelvo_prepare::content::VerifiedInputs inputs;

  kelvo_base::Result<kelvo_prepare::content::PrepareResult> prepare(
      const kelvo_prepare::content::ManifestBuilder& builder = {},
      const std::optional<kelvo_prepare::content::VerifiedInput>& optional_input = {}) const;

 private:
  kelvo_test::TempDir tmp_;
  std::filesystem::path data_;
  std::filesystem::path sources_;
};

// The file's bytes as text, and the text written as a file.
std::string bytes_of(const std::vector<std::uint8_t>& v);

}  // namespace kelvo_prepare_test
