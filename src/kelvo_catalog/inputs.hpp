#pragma once
// The input files of one title as the extraction produced them: where each lies, its size and
// its SHA-256.
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvo_base {
class JsonObject;
}

namespace kelvo_catalog::inputs {

struct InputFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lowercase hex digits

  // {"bytes", "sha256"} in this order.
  kelvo_base::JsonObject identity() const;
};

struct TitleInputs {
  InputFile code;
  InputFile exheader;
  InputFile romfs;
  std::uint64_t program_id = 0;
};

}  // namespace kelvo_catalog::inputs
