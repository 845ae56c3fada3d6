#pragma once
// COPY normalization programs: one exactly known input file turned into one exactly known
// output file by concatenating byte ranges of the input. The program names the identities of
// both, so it can only ever turn that one input into that one output.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_base {
class JsonObject;
class JsonValue;
}  // namespace kelvo_base

namespace kelvo_catalog::copy_adapter {

inline constexpr std::uint64_t kMaxFileBytes = 0x1000000;  // 16 MiB, input and output
inline constexpr std::size_t kMaxOperations = 500000;

// Checks the document against every rule; reads no file.
kelvo_base::Status validate_program(const kelvo_base::JsonValue& program);

// The output of the program for an input whose identity the program names.
kelvo_base::Result<std::vector<std::uint8_t>> apply_program(std::span<const std::uint8_t> input,
                                                            const kelvo_base::JsonValue& program);

// Reads `source`, applies the program and writes a new `output`; the output's identity.
kelvo_base::Result<kelvo_base::JsonObject> normalize_file(const std::filesystem::path& source,
                                                          const std::filesystem::path& output,
                                                          const kelvo_base::JsonValue& program);

// {"bytes", "sha256"} of a byte sequence.
kelvo_base::JsonObject identity(std::span<const std::uint8_t> bytes);

}  // namespace kelvo_catalog::copy_adapter
