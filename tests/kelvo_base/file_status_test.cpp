#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/system.hpp"
#include "support/file_times.hpp"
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

// What a link names is read as the link stores it, also when nothing is there (a linked folder
// on a drive that is not plugged in); anything that is no link, or nothing at all, is refused.
TEST(FileStatus, ALinkTellsWhatItNamesEvenWhenNothingIsThere) {
  kelvo_test::TempDir tmp;
  fs::create_directory(tmp / "folder");
  touch(tmp / "file");
  if (const std::string no = kelvo_test::make_symlink(tmp / "folder", tmp / "to-folder"); !no.empty())
    GTEST_SKIP() << "no links here: " << no;
  const struct {
    const char* label;
    fs::path link;
    fs::path target;
  } links[] = {
      {"a link to a folder", tmp / "to-folder", tmp / "folder"},
      {"a link to nothing", tmp / "dangling", tmp / "drive" / "saves"},
      {"a relative link to nothing", tmp / "relative", fs::path("gone")},
  };
  ASSERT_TRUE(kelvo_test::make_symlink(tmp / "drive" / "saves", tmp / "dangling").empty());
  ASSERT_TRUE(kelvo_test::make_symlink("gone", tmp / "relative").empty());
  for (const auto& c : links) {
    SCOPED_TRACE(c.label);
    auto target = os::link_target(c.link);
    ASSERT_TRUE(target.has_value()) << target.error().text;
    EXPECT_EQ(*target, c.target);
  }
  for (const fs::path& other : {tmp / "folder", tmp / "file", tmp / "missing"}) {
    SCOPED_TRACE(other.string());
    EXPECT_FALSE(os::link_target(other).has_value());
  }
}

// The temporary folder's file system keeps its file numbers on every host the tests run on
// (ext4, tmpfs, overlay; NTFS under Windows and Wine), which the identity checks of a restore's
// recovery rely on.
TEST(FileStatus, AnOrdinaryVolumeKeepsItsFileNumbers) {
  kelvo_test::TempDir tmp;
  touch(tmp / "file");
  for (const fs::path& p : {tmp.path(), tmp / "file"}) {
    auto numbers = os::volume_file_numbers(p);
    ASSERT_TRUE(numbers.has_value()) << numbers.error().text;
    EXPECT_EQ(*numbers, os::FileNumbers::Lasting);
  }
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

namespace {

// Last-write times come back exactly as set, on both sides of 1970 and past 2262, whose
// nanosecond counts no longer fit 64 bits (the hash cache refuses those).
TEST(FileStatus, LastWriteTimeIsExact) {
  kelvo_test::TempDir tmp;
  touch(tmp / "file");
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
  };
  const Case cases[] = {
      {1'700'000'000, 123'456'700},  // 2023, with a fraction the Windows step can hold
      {-315'619'200, 500'000'000},   // 1960-01-01T00:00:00.5Z
      {-1, 999'999'900},             // the last 100 ns before 1970
      {0, 0},
      {10'413'792'000, 0},           // 2300-01-01
  };
  for (const Case& c : cases) {
    const std::string why = kelvo_test::set_last_write_time(tmp / "file", c.seconds, c.nanoseconds);
    if (!why.empty()) {
      ADD_FAILURE() << "cannot set the time " << c.seconds << ": " << why;
      continue;
    }
    auto s = os::status_follow(tmp / "file");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->last_write.seconds, c.seconds);
    EXPECT_EQ(s->last_write.nanoseconds, c.nanoseconds);
  }
}

TEST(FileStatus, ReadsAreCountedLookupsAreNot) {
  kelvo_test::TempDir tmp;
  touch(tmp / "file", std::string(1000, 'a'));
  const std::uint64_t before = os::bytes_read_total();
  ASSERT_TRUE(os::status_follow(tmp / "file").has_value());
  EXPECT_EQ(os::bytes_read_total(), before);
  auto f = os::File::open_read(tmp / "file");
  ASSERT_TRUE(f.has_value());
  char buf[600];
  EXPECT_EQ(*f->read(buf, sizeof buf), 600u);
  EXPECT_EQ(*f->read_at(900, buf, sizeof buf), 100u);
  EXPECT_EQ(os::bytes_read_total(), before + 700);
}

}  // namespace
