#pragma once
// Hides the installation's folders and the user's name in texts that diagnostics hand to a
// supporter. A folder is found as a path writes it ("\" or "/", any ASCII letter case) and as
// JSON text writes it (backslashes doubled), and only as a whole folder: a sibling whose name
// merely starts with the folder's name stays. The user-name redaction runs last.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_core::diagnostics {

struct Sources;

inline constexpr std::string_view kDataLabel = "<data>";
inline constexpr std::string_view kPackageLabel = "<package>";
inline constexpr std::string_view kActivationLabel = "<activation>";

class Redactor {
 public:
  struct Folder {
    std::string text;  // no trailing separator
    std::string label;
  };

  // `folders` in priority order: a folder equal (ASCII case ignored) to an earlier one keeps
  // the earlier label. Folders of two characters or fewer (a drive, a bare root) are skipped.
  Redactor(const std::vector<std::pair<std::filesystem::path, std::string>>& folders, std::optional<std::string> user);

  // The data root as "<data>", the package root as "<package>", the activation root as
  // "<activation>", and the current user.
  static Redactor standard(const Sources& sources);

  std::string text(std::string_view text) const;
  kelvo_base::JsonValue json(const kelvo_base::JsonValue& value) const;

  // Longest first.
  const std::vector<Folder>& folders() const { return folders_; }

 private:
  std::vector<Folder> folders_;
  std::optional<std::string> user_;
};

// One folder's step of Redactor::text: every whole occurrence of `folder` (compared with "\"
// as "/" and ASCII case folded) replaced by `label`.
std::string replace_folder(std::string_view text, std::string_view folder, std::string_view label);

}  // namespace kelvo_core::diagnostics
