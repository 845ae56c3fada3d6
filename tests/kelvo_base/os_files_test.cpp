#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_base/os/read_nofollow.hpp"
#include "support/flush_calls.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace os = kelvo_base::os;
namespace fs = std::filesystem;
using os::IoClass;
using os::OsError;

namespace {

const bool kWindows = os::host_family() == os::HostFamily::Windows;

// Both ends of an anonymous pipe as files: reads from it return what has arrived so far.
struct FilePipe {
  os::File reader;
  os::File writer;
};

FilePipe make_file_pipe() {
#ifdef _WIN32
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return {};
  return {os::File::adopt(r), os::File::adopt(w)};
#else
  int fds[2];
  if (::pipe(fds) != 0) return {};
  return {os::File::adopt(fds[0]), os::File::adopt(fds[1])};
#endif
}

}  // namespace

TEST(Utf, InvalidUtf8BecomesReplacementPerMaximalSubpart) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"plain", u"plain"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},           // outside the basic plane: a surrogate pair
      {"a\xFF" "b", u"a\uFFFDb"},                     // a byte that never starts a sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                  // overlong form of '/'
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},        // overlong three-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},        // an encoded surrogate
      {"\xE2\x82", u"\uFFFD"},                        // truncated at the end: one replacement
      {"\xE2\x82x", u"\uFFFDx"},                      // truncated before a plain character
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::utf8_to_utf16(c.in), c.out) << c.in;
  }
}

TEST(Utf, Utf16ToUtf8ReplacesUnpairedSurrogates) {
  EXPECT_EQ(os::utf16_to_utf8(u"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(os::utf16_to_utf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(os::utf16_to_utf8(std::u16string{char16_t(0xDC00), char16_t(0xD800)}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Paths, NonAsciiNamesReachTheFileSystemIntact) {
  kelvo_test::TempDir dir;
  const std::string name = "\xC3\xBCn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9-\xE6\x96\x87\xE4\xBB\xB6.txt";
  const fs::path p = dir.path() / os::path_from_utf8(name);
  EXPECT_EQ(os::path_to_utf8(os::path_from_utf8(name)), name);
  auto f = os::File::create_new(p);
  ASSERT_TRUE(f.has_value()) << f.error().text;
  f->close();
  // The name the system lists is the one given, not a code-page approximation.
  bool listed = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (os::path_to_utf8(entry.path().filename()) == name) listed = true;
  }
  EXPECT_TRUE(listed);
}

TEST(File, CreateNewIsExclusiveAndReadsBack) {
  kelvo_test::TempDir dir;
  const fs::path p = dir / "a.bin";
  {
    auto f = os::File::create_new(p);
    ASSERT_TRUE(f.has_value()) << f.error().text;
    ASSERT_TRUE(f->write_all("0123456789", 10).has_value());
    ASSERT_TRUE(f->flush().has_value());
    EXPECT_EQ(f->size().value(), 10u);
  }
  auto again = os::File::create_new(p);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().klass, IoClass::AlreadyExists) << again.error().text;
  EXPECT_EQ(kelvo_test::read_file(p), "0123456789");

  auto r = os::File::open_read(p);
  ASSERT_TRUE(r.has_value());
  char buf[4] = {};
  EXPECT_EQ(r->read_at(6, buf, 4).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(r->read_at(10, buf, 4).value(), 0u);
  EXPECT_EQ(r->read_at(1000, buf, 4).value(), 0u);

  auto t = os::File::create_truncate(p);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->write_all("xy", 2).has_value());
  t->close();
  EXPECT_FALSE(t->is_open());
  EXPECT_EQ(kelvo_test::read_file(p), "xy");

  auto missing = os::File::open_read(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().klass, IoClass::NotFound);
}

