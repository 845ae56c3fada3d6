/*
 * Builds the overlay in two passes: planning, then writing. Planning finds each replaced file's
 * metadata entry in the image, keeps its old bytes and gives the new file a 16-aligned position
 * past the end of the view. Writing streams the header, records, patch pairs and file contents
 * through one buffer into a temporary file. That file takes the overlay's name only after its
 * length equals the planned one, so positions fixed while planning must be followed exactly while
 * writing.
 */
#include "kelvo_mods/overlay.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/romfs_records.hpp"

namespace kelvo_mods::overlay {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

constexpr std::size_t kOverlayChunk = 1 << 20;
// Also the size of a patch pair, 16 old bytes and 16 new ones, which is why n patches take 2 * 32
// * n bytes.
constexpr std::uint64_t kOverlayRecordSize = 32;
constexpr std::uint64_t kOverlayPatchLength = 16;

std::string overlay_path_text(const fs::path& p) { return os::path_to_utf8(p); }

KelvoError overlay_write_failed(const os::OsError& e) { return KelvoError::io("Cannot write the RomFS overlay", e); }

// Shifting out one byte at a time gives little-endian output on every host: 0x01020304 is stored
// as 04 03 02 01.
void overlay_put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void overlay_put64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Collects small writes and hands the file large ones.
class OverlaySink {
 public:
  explicit OverlaySink(os::File& file) : file_(file) { buffer_.reserve(kOverlayChunk); }

  // Fills the buffer up to the chunk size and drains it as soon as it is full, so each call that
  // follows a success finds room for at least one byte and the loop advances.
  Status put(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const std::size_t take = std::min(size, kOverlayChunk - buffer_.size());
      buffer_.insert(buffer_.end(), data, data + take);
      data += take;
      size -= take;
      if (buffer_.size() == kOverlayChunk) KELVO_TRY(drain());
    }
    return {};
  }

  Status zeros(std::uint64_t count) {
    static const std::uint8_t zero[16] = {};
    while (count > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof zero));
      KELVO_TRY(put(zero, take));
      count -= take;
    }
    return {};
  }

  // Must be called once after the last put(), because up to one byte less than a chunk may still
  // wait in the buffer and there is no destructor that writes it.
  Status drain() {
    if (buffer_.empty()) return {};
    if (auto written = file_.write_all(buffer_.data(), buffer_.size()); !written)
      return fail(overlay_write_failed(written.error()));
    buffer_.clear();
    return {};
  }

 private:
  os::File& file_;
  std::vector<std::uint8_t> buffer_;
};

// Copies the replacement to the sink. A file that grew is copied only one byte past its
// planned size: enough for the length check to see the change, however much it grew.
Status overlay_copy_file(OverlaySink& sink, const PlacedFile& file, const kelvo_base::CancelToken& cancel) {
  auto source = os::File::open_read(file.source);
  if (!source) return fail(KelvoError::io("Cannot read " + overlay_path_text(file.source), source.error()));
  std::vector<std::uint8_t> chunk(kOverlayChunk);
  std::uint64_t copied = 0;
  // With a planned size of 10, the first read asks for 11 bytes. An unchanged file gives 10, then
  // the request for one more returns 0 and ends the loop; a file that shrank ends the same way
  // with fewer bytes.
  while (copied <= file.size) {
    KELVO_TRY(cancel.check());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kOverlayChunk, file.size + 1 - copied));
    auto got = source->read(chunk.data(), want);
    if (!got) {
      // An interrupted read added nothing to the count, so it is repeated, after another look at
      // the token.
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return fail(overlay_write_failed(got.error()));
    }
    if (*got == 0) break;
    KELVO_TRY(sink.put(chunk.data(), *got));
    copied += *got;
  }
  return {};
}

// Rounds up to a multiple of 16: 1000 becomes 1008, and 1008 stays as it is.
std::uint64_t overlay_align16(std::uint64_t v) { return (v + 15) / 16 * 16; }

}  // namespace

Status write_overlay(os::File& out, const std::vector<OverlayPatch>& patches, const std::vector<PlacedFile>& placed,
                     std::uint64_t view_size, std::uint64_t view_end, std::uint64_t data_start,
                     const kelvo_base::CancelToken& cancel) {
  OverlaySink sink(out);
  const std::uint64_t n = patches.size();

  // Starts out all zero, so the reserved word after the count and the last 24 bytes need no writes
  // of their own.
  std::uint8_t header[kOverlayHeaderSize] = {};
  std::memcpy(header, kOverlayMagic.data(), kOverlayMagic.size());
  overlay_put32(header + 4, kOverlayVersion);
  overlay_put64(header + 8, view_size);
  overlay_put64(header + 16, view_end);
  overlay_put32(header + 24, static_cast<std::uint32_t>(n));
  overlay_put64(header + 32, data_start);
  KELVO_TRY(sink.put(header, sizeof header));

  // With two patches the records fill 64 to 127, the pairs start at 128 and 160, their new halves
  // at 144 and 176, and the data at 192. These are offsets in the overlay file, not in the view.
  const std::uint64_t pairs_start = kOverlayHeaderSize + kOverlayRecordSize * n;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t record[kOverlayRecordSize];
    const std::uint64_t old_at = pairs_start + kOverlayRecordSize * i;
    overlay_put64(record, patches[i].target);
    overlay_put64(record + 8, kOverlayPatchLength);
    overlay_put64(record + 16, old_at);
    overlay_put64(record + 24, old_at + kOverlayPatchLength);
    KELVO_TRY(sink.put(record, sizeof record));
  }
  // Same order as the records above, since record i holds the file offsets of pair i.
  for (const OverlayPatch& patch : patches) {
    std::uint8_t pair[kOverlayRecordSize];
    std::memcpy(pair, patch.old_bytes.data(), patch.old_bytes.size());
    overlay_put64(pair + 16, patch.new_offset);
    overlay_put64(pair + 24, patch.new_size);
    KELVO_TRY(sink.put(pair, sizeof pair));
  }

  // Positions count in the view, and the appended data begins where the view ends. The placed
  // files must come in ascending position without overlap, or the unsigned gap below would wrap.
  // For a view of 1000 bytes the first file sits at 1008, after 8 zeros.
  std::uint64_t position = view_size;
  for (const PlacedFile& file : placed) {
    KELVO_TRY(cancel.check());
    KELVO_TRY(sink.zeros(file.view_position - position));
    KELVO_TRY(overlay_copy_file(sink, file, cancel));
    position = file.view_position + file.size;
  }
  (void)view_end;  // the last file ends there; its length is checked by the caller
  // The buffered rest has to reach the file before the flush, which knows nothing of the sink.
  KELVO_TRY(sink.drain());
  if (auto flushed = out.flush(); !flushed) return fail(overlay_write_failed(flushed.error()));
  return {};
}

