#pragma once
// The fingerprint of a RomFS by what it holds: the directory tree, the names and every file's
// bytes, independent of how the image is packed (table sizes, record order, data placement).
// The Level-3 metadata is checked thoroughly on the way, since a crafted image must not make
// two different trees look alike.
#include <cstdint>
#include <filesystem>
#include <string>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_base {
class JsonValue;
}

namespace kelvo_catalog::romfs_identity {

struct RomfsFingerprint {
  std::string sha256;  // 64 lowercase hex digits
  std::uint64_t files = 0;
  std::uint64_t directories = 0;  // the root included
  std::uint64_t payload_bytes = 0;

  // {"sha256", "files", "directories", "payload_bytes"} in this order.
  kelvo_base::JsonValue to_value() const;
};

// Reads an IVFC image (Level 3 at 0x1000) or a bare Level-3 image (at 0).
kelvo_base::Result<RomfsFingerprint> fingerprint(const std::filesystem::path& path,
                                                 const kelvo_base::CancelToken& cancel);

// The error of every metadata check: InvalidInput with the message and nothing else.
kelvo_base::KelvoError invalid(const char* message);

}  // namespace kelvo_catalog::romfs_identity