TEST(File, DuplicateIsASecondHandleThatOutlivesNeither) {
  kelvo_test::TempDir dir;
  const fs::path p = dir / "d.bin";
  kelvo_test::write_file(p, "0123456789");
  auto original = os::File::open_read(p);
  ASSERT_TRUE(original.has_value());
  char buf[4] = {};
  {
    auto copy = original->duplicate();
    ASSERT_TRUE(copy.has_value()) << copy.error().text;
    EXPECT_EQ(copy->read_at(2, buf, 4).value(), 4u);
    EXPECT_EQ(std::string(buf, 4), "2345");
  }
  // Closing the duplicate leaves the original open.
  ASSERT_TRUE(original->is_open());
  EXPECT_EQ(original->read_at(6, buf, 4).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  // A duplicate of a writable handle writes to the same file.
  auto writer = os::File::create_truncate(dir / "w.bin");
  ASSERT_TRUE(writer.has_value());
  auto second = writer->duplicate();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->write_all("ab", 2).has_value());
  second->close();
  writer->close();
  EXPECT_EQ(kelvo_test::read_file(dir / "w.bin"), "ab");
}

TEST(File, LinksAreNotFollowedWhereRefused) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "real", "secret");
  const std::string why = kelvo_test::make_symlink(dir / "real", dir / "link");
  if (!why.empty()) GTEST_SKIP() << "symbolic links cannot be made here: " << why;

  EXPECT_FALSE(os::File::open_read_nofollow(dir / "link").has_value());
  EXPECT_TRUE(os::File::open_read_nofollow(dir / "real").has_value());
  auto followed = os::File::open_read(dir / "link");
  EXPECT_TRUE(followed.has_value()) << followed.error().text;
  // Exclusive creation never writes through a link, even a dangling one.
  ASSERT_TRUE(kelvo_test::make_symlink(dir / "nowhere", dir / "dangling").empty());
  auto created = os::File::create_new(dir / "dangling");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().klass, IoClass::AlreadyExists) << created.error().text;
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  auto attrs = os::attributes_nofollow(dir / "link");
  ASSERT_TRUE(attrs.has_value());
  EXPECT_TRUE(attrs->is_link);
}

// The reader of an installation's own files opens a regular file at the name itself and
// nothing else: not what a link there leads to (a file, a folder, something endless), not a
// folder, not a FIFO or device, and never waits on one.
TEST(File, RegularNoFollowOpensOnlyARegularFileAtTheNameItself) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "real", "own bytes");
  fs::create_directories(dir / "folder");
  auto opened = os::open_read_regular_nofollow(dir / "real");
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  char buf[16];
  EXPECT_EQ(os::read_exactly(*opened, buf, sizeof buf).value(), 9u);
  EXPECT_EQ(std::string(buf, 9), "own bytes");

  struct Refused {
    std::string name;
    std::string (*make)(const fs::path& dir, const fs::path& at);
  };
  const std::vector<Refused> refused = {
      {"a folder", [](const fs::path&, const fs::path& at) { fs::create_directories(at); return std::string(); }},
      {"a link to a regular file",
       [](const fs::path& d, const fs::path& at) { return kelvo_test::make_symlink(d / "real", at); }},
      {"a link to a folder", [](const fs::path& d, const fs::path& at) { return kelvo_test::make_symlink(d / "folder", at); }},
      {"a dangling link", [](const fs::path& d, const fs::path& at) { return kelvo_test::make_symlink(d / "none", at); }},
  };
  std::size_t made = 0;
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const fs::path at = dir / ("case" + std::to_string(made++));
    if (const std::string why = r.make(dir.path(), at); !why.empty()) continue;
    auto got = os::open_read_regular_nofollow(at);
    EXPECT_FALSE(got.has_value());
  }
  for (const kelvo_test::EndlessFile& endless : kelvo_test::endless_files()) {
    SCOPED_TRACE(endless.name);
    const fs::path at = dir / (std::string("endless") + std::to_string(made++));
    if (!endless.make(at).empty()) continue;
    EXPECT_FALSE(os::open_read_regular_nofollow(at).has_value());
    // A link to it is refused as a link, before anything is opened.
    const fs::path link = dir / (std::string("endless-link") + std::to_string(made++));
    if (!kelvo_test::make_symlink(at, link).empty()) continue;
    EXPECT_FALSE(os::open_read_regular_nofollow(link).has_value());
  }
}

