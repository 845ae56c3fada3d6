#pragma once
// Content families: a recipe may accept any inputs whose content equals a known identity
// (the code's exact size and digest, the ExHeader with its signature area and two flag bits
// neutralised, and the RomFS fingerprint) instead of exact input files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_catalog::family {

// The borrowed paths of one title's three inputs.
struct InputPaths {
  const std::filesystem::path& code;
  const std::filesystem::path& exheader;
  const std::filesystem::path& romfs;
};

// SHA-256 of the 2048-byte ExHeader with the two low bits of byte 0x0D cleared and bytes
// 0x400-0x5FF zeroed.
kelvo_base::Result<std::string> normalized_exheader_digest(std::span<const std::uint8_t> exheader);

// The expected identity of `kind` ("source" or "execution") after checking the whole contract;
// none when the recipe has no contract.
kelvo_base::Result<std::optional<kelvo_base::JsonObject>> expected(const kelvo_base::JsonObject& recipe,
                                                                   std::string_view kind);

// The identity the three files actually have.
kelvo_base::Result<kelvo_base::JsonObject> identity(const InputPaths& paths, const kelvo_base::CancelToken& cancel);

// The actual identity when it equals the expected one of `kind`.
kelvo_base::Result<kelvo_base::JsonObject> verify(const kelvo_base::JsonObject& recipe, const InputPaths& paths,
                                                  std::string_view kind, const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_catalog::family
