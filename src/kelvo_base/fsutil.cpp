#include "kelvo_base/fsutil.hpp"

#include <array>
#include <thread>
#include <utility>

#include "kelvo_base/file_holders.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/system.hpp"
#include "kelvo_base/random.hpp"

namespace kelvo_base::fsutil {

namespace fs = std::filesystem;
using os::OsError;
using os::OsResult;

namespace {

// 1575 ms in all: long enough for the brief holds scanners put on new files.
constexpr std::array<std::chrono::milliseconds, 6> kPauses = {
    std::chrono::milliseconds(25),  std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800),
};

constexpr int kTempNameAttempts = 65536;

void wait(const Pause& pause, std::chrono::milliseconds d) {
  if (pause) {
    pause(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::string display(const fs::path& p) { return os::path_to_utf8(p); }

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The path in quotation marks, with backslashes and quotation marks escaped.
std::string quoted(const fs::path& p) {
  std::string out = "\"";
  for (char c : display(p)) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The temporary-file facility's form of an error: the path named, the OS code dropped.
OsError at_path(const OsError& e, const fs::path& p) {
  return OsError::custom(e.klass, e.text + " at path " + quoted(p));
}

bool is_taken(const OsError& e) {
  return e.klass == os::IoClass::AlreadyExists || e.klass == os::IoClass::AddrInUse;
}

}  // namespace

TempSibling::TempSibling(fs::path path, os::File file) : path_(std::move(path)), file_(std::move(file)), owned_(true) {}

TempSibling::TempSibling(TempSibling&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), owned_(std::exchange(other.owned_, false)) {}

TempSibling& TempSibling::operator=(TempSibling&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

TempSibling::~TempSibling() { discard(); }

void TempSibling::discard() {
  file_.close();
  if (owned_) {
    owned_ = false;
    (void)os::remove_file(path_);
  }
}

OsResult<TempSibling> TempSibling::create_in(const fs::path& folder) { return create_in(folder, ".", ".tmp"); }

OsResult<TempSibling> TempSibling::create_in(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  fs::path dir = folder;
  if (!dir.is_absolute()) {
    auto cwd = os::current_dir();
    if (!cwd) return std::unexpected(at_path(cwd.error(), folder));
    dir = *cwd / folder;
  }
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name(prefix);
    name += random::alnum(6);
    name += suffix;
    fs::path candidate = dir / os::path_from_utf8(name);
    auto file = os::File::create_new(candidate);
    if (file) return TempSibling(std::move(candidate), std::move(*file));
    if (!is_taken(file.error())) return std::unexpected(at_path(file.error(), candidate));
  }
  return std::unexpected(
      at_path(OsError::custom(os::IoClass::AlreadyExists, "too many temporary files exist"), dir));
}

os::OsResult<void> remove_folder_in_the_way(const fs::path& path) {
  const auto attributes = os::attributes_nofollow(path);
  if (!attributes || !attributes->is_directory) return {};
  return os::remove_tree(path);
}

os::OsResult<Clearing> remove_seen(const fs::path& path, const os::FileIdentity& seen, const RemovableKind& removable) {
  const fs::path folder = folder_of(path);
  const std::string base = "." + os::path_to_utf8(path.filename()) + ".";
  Clearing out;
  for (int attempt = 0;; ++attempt) {
    out.aside = folder / os::path_from_utf8(base + random::alnum(6) + ".aside");
    auto moved = os::rename_noreplace(path, out.aside);
    if (moved) break;
    if (moved.error().klass == os::IoClass::NotFound) return Clearing{};  // gone already
    if (!is_taken(moved.error()) || attempt == 63) return std::unexpected(moved.error());
  }
  // A volume that hands file numbers out anew (FAT and exFAT, where Windows gives a renamed
  // file another number) cannot tell the object seen by its number after the move: there the
  // kind alone tells it from another run's object, as it does where a number is given out again.
  const auto numbers = os::volume_file_numbers(folder);
  const bool numbers_tell = !numbers || *numbers == os::FileNumbers::Lasting;
  const auto identity = os::identity_nofollow(out.aside);
  if (identity && (*identity == seen || !numbers_tell) && removable(out.aside)) {
    if (auto removed = os::remove_tree(out.aside); !removed) {
      // The seen object keeps the aside name until the next run clears the name again.
      return std::unexpected(removed.error());
    }
    out.outcome = SeenAtName::Removed;
    return out;
  }
  // Another process's object, made or moved there after the look: it goes back unchanged.
  if (auto back = os::rename_noreplace(out.aside, path); back) return Clearing{};
  out.outcome = SeenAtName::Displaced;
  return out;
}

OsError taken_while_cleared(const fs::path& aside) {
  return OsError::custom(os::IoClass::AlreadyExists,
                         "the name was taken while it was cleared; what stood there is kept as " + display(aside));
}

namespace {

// What an own name holds once what is no folder of its own is gone from it.
enum class AtOwnName { Folder, Free };

os::OsResult<AtOwnName> clear_unless_own_folder(const fs::path& name) {
  const RemovableKind not_a_folder = [](const fs::path& aside) {
    const auto attributes = os::attributes_nofollow(aside);
    return attributes && (attributes->is_link || !attributes->is_directory);
  };
  // The identity first: should another object take the name between the two looks, the kind
  // told is the newcomer's, and the clearing, which removes only the object of the identity
  // seen and of a kind that is no folder, removes neither.
  const auto seen = os::identity_nofollow(name);
  const auto attributes = os::attributes_nofollow(name);
  if (attributes && attributes->is_directory && !attributes->is_link) return AtOwnName::Folder;
  if (attributes && seen) {
    kill_point::reach("own-name.seen");
    auto cleared = remove_seen(name, *seen, not_a_folder);
    if (!cleared) return std::unexpected(cleared.error());
    if (cleared->outcome == SeenAtName::Displaced)
      return std::unexpected(at_path(taken_while_cleared(cleared->aside), name));
  } else if (!attributes && attributes.error().klass != os::IoClass::NotFound) {
    return std::unexpected(attributes.error());
  }
  return AtOwnName::Free;
}

// One name of this system's own made a folder: what else stands there is removed as itself.
os::OsResult<void> make_one_own_folder(const fs::path& folder) {
  // Another run may make the folder, or clear the name, between a look and the creation: the
  // next look sees it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto at_name = clear_unless_own_folder(folder);
    if (!at_name) return std::unexpected(at_name.error());
    if (*at_name == AtOwnName::Folder) return {};
    auto created = os::create_directory_new(folder);
    if (created || created.error().klass != os::IoClass::AlreadyExists) return created;
  }
  return std::unexpected(at_path(OsError::custom(os::IoClass::AlreadyExists, "the name keeps being taken"), folder));
}

}  // namespace

os::OsResult<void> make_own_folders(const fs::path& base, const fs::path& folder) {
  const fs::path below = folder.lexically_relative(base);
  if (base.empty() || below.empty() || *below.begin() == "..")
    return std::unexpected(
        OsError::custom(os::IoClass::Other, display(folder) + " does not lie inside " + display(base)));
  if (auto made = os::create_directories(base); !made) return made;
  fs::path at = base;
  for (const fs::path& part : below) {
    if (part == ".") continue;
    at /= part;
    if (auto made = make_one_own_folder(at); !made) return made;
  }
  return {};
}

os::OsResult<void> remove_unless_own_folder(const fs::path& name) {
  auto at_name = clear_unless_own_folder(name);
  if (!at_name) return std::unexpected(at_name.error());
  return {};
}

os::OsResult<void> make_own_folder(const fs::path& folder) {
  const fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return make_one_own_folder(folder);
  return make_own_folders(parent, folder);
}

os::OsResult<os::File> create_fresh(const fs::path& path) {
  if (auto cleared = remove_folder_in_the_way(path); !cleared) return std::unexpected(cleared.error());
  if (auto removed = os::remove_file(path); !removed && removed.error().klass != os::IoClass::NotFound)
    return std::unexpected(removed.error());
  return os::File::create_new(path);
}

OsResult<TempSibling> TempSibling::create_at(const fs::path& path) {
  auto file = os::File::create_new(path);
  if (!file) return std::unexpected(at_path(file.error(), path));
  return TempSibling(path, std::move(*file));
}

OsResult<void> TempSibling::write_all(std::string_view bytes) {
  auto written = file_.write_all(bytes.data(), bytes.size());
  if (!written) return std::unexpected(at_path(written.error(), path_));
  return {};
}

OsResult<void> TempSibling::flush() { return file_.flush(); }

Status atomic_write_bytes(const fs::path& target, std::string_view bytes, const Pause& pause) {
  const fs::path folder = folder_of(target);
  if (auto made = os::create_directories(folder); !made)
    return fail(KelvoError::io("Cannot create " + display(folder), made.error()));

  auto temp = TempSibling::create_in(folder);
  if (!temp) return fail(KelvoError::io("Cannot write in " + display(folder), temp.error()));

  // On failure the sibling is closed and deleted as `temp` goes out of scope.
  if (auto written = temp->write_all(bytes); !written)
    return fail(KelvoError::io("Cannot write " + display(target), written.error()));
  if (auto flushed = temp->flush(); !flushed)
    return fail(KelvoError::io("Cannot write " + display(target), flushed.error()));

  return persist(std::move(*temp), target, pause);
}

Status atomic_write_bytes(const fs::path& target, std::span<const std::uint8_t> bytes, const Pause& pause) {
  return atomic_write_bytes(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                            pause);
}

Status persist(TempSibling temp, const fs::path& target, const Pause& pause) {
  temp.close();
  if (auto replaced = replace_file(temp.path(), target, pause); !replaced)
    return fail(file_error("Cannot replace", target, replaced.error()));
  temp.release();
  kill_point::reach("renamed-before-folder-flush");
  // The rename lives in the folder's entries; until they reach the disk a crash can bring the
  // old file back. Windows writes them through with the rename itself.
  if (auto synced = os::sync_folder(folder_of(target)); !synced)
    return fail(KelvoError::io("Cannot write " + display(target), synced.error()));
  return {};
}

Status check_file_destination(const fs::path& target) {
  auto attributes = os::attributes_nofollow(target);
  if (!attributes || attributes->is_link) return {};
  if (!attributes->is_directory) {
    // Not a link, so the status is the node's own; it is read without opening the node for its
    // data, so a FIFO cannot block here.
    auto status = os::status_follow(target);
    if (!status || status->type == os::FileType::Regular) return {};
  }
  return fail(KelvoError::invalid("The destination exists and is not a regular file: " + display(target))
                  .with_path(target));
}

OsResult<void> replace_file(const fs::path& source, const fs::path& target, const Pause& pause) {
  auto renamed = os::rename_replace(source, target);
  if (renamed || !os::is_locked_failure(renamed.error())) return renamed;

  if (clear_readonly(target)) {
    renamed = os::rename_replace(source, target);
    if (renamed || !os::is_locked_failure(renamed.error())) return renamed;
  }
  for (auto d : kPauses) {
    wait(pause, d);
    renamed = os::rename_replace(source, target);
    if (renamed || !os::is_locked_failure(renamed.error())) return renamed;
  }
  return renamed;
}

OsResult<void> remove(const fs::path& path, bool retry, const Pause& pause) {
  auto removed = os::remove_file(path);
  if (removed) return removed;

  if (os::is_locked_failure(removed.error()) && clear_readonly(path)) {
    removed = os::remove_file(path);
    if (removed) return removed;
  }
  if (retry && os::is_locked_failure(removed.error())) {
    for (auto d : kPauses) {
      wait(pause, d);
      removed = os::remove_file(path);
      if (removed || !os::is_locked_failure(removed.error())) break;
    }
  }
  if (!removed && removed.error().klass == os::IoClass::NotFound) return {};  // the file is gone
  return removed;
}

bool clear_readonly(const fs::path& path) {
  auto attributes = os::attributes_nofollow(path);
  if (!attributes) return false;
  if (!attributes->readonly || attributes->is_directory || attributes->is_link) return false;
  return os::set_readonly(path, false).has_value();
}

namespace {

constexpr std::string_view kOverLimit = " is larger than ";
constexpr std::string_view kBytes = " bytes";

// Like the refusal of a name that is not a regular file, the text names the file itself.
OsError over_limit(const fs::path& path, std::uint64_t max_bytes) {
  return OsError::custom(os::IoClass::InvalidData, os::path_to_utf8(path) + std::string(kOverLimit) +
                                                       std::to_string(max_bytes) + std::string(kBytes));
}

}  // namespace

OsResult<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  auto file = os::File::open_read_regular(path);
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  if (auto size = file->size(); size) {
    if (*size > max_bytes) return std::unexpected(over_limit(path, max_bytes));
    if (*size < (std::uint64_t{1} << 31)) bytes.reserve(static_cast<std::size_t>(*size));
  }
  // The size only tells where the file stood when it was opened; the limit holds for what is
  // read, should the file grow meanwhile.
  char buffer[64 * 1024];
  for (;;) {
    auto got = file->read(buffer, sizeof buffer);
    if (!got) {
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) return bytes;
    if (*got > max_bytes - bytes.size()) return std::unexpected(over_limit(path, max_bytes));
    bytes.append(buffer, *got);
  }
}

bool is_over_limit(const OsError& error) {
  // The reader's only other refusal without a code is the one of a name that is not a regular
  // file, whose text never ends in " bytes".
  return !error.has_code() && error.klass == os::IoClass::InvalidData && error.text.ends_with(kBytes) &&
         error.text.find(kOverLimit) != std::string::npos;
}

KelvoError file_error(std::string_view verb, const fs::path& path, const OsError& error) {
  if (!os::is_locked_failure(error)) return file_error(verb, path, error, {});
  // Only a diagnosis: the holders found are named, and without any the message stays the
  // one that names no program, whether or not the scan finished.
  const std::vector<std::string> holders = file_holders::processes_using(path).names;
  return file_error(verb, path, error, holders);
}

KelvoError file_error(std::string_view verb, const fs::path& path, const OsError& error,
                      std::span<const std::string> holders) {
  const std::string subject = std::string(verb) + " " + display(path);
  KelvoError out = KelvoError::io(subject, error).with_path(path);
  if (!os::is_locked_failure(error)) return out;

  std::string cause;
  std::string_view advice;
  if (!holders.empty()) {
    cause = "the file is in use by ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (i > 0) cause += ", ";
      cause += holders[i];
    }
    advice = "Close it, then try again.";
    out.reason = ErrorReason::VerifiedFileHolder;
  } else {
    cause = "the file is read-only or in use by another program";
    advice =
        "Close Ostrelin and any program using the installation folder (an antivirus scan can hold new files "
        "briefly), then try again.";
  }
  std::string suffix;
  if (error.has_code()) suffix = " (os error " + std::to_string(error.code) + ")";
  out.kind = ErrorKind::PermissionDenied;
  out.message = subject + ": " + cause + suffix + ". " + std::string(advice);
  return out;
}

}  // namespace kelvo_base::fsutil
