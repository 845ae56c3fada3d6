/*
 * Builds a ZIP archive in one forward pass over a sink, going back only to rewrite each member's
 * local header. Starting a member appends a provisional header, writing feeds CRC-32 and a shared
 * deflate stream whose output is appended as it appears, and finishing a member drains that stream
 * and overwrites the header with the real sizes. The records gathered on the way become the
 * central directory and end records when the archive is finished. The state shared by these steps
 * holds the append position, from which the offsets are taken, and the first lasting error, which
 * blocks later writing.
 */
#include "kelvo_base/zip_writer.hpp"

#include <zlib.h>

#include <array>
#include <limits>
#include <optional>
#include <unordered_set>

#include "kelvo_base/zip_reader.hpp"

namespace kelvo_base::zip {

namespace {

constexpr std::uint32_t kZipwLocalSignature = 0x04034b50;
constexpr std::uint32_t kZipwCentralSignature = 0x02014b50;
constexpr std::uint32_t kZipwEndSignature = 0x06054b50;
constexpr std::uint32_t kZipwEnd64Signature = 0x06064b50;
constexpr std::uint32_t kZipwLocator64Signature = 0x07064b50;
constexpr std::size_t kZipwLocalBytes = 30;
constexpr std::uint16_t kZipwVersionDeflate = 20;
constexpr std::uint16_t kZipwVersionZip64 = 45;
constexpr std::uint16_t kZipwFlagUtf8 = 0x0800;
constexpr std::uint16_t kZipwMethodDeflate = 8;
constexpr std::uint32_t kZipwMarker32 = 0xFFFFFFFFu;
constexpr std::uint16_t kZipwMarker16 = 0xFFFF;
// Made on Unix, as a regular file readable by all and writable by its owner: the attributes a
// member gets when the caller names none.
constexpr std::uint8_t kZipwHostUnix = 3;
// The Unix mode sits in the upper 16 bits: octal 0100644 is 0x81A4, so the stored value is
// 0x81A40000.
constexpr std::uint32_t kZipwDefaultExternal = 0100644u << 16;
// The deflate output buffer, and how much central directory is gathered before it is written.
constexpr std::size_t kZipwOutChunk = 256 * 1024;
constexpr std::size_t kZipwDirectoryChunk = 1024 * 1024;
constexpr std::uint64_t kZipwWritebackStep = 8ull * 1024 * 1024;

void zipw_le16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
// Low byte first, whatever the host's byte order: 0x04034b50 goes out as 50 4b 03 04.
void zipw_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void zipw_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// 4294967294 is stored as it is; 4294967295 and above become the marker, which sends a reader to
// the ZIP64 record.
std::uint32_t zipw_field32(std::uint64_t v) {
  return v >= kZipwMarker32 ? kZipwMarker32 : static_cast<std::uint32_t>(v);
}

bool zipw_is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Created by start_member, filled in by write and pump, and kept until finish turns it into a
// central header. The name and zip64 must not change in between, since they set the length of the
// local header already written.
struct ZipwRecord {
  std::string name;
  std::uint16_t flags = 0;
  bool zip64 = false;  // the member's sizes are in ZIP64 fields
  MemberInfo info;
};

// The local header of a member. With ZIP64 the sizes live in the extra field and the 32-bit
// fields hold the marker.
std::string zipw_local_header(const ZipwRecord& r) {
  std::string h;
  h.reserve(kZipwLocalBytes + r.name.size() + 20);
  zipw_le32(h, kZipwLocalSignature);
  zipw_le16(h, r.zip64 ? kZipwVersionZip64 : kZipwVersionDeflate);
  zipw_le16(h, r.flags);
  zipw_le16(h, kZipwMethodDeflate);
  zipw_le16(h, kFixedDosTime);
  zipw_le16(h, kFixedDosDate);
  zipw_le32(h, r.info.crc32);
  zipw_le32(h, r.zip64 ? kZipwMarker32 : static_cast<std::uint32_t>(r.info.compressed_size));
  zipw_le32(h, r.zip64 ? kZipwMarker32 : static_cast<std::uint32_t>(r.info.size));
  zipw_le16(h, static_cast<std::uint16_t>(r.name.size()));
  // The extra field is 20 bytes: a 2-byte tag, a 2-byte length and two 8-byte sizes.
  zipw_le16(h, r.zip64 ? 20 : 0);
  h += r.name;
  if (r.zip64) {
    zipw_le16(h, 0x0001);
    zipw_le16(h, 16);
    zipw_le64(h, r.info.size);
    zipw_le64(h, r.info.compressed_size);
  }
  return h;
}

// The central header: a ZIP64 extra field holds the sizes of a ZIP64 member and any offset
// that does not fit 32 bits, in the order the format fixes (size, compressed size, offset).
void zipw_central_header(std::string& out, const ZipwRecord& r) {
  const bool sizes64 = r.zip64;
  // An offset equal to the marker must move to the extra field too, or it would be read as the
  // marker.
  const bool offset64 = r.info.local_header_offset >= kZipwMarker32;
  std::string extra;
  if (sizes64 || offset64) {
    std::string fields;
    if (sizes64) {
      zipw_le64(fields, r.info.size);
      zipw_le64(fields, r.info.compressed_size);
    }
    if (offset64) zipw_le64(fields, r.info.local_header_offset);
    zipw_le16(extra, 0x0001);
    // The length leaves out the tag and itself: 16 for sizes alone, 8 for an offset alone, 24 for
    // both.
    zipw_le16(extra, static_cast<std::uint16_t>(fields.size()));
    extra += fields;
  }
  const std::uint16_t needed = (sizes64 || offset64) ? kZipwVersionZip64 : kZipwVersionDeflate;
  zipw_le32(out, kZipwCentralSignature);
  zipw_le16(out, static_cast<std::uint16_t>((kZipwHostUnix << 8) | kZipwVersionZip64));
  zipw_le16(out, needed);
  zipw_le16(out, r.flags);
  zipw_le16(out, kZipwMethodDeflate);
  zipw_le16(out, kFixedDosTime);
  zipw_le16(out, kFixedDosDate);
  zipw_le32(out, r.info.crc32);
  zipw_le32(out, sizes64 ? kZipwMarker32 : static_cast<std::uint32_t>(r.info.compressed_size));
  zipw_le32(out, sizes64 ? kZipwMarker32 : static_cast<std::uint32_t>(r.info.size));
  zipw_le16(out, static_cast<std::uint16_t>(r.name.size()));
  zipw_le16(out, static_cast<std::uint16_t>(extra.size()));
  zipw_le16(out, 0);  // comment
  zipw_le16(out, 0);  // disk
  zipw_le16(out, 0);  // internal attributes
  zipw_le32(out, kZipwDefaultExternal);
  zipw_le32(out, offset64 ? kZipwMarker32 : static_cast<std::uint32_t>(r.info.local_header_offset));
  out += r.name;
  out += extra;
}

// Only builds the error. The writer becomes unusable when the caller passes it through
// State::fail; returned directly, it leaves the writer usable.
KelvoError zipw_refusal(std::string text) { return KelvoError::make(ErrorKind::InvalidInput, std::move(text)); }

}  // namespace

// ---- sinks ----

os::OsResult<void> MemorySink::append(const void* data, std::size_t size) {
  bytes_.append(static_cast<const char*>(data), size);
  return {};
}

os::OsResult<void> MemorySink::overwrite(std::uint64_t offset, const void* data, std::size_t size) {
  // The offset is tested first, so the subtraction cannot wrap, as offset + size could. With 100
  // bytes held, 10 bytes at offset 90 fit and 11 are refused.
  if (offset > bytes_.size() || size > bytes_.size() - offset) {
    return std::unexpected(os::OsError::custom(os::IoClass::Other, "overwrite past the end of the archive"));
  }
  bytes_.replace(static_cast<std::size_t>(offset), size, static_cast<const char*>(data), size);
  return {};
}

os::OsResult<void> FileSink::append(const void* data, std::size_t size) {
  if (auto wrote = file_.write_at(position_, data, size); !wrote) return wrote;
  // The position moves only after a successful write, so it marks the end of what was appended;
  // overwrite checks against it and leaves it alone.
  position_ += size;
  since_writeback_ += size;
  if (since_writeback_ >= kZipwWritebackStep) {
    file_.start_writeback();
    since_writeback_ = 0;
  }
  return {};
}

os::OsResult<void> FileSink::overwrite(std::uint64_t offset, const void* data, std::size_t size) {
  if (offset > position_ || size > position_ - offset) {
    return std::unexpected(os::OsError::custom(os::IoClass::Other, "overwrite past the end of the archive"));
  }
  return file_.write_at(offset, data, size);
}

// ---- the writer ----

struct Writer::State {
  // The open member's stream for copy_hashing: writer failures become OS errors with its text.
  class Stream final : public hashing::ByteWriter {
   public:
    explicit Stream(State& state) : state_(state) {}
    os::OsResult<void> write_all(const void* data, std::size_t size) override {
      auto wrote = state_.write(data, size);
      if (wrote) return {};
      // Only the message passes through here; the full error stays in State::failed, where
      // add_from finds it already set.
      return std::unexpected(os::OsError::custom(os::IoClass::Other, wrote.error().message));
    }

