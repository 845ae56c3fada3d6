#pragma once
// The CTR process manifest ("dir3o_native_process_manifest_v1"): how the runtime lays out the
// game process, derived from the title's ExHeader, code.bin and RomFS image: the three code
// segments and where their bytes lie in code.bin, stack, heap and linear heap, the first
// thread's start state, the fixed system regions with their initial values, the resource
// limits, and the window of the RomFS image that the file service exposes. Inputs that do not
// fit together are refused.
#include <filesystem>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_prepare::hash_cache {
class HashCache;
}

namespace kelvo_prepare::process_manifest {

inline constexpr std::string_view kFormat = "dir3o_native_process_manifest_v1";

// Builds the manifest; writes nothing. code.bin is hashed in 4 MiB reads with the token
// checked before each; of the RomFS image at most 8 bytes are read.
kelvo_base::Result<kelvo_base::JsonObject> build_manifest(const std::filesystem::path& exheader,
                                                          const std::filesystem::path& code,
                                                          const std::filesystem::path& romfs,
                                                          const kelvo_base::CancelToken& cancel);

// The same with code.bin's digest asked of the hash cache, so that inputs verified a moment
// ago through that cache are not read again to prepare them.
kelvo_base::Result<kelvo_base::JsonObject> build_manifest(const std::filesystem::path& exheader,
                                                          const std::filesystem::path& code,
                                                          const std::filesystem::path& romfs,
                                                          hash_cache::HashCache& cache,
                                                          const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_prepare::process_manifest
