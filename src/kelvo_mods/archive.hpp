#pragma once
// Archive contracts (the file name, size and SHA-256 the package recipes pin for an original
// mod archive), finding a stored copy, and storing a new copy the user chose or a download
// fetched. An archive is stored under the contract's name only after its size and digest
// matched the contract, and always by a rename: nothing partial ever carries that name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/leftovers.hpp"

namespace kelvo_base {
class JsonValue;  // kelvo_base/json.hpp
}  // namespace kelvo_base

namespace kelvo_mods::catalog {
class CataloguedArchive;  // kelvo_mods/catalog.hpp
}  // namespace kelvo_mods::catalog

namespace kelvo_mods::archive {

struct ArchiveContract {
  std::string archive_kind;
  std::string name;    // one plain file name
  std::string sha256;  // lowercase
  std::uint64_t bytes = 0;
  friend bool operator==(const ArchiveContract&, const ArchiveContract&) = default;
};

// What is on disk of a catalogued archive's files.
enum class StoredState {
  Ready,    // the prepared folder is complete
  Archive,  // only a stored original archive
  Missing,
};
// "ready", "archive", "missing"
std::string_view stored_state_code(StoredState state);

// The contract the recipes give for the archive: a document with a "recipes" array, or one
// recipe. None when no recipe uses the archive. Refuses a contract that lacks a key, has a size
// that is not an integer, has a name that is not one plain path component, or disagrees with an
// earlier recipe's (InvalidInput).
kelvo_base::Result<std::optional<ArchiveContract>> archive_contract(const kelvo_base::JsonValue& recipes,
                                                                    const catalog::CataloguedArchive& archive);

// A stored copy of the archive whose size and SHA-256 match the contract: looked for at the
// package root, in its "mods" folder, then in the data root's "downloads" folder. A candidate
// that cannot be read or differs is passed over, so a damaged copy counts as missing and is
// replaced by the next download or import. Never fails; a cancelled check finds nothing.
std::optional<std::filesystem::path> stored_archive(const std::filesystem::path& package_root,
                                                    const std::filesystem::path& data_root,
                                                    const ArchiveContract& contract,
                                                    const kelvo_base::CancelToken& cancel = kelvo_base::CancelToken());

// "<data root>/downloads/<name>"
std::filesystem::path stored_path(const std::filesystem::path& data_root, const ArchiveContract& contract);

// A ".XXXXXX.part" file of one copy or download, deleted when discarded unless kept. Its owner
// mark (".XXXXXX.part.lock" beside it) is held while the file exists, so that the part files a
// stopped copy or download left are told from those that another process is still writing.
class PartFile {
 public:
  PartFile(kelvo_base::leftovers::OwnerMark mark, kelvo_base::fsutil::TempSibling temp)
      : mark_(std::move(mark)), temp_(std::move(temp)) {}
  const std::filesystem::path& path() const { return temp_.path(); }
  kelvo_base::os::File& file() { return temp_.file(); }
  kelvo_base::os::OsResult<void> write_all(std::string_view bytes) { return temp_.write_all(bytes); }
  kelvo_base::os::OsResult<void> flush() { return temp_.flush(); }
  kelvo_base::fsutil::TempSibling& temp() { return temp_; }

 private:
  // Given up after the file is gone or kept, as members are destroyed in reverse order.
  kelvo_base::leftovers::OwnerMark mark_;
  kelvo_base::fsutil::TempSibling temp_;
};

// A new ".XXXXXX.part" file in the downloads folder. The part files that stopped copies and
// downloads left there are removed first.
kelvo_base::Result<PartFile> part_file(const std::filesystem::path& data_root);

// Renames a verified temporary file over the stored archive's name.
kelvo_base::Result<std::filesystem::path> keep_archive(PartFile part,
                                                       const std::filesystem::path& data_root,
                                                       const ArchiveContract& contract);

// The caller's leave to write into the downloads folder, asked before a copy or download first
// writes there and again right before the checked file is stored under its name: a caller that
// holds no lock may learn meanwhile that the data root must not change. Its error ends the
// copy or download there, with its part file gone and nothing stored.
using WriteCheck = std::function<kelvo_base::Status()>;

// Copies an archive the user chose into the downloads folder once it matched the contract,
// hashing the copy as it is written; the chosen file is never changed.
kelvo_base::Result<std::filesystem::path> import_archive(const std::filesystem::path& selected,
                                                         const std::filesystem::path& data_root,
                                                         const catalog::CataloguedArchive& archive,
                                                         const ArchiveContract& contract,
                                                         const kelvo_base::CancelToken& cancel,
                                                         const WriteCheck& may_write = {});

}  // namespace kelvo_mods::archive