TEST(Rename, NoReplaceNeverReplacesAndMovesFolders) {
  kelvo_test::TempDir dir;
  fs::create_directories(dir / "src" / "inner");
  kelvo_test::write_file(dir / "src" / "inner" / "f", "new");
  fs::create_directories(dir / "dst");
  kelvo_test::write_file(dir / "dst" / "g", "old");

  auto refused = os::rename_noreplace(dir / "src", dir / "dst");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().klass, IoClass::AlreadyExists) << refused.error().text;
  EXPECT_EQ(kelvo_test::read_file(dir / "dst" / "g"), "old");
  EXPECT_EQ(kelvo_test::read_file(dir / "src" / "inner" / "f"), "new");

  // An existing file is not replaced either.
  kelvo_test::write_file(dir / "a", "a");
  kelvo_test::write_file(dir / "b", "b");
  EXPECT_FALSE(os::rename_noreplace(dir / "a", dir / "b").has_value());
  EXPECT_EQ(kelvo_test::read_file(dir / "b"), "b");

  ASSERT_TRUE(os::rename_noreplace(dir / "src", dir / "moved").has_value());
  EXPECT_EQ(kelvo_test::read_file(dir / "moved" / "inner" / "f"), "new");
  EXPECT_FALSE(fs::exists(dir / "src"));
}

// The identity follows a file or folder through a rename, tells two entries with the same
// contents apart, and is the link's own, not its target's.
TEST(Identity, FollowsARenameAndTellsEntriesApart) {
  kelvo_test::TempDir dir;
  fs::create_directories(dir / "folder");
  kelvo_test::write_file(dir / "a", "same");
  kelvo_test::write_file(dir / "b", "same");
  const auto folder = os::identity_nofollow(dir / "folder");
  const auto a = os::identity_nofollow(dir / "a");
  ASSERT_TRUE(folder && a);
  EXPECT_NE(*a, *os::identity_nofollow(dir / "b"));
  EXPECT_NE(*a, *folder);
  ASSERT_TRUE(os::rename_replace(dir / "folder", dir / "moved").has_value());
  ASSERT_TRUE(os::rename_replace(dir / "a", dir / "b").has_value());
  EXPECT_EQ(*os::identity_nofollow(dir / "moved"), *folder);
  EXPECT_EQ(*os::identity_nofollow(dir / "b"), *a);
  EXPECT_EQ(os::identity_nofollow(dir / "a").error().klass, IoClass::NotFound);
  if (const std::string skip = kelvo_test::make_symlink(dir / "moved", dir / "link"); skip.empty()) {
    const auto link = os::identity_nofollow(dir / "link");
    ASSERT_TRUE(link);
    EXPECT_NE(*link, *folder);
  }
}

TEST(Rename, ReplaceOverwritesAFile) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "a", "new");
  kelvo_test::write_file(dir / "b", "old");
  ASSERT_TRUE(os::rename_replace(dir / "a", dir / "b").has_value());
  EXPECT_EQ(kelvo_test::read_file(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
  auto missing = os::rename_replace(dir / "a", dir / "b");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().klass, IoClass::NotFound);
}

TEST(HardLink, SecondNameKeepsTheBytesWhenTheFirstIsReplaced) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "live", "previous");
  ASSERT_TRUE(os::create_hard_link(dir / "live", dir / "kept"));
  // A taken name is refused rather than replaced.
  auto taken = os::create_hard_link(dir / "live", dir / "kept");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().klass, IoClass::AlreadyExists);
  kelvo_test::write_file(dir / "staged", "new");
  ASSERT_TRUE(os::rename_replace(dir / "staged", dir / "live"));
  EXPECT_EQ(kelvo_test::read_file(dir / "live"), "new");
  EXPECT_EQ(kelvo_test::read_file(dir / "kept"), "previous");
  auto missing = os::create_hard_link(dir / "none", dir / "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().klass, IoClass::NotFound);
}

