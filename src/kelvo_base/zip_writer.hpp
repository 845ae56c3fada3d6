#pragma once
// Writing ZIP archives member by member: every member deflated (raw deflate, level 6) as its
// bytes arrive, with the CRC-32 taken in the same pass, the fixed time 1980-01-01 00:00:00
// and default attributes. A member's local header is written first with empty sizes and
// patched in place once the member ends, so the archive carries no data descriptors; the
// output must therefore allow earlier bytes to be overwritten (a file or a memory buffer).
// ZIP64 records are written where a value needs them: in a member's headers when the caller
// asks (a member of 4294967295 bytes or more must be started so), in the central directory for
// offsets past 4 GiB, and at the end for 65,535 entries or more or a directory past 4 GiB.
// What the format cannot hold is refused, never truncated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_base::zip {

// The fixed modification time of every member, as the DOS words (1980-01-01 00:00:00).
inline constexpr std::uint16_t kFixedDosDate = 0x0021;
inline constexpr std::uint16_t kFixedDosTime = 0;
// The deflate level of every member: zlib's default.
inline constexpr int kDeflateLevel = 6;
// The largest member without ZIP64 records: 0xFFFFFFFF itself marks a ZIP64 value.
inline constexpr std::uint64_t kMaxPlainMemberBytes = 0xFFFFFFFEull;

// Where the archive goes. Bytes are appended in order; `overwrite` changes bytes already
// appended (the local headers).
class ZipSink {
 public:
  virtual ~ZipSink() = default;
  virtual os::OsResult<void> append(const void* data, std::size_t size) = 0;
  virtual os::OsResult<void> overwrite(std::uint64_t offset, const void* data, std::size_t size) = 0;
};

// A growable buffer in memory.
class MemorySink final : public ZipSink {
 public:
  os::OsResult<void> append(const void* data, std::size_t size) override;
  os::OsResult<void> overwrite(std::uint64_t offset, const void* data, std::size_t size) override;
  const std::string& bytes() const { return bytes_; }
  std::string take() && { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// An open file written from its start with positioned writes; the caller keeps the file,
// flushes and closes it. Asks the system every few MiB to start writing back.
class FileSink final : public ZipSink {
 public:
  explicit FileSink(os::File& file) : file_(file) {}
  os::OsResult<void> append(const void* data, std::size_t size) override;
  os::OsResult<void> overwrite(std::uint64_t offset, const void* data, std::size_t size) override;

 private:
  os::File& file_;
  std::uint64_t position_ = 0;
  std::uint64_t since_writeback_ = 0;
};

struct MemberOptions {
  // Write ZIP64 sizes in the member's headers. Needed for a member of 4294967295 bytes or
  // more; a member without it that grows that large is refused.
  bool zip64 = false;
};

// What a finished member holds.
struct MemberInfo {
  std::uint64_t size = 0;             // uncompressed bytes
  std::uint64_t compressed_size = 0;  // deflated bytes
  std::uint32_t crc32 = 0;
  std::uint64_t local_header_offset = 0;
};

// A member added from a reader: its info and the SHA-256 of its bytes.
struct CopiedMember {
  MemberInfo info;
  hashing::Digest sha256{};
};

// Errors: an output failure is KelvoError::io with the context "Cannot write the archive"; a
// refusal (a name used twice or too long, a member too large for its records, a call out of
// order) is kind InvalidInput with the writer's own text. A refused name changes nothing;
// after any other error the archive is incomplete and the writer spent: every later call
// gives that error again.
class Writer {
 public:
  explicit Writer(ZipSink& sink);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Starts a member, ending the one still open. Names are "/"-separated and stored exactly as
  // given, flagged as UTF-8 when they are not ASCII; an empty name, invalid UTF-8, a name of
  // more than 65,535 bytes and a name already used are refused.
  Status start_member(std::string_view name, MemberOptions options = {});
  // Deflates bytes into the open member.
  Status write(const void* data, std::size_t size);
  Status write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  // Ends the open member: the deflate stream is finished and its local header patched.
  Result<MemberInfo> finish_member();

  // A byte sink into the open member, for hashing::copy_hashing; a failure of the writer is
  // reported through it as an OS error carrying the writer's text.
  hashing::ByteWriter& member_stream();

  // A whole member from bytes.
  Result<MemberInfo> add_bytes(std::string_view name, std::string_view bytes, MemberOptions options = {});
  // A whole member read from `reader` in 4 MiB chunks, deflated and hashed in one pass (the
  // token is checked before every chunk). Errors are those of hashing::copy_hashing (its
  // "Read failed" and "Write failed" contexts) and of start_member/finish_member.
  Result<CopiedMember> add_from(std::string_view name, hashing::ByteReader& reader, MemberOptions options,
                                const CancelToken& cancel);

  // Ends the open member and writes the central directory and the end records. Returns the
  // archive's length in bytes. Nothing may be added afterwards.
  Result<std::uint64_t> finish();

  std::size_t member_count() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelvo_base::zip
