// The Linux holder scan's readings of the kernel's tables, and the scan over a /proc tree made by
// the test, where each process stands for one way of holding (or seeming to hold) the file.
#ifdef __linux__
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/os/posix/proc_holders.hpp"
#include "support/temp_dir.hpp"
#include "support/unanswered_reads.hpp"

namespace proc_holders_tests {

namespace fs = std::filesystem;
namespace ph = kelvo_base::os::proc_holders;
using ph::Device;

TEST(ProcTables, MountInfoGivesEachMountsDevice) {
  ph::MountTable table;
  ph::add_mounts(
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "45 22 7:0 / /tmp/a\\040b/volume rw,nosuid - fuseblk /dev/loop0 rw,user_id=0\n"
      "not a mount line\n"
      "46 22 x:1 / /broken rw - tmpfs tmpfs rw\n"
      "4096 22 0:1048575 /sub /home rw - btrfs /dev/sda3 rw",  // no line feed at the end
      table);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at(22), (Device{259, 2}));
  EXPECT_EQ(table.at(45), (Device{7, 0}));
  EXPECT_EQ(table.at(4096), (Device{0, 1048575}));
}

TEST(ProcTables, FdInfoGivesMountAndInode) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> mount;
    std::optional<std::uint64_t> inode;
  } cases[] = {
      {"pos:\t0\nflags:\t0100002\nmnt_id:\t29\nino:\t1234567\n", 29, 1234567},
      // Before Linux 5.14 there is no inode line.
      {"pos:\t0\nflags:\t02\nmnt_id:\t29\n", 29, std::nullopt},
      // An eventfd's own lines follow; none of them is mistaken for the two.
      {"pos:\t0\nflags:\t02\nmnt_id:\t15\nino:\t1057\neventfd-count:  0\neventfd-id: 3\n", 15, 1057},
      {"mnt_id:\tx\nino:\t-1\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = ph::parse_fdinfo(c.text);
    EXPECT_EQ(info.mount_id, c.mount) << c.text;
    EXPECT_EQ(info.inode, c.inode) << c.text;
  }
}

TEST(ProcTables, MapsLinesGiveDeviceInodeAndPath) {
  auto m = ph::parse_maps_line("7f3c0a000000-7f3c0a021000 r--p 00000000 fd:01 1311003   /usr/lib/a b.so (deleted)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->device, (Device{0xfd, 0x01}));
  EXPECT_EQ(m->inode, 1311003u);
  EXPECT_EQ(m->path, "/usr/lib/a b.so (deleted)");
  m = ph::parse_maps_line("7ffd5c5e0000-7ffd5c601000 rw-p 00000000 00:00 0                          [stack]");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->inode, 0u);
  m = ph::parse_maps_line("7f3c0a000000-7f3c0a021000 rw-p 00000000 00:00 0");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, "");
  EXPECT_FALSE(ph::parse_maps_line("7f3c0a000000-7f3c0a021000 r--p 00000000 fd01 13"));
  EXPECT_FALSE(ph::parse_maps_line("garbage"));
  EXPECT_EQ(ph::maps_path_text("/a\nb"), "/a\\012b");
}

// A /proc of the test's own: processes 11 to 19, each with the entries it is given.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo_test::write_file(target_, "runtime");
    kelvo_test::write_file(other_, "other");
    struct stat st;
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    // A mount device of its own, as a btrfs subvolume's files have: only the kernel's tables
    // know it, so a match there is confirmed by asking the file itself.
    t_.device = {static_cast<std::uint32_t>(major(st.st_dev)), static_cast<std::uint32_t>(minor(st.st_dev))};
    t_.inode = st.st_ino;
    t_.mount_device = Device{0, 4242};
    t_.table_inode = 777;
    write("self/mountinfo",
          "100 1 0:4242 / / rw - btrfs /dev/sda3 rw\n"
          "200 1 7:0 / /mnt rw - fuseblk /dev/loop0 rw\n");
  }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((proc_ / rel).parent_path());
    kelvo_test::write_file(proc_ / rel, text);
  }
  static std::string hex(Device d) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x", d.major, d.minor);
    return text;
  }
  void process(int pid) { write(std::to_string(pid) + "/comm", "proc" + std::to_string(pid) + "\n"); }
  void descriptor(int pid, int fd, const fs::path& to, const std::string& fdinfo) {
    const fs::path dir = proc_ / std::to_string(pid);
    fs::create_directories(dir / "fd");
    fs::create_symlink(to, dir / "fd" / std::to_string(fd));
    write(std::to_string(pid) + "/fdinfo/" + std::to_string(fd), fdinfo);
  }

  // The holders of a scan that must have finished.
  std::vector<std::uint32_t> holders(std::uint32_t self = 1) {
    const auto answer = ph::scan(proc_, t_, self);
    EXPECT_FALSE(answer.incomplete);
    return pids(answer);
  }
  static std::vector<std::uint32_t> pids(const kelvo_base::os::HolderScan& answer) {
    std::vector<std::uint32_t> out;
    for (const auto& h : answer.holders) out.push_back(h.pid);
    return out;
  }

  kelvo_test::TempDir dir_;
  fs::path proc_ = dir_ / "proc";
  fs::path target_ = dir_ / "runtime";
  fs::path other_ = dir_ / "other";
  ph::Target t_;
};

