#pragma once
// The file operations every stored document and installation change relies on: the atomic
// write, the replacing rename and the delete that outlast the short holds antivirus scanners
// and other programs put on files, and the wording of a failed file operation.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_base {
class JsonValue;   // kelvo_base/json.hpp
class JsonObject;  // kelvo_base/json.hpp
}  // namespace kelvo_base

namespace kelvo_base::fsutil {

// Waits between the attempts of replace_file and remove. Empty means the real clock; tests
// pass their own to count attempts without waiting.
using Pause = std::function<void(std::chrono::milliseconds)>;

// A new file beside a target, named "." + 6 random letters or digits + ".tmp", created
// exclusively and open for reading and writing. It is deleted when discarded unless it was
// made the target by persist. Its errors name the temporary path and carry no OS code: the
// text is the I/O error's, then " at path " and the path in quotation marks.
class TempSibling {
 public:
  // Creates the file in `folder` (a relative folder is taken against the current folder),
  // trying up to 65,536 names while the chosen one is taken.
  static os::OsResult<TempSibling> create_in(const std::filesystem::path& folder);
  // The same with the name `prefix` + 6 random letters or digits + `suffix`.
  static os::OsResult<TempSibling> create_in(const std::filesystem::path& folder, std::string_view prefix,
                                             std::string_view suffix);
  // The same at a name the caller chose (and marked as its own): a file there already fails.
  static os::OsResult<TempSibling> create_at(const std::filesystem::path& path);

  TempSibling(TempSibling&& other) noexcept;
  TempSibling& operator=(TempSibling&& other) noexcept;
  TempSibling(const TempSibling&) = delete;
  TempSibling& operator=(const TempSibling&) = delete;
  ~TempSibling();

  const std::filesystem::path& path() const { return path_; }
  os::File& file() { return file_; }

  os::OsResult<void> write_all(std::string_view bytes);
  // Flushes to the disk; the error keeps its OS code.
  os::OsResult<void> flush();
  // Closes the handle; the file stays until it is persisted or discarded.
  void close() { file_.close(); }
  // Closes and deletes the file now.
  void discard();
  // The file has become something else's (persist renamed it): it is no longer deleted.
  void release() { owned_ = false; }

 private:
  TempSibling(std::filesystem::path path, os::File file);
  std::filesystem::path path_;
  os::File file_;
  bool owned_ = false;
};

// Replaces the target's content so that a reader sees the old or the new file, never a
// partial one; the folder chain is created first. The new file is on the disk, and on POSIX
// its name too, when the call returns.
Status atomic_write_bytes(const std::filesystem::path& target, std::string_view bytes, const Pause& pause = {});
Status atomic_write_bytes(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                          const Pause& pause = {});
// atomic_write_bytes of the value's file form (legacy_json::pretty_file_bytes).
Status atomic_write_json(const std::filesystem::path& target, const JsonValue& value);

// Makes a written temporary sibling the target (replace_file, then the folder flushed on
// POSIX). Failure: file_error "Cannot replace" on the target; the sibling is deleted.
Status persist(TempSibling temp, const std::filesystem::path& target, const Pause& pause = {});

// Renames `source` over `target`. A locked-file failure clears a read-only target and tries
// again at once, then again after each pause of 25, 50, 100, 200, 400 and 800 ms: at most 8
// attempts. Returns the last I/O error; callers word it with file_error.
os::OsResult<void> replace_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                const Pause& pause = {});

// A new, empty file at a name that is this process's own (a fixed name of its own work, or one
// that carries its process id): whatever holds the name, a stale file of an earlier run or a
// link, FIFO, device or folder put there, is removed as itself first (a folder with what it
// holds, never through a link inside), never opened or written through.
os::OsResult<os::File> create_fresh(const std::filesystem::path& path);

// Makes way for a file to be renamed over a name that is this process's own, as replace_file
// does for a file or a link there: a folder at the name, which no rename replaces, is removed
// as itself with what it holds, never through a link inside. Anything else is left to the
// rename; a missing name is success.
os::OsResult<void> remove_folder_in_the_way(const std::filesystem::path& path);

// Makes a folder whose name is this system's own (a state folder it alone writes), with its
// parents: a link (dangling or not), a file, a FIFO or a device at the name is removed as
// itself first (remove_seen), so that nothing is created through it elsewhere and the name does
// not refuse every later run. A folder of its own that is already there is kept as it is, also
// the one another run made at the name a moment after this one looked.
os::OsResult<void> make_own_folder(const std::filesystem::path& folder);

