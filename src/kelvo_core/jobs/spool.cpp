/*
 * Copies a selected file to a destination through a temporary file in the same folder, hashing the
 * bytes as they pass. SpoolReader feeds copy_hashing and reports progress, and BufferedWriter
 * gathers small writes for the temporary file. Only after the size check, both flushes and the
 * close does a rename put the copy in place. On a failure during the copy, run removes the
 * temporary file and returns the error.
 */
#include "kelvo_core/jobs/spool.hpp"

#include <limits>
#include <string>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_base/random.hpp"
#include "kelvo_core/jobs/abi.hpp"

namespace kelvo_core::jobs {

namespace fs = std::filesystem;
using kelvo_base::KelvoError;
namespace os = kelvo_base::os;
namespace hashing = kelvo_base::hashing;

namespace {

// Reads the source and reports progress: at the end of the file, and whenever more than
// kSpoolReportBytes were read since the last report; before the bytes are hashed and written.
class SpoolReader final : public hashing::ByteReader {
 public:
  SpoolReader(std::optional<std::uint64_t> declared, const abi::EventSink& sink, os::File& file)
      : declared_(declared), sink_(sink), file_(file) {}

  // With reads of 65536 bytes the first report comes at the 256th, when 16777216 exceeds
  // kSpoolReportBytes (16777215). The read that returns 0 always reports, so even an empty file
  // gives one event.
  os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    auto n = file_.read(buffer, size);
    if (!n) return n;
    read_ += *n;
    if (*n == 0 || read_ - reported_ > kSpoolReportBytes) {
      reported_ = read_;
      sink_.progress("spool", read_, declared_);
    }
    return n;
  }

 private:
  std::optional<std::uint64_t> declared_;
  // Both references are borrowed; the sink and the file must outlive the reader.
  const abi::EventSink& sink_;
  os::File& file_;
  std::uint64_t read_ = 0;
  std::uint64_t reported_ = 0;
};

// An 8 KiB write buffer; a write larger than the buffer goes straight to the file.
class BufferedWriter final : public hashing::ByteWriter {
 public:
  explicit BufferedWriter(os::File& file) : file_(file) { buffer_.reserve(kCapacity); }

  // Flushing first keeps the bytes in order: with 5000 buffered, a write of 4000 would make 9000,
  // so the 5000 go out and the 4000 are buffered. A write of 8192 or more finds the buffer empty
  // by then and skips it.
  os::OsResult<void> write_all(const void* data, std::size_t size) override {
    if (buffer_.size() + size > kCapacity) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (size >= kCapacity) return file_.write_all(data, size);
    const auto* bytes = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return {};
  }

  // The buffer is emptied even when the write fails, so those bytes are not tried again. No
  // destructor calls this, so the owner must flush before closing the file.
  os::OsResult<void> flush() {
    if (buffer_.empty()) return {};
    auto written = file_.write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return written;
  }

 private:
  static constexpr std::size_t kCapacity = 8192;
  os::File& file_;
  std::vector<char> buffer_;
};

// The copy's temporary file beside the destination: "." + name + "." + process id + "." +
// 6 random letters or digits + ".partial", created exclusively and never through a link, so
// that neither another process nor another spool of this one can meet it or point it
// elsewhere.
struct Partial {
  fs::path path;
  os::File file;
};

Result<Partial> create_partial(const fs::path& destination, const std::string& name) {
  // The same folder as the destination, so that the final rename does not have to cross file
  // systems.
  const fs::path folder = destination.parent_path();
  const std::string stem = "." + name + "." + std::to_string(os::current_pid()) + ".";
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = folder / os::path_from_utf8(stem + kelvo_base::random::alnum(6) + ".partial");
    auto file = os::File::create_new(candidate);
    if (file) return Partial{std::move(candidate), std::move(*file)};
    // Only a name collision is retried, with new random characters, and the 101st collision is
    // returned as an error. Other failures end the loop at once.
    if (file.error().klass != os::IoClass::AlreadyExists || attempt >= 100)
      return kelvo_base::fail(KelvoError::io("Cannot create " + os::path_to_utf8(candidate), std::move(file).error()));
  }
}