   private:
    State& state_;
  };

  // The stream keeps a reference to this State, so a State must stay at one address. Writer holds
  // it through a unique_ptr, and moving a Writer therefore leaves the reference valid.
  explicit State(ZipSink& s) : sink(s), stream(*this) {}
  ~State() {
    // deflateEnd may only run on a stream that deflateInit2 set up, which is what deflate_ready
    // records.
    if (deflate_ready) deflateEnd(&z);
  }

  // Borrowed: the sink must outlive the writer.
  ZipSink& sink;
  Stream stream;
  std::uint64_t position = 0;  // bytes appended so far
  std::vector<ZipwRecord> records;
  // Holds the names of all started members, so a duplicate is found without searching the records.
  std::unordered_set<std::string> names;
  std::optional<KelvoError> failed;  // the first error; every later call gives it again
  bool finished = false;
  bool open = false;  // a member is open: the last record's
  z_stream z{};
  bool deflate_ready = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(kZipwOutChunk);

  Status fail(KelvoError e) {
    failed = e;
    return std::unexpected(std::move(e));
  }
  Status check_usable() const {
    if (failed) return std::unexpected(*failed);
    return {};
  }
  Status append(const void* data, std::size_t size) {
    if (auto wrote = sink.append(data, size); !wrote) {
      return fail(KelvoError::io("Cannot write the archive", std::move(wrote).error()));
    }
    // Local header offsets and the directory's start are read from this count, so it grows only by
    // bytes the sink accepted.
    position += size;
    return {};
  }
  Status write(const void* data, std::size_t size) {
    State& s = *this;
    KELVO_TRY(s.check_usable());
    if (!s.open) return s.fail(zipw_refusal("No member is open for writing"));
    ZipwRecord& r = s.records.back();
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      // zlib counts its input in 32 bits.
      const std::size_t step = size < (1u << 30) ? size : (1u << 30);
      // Written as a subtraction to avoid overflow; earlier passes keep r.info.size within the
      // limit, so it cannot go below zero. With 4294967290 bytes held, a step of 4 is accepted and
      // a step of 5 refused.
      if (!r.zip64 && step > kMaxPlainMemberBytes - r.info.size) {
        return s.fail(zipw_refusal("The member " + r.name + " needs ZIP64 records: it holds 4294967295 bytes or more"));
      }
      r.info.size += step;
      r.info.crc32 = crc32_update(r.info.crc32, p, step);
      // zlib's next_in may be declared without const, but deflate only reads the input.
      s.z.next_in = const_cast<unsigned char*>(p);
      s.z.avail_in = static_cast<uInt>(step);
      // On success pump has consumed the whole step, so the pointer can advance by all of it and
      // the caller's buffer is no longer needed.
      KELVO_TRY(pump(Z_NO_FLUSH));
      p += step;
      size -= step;
    }
    return {};
  }

