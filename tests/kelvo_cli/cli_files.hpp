#pragma once
// What the command-line tests write around an installation and read back from the program:
// files made with their folders, members of its documents, its inventory's paths, the names in
// the archives it writes, and files as found, to tell whether it touched them.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "cli_program.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_cli_test {

// Writes `bytes` at `path`, making the folders it lies in.
inline void put_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  kelvo_test::write_file(path, bytes);
}

// The text member `key` of `object`; empty where there is none.
inline std::string member_text(const kelvo_base::JsonObject& object, std::string_view key) {
  const kelvo_base::JsonValue* value = object.find(key);
  return value && value->as_string() ? *value->as_string() : std::string();
}

// The path the inventory of the installation at `package` reports for the entry `logical_name`;
// empty where it reports none.
inline std::string inventory_path(const std::string& package, std::string_view logical_name) {
  const auto inventory = run_cli_document({"inventory", "--package-root", package, "--no-sizes"});
  const kelvo_base::JsonValue* entries = inventory.doc.find("entries");
  if (entries != nullptr && entries->as_array())
    for (const kelvo_base::JsonValue& entry : *entries->as_array())
      if (entry.as_object() && member_text(*entry.as_object(), "logical_name") == logical_name)
        return member_text(*entry.as_object(), "path");
  return {};
}

// A regular file as a test found it: its bytes and its identity (a file rewritten, or moved and
// put back, has another identity even with the same bytes).
struct KeptFile {
  std::string bytes;
  kelvo_base::os::FileIdentity identity;
  friend bool operator==(const KeptFile&, const KeptFile&) = default;
};

inline KeptFile kept_file(const std::filesystem::path& path) {
  return {kelvo_test::read_file(path), *kelvo_base::os::identity_nofollow(path)};
}

// The member names of a ZIP archive; a failed expectation where it cannot be read as one.
inline std::set<std::string> zip_members(const std::filesystem::path& zip) {
  std::set<std::string> names;
  auto file = kelvo_base::os::File::open_read(zip);
  EXPECT_TRUE(file.has_value()) << kelvo_base::os::path_to_utf8(zip);
  if (!file) return names;
  auto archive = kelvo_base::zip::Archive::open(std::move(*file));
  EXPECT_TRUE(archive.has_value()) << kelvo_base::os::path_to_utf8(zip);
  if (!archive) return names;
  for (std::size_t i = 0; i < archive->size(); ++i) names.insert(*(*archive->entry(i))->name());
  return names;
}

// The launch profile `installed` with the flag's first value replaced, or the pair appended.
inline std::string profile_with(const std::string& installed, const std::string& flag, const std::string& value) {
  kelvo_base::JsonObject profile = *kelvo_base::legacy_json::load_object(installed);
  kelvo_base::JsonArray arguments = *profile.find("arguments")->as_array();
  bool replaced = false;
  for (std::size_t i = 0; i + 1 < arguments.size() && !replaced; ++i) {
    if (arguments[i].as_string() && *arguments[i].as_string() == flag) {
      arguments[i + 1] = kelvo_base::JsonValue(value);
      replaced = true;
    }
  }
  if (!replaced) {
    arguments.emplace_back(flag);
    arguments.emplace_back(value);
  }
  profile.insert_or_assign("arguments", kelvo_base::JsonValue(std::move(arguments)));
  return kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(std::move(profile)), {});
}

}  // namespace kelvo_cli_test
