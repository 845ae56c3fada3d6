#include "kelvo_mods/user_textures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace user_textures_test {

namespace fs = std::filesystem;
using kelvo_mods::user_textures::count_files;

void put(const fs::path& p) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, "png");
}

TEST(CountFiles, CountsUpToTheLimitAndStopsThere) {
  kelvo_test::TempDir dir;
  const fs::path pack = dir / "pack";
  put(pack / "a.png");
  put(pack / "sub" / "b.png");
  put(pack / "sub" / "deeper" / "c.png");
  put(pack / "sub" / "deeper" / "d.png");
  fs::create_directories(pack / "empty" / "still-empty");
  fs::create_directories(dir / "hollow" / "inner");
  const struct {
    fs::path folder;
    std::uint64_t limit, count;
  } cases[] = {
      {pack, 1, 1},        {pack, 3, 3},         {pack, 4, 4},       {pack, 5, 4},
      {pack, 200001, 4},   {pack / "sub", 200001, 3},
      {dir / "hollow", 1, 0},  // folders alone hold no file
      {dir / "missing", 1, 0}, {dir / "missing", 200001, 0},
      {pack / "a.png", 1, 0},  // a file is not a folder to count in
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string() + " limit " + std::to_string(c.limit));
    EXPECT_EQ(count_files(c.folder, c.limit), c.count);
  }
}

TEST(CountFiles, NeverFollowsOrCountsLinks) {
  kelvo_test::TempDir dir;
  put(dir / "outside" / "x.png");
  put(dir / "outside" / "y.png");
  put(dir / "pack" / "own.png");
  std::string refused = kelvo_test::make_symlink(dir / "outside", dir / "pack" / "to-folder");
  if (refused.empty()) refused = kelvo_test::make_symlink(dir / "outside" / "x.png", dir / "pack" / "to-file.png");
  // A link that loops back to the pack itself must not make the walk loop.
  if (refused.empty()) refused = kelvo_test::make_symlink(dir / "pack", dir / "pack" / "loop");
  if (!refused.empty()) GTEST_SKIP() << "links cannot be made here: " << refused;
  EXPECT_EQ(count_files(dir / "pack", 200001), 1u);
  // Only the own file: a folder whose only content is links holds no file.
  fs::remove(dir / "pack" / "own.png");
  EXPECT_EQ(count_files(dir / "pack", 1), 0u);
}

}  // namespace user_textures_test