TEST_F(FakeProc, EachWayOfHoldingIsFoundAndNothingElse) {
  // Held by a descriptor on the target's mount.
  process(11);
  descriptor(11, 3, target_, "pos:\t0\nmnt_id:\t100\nino:\t777\n");
  // A descriptor that the tables place on another file system is never asked which file it is,
  // whatever its link leads to: there a stat could wait for ever.
  process(12);
  descriptor(12, 3, target_, "pos:\t0\nmnt_id:\t200\nino:\t777\n");
  // A kernel without inodes in fdinfo: every descriptor on the target's mount is asked.
  process(13);
  descriptor(13, 4, other_, "mnt_id:\t100\n");
  descriptor(13, 5, target_, "mnt_id:\t100\n");
  // Another mount namespace: its mount ids are read from its own table.
  process(14);
  descriptor(14, 3, target_, "mnt_id:\t300\nino:\t777\n");
  write("14/mountinfo", "300 299 0:4242 / /run/host rw - btrfs /dev/sda3 rw\n");
  // Pipes and sockets, and a descriptor whose fdinfo is gone: passed over.
  process(15);
  fs::create_directories(proc_ / "15" / "fd");
  fs::create_symlink("pipe:[4711]", proc_ / "15" / "fd" / "0");
  descriptor(15, 1, target_, "pos:\t0\n");
  fs::remove(proc_ / "15" / "fdinfo" / "1");
  // A mapping of the file as stat names it.
  process(16);
  write("16/maps", "7f00-7f01 r--s 00000000 " + hex(t_.device) + " " + std::to_string(t_.inode) + " /x/runtime\n");
  // The executable, mapped with the tables' device and inode: asked, and it is the target.
  process(17);
  write("17/maps", "5500-5501 r-xp 00000000 00:1092 777 " + target_.string() + "\n");
  fs::create_symlink(target_, proc_ / "17" / "exe");
  // The same numbers in another subvolume: asked, and it is not the target.
  process(18);
  write("18/maps", "5500-5501 r-xp 00000000 00:1092 777 " + other_.string() + "\n");
  fs::create_symlink(other_, proc_ / "18" / "exe");
  // A mapping with the tables' numbers that is not the executable: nothing confirms it.
  process(19);
  write("19/maps", "5500-5501 r--p 00000000 00:1092 777 " + target_.string() + "\n");
  fs::create_symlink(other_, proc_ / "19" / "exe");
  // A process whose entries cannot be read at all, and names that are not processes.
  fs::create_directories(proc_ / "20");
  fs::create_directories(proc_ / "sys");

  EXPECT_EQ(holders(), (std::vector<std::uint32_t>{11, 13, 14, 16, 17}));
  // The caller is never its own holder.
  EXPECT_EQ(holders(11), (std::vector<std::uint32_t>{13, 14, 16, 17}));
}

// A file with one name: a descriptor whose link ends in another name is passed over on its
// link alone, and one that ends in the file's name is still confirmed before it counts.
TEST_F(FakeProc, WithOneNameOnlyDescriptorsEndingInItAreLookedAt) {
  fs::create_hard_link(target_, dir_ / "alias");
  for (const int pid : {11, 12, 13}) process(pid);
  descriptor(11, 3, dir_ / "alias", "mnt_id:\t100\nino:\t777\n");
  descriptor(12, 3, target_, "mnt_id:\t100\nino:\t777\n");
  descriptor(13, 3, dir_ / "elsewhere" / "runtime", "mnt_id:\t100\nino:\t777\n");
  EXPECT_EQ(holders(), (std::vector<std::uint32_t>{11, 12}));
  t_.only_name = "runtime";
  EXPECT_EQ(holders(), (std::vector<std::uint32_t>{12}));
}