TEST(Folders, CreateDirectoriesMakesTheChainAndRefusesAFileInTheWay) {
  kelvo_test::TempDir dir;
  ASSERT_TRUE(os::create_directories(dir / "a" / "b" / "c").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(os::create_directories(dir / "a" / "b").has_value());  // already there
  EXPECT_TRUE(os::sync_folder(dir / "a").has_value());

  kelvo_test::write_file(dir / "file", "x");
  EXPECT_FALSE(os::create_directories(dir / "file").has_value());
  EXPECT_FALSE(os::create_directories(dir / "file" / "sub").has_value());
  // Only POSIX opens the folder to flush it; Windows has nothing to do.
  EXPECT_EQ(os::sync_folder(dir / "missing").has_value(), kWindows);
}

std::vector<std::pair<os::DurabilityCall, fs::path>>* g_durability_calls = nullptr;
void record_durability_call(os::DurabilityCall call, const fs::path& path) {
  g_durability_calls->emplace_back(call, path);
}

// The barrier takes files and folders together, tells the hook each path in order, and fails
// on a path that is not there; the hook sees folder flushes too, and nothing once removed. The
// flushes themselves reach the system: on Linux one syncfs for the file system of them all and an
// fsync of the folder, on Windows a FlushFileBuffers of each file and nothing for folders.
TEST(Folders, TheBarrierFlushesWrittenFilesAndFoldersAndReportsEachPath) {
  kelvo_test::TempDir dir;
  for (const char* folder : {"a", "b", "empty"}) ASSERT_TRUE(os::create_directories(dir / folder).has_value());
  kelvo_test::write_file(dir / "a" / "one", "1");
  kelvo_test::write_file(dir / "b" / "two", "2");
  std::vector<std::pair<os::DurabilityCall, fs::path>> calls;
  g_durability_calls = &calls;
  std::vector<kelvo_test::FlushCall> flushes;
  std::optional<kelvo_test::FlushCalls> watch(std::in_place, [&](const kelvo_test::FlushCall& c) { flushes.push_back(c); });
  os::set_durability_hook(&record_durability_call);
  os::WriteBarrier written;
  for (const fs::path& path : {dir / "a" / "one", dir / "b" / "two", dir / "empty"}) written.add(path);
  EXPECT_TRUE(written.sync().has_value());
  EXPECT_TRUE(os::WriteBarrier{}.sync().has_value());
  EXPECT_TRUE(os::sync_folder(dir / "a").has_value());
  os::WriteBarrier gone;
  for (const fs::path& path : {dir / "a" / "one", dir / "missing"}) gone.add(path);
  auto failed = gone.sync();
  os::set_durability_hook(nullptr);
  watch.reset();
  EXPECT_TRUE(os::sync_folder(dir / "b").has_value());
  g_durability_calls = nullptr;

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().klass, IoClass::NotFound);
  using C = os::DurabilityCall;
  const std::vector<std::pair<C, fs::path>> expected = {
      {C::Barrier, dir / "a" / "one"}, {C::Barrier, dir / "b" / "two"}, {C::Barrier, dir / "empty"},
      {C::FolderFlush, dir / "a"},     {C::Barrier, dir / "a" / "one"}, {C::Barrier, dir / "missing"}};
  EXPECT_EQ(calls, expected);

  // Each call as its kind and the identity of what it flushed.
  auto made = [](os::FlushSyscall call, const fs::path& p) {
    const auto id = os::identity_nofollow(p);
    return std::string(call == os::FlushSyscall::File ? "file " : "file system ") +
           (id ? std::to_string(id->volume) + ":" + std::to_string(id->index) : "missing");
  };
  using S = os::FlushSyscall;
  const std::vector<std::string> expected_flushes =
      kWindows ? std::vector<std::string>{made(S::File, dir / "a" / "one"), made(S::File, dir / "b" / "two"),
                                          made(S::File, dir / "a" / "one")}
               : std::vector<std::string>{made(S::FileSystem, dir / "a" / "one"), made(S::File, dir / "a"),
                                          made(S::FileSystem, dir / "a" / "one")};
  std::vector<std::string> seen;
  for (const kelvo_test::FlushCall& f : flushes) {
    EXPECT_EQ(f.error, 0);
    seen.push_back(std::string(f.call == S::File ? "file " : "file system ") + std::to_string(f.flushed.volume) +
                   ":" + std::to_string(f.flushed.index));
  }
  EXPECT_EQ(seen, expected_flushes) << "the flush system calls made";
}

