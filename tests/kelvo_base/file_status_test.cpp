#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/os/file_status.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;

void touch(const fs::path& p, const std::string& text = "x") {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(FileStatus, StatusFollowsLinksAndTellsTypes) {
  kelvo_test::TempDir tmp;
  fs::create_directory(tmp / "folder");
  touch(tmp / "file", "12345");
  auto file = os::status_follow(tmp / "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->type, os::FileType::Regular);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(os::status_follow(tmp / "folder")->type, os::FileType::Directory);
  auto missing = os::status_follow(tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().klass, os::IoClass::NotFound);
  if (!kelvo_test::make_symlink(tmp / "file", tmp / "link").empty()) GTEST_SKIP() << "no links here";
  EXPECT_EQ(os::status_follow(tmp / "link")->size, 5u);
  ASSERT_TRUE(kelvo_test::make_symlink(tmp / "missing", tmp / "dangling").empty());
  EXPECT_FALSE(os::status_follow(tmp / "dangling").has_value());
}

TEST(FileStatus, ExclusiveFolderCreation) {
  kelvo_test::TempDir tmp;
  ASSERT_TRUE(os::create_directory_new(tmp / "new").has_value());
  auto again = os::create_directory_new(tmp / "new");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().klass, os::IoClass::AlreadyExists);
  touch(tmp / "file");
  EXPECT_FALSE(os::create_directory_new(tmp / "file").has_value());
  EXPECT_FALSE(os::create_directory_new(tmp / "no" / "parent").has_value());
}

// Removing a tree deletes links inside it as links: what they lead to survives.
TEST(FileStatus, RemoveTreeNeverFollowsLinks) {
  kelvo_test::TempDir tmp;
  fs::create_directories(tmp / "outside" / "keep");
  touch(tmp / "outside" / "keep" / "precious");
  touch(tmp / "outside" / "file");
  fs::create_directories(tmp / "tree" / "a" / "b");
  touch(tmp / "tree" / "a" / "b" / "leaf");
  touch(tmp / "tree" / "top");
  fs::permissions(tmp / "tree" / "top", fs::perms::owner_read);  // read-only entries go too
  const bool links = kelvo_test::make_symlink(tmp / "outside", tmp / "tree" / "a" / "folder-link").empty() &&
                     kelvo_test::make_symlink(tmp / "outside" / "file", tmp / "tree" / "file-link").empty();
  ASSERT_TRUE(os::remove_tree(tmp / "tree").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "keep" / "precious"));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "file"));

  // A link given as the tree itself is removed as a link.
  if (links && kelvo_test::make_symlink(tmp / "outside", tmp / "top-link").empty()) {
    ASSERT_TRUE(os::remove_tree(tmp / "top-link").has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "top-link")));
    EXPECT_TRUE(fs::exists(tmp / "outside" / "keep" / "precious"));
  }
  auto missing = os::remove_tree(tmp / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().klass, os::IoClass::NotFound);
  if (!links) GTEST_SKIP() << "no links here; removal checked without them";
}

}  // namespace