  // Runs deflate over the input with `flush`, appending whatever it produces.
  Status pump(int flush) {
    ZipwRecord& r = records.back();
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      // Z_BUF_ERROR is not treated as a failure: zlib returns it when a call can make no progress,
      // as when the last call filled the buffer exactly and nothing remains.
      if (rc == Z_STREAM_ERROR) return fail(KelvoError::internal("deflate failed on the member " + r.name));
      const std::size_t produced = out.size() - z.avail_out;
      if (produced > 0) {
        r.info.compressed_size += produced;
        if (!r.zip64 && r.info.compressed_size > kMaxPlainMemberBytes) {
          return fail(zipw_refusal("The member " + r.name +
                                   " needs ZIP64 records: it compresses to 4294967295 bytes or more"));
        }
        KELVO_TRY(append(out.data(), produced));
      }
      // Finishing can take several rounds of output, and only Z_STREAM_END says that the stream's
      // tail is out.
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
      } else if (z.avail_in == 0 && z.avail_out != 0) {
        // Empty input alone is not enough: a full output buffer may mean that deflate still holds
        // output, so another round runs until some space is left over.
        return {};
      }
    }
  }
};

Writer::Writer(ZipSink& sink) : state_(std::make_unique<State>(sink)) {}
// A moved-from Writer has no State; it may only be destroyed or assigned to.
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