// Makes `folder` and every folder between `base` and it as folders of this system's own:
// `base` is made with its parents where missing and followed where it is a link (it is the
// user's, or handed over), while at each name below it anything but a folder (a link wherever it
// leads, a file, a FIFO, a device) is removed as itself as make_own_folder does, and the folder
// made. A folder standing at such a name is kept with what it holds, never removed. `folder`
// must lie below `base`; otherwise nothing is made and the answer says so.
os::OsResult<void> make_own_folders(const std::filesystem::path& base, const std::filesystem::path& folder);

// Leaves a name of this system's own free for a folder to be published there, as make_own_folder
// does before it makes one: anything but a folder at the name is removed as itself, and a folder
// there is kept with what it holds, for the caller to look into.
os::OsResult<void> remove_unless_own_folder(const std::filesystem::path& name);

// What remove_seen did with the name.
enum class SeenAtName {
  Removed,    // the object seen was there and is gone
  NotThere,   // the name held something else, or nothing: left as it is
  Displaced,  // something else stood there and could not be put back: it waits at `aside`
};
struct Clearing {
  SeenAtName outcome = SeenAtName::NotThere;
  std::filesystem::path aside;
};
// Whether what was moved aside (at the path given) is of the kind the caller removes.
using RemovableKind = std::function<bool(const std::filesystem::path& aside)>;

// Removes what stands at `path` only when it is the very object seen there (`seen`) and of a
// kind `removable` accepts, never what another process put at the name since it looked: the
// object is first moved aside to a fresh sibling name of this process's own ("." + the name +
// "." + 6 random letters or digits + ".aside", rename_noreplace), and what was moved is then
// checked where nobody else reaches it. A removed object's number is often given out again at
// once to the next one made beside it, so `removable` is what tells the seen object from
// another process's (the lock file or folder a caller would make is never of a kind it
// removes), also on a volume whose file numbers change at a rename (FAT, exFAT), where only the
// kind is asked. The seen object is removed there (a folder with what it
// holds, never through a link inside); anything else is put back at once. While it is aside the
// name is free: a process that makes its own object there then keeps it, and the displaced
// object stays aside, its name in the answer.
os::OsResult<Clearing> remove_seen(const std::filesystem::path& path, const os::FileIdentity& seen,
                                   const RemovableKind& removable);
// The failure of a clearing whose object waits aside (SeenAtName::Displaced): the name was
// taken again while it was cleared.
os::OsError taken_while_cleared(const std::filesystem::path& aside);

// Refuses a destination the user named that exists and is neither a regular file nor a link:
// a folder, a FIFO, a device node or a socket. Renaming a written file over such a node would
// replace it (a system device, when run as an administrator); a link is replaced as a name,
// never written through. An absent destination passes, and so does one whose attributes cannot
// be read: the write itself then reports. Refusal: kind InvalidInput with the path.
Status check_file_destination(const std::filesystem::path& target);

// Deletes a file; a read-only attribute is cleared and, with `retry`, locked-file failures
// are retried on the same pauses. A file that is not there counts as deleted.
os::OsResult<void> remove(const std::filesystem::path& path, bool retry, const Pause& pause = {});

// Removes the read-only attribute of a file that is neither a folder nor a link; whether it did.
bool clear_readonly(const std::filesystem::path& path);

// The most a JSON document of an installation or a request is read to: far above any real
// one, so that only a damaged or planted file (a link to a device, a huge file) meets it.
inline constexpr std::uint64_t kDocumentLimit = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// The whole content of a regular file (links followed), read with os::File::open_read_regular
// so that a FIFO or device at the name is refused rather than waited on or read for ever. A
// file of more than `max_bytes` bytes is refused without being read whole, with
// is_over_limit() true of the error. Both refusals have no OS code and name the file in their
// own text ("<path> is not a regular file", "<path> is larger than <max_bytes> bytes").
os::OsResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = kNoLimit);
// Whether a failure of read_file is the size limit rather than the file system.
bool is_over_limit(const os::OsError& error);

// The JSON object stored in the file, read as read_file does, to at most `max_bytes` bytes.
Result<JsonObject> load_json_object(const std::filesystem::path& path, std::uint64_t max_bytes = kDocumentLimit);

// The error of a failed operation on `path`, worded by `verb` ("Cannot read", "Cannot
// replace", ...). A locked-file failure names the processes holding the file, or advises
// closing programs when they cannot be told, and has kind PermissionDenied.
KelvoError file_error(std::string_view verb, const std::filesystem::path& path, const os::OsError& error);
// The same with the holders already known (each "<name> (process <pid>)").
KelvoError file_error(std::string_view verb, const std::filesystem::path& path, const os::OsError& error,
                      std::span<const std::string> holders);

}  // namespace kelvo_base::fsutil
