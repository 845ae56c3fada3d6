/*
 * Exercises the checks made before an installation starts: room on the drive, write access to a
 * folder, size estimates for the input and the graphics data, and the Vulkan loader warning. The
 * two estimates measure what a StorageNeed adds up, and check_storage compares that sum plus a
 * margin with the free space. A refused check converts to false and carries an error whose
 * message, kind, operation and subject are compared here. Room and error mapping are tested with
 * plain values, while the write and estimate tests work on real files in a temporary folder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <limits>

#include "fixtures/rom_image.hpp"
#include "fixtures/title_fixture.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/preflight.hpp"
#include "kelvo_core/install/sources.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace preflight = kelvo_core::preflight;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonObject;
using kelvo_base::Subject;
using kelvo_core::install::InstallSource;

namespace {

// Writes the file, creating its folders first.
void write_preflight_file(const fs::path& p, const std::string& bytes) {
  // create_directories accepts a folder that already exists, so a test can write several files
  // into the same one.
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, bytes);
}

// Both units are powers of 1024, matching what the "MB" and "GB" texts count.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;

}  // namespace

// Below 1 GiB the size is rounded up to whole MB, so a single byte shows as "1 MB" and only zero
// shows as "0 MB". The unit is chosen from the byte count before rounding, which is why 1073741823
// gives "1024 MB" and not "1.0 GB". From 1 GiB on, the value is rounded to the nearest tenth.
TEST(Preflight, SizeTexts) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 MB"},
      {1, "1 MB"},
      {kMiB, "1 MB"},
      {kMiB + 1, "2 MB"},
      {700 * kMiB, "700 MB"},
      {536870912, "512 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {3 * kGiB + kGiB / 2, "3.5 GB"},
      {1127428916, "1.1 GB"},  // 1.0500000002 GiB
      {1127428915, "1.0 GB"},  // 1.0499999998 GiB
      {1342177280, "1.2 GB"},  // exactly 1.25 GiB: ties go to the even digit
      {1879048192, "1.8 GB"},  // exactly 1.75 GiB
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(preflight::format_bytes(c.bytes), c.text) << c.bytes;
}

// The free space is passed in as a number, so the folder need not exist and no drive is queried.
// The expected text takes the folder through path_to_utf8 to match the host's separators.
TEST(Preflight, RoomCheckNamesEverySize) {
  const fs::path folder = fs::path("D:") / "Games" / "data";
  const std::string folder_text = os::path_to_utf8(folder);
  preflight::StorageNeed need{3 * kGiB + kGiB / 2, 700 * kMiB};

  // The need is 3.5 GiB + 700 MiB + 512 MiB, about 4.68 GiB, shown as 4.7 GB. With 2 GiB free,
  // about 2.68 GiB are missing, shown as 2.7 GB. Each figure is rounded on its own, from bytes.
  auto refused = preflight::check_storage(folder, need, 2 * kGiB);
  ASSERT_FALSE(refused);
  const auto& e = refused.error();
  EXPECT_EQ(e.message, "Not enough free space for " + folder_text +
                           ": preparing the game needs about 4.7 GB (game data 3.5 GB, graphics data 700 MB, "
                           "margin 512 MB), and 2.0 GB are free. Free at least 2.7 GB on that drive, or choose a "
                           "data folder on another drive.");
  EXPECT_EQ(e.kind, ErrorKind::StorageFull);
  EXPECT_EQ(e.reason, ErrorReason::InsufficientSpace);
  EXPECT_EQ(e.operation, ErrorOperation::Preflight);
  EXPECT_EQ(e.subject, Subject::Destination);
  EXPECT_EQ(e.paths, std::vector<fs::path>{folder});

  // Exactly enough passes; one byte short asks for the smallest step.
  const std::uint64_t required = need.required();
  EXPECT_TRUE(preflight::check_storage(folder, need, required));
  auto short_by_one = preflight::check_storage(folder, need, required - 1);
  ASSERT_FALSE(short_by_one);
  // The shortfall of one byte is rounded up to 1 MB; rounding down would ask the user to free 0
  // MB.
  EXPECT_NE(short_by_one.error().message.find("Free at least 1 MB on that drive"), std::string::npos);
  // Unknown free space never refuses.
  EXPECT_TRUE(preflight::check_storage(folder, need, std::nullopt));
  // Without an input estimate only the graphics data and the margin count.
  EXPECT_EQ((preflight::StorageNeed{0, 700 * kMiB}.required()), 1212 * kMiB);
  // The sum saturates instead of wrapping to a small need.
  preflight::StorageNeed huge{std::numeric_limits<std::uint64_t>::max() - 10, 100};
  // A wrapped sum would be 89 bytes plus the 512 MiB margin, which the 10 GiB of free space below
  // would satisfy.
  EXPECT_EQ(huge.required(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(preflight::check_storage(folder, huge, 10 * kGiB));
}

// Windows codes and errno values are separate number spaces, so each case builds its cause with
// the matching factory. Access and read-only causes become PermissionDenied, a full disk becomes
// StorageFull, and other causes fall back to PreparationFailed. The reason is optional: ENOTDIR
// has none, while a sharing violation keeps FileLocked under the fallback kind.
TEST(Preflight, WritabilityErrorsByCause) {
  struct Case {
    const char* name;
    os::OsError cause;
    ErrorKind kind;
    std::optional<ErrorReason> reason;
  } cases[] = {
      {"windows access denied", os::OsError::windows(5), ErrorKind::PermissionDenied, ErrorReason::AccessDenied},
      {"windows write protected", os::OsError::windows(19), ErrorKind::PermissionDenied,
       ErrorReason::ReadOnlyDestination},
      {"EACCES", os::OsError::from_errno(13), ErrorKind::PermissionDenied, ErrorReason::AccessDenied},
      {"EROFS", os::OsError::from_errno(30), ErrorKind::PermissionDenied, ErrorReason::ReadOnlyDestination},
      {"ENOSPC", os::OsError::from_errno(28), ErrorKind::StorageFull, ErrorReason::StorageFull},
      {"windows disk full", os::OsError::windows(112), ErrorKind::StorageFull, ErrorReason::StorageFull},
      {"windows sharing violation", os::OsError::windows(32), ErrorKind::PreparationFailed, ErrorReason::FileLocked},
      {"ENOTDIR", os::OsError::from_errno(20), ErrorKind::PreparationFailed, std::nullopt},
  };
  const fs::path folder = fs::path("/srv") / "ostrelin";
  for (const auto& c : cases) {
    const auto e = preflight::writability_error(folder, "installation folder", c.cause);
    EXPECT_EQ(e.message, "The installation folder " + os::path_to_utf8(folder) + " cannot be written: " + c.cause.text)
        << c.name;
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.reason, c.reason) << c.name;
    // The raw system code survives the mapping, so causes that share a kind and reason can still
    // be told apart.
    EXPECT_EQ(e.os_code, c.cause.code) << c.name;
    EXPECT_EQ(e.operation, ErrorOperation::Preflight) << c.name;
    EXPECT_EQ(e.subject, Subject::Destination) << c.name;
    // Unlike the error for missing room, this one names the folder only in its message and leaves
    // the path list empty.
    EXPECT_TRUE(e.paths.empty()) << c.name;
  }
}

// check_writable creates missing parent folders, proves access with a probe file and removes that
// file again. The folder itself stays.
TEST(Preflight, WritableFolderIsCreatedAndLeftWithoutAProbe) {
  kelvo_test::TempDir t;
  const fs::path folder = t.path() / "a" / "b";
  const fs::path probe = folder / preflight::write_probe_name();
  // The process id in the name keeps two processes that run at once from using the same probe.
  EXPECT_EQ(preflight::write_probe_name(), ".kelvo-write-probe-" + std::to_string(os::current_pid()));

  ASSERT_TRUE(preflight::check_writable(folder, "data folder"));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(probe));

  // A probe left by an earlier run of a process with this id is truncated and removed.
  write_preflight_file(probe, "left over");
  ASSERT_TRUE(preflight::check_writable(folder, "data folder"));
  EXPECT_FALSE(fs::exists(probe));

  // A link put at the probe's name goes itself: what it names is neither written nor created.
  const fs::path outside = t.path() / "outside.bin";
  write_preflight_file(outside, "the user's own file");
  // The first target exists and would show an overwrite; the second does not exist and would show
  // a file created through the link. Each pass relies on the probe name being free again after the
  // check before it.
  for (const fs::path& named : {outside, t.path() / "missing.bin"}) {
    SCOPED_TRACE(named.string());
    // make_symlink returns an empty text on success and otherwise the reason. A host that refuses
    // links ends only this part, and the assertions already made still count.
    if (const std::string why = kelvo_test::make_symlink(named, probe); !why.empty()) {
      std::cout << "[  SKIPPED ] a link at the probe's name: " << why << "\n";
      break;
    }
    ASSERT_TRUE(preflight::check_writable(folder, "data folder"));
    // symlink_status looks at the link itself. A plain exists follows it and would report a
    // leftover link to missing.bin as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));
    EXPECT_EQ(kelvo_test::read_file(outside), "the user's own file");
    EXPECT_FALSE(fs::exists(t.path() / "missing.bin"));
  }
}

// A regular file stands where a parent folder is needed, so creating the folder fails on any host.
// Only the start of the message is compared, because the rest is the system's own error text.
TEST(Preflight, FolderThatCannotBeMadeFailsTheCheck) {
  kelvo_test::TempDir t;
  write_preflight_file(t.path() / "file", "x");
  const fs::path folder = t.path() / "file" / "data";
  auto refused = preflight::check_writable(folder, "data folder");
  ASSERT_FALSE(refused);
  const auto& e = refused.error();
  EXPECT_TRUE(e.message.starts_with("The data folder " + os::path_to_utf8(folder) + " cannot be written: "))
      << e.message;
  EXPECT_EQ(e.operation, ErrorOperation::Preflight);
  EXPECT_EQ(e.subject, Subject::Destination);
  EXPECT_TRUE(e.paths.empty());
}

TEST(Preflight, ReadOnlyFolderIsPermissionDenied) {
  if (os::host_family() == os::HostFamily::Windows)
    GTEST_SKIP() << "the read-only attribute does not stop file creation in a Windows folder";
  kelvo_test::TempDir t;
  const fs::path folder = t.path() / "data";
  fs::create_directories(folder);
  ASSERT_TRUE(os::set_readonly(folder, true));
  // Trying a real file creation shows whether the read-only mode binds this user; root ignores it.
  // The folder is made writable again before the skip.
  if (os::File::create_new(folder / "try")) {
    (void)os::set_readonly(folder, false);
    GTEST_SKIP() << "this user writes into read-only folders (running as root)";
  }
  // The result is kept first and the folder made writable before the assertions, since a failing
  // ASSERT returns at once and would leave it read-only.
  auto refused = preflight::check_writable(folder, "data folder");
  (void)os::set_readonly(folder, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(refused.error().operation, ErrorOperation::Preflight);
  EXPECT_EQ(refused.error().subject, Subject::Destination);
  EXPECT_TRUE(refused.error().message.starts_with("The data folder ")) << refused.error().message;
}

// An estimate is a byte count, or nullopt when the input is missing or can't be understood.
// Nullopt is distinct from zero.
TEST(Preflight, InputEstimates) {
  kelvo_test::TempDir t;
  kelvo_fixtures::ImageParams params;
  params.title = kelvo_fixtures::sample_title();
  const auto image = kelvo_fixtures::write_image_file(params, t.path() / "game.3ds");
  // For a ROM the estimate is the code plus the RomFS of the first slot, not the size of the image
  // file.
  const std::uint64_t rom_need = image.slots[0]->code_size + image.slots[0]->romfs_size;

  EXPECT_EQ(preflight::input_bytes(InstallSource::rom(t.path() / "game.3ds")), rom_need);
  EXPECT_EQ(preflight::input_bytes(InstallSource::rom(t.path() / "missing.3ds")), std::nullopt);
  // The file is readable and 4096 bytes long but holds no image header, so its length alone yields
  // no estimate.
  write_preflight_file(t.path() / "garbage.3ds", std::string(4096, 'x'));
  EXPECT_EQ(preflight::input_bytes(InstallSource::rom(t.path() / "garbage.3ds")), std::nullopt);

  // An open ROM is measured without disturbing the caller's handle.
  auto opened = os::File::open_read(t.path() / "game.3ds");
  ASSERT_TRUE(opened);
  InstallSource open_source(InstallSource::OpenRom{std::move(*opened)});
  EXPECT_EQ(preflight::input_bytes(open_source), rom_need);
  // The handle was moved into the source, so it is reached there by reference to see that
  // measuring left it open.
  auto& kept = std::get<InstallSource::OpenRom>(open_source.kind()).file;
  ASSERT_TRUE(kept.is_open());
  char magic[4] = {};
  // Offset 0x100 holds the image's magic. A failed read becomes 0 through value_or and so fails
  // the comparison with 4.
  ASSERT_EQ(kept.read_at(0x100, magic, 4).value_or(0), 4u);
  EXPECT_EQ(std::string(magic, 4), "NCSD");

  auto title = kelvo_fixtures::make_synthetic_title(3);
  title.write_to(t.path() / "dump");
  EXPECT_EQ(preflight::input_bytes(InstallSource::directory(t.path() / "dump")),
            title.code.size() + title.exheader.size() + title.romfs.size());
  // One missing part makes the whole estimate unknown; the sizes of the remaining files are not
  // returned as a partial sum.
  fs::remove(t.path() / "dump" / "romfs.bin");
  EXPECT_EQ(preflight::input_bytes(InstallSource::directory(t.path() / "dump")), std::nullopt);
}

// The result is the maximum, not the sum: packs of 300 and 700 bytes give 700, not 1000. Titles
// without a pack, or whose pack can't be found, add nothing and don't stop the scan, as the
// largest pack comes last.
TEST(Preflight, GraphicsEstimateIsTheLargestShaderPack) {
  kelvo_test::TempDir t;
  const fs::path package = t.path();
  write_preflight_file(package / "shaders" / "a.pack", std::string(300, 'a'));
  write_preflight_file(package / "shaders" / "b.pack", std::string(700, 'b'));
  // Passing nullopt leaves out shader_preparation altogether, which gives a title without a
  // graphics pack.
  auto titled = [](std::optional<std::string> path) {
    JsonObject title{{"recipe", "r"}};
    if (path) title.insert_or_assign("shader_preparation", JsonObject{{"pack", JsonObject{{"path", *path}}}});
    return kelvo_base::JsonValue(std::move(title));
  };
  JsonObject catalog{{"titles", kelvo_base::JsonArray{titled("shaders/a.pack"), titled(std::nullopt),
                                                       titled("shaders/missing.pack"), titled("../outside.pack"),
                                                       titled("shaders/b.pack")}}};
  EXPECT_EQ(preflight::shader_corpus_bytes(catalog, package), 700u);

  EXPECT_EQ(preflight::shader_corpus_bytes(JsonObject{{"titles", kelvo_base::JsonArray{titled(std::nullopt)}}}, package),
            0u);
  // A "titles" value of the wrong type counts as no titles, the same as a catalog without that
  // key.
  EXPECT_EQ(preflight::shader_corpus_bytes(JsonObject{{"titles", JsonObject{}}}, package), 0u);
  EXPECT_EQ(preflight::shader_corpus_bytes(JsonObject{}, package), 0u);
}

TEST(Preflight, VulkanWarningOnlyWhenTheLoaderIsMissing) {
  const std::string loader = os::host_family() == os::HostFamily::Windows ? "vulkan-1.dll" : "libvulkan.so.1";
  EXPECT_EQ(preflight::vulkan_loader_missing_text(),
            "Warning: the Vulkan loader (" + loader +
                ") was not found on this system. The game draws with Vulkan: install or update the graphics driver "
                "before playing. The installation continues.");
  // Whether a loader is installed depends on the machine running the test, so both outcomes pass.
  // Only the text of a warning that does appear is fixed.
  auto warning = preflight::vulkan_loader_warning();
  if (warning) {
    EXPECT_EQ(*warning, preflight::vulkan_loader_missing_text());
  }
}
