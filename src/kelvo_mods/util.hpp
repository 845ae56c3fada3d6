#pragma once
// Small operations the mods library shares: the value text and identity key that name the
// RomFS overlay folders (an overlay built by an earlier run is found again only when the same
// identity gives the same text, byte for byte), paths stored with "/" separators, staging
// folders that publish in one rename, and the size-and-digest test of a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/leftovers.hpp"

namespace kelvo_base {
class JsonValue;   // kelvo_base/json.hpp
class JsonObject;  // kelvo_base/json.hpp
}  // namespace kelvo_base

namespace kelvo_mods::util {

// The value text of any JSON value: None, True, False, integers in decimal, floats in the
// legacy float form, texts quoted as python_str_repr, "[a, b]" and "{'k': v}" in the object's
// own member order. Only ASCII texts and keys are accepted, at any depth: any other character
// fails with "A cache identity must be ASCII" (InvalidInput).
kelvo_base::Result<std::string> python_value_repr(const kelvo_base::JsonValue& value);
// A text in apostrophes (or in quotation marks when it holds an apostrophe and no quotation
// mark), with \\, the quote, \t, \n, \r escaped and other controls and U+007F as \xhh.
kelvo_base::Result<std::string> python_str_repr(std::string_view text);
// The SHA-256 (64 lowercase hex digits) of "[('key', value), ...]" over the top-level members
// sorted by the bytes of their keys; nested objects keep their member order.
kelvo_base::Result<std::string> identity_key(const kelvo_base::JsonObject& identity);

// The base with every "/"-separated part of `relative` appended as one component.
std::filesystem::path join_slash(const std::filesystem::path& base, std::string_view relative);

// A folder "<prefix><6 random letters or digits>" inside a parent, owned by the handle:
// discarding the handle removes it with everything in it, unless publish_directory took it.
// Its owner mark ("<name>.lock" beside it) is held from before the folder is made until after
// it is gone or published, so that the next staging of the same kind in that parent can
// remove what a stopped process left and nothing a running one still writes.
class StagingDir {
 public:
  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&& other) noexcept;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }
  // The folder has been renamed into its final place: the handle no longer removes anything.
  void keep() { owned_ = false; }

 private:
  friend kelvo_base::Result<StagingDir> staging_dir(const std::filesystem::path& parent, std::string_view prefix);
  friend kelvo_base::Status publish_directory(StagingDir staged, const std::filesystem::path& target);
  StagingDir(std::filesystem::path path, kelvo_base::leftovers::OwnerMark mark)
      : mark_(std::move(mark)), path_(std::move(path)), owned_(true) {}
  void remove_now();

  // Given up after the folder, as the members are destroyed in reverse order.
  std::optional<kelvo_base::leftovers::OwnerMark> mark_;
  std::filesystem::path path_;
  bool owned_ = false;
};

// Creates the parent with its ancestors, removes the staging folders of this prefix that
// stopped processes left there, then makes a new staging folder inside it.
kelvo_base::Result<StagingDir> staging_dir(const std::filesystem::path& parent, std::string_view prefix);

// Removes what stopped imports, downloads and extractions left below the data root: their
// ".part" files in "downloads", their ".import-" and ".extract-" staging folders, and the
// temporaries of the RomFS overlays' writes; settles the texture pack swaps that stopped
// imports left (user_textures::recover_stopped_swaps); never what a running one still holds.
void remove_stopped_work(const std::filesystem::path& data_root);

// Whether the path is a regular file (not a link, not a folder) of exactly `size` bytes whose
// SHA-256 is `sha256` (compared byte for byte, so an uppercase digest never matches). A
// missing or unreadable path is false; only a failure while hashing (or cancellation) is an
// error.
kelvo_base::Result<bool> file_matches(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256,
                                      const kelvo_base::CancelToken& cancel);

// Replaces the target (anything there is removed first) with the staged folder by one rename,
// creating the target's parents. On failure the staged folder is removed too.
kelvo_base::Status publish_directory(StagingDir staged, const std::filesystem::path& target);

}  // namespace kelvo_mods::util