// A scan that cannot look at every process says so: its answer is never "nobody". A process
// whose read stops answering inside its descriptors is given up on and named as unchecked,
// and the scan goes on with the processes after it.
TEST_F(FakeProc, AScanThatCannotFinishIsIncomplete) {
  for (const int pid : {11, 12, 13}) {
    process(pid);
    for (int fd = 3; fd < 8; ++fd) descriptor(pid, fd, other_, "mnt_id:\t100\nino:\t1\n");
    descriptor(pid, 8, target_, "mnt_id:\t100\nino:\t777\n");
  }
  ASSERT_EQ(holders(), (std::vector<std::uint32_t>{11, 12, 13}));
  {
    // Process 12's name, maps, descriptor folders, listing and two descriptors answer; then
    // nothing more does.
    const kelvo_test::UnansweredReads stuck(12, 8);
    const auto answer = ph::scan(proc_, t_, 1);
    EXPECT_EQ(stuck.blocked(), 1);
    EXPECT_TRUE(answer.incomplete);
    EXPECT_EQ(pids(answer), (std::vector<std::uint32_t>{11, 13}));
    ASSERT_EQ(answer.unchecked.size(), 1u);
    EXPECT_EQ(answer.unchecked[0].pid, 12u);
    EXPECT_EQ(answer.unchecked[0].name, "proc12");
  }
  // Every read answers again: the same tree gives the full answer.
  EXPECT_EQ(holders(), (std::vector<std::uint32_t>{11, 12, 13}));
  const auto unreadable = ph::scan(dir_ / "no-proc", t_, 1);
  EXPECT_TRUE(unreadable.incomplete);
  EXPECT_TRUE(unreadable.holders.empty());
}

// The target as this system gives it: stat's numbers, and the device of its mount.
TEST(ProcHoldersIdentify, TheTargetsMountIsKnown) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "runtime", "x");
  const auto missing = ph::identify(dir / "missing");
  EXPECT_FALSE(missing.target);
  EXPECT_EQ(missing.error, ENOENT);
  const auto t = ph::identify(dir / "runtime").target;
  ASSERT_TRUE(t);
  struct stat st;
  ASSERT_EQ(::stat((dir / "runtime").c_str(), &st), 0);
  EXPECT_EQ(t->inode, st.st_ino);
  EXPECT_EQ(t->device, (Device{static_cast<std::uint32_t>(major(st.st_dev)), static_cast<std::uint32_t>(minor(st.st_dev))}));
  EXPECT_TRUE(t->mount_device.has_value());
  // Its one name, as descriptors show it: that of the file a link leads to. A second link
  // leaves it without one.
  EXPECT_EQ(t->only_name, "runtime");
  fs::create_symlink(dir / "runtime", dir / "link");
  EXPECT_EQ(ph::identify(dir / "link").target->only_name, "runtime");
  fs::create_hard_link(dir / "runtime", dir / "second");
  EXPECT_EQ(ph::identify(dir / "runtime").target->only_name, std::nullopt);
}

// A bind mount of a file shows it under the mount point's name; mountinfo's root gives it away.
TEST(ProcTables, AMountOfTheFileItselfIsSeenByItsRoot) {
  const std::string info =
      "22 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
      "45 22 259:2 /home/me/game/runtime /opt/other rw - ext4 /dev/nvme0n1p2 rw\n"
      "46 22 7:0 /runtime2 /mnt rw - ext4 /dev/loop0 rw\n";
  EXPECT_TRUE(ph::mounted_by_name(info, {259, 2}, "runtime"));
  EXPECT_FALSE(ph::mounted_by_name(info, {259, 2}, "runtime2"));
  EXPECT_FALSE(ph::mounted_by_name(info, {7, 0}, "runtime"));
  EXPECT_TRUE(ph::mounted_by_name(info, {7, 0}, "runtime2"));
}

}  // namespace proc_holders_tests
#endif