Result<hashing::Identity> copy_into(Partial& partial, os::File& source, const SpoolCopy& job, const abi::EventSink& sink,
                                    const kelvo_base::CancelToken& cancel) {
  SpoolReader reader(job.declared_bytes, sink, source);
  BufferedWriter writer(partial.file);
  // One byte more than allowed is let through so that a file that is too large can be told from
  // one that fits exactly. For max_bytes 100 the limit is 101: a size of 100 passes and 101 is
  // refused below. kNoLimit is kept as it is, without the addition.
  const std::uint64_t limit = job.max_bytes == hashing::kNoLimit ? hashing::kNoLimit : job.max_bytes + 1;
  auto copied = KELVO_TRY(hashing::copy_hashing(reader, &writer, limit, cancel));
  if (copied.size > job.max_bytes)
    return kelvo_base::fail(
        KelvoError::invalid("The selected file is larger than " + std::to_string(job.max_bytes) + " bytes"));
  // The order matters: the buffered tail must reach the file before the file is flushed, and both
  // must succeed before the rename makes the copy visible.
  if (auto flushed = writer.flush(); !flushed)
    return kelvo_base::fail(KelvoError::io("Write failed", std::move(flushed).error()));
  if (auto synced = partial.file.flush(); !synced)
    return kelvo_base::fail(KelvoError::io("Cannot flush the copy", std::move(synced).error()));
  // Closed before the rename because Windows can refuse to rename a file that is still open.
  partial.file.close();
  if (auto replaced = kelvo_base::fsutil::replace_file(partial.path, job.destination); !replaced)
    return kelvo_base::fail(kelvo_base::fsutil::file_error("Cannot publish", job.destination, replaced.error()));
  return copied;
}

}  // namespace

Result<SpoolCopy> SpoolCopy::parse(const JsonObject& request) {
  SpoolCopy job;
  auto destination = text_member(request, "destination");
  if (!destination) return kelvo_base::fail(KelvoError::invalid("spool_copy needs a destination"));
  job.destination = KELVO_TRY(kelvo_base::outside_path::to_path("destination", *destination));
  const JsonValue* max = request.find("max_bytes");
  // A missing max_bytes and one that is not an unsigned 64-bit number are refused alike; there is
  // no default limit.
  auto max_bytes = max ? max->as_u64() : std::nullopt;
  if (!max_bytes) return kelvo_base::fail(KelvoError::invalid("spool_copy needs max_bytes"));
  job.max_bytes = *max_bytes;
  job.source = KELVO_TRY(Source::parse(request.find("source")));
  // A value that is not an unsigned number is dropped silently, as it only feeds the progress
  // total.
  if (const JsonValue* declared = request.find("declared_bytes")) job.declared_bytes = declared->as_u64();
  return job;
}

Result<JsonValue> SpoolCopy::run(SpoolCopy job, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel) {
  sink.stage("spool", "Copying the selected file");
  // open() consumes its Source, so a copy is opened and job stays whole for copy_into.
  auto source = KELVO_TRY(Source(job.source).open());
  const fs::path name = job.destination.filename();
  // A destination ending in a separator has an empty file name, and "." or ".." names a folder, so
  // none of them can be the target of the rename.
  if (name.empty() || name == "." || name == "..")
    return kelvo_base::fail(KelvoError::invalid("Destination has no file name"));
  KELVO_TRY(kelvo_base::fsutil::check_file_destination(job.destination));
  auto partial = KELVO_TRY(create_partial(job.destination, lossy_text(name)));
  auto copied = copy_into(partial, source, job, sink, cancel);
  // Not a KELVO_TRY, because the temporary file must be closed and removed before the error is
  // returned. After a failed rename copy_into has already closed it, so this close can be the
  // second one.
  if (!copied) {
    partial.file.close();
    (void)kelvo_base::fsutil::remove(partial.path, false);
    return kelvo_base::fail(std::move(copied).error());
  }
  JsonObject result;
  result.append_new("bytes", copied->size);
  result.append_new("sha256", hashing::hex(copied->digest));
  result.append_new("path", lossy_text(job.destination));
  return result;
}

}  // namespace kelvo_core::jobs