TEST(Attributes, ReadOnlyIsSetAndClearedOnTheFileItself) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "f", "x");
  auto a = os::attributes_nofollow(dir / "f");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->readonly || a->is_directory || a->is_link);

  ASSERT_TRUE(os::set_readonly(dir / "f", true).has_value());
  EXPECT_TRUE(os::attributes_nofollow(dir / "f")->readonly);
  ASSERT_TRUE(os::set_readonly(dir / "f", false).has_value());
  EXPECT_FALSE(os::attributes_nofollow(dir / "f")->readonly);
  if (!kWindows) {
    // Clearing read-only gives the owner write access back and nobody else.
    const auto perms = fs::status(dir / "f").permissions();
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  }
  EXPECT_TRUE(os::attributes_nofollow(dir.path())->is_directory);
  EXPECT_EQ(os::attributes_nofollow(dir / "missing").error().klass, IoClass::NotFound);
}

TEST(Paths, AbsoluteJoinsTheCurrentFolder) {
  auto cwd = os::current_dir();
  ASSERT_TRUE(cwd.has_value());
  auto a = os::absolute("some-file.txt");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->is_absolute());
  EXPECT_EQ(a->filename(), "some-file.txt");
  EXPECT_EQ(a->parent_path(), *cwd);
  EXPECT_FALSE(os::absolute("").has_value());
}

// Which failures may pass once another program lets go of the file. The rule depends on the
// code's family, not on the host, so both tables are checked everywhere.
TEST(LockedFailure, WindowsCodesAndPosixBusyClasses) {
  struct Case {
    OsError error;
    bool locked;
  };
  const Case cases[] = {
      {OsError::windows(32), true},  {OsError::windows(33), true},   {OsError::windows(5), true},
      {OsError::windows(2), false},  {OsError::windows(145), false}, {OsError::windows(170), false},
      {OsError::from_errno(EBUSY), true},  {OsError::from_errno(ETXTBSY), true},
      {OsError::from_errno(EACCES), false}, {OsError::from_errno(EPERM), false},
      {OsError::from_errno(ENOENT), false},
  };
  for (const Case& c : cases) EXPECT_EQ(os::is_locked_failure(c.error), c.locked) << c.error.text;
  EXPECT_EQ(os::is_locked_failure(OsError::custom(IoClass::PermissionDenied, "permission denied")), kWindows);
}

TEST(OsErrorText, ErrnoTextEndsWithTheCode) {
  const OsError e = OsError::from_errno(ENOENT);
  const std::string suffix = " (os error " + std::to_string(ENOENT) + ")";
  ASSERT_GT(e.text.size(), suffix.size());
  EXPECT_EQ(e.text.substr(e.text.size() - suffix.size()), suffix);
}

