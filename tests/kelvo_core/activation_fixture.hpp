#pragma once
// An installation with the six files an activation replaces, for the activation transaction's
// tests and its crash tests: "before" contents for every target but target 2 (absent), and a
// way to leave the installation as a killed activation would.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_core_test {

using Contents = std::array<std::optional<std::string>, kelvo_core::transaction::kActivationTargetCount>;

class ActivationTree {
 public:
  explicit ActivationTree(const std::filesystem::path& root) : root_(root) {
    const std::filesystem::path data = root / "data";
    targets_ = {root / "ostrelin_title_aot.dll",          root / "Ostrelin.launch.json",
                data / "active-title.json",               data / "titles" / "t1" / "kelvo-state.json",
                data / "config" / "Ostrelin.json",        data / "config" / "topscreen_ui.json"};
  }

  const std::filesystem::path& root() const { return root_; }
  const kelvo_core::transaction::ActivationTargets& targets() const { return targets_; }
  std::filesystem::path journal() const { return root_ / "data" / ".kelvo-activation" / "journal.json"; }
  std::filesystem::path backup(std::size_t i) const {
    return journal().parent_path() / (std::to_string(i) + ".bak");
  }

  // Target 2 does not exist; the others hold "before <i>".
  static Contents before() {
    Contents c;
    for (std::size_t i = 0; i < c.size(); ++i)
      if (i != 2) c[i] = "before " + std::to_string(i) + "\n";
    return c;
  }
  // What the crash scenario's committing body leaves: "after <i>" in targets 0 to 4, target 5
  // deleted.
  static Contents after() {
    Contents c;
    for (std::size_t i = 0; i < 5; ++i) c[i] = "after " + std::to_string(i) + "\n";
    return c;
  }

  // A fresh installation holding `contents`.
  void reset(const Contents& contents = before()) const {
    std::error_code ec;
    kelvo_test::remove_all(root_, ec);
    std::filesystem::create_directories(root_ / "data");
    put(contents);
  }

  void put(const Contents& contents) const {
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      std::error_code ec;
      if (contents[i]) {
        std::filesystem::create_directories(targets_[i].parent_path());
        kelvo_test::write_file(targets_[i], *contents[i]);
      } else {
        std::filesystem::remove(targets_[i], ec);
      }
    }
  }

  Contents contents() const {
    Contents c;
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(targets_[i], ec)) c[i] = kelvo_test::read_file(targets_[i]);
    }
    return c;
  }

  // Makes the installation exactly the tree taken earlier with kill_points::tree.
  void load(const std::map<std::string, std::string>& snapshot) const {
    std::error_code ec;
    kelvo_test::remove_all(root_, ec);
    std::filesystem::create_directories(root_);
    for (const auto& [name, bytes] : snapshot) {
      const std::filesystem::path p = root_ / kelvo_base::os::path_from_utf8(name);
      if (bytes == "<folder>") {
        std::filesystem::create_directories(p);
      } else {
        std::filesystem::create_directories(p.parent_path());
        kelvo_test::write_file(p, bytes);
      }
    }
  }

  // Leaves the installation as an activation killed after its body wrote `changed`: the
  // targets changed, the journal and the backups on disk. Made by committing an activation
  // whose body copies the journal and backups aside, then putting them back.
  void interrupt(const Contents& changed = after()) const {
    const std::filesystem::path stash = root_.parent_path() / (root_.filename().string() + "-stash");
    std::error_code ec;
    kelvo_test::remove_all(stash, ec);
    auto committed = kelvo_core::transaction::activation_transaction(root_, targets_, [&]() -> kelvo_base::Status {
      put(changed);
      std::filesystem::copy(journal().parent_path(), stash, std::filesystem::copy_options::recursive);
      return {};
    });
    ASSERT_TRUE(committed) << committed.error().message;
    for (const auto& entry : std::filesystem::directory_iterator(stash))
      std::filesystem::copy_file(entry.path(), journal().parent_path() / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    kelvo_test::remove_all(stash, ec);
  }

 private:
  std::filesystem::path root_;
  kelvo_core::transaction::ActivationTargets targets_;
};

inline std::string describe(const Contents& c) {
  std::string out;
  for (const auto& v : c) out += (v ? "\"" + *v + "\"" : std::string("absent")) + " ";
  return out;
}

}  // namespace kelvo_core_test