Result<Refusable<OverlaySummary>> build_overlay(const fs::path& image_path, std::uint64_t view_offset,
                                                std::uint64_t view_size, const Replacements& replacements,
                                                const fs::path& overlay_path, const kelvo_base::CancelToken& cancel) {
  if (replacements.empty()) return refused<OverlaySummary>("A RomFS overlay needs at least one replaced file");
  auto image = os::File::open_read(image_path);
  if (!image) return fail(KelvoError::io("Cannot read " + overlay_path_text(image_path), image.error()));
  auto image_size = image->size();
  if (!image_size) return fail(KelvoError::io("Cannot stat the RomFS", image_size.error()));
  // Tests the sum for overflow by subtraction before adding, so an offset near the top of the
  // range cannot wrap around and appear to lie inside the image.
  if (view_size == 0 || view_offset > UINT64_MAX - view_size || view_offset + view_size > *image_size)
    return refused<OverlaySummary>("The RomFS service view is outside its image");

  auto records = KELVO_TRY(read_records(*image, view_offset, view_size));
  if (!records) return refused<OverlaySummary>(std::move(records.error()));

  std::vector<OverlayPatch> patches;
  std::vector<PlacedFile> placed;
  patches.reserve(replacements.size());
  placed.reserve(replacements.size());
  // First free view position. It moves past each replacement in map order, so the same paths and
  // sizes give the same layout.
  std::uint64_t cursor = view_size;
  for (const auto& [romfs_path, source] : replacements) {
    const auto found = records->files.find(romfs_path);
    if (found == records->files.end())
      return refused<OverlaySummary>("The RomFS has no " + romfs_path + " to replace");
    auto status = os::status_follow(source);
    if (!status) return fail(KelvoError::io("Cannot read " + overlay_path_text(source), status.error()));
    if (status->size < 1 || status->size > kMaxReplacementSize)
      return refused<OverlaySummary>("Invalid replacement size for " + romfs_path);
    // The 16 bytes to patch, data offset then size, start 8 bytes into the file's metadata entry.
    const std::uint64_t target = std::uint64_t{records->header.file_meta_offset} + found->second.record + 8;
    auto old_bytes = KELVO_TRY(read_view_range(*image, view_offset, view_size, target, kOverlayPatchLength));
    if (!old_bytes) return refused<OverlaySummary>(std::move(old_bytes.error()));
    const std::uint64_t position = overlay_align16(cursor);
    OverlayPatch patch;
    std::copy(old_bytes->begin(), old_bytes->end(), patch.old_bytes.begin());
    // Metadata offsets count from the start of the file data, not of the view: position 0x5000
    // with file data at 0x1000 is stored as 0x4000.
    patch.new_offset = position - records->header.file_data_offset;
    patch.new_size = status->size;
    patch.target = target;
    patches.push_back(patch);
    placed.push_back(PlacedFile{source, position, status->size});
    cursor = position + status->size;
  }
  image->close();
  // Only the patches are sorted. The placed files keep path order, because their positions were
  // handed out in that order.
  std::sort(patches.begin(), patches.end(),
            [](const OverlayPatch& a, const OverlayPatch& b) { return a.target < b.target; });
  const std::uint64_t view_end = cursor;
  const std::uint64_t n = patches.size();
  const std::uint64_t data_start = kOverlayHeaderSize + 2 * kOverlayRecordSize * n;

  fs::path folder = overlay_path.parent_path();
  // A bare file name has no parent, which means the current folder.
  if (folder.empty()) folder = ".";
  if (auto made = os::create_directories(folder); !made)
    return fail(KelvoError::io("Cannot create " + overlay_path_text(folder), made.error()));
  auto temp = kelvo_base::fsutil::TempSibling::create_in(folder);
  if (!temp) return fail(KelvoError::io("Cannot write in " + overlay_path_text(folder), temp.error()));
  KELVO_TRY(write_overlay(temp->file(), patches, placed, view_size, view_end, data_start, cancel));
  auto written = temp->file().size();
  if (!written) return fail(KelvoError::io("Cannot stat the overlay", written.error()));
  // Catches a source whose length changed between planning and copying. One 10-byte file over a
  // 1000-byte view is placed at 1008 and ends at 1018, so the overlay must hold 128 + 18 = 146
  // bytes.
  if (*written != data_start + (view_end - view_size))
    return refused<OverlaySummary>("The RomFS overlay was not written completely");
  KELVO_TRY(kelvo_base::fsutil::persist(std::move(*temp), overlay_path));
  return Refusable<OverlaySummary>(OverlaySummary{n, view_size, view_end - view_size});
}

}  // namespace kelvo_mods::overlay