// Counts the member still open as well as the finished ones.
std::size_t Writer::member_count() const { return state_->records.size(); }

// The same stream serves all members and writes into whichever is open at the time.
hashing::ByteWriter& Writer::member_stream() { return state_->stream; }

Status Writer::start_member(std::string_view name, MemberOptions options) {
  State& s = *state_;
  KELVO_TRY(s.check_usable());
  if (s.finished) return s.fail(zipw_refusal("The archive is already finished"));
  if (s.open) KELVO_TRY(finish_member());
  const std::string shown(name);
  if (name.empty()) return std::unexpected(zipw_refusal("A member needs a name"));
  // The headers store the name's length in 16 bits, so 65535 bytes is the longest that fits.
  if (name.size() > kZipwMarker16) return std::unexpected(zipw_refusal("The member name is longer than 65535 bytes"));
  if (!is_valid_utf8(name)) return std::unexpected(zipw_refusal("A member name is not valid UTF-8"));
  if (s.names.contains(shown)) return std::unexpected(zipw_refusal("The archive already holds a member " + shown));

  ZipwRecord r;
  r.name = shown;
  r.flags = zipw_is_ascii(name) ? 0 : kZipwFlagUtf8;
  r.zip64 = options.zip64;
  // Taken after any open member has been ended, because ending it appends the rest of its
  // compressed data and moves the position.
  r.info.local_header_offset = s.position;
  r.info.crc32 = 0;
  if (!s.deflate_ready) {
    // The negative window size asks for raw deflate with a 32 KiB window and no zlib header or
    // trailer, as ZIP requires. Later members reset this stream instead of allocating a new one.
    if (deflateInit2(&s.z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return s.fail(KelvoError::internal("Cannot start deflate"));
    }
    s.deflate_ready = true;
  } else if (deflateReset(&s.z) != Z_OK) {
    return s.fail(KelvoError::internal("Cannot restart deflate"));
  }
  // The header goes out now with empty sizes; finish_member writes it again complete.
  const std::string header = zipw_local_header(r);
  s.names.insert(shown);
  // The record must be in place before data arrives, since write, pump and finish_member all work
  // on the last one.
  s.records.push_back(std::move(r));
  s.open = true;
  return s.append(header.data(), header.size());
}

Status Writer::write(const void* data, std::size_t size) { return state_->write(data, size); }

Result<MemberInfo> Writer::finish_member() {
  State& s = *state_;
  KELVO_TRY(s.check_usable());
  if (!s.open) return std::unexpected(s.fail(zipw_refusal("No member is open")).error());
  // Each write has already used up its input, so only what deflate holds back is left to drain.
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  KELVO_TRY(s.pump(Z_FINISH));
  s.open = false;
  const ZipwRecord& r = s.records.back();
  // Built after the drain, when compressed_size is final. It has exactly the length of the
  // provisional header, so overwriting it cannot touch the member's data.
  const std::string header = zipw_local_header(r);
  if (auto wrote = s.sink.overwrite(r.info.local_header_offset, header.data(), header.size()); !wrote) {
    return std::unexpected(s.fail(KelvoError::io("Cannot write the archive", std::move(wrote).error())).error());
  }
  return r.info;
}

Result<MemberInfo> Writer::add_bytes(std::string_view name, std::string_view bytes, MemberOptions options) {
  KELVO_TRY(start_member(name, options));
  KELVO_TRY(write(bytes));
  return finish_member();
}

Result<CopiedMember> Writer::add_from(std::string_view name, hashing::ByteReader& reader, MemberOptions options,
                                      const CancelToken& cancel) {
  KELVO_TRY(start_member(name, options));
  auto copied = hashing::copy_hashing(reader, &member_stream(), hashing::kNoLimit, cancel);
  // A writer failure is already recorded and is kept. A failed read or a cancellation is recorded
  // here, so that later calls cannot finish the cut-off member as if it were whole.
  if (!copied) {
    // The member is incomplete: nothing more may be written into this archive.
    if (!state_->failed) state_->failed = copied.error();
    return std::unexpected(std::move(copied).error());
  }
  auto info = finish_member();
  if (!info) return std::unexpected(std::move(info).error());
  return CopiedMember{*info, copied->digest};
}

Result<std::uint64_t> Writer::finish() {
  State& s = *state_;
  KELVO_TRY(s.check_usable());
  if (s.finished) return std::unexpected(s.fail(zipw_refusal("The archive is already finished")).error());
  if (s.open) {
    auto ended = finish_member();
    if (!ended) return std::unexpected(std::move(ended).error());
  }
  const std::uint64_t directory_start = s.position;
  std::string chunk;
  // The slack covers the one header that can carry the chunk past its limit: at most 46 fixed
  // bytes, 65535 of name and 28 of extra field, 65609 in all.
  chunk.reserve(kZipwDirectoryChunk + 70000);
  for (const ZipwRecord& r : s.records) {
    zipw_central_header(chunk, r);
    if (chunk.size() >= kZipwDirectoryChunk) {
      KELVO_TRY(s.append(chunk.data(), chunk.size()));
      chunk.clear();
    }
  }
  // Writes what is left below the chunk limit; with no members this is zero bytes.
  KELVO_TRY(s.append(chunk.data(), chunk.size()));
  chunk.clear();
  const std::uint64_t directory_end = s.position;
  const std::uint64_t directory_size = directory_end - directory_start;
  const std::uint64_t count = s.records.size();
  // A count of 0xFFFF or an offset or size of 0xFFFFFFFF would read as the ZIP64 marker, so they
  // take the ZIP64 records as well.
  const bool end64 = count >= kZipwMarker16 || directory_start >= kZipwMarker32 || directory_size >= kZipwMarker32;
  std::string end;
  if (end64) {
    zipw_le32(end, kZipwEnd64Signature);
    // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8 = 44.
    zipw_le64(end, 44);
    zipw_le16(end, static_cast<std::uint16_t>((kZipwHostUnix << 8) | kZipwVersionZip64));
    zipw_le16(end, kZipwVersionZip64);
    zipw_le32(end, 0);
    zipw_le32(end, 0);
    zipw_le64(end, count);
    zipw_le64(end, count);
    zipw_le64(end, directory_size);
    zipw_le64(end, directory_start);
    zipw_le32(end, kZipwLocator64Signature);
    zipw_le32(end, 0);
    // The ZIP64 end record was placed straight after the directory, so the directory's end is its
    // offset.
    zipw_le64(end, directory_end);
    zipw_le32(end, 1);
  }
  const std::uint16_t count16 = count >= kZipwMarker16 ? kZipwMarker16 : static_cast<std::uint16_t>(count);
  zipw_le32(end, kZipwEndSignature);
  zipw_le16(end, 0);
  zipw_le16(end, 0);
  zipw_le16(end, count16);
  zipw_le16(end, count16);
  // Each field takes the marker only if its own value is too large: 70000 entries in a small
  // directory give a marker count beside a real size and offset.
  zipw_le32(end, zipw_field32(directory_size));
  zipw_le32(end, zipw_field32(directory_start));
  zipw_le16(end, 0);  // comment
  KELVO_TRY(s.append(end.data(), end.size()));
  // Set only once the end record is written; a failure before this leaves the error recorded
  // instead.
  s.finished = true;
  return s.position;
}

}  // namespace kelvo_base::zip