TEST(ReadExactly, FillsTheBufferUnlessTheFileEndsFirst) {
  kelvo_test::TempDir dir;
  const fs::path p = dir / "r.bin";
  kelvo_test::write_file(p, "0123456789");
  struct Case {
    std::optional<std::uint64_t> offset;  // none: from the handle's position (the start)
    std::size_t size;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, 4, "0123"}, {std::nullopt, 10, "0123456789"}, {std::nullopt, 16, "0123456789"},
      {std::nullopt, 0, ""},     {6, 4, "6789"},                    {6, 8, "6789"},
      {10, 4, ""},               {1000, 4, ""},                     {0, 10, "0123456789"},
  };
  for (const Case& c : cases) {
    auto f = os::File::open_read(p);
    ASSERT_TRUE(f.has_value()) << f.error().text;
    std::string buffer(c.size, '\0');
    auto got = c.offset ? os::read_exactly_at(*f, *c.offset, buffer.data(), c.size)
                        : os::read_exactly(*f, buffer.data(), c.size);
    const std::string label = (c.offset ? std::to_string(*c.offset) : "position") + " + " + std::to_string(c.size);
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error().text;
    EXPECT_EQ(*got, c.want.size()) << label;
    EXPECT_EQ(buffer.substr(0, *got), c.want) << label;
  }
  // Without an offset the handle's position moves on.
  auto f = os::File::open_read(p);
  ASSERT_TRUE(f.has_value());
  char buffer[8] = {};
  EXPECT_EQ(os::read_exactly(*f, buffer, 4).value(), 4u);
  EXPECT_EQ(os::read_exactly(*f, buffer, 8).value(), 6u);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(os::read_exactly(*f, buffer, 8).value(), 0u);
}

// A pipe hands over what has arrived; the call keeps reading until the count is reached, and
// a writer that goes away early ends it with the bytes that came.
TEST(ReadExactly, JoinsBytesThatArriveInPieces) {
  for (const std::size_t wanted : {std::size_t{6}, std::size_t{9}}) {
    FilePipe pipe = make_file_pipe();
    ASSERT_TRUE(pipe.reader.is_open() && pipe.writer.is_open());
    ASSERT_TRUE(pipe.writer.write_all("abc", 3).has_value());
    std::thread writer([&pipe] {
      // Late enough that the first read most likely takes "abc" alone; the outcome is the same
      // either way.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)pipe.writer.write_all("de", 2);
      (void)pipe.writer.write_all("f", 1);
      pipe.writer.close();
    });
    std::string buffer(wanted, '\0');
    auto got = os::read_exactly(pipe.reader, buffer.data(), wanted);
    writer.join();
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, 6u) << wanted;
    EXPECT_EQ(buffer.substr(0, *got), "abcdef") << wanted;
  }
}

#ifndef _WIN32
namespace {

std::atomic<int> g_read_signals{0};
void count_read_signal(int) { g_read_signals.fetch_add(1); }

// Whether the thread `tid` of this process sits in read(2) on `fd` (its /proc syscall record).
bool blocked_in_read(pid_t tid, int fd) {
  std::ifstream record("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number, first;
  record >> number >> first;
  std::ostringstream hex;
  hex << "0x" << std::hex << fd;
  return number == "0" && first == hex.str();
}

}  // namespace

// A signal that arrives while the read waits ends the wait with EINTR (the handler is
// installed without SA_RESTART); the call repeats the read instead of failing.
TEST(ReadExactly, RepeatsAReadThatASignalInterrupted) {
  FilePipe pipe = make_file_pipe();
  ASSERT_TRUE(pipe.reader.is_open() && pipe.writer.is_open());
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = count_read_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  ASSERT_TRUE(pipe.writer.write_all("abc", 3).has_value());

  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::string buffer(6, '\0');
  os::OsResult<std::size_t> got = 0;
  std::thread reader([&] {
    tid = ::gettid();
    got = os::read_exactly(pipe.reader, buffer.data(), buffer.size());
    returned = true;
  });
  const auto wait_for = [&returned](auto condition) {
    while (!returned && !condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Once "abc" is taken the reader waits in the pipe for the rest.
  wait_for([&] { return tid != 0 && blocked_in_read(tid, pipe.reader.native()); });
  const int before = g_read_signals.load();
  EXPECT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
  wait_for([&] { return g_read_signals.load() != before; });
  EXPECT_TRUE(pipe.writer.write_all("def", 3).has_value());
  pipe.writer.close();
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, 6u);
  EXPECT_EQ(buffer, "abcdef");
}
#endif
