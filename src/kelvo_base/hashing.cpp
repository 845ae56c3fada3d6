#include "kelvo_base/hashing.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "kelvo_base/hashing_seam.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/random.hpp"

namespace kelvo_base::hashing {

Sha256::Sha256() : state_(nullptr) {
  random::ensure_gcrypt();
  gcry_md_hd_t h = nullptr;
  gcry_md_open(&h, GCRY_MD_SHA256, 0);
  state_ = h;
}

Sha256::~Sha256() { gcry_md_close(static_cast<gcry_md_hd_t>(state_)); }

void Sha256::update(const void* data, std::size_t size) {
  gcry_md_write(static_cast<gcry_md_hd_t>(state_), data, size);
}

Digest Sha256::finish() {
  Digest d{};
  const unsigned char* r = gcry_md_read(static_cast<gcry_md_hd_t>(state_), GCRY_MD_SHA256);
  std::copy(r, r + d.size(), d.begin());
  return d;
}

Digest sha256_bytes(std::span<const std::uint8_t> bytes) {
  random::ensure_gcrypt();
  Digest d{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), bytes.data(), bytes.size());
  return d;
}

Digest sha256_bytes(std::string_view bytes) {
  return sha256_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex(sha256_bytes(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex(sha256_bytes(bytes)); }

namespace {

std::atomic<int> refused_thread_from{-1};

// A thread of a copy, or the system's refusal to start it as an error value.
template <class Body>
os::OsResult<void> start_copy_thread(std::thread& thread, int index, Body body) {
  try {
    const int refused = refused_thread_from.load();
    if (refused >= 0 && index >= refused)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    thread = std::thread(std::move(body));
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(os::OsError::from_error_code(e.code()));
  }
}

// The unit of reading and handing over: small enough that a slice is still in the processor's
// cache when it is hashed and written, and a divisor of every progress step readers report.
constexpr std::size_t kRingSlice = 256 * 1024;
static_assert(kChunkSize % kRingSlice == 0);

// How much a FileWriter writes between two write-back requests.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// The chunk buffer used as a ring. Positions are offsets in the copied stream; a byte at
// position p lives at p % kChunkSize. The caller's thread fills [released, released +
// kChunkSize) and publishes what it read; a hashing thread and a writing thread each take the
// published bytes in order, a slice at a time. Space is free again once both have passed it.
// Every position is read and written under the one mutex, which also orders the bytes in the
// buffer between the threads.
class CopyRing {
 public:
  CopyRing(std::uint8_t* ring, ByteWriter& writer) : ring_(ring), writer_(writer) {}
  ~CopyRing() { stop_threads(); }
  CopyRing(const CopyRing&) = delete;
  CopyRing& operator=(const CopyRing&) = delete;

  // Where the next read goes.
  std::uint8_t* read_position() const { return ring_ + filled_ % kChunkSize; }

  // How much the next read asks for: the rest of the current slice, at most `remaining`, once
  // that much of the ring is free. 0 when the writer has failed: nothing more is read.
  std::size_t wait_for_space(std::uint64_t remaining) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kRingSlice - filled_ % kRingSlice, remaining));
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return write_error_ || failure_ || kChunkSize - (filled_ - released()) >= want; });
    return (write_error_ || failure_) ? 0 : want;
  }

  // Hands `n` bytes just read at read_position() to the hashing and writing threads. They
  // start with the second read that brings data, so a source that fits one read costs no
  // threads. Gives the system's refusal to start one; a thread already started is then ended
  // and the copy cannot go on.
  os::OsResult<void> publish(std::size_t n) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      start = !started_ && filled_ > 0;
      filled_ += n;
    }
    if (start) {
      started_ = true;
      auto started = start_copy_thread(hasher_, 0, [this] {
        consume(&CopyRing::hashed_, [this](const std::uint8_t* p, std::size_t k) {
          sha_.update(p, k);
          return true;
        });
      });
      if (started)
        started = start_copy_thread(writer_thread_, 1, [this] {
          consume(&CopyRing::written_, [this](const std::uint8_t* p, std::size_t k) {
            auto wrote = writer_.write_all(p, k);
            if (wrote) return true;
            std::lock_guard lock(mutex_);
            write_error_ = std::move(wrote).error();
            return false;
          });
        });
      if (!started) {
        stop_threads();
        return started;
      }
    }
    data_.notify_all();
    return {};
  }

  // Waits until everything published is hashed and written (or the writer failed) and ends the
  // threads. Gives the writer's failure, if any.
  os::OsResult<void> finish() {
    if (!started_) {
      // At most one read's bytes, still at the start of the ring.
      if (filled_ > 0) {
        sha_.update(ring_, static_cast<std::size_t>(filled_));
        auto wrote = writer_.write_all(ring_, static_cast<std::size_t>(filled_));
        if (!wrote) return wrote;
      }
      return {};
    }
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    data_.notify_all();
    join_threads();
    if (failure_) std::rethrow_exception(failure_);
    if (write_error_) return std::unexpected(std::move(*write_error_));
    return {};
  }

  // Stops the threads after the slice each is working on; what is written stays written.
  void stop_threads() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    data_.notify_all();
    join_threads();
  }

  Digest digest() { return sha_.finish(); }

 private:
  std::uint64_t released() const { return std::min(hashed_, written_); }

  void join_threads() {
    if (hasher_.joinable()) hasher_.join();
    if (writer_thread_.joinable()) writer_thread_.join();
  }

  // One consumer: takes the published bytes after its own position, at most to the end of a
  // slice at a time, until the reader has ended and everything is taken, or it is stopped.
  // `step` returns false when the consumer cannot go on. An exception is kept for the caller.
  template <class Step>
  void consume(std::uint64_t CopyRing::*done, Step step) {
    try {
      std::unique_lock lock(mutex_);
      for (;;) {
        data_.wait(lock, [&] { return stopped_ || this->*done < filled_ || ended_; });
        if (stopped_ || this->*done == filled_) return;
        const std::uint64_t from = this->*done;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(filled_ - from, kRingSlice - from % kRingSlice));
        lock.unlock();
        const bool ok = step(ring_ + from % kChunkSize, n);
        lock.lock();
        if (!ok) break;
        this->*done = from + n;
        space_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    space_.notify_all();
  }

  std::uint8_t* const ring_;
  ByteWriter& writer_;
  Sha256 sha_;
  std::mutex mutex_;
  std::condition_variable data_, space_;
  std::uint64_t filled_ = 0;
  std::uint64_t hashed_ = 0;
  std::uint64_t written_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  bool started_ = false;
  std::optional<os::OsError> write_error_;
  std::exception_ptr failure_;
  std::thread hasher_;
  std::thread writer_thread_;
};

// The smallest buffer a file is hashed through, whatever size it had when it was opened.
constexpr std::uint64_t kSmallestFileBuffer = 64 * 1024;

// Hashing alone: reads of up to 4 MiB into one buffer, hashed on the caller's thread. The
// buffer holds the most that one read asks for: no more than the limit, nor than `expected`
// bytes, the size the source is expected to have (a file that is larger after all is read in
// more reads). Most of what is hashed is small (documents, receipts, resources, a RomFS's
// files); a 4 MiB buffer for each was a fresh mapping of the system's each time (and in the
// sanitized build half a megabyte of shadow memory written when it was made and again when it
// went), which cost more than hashing the bytes.
Result<Identity> hash_stream(ByteReader& reader, std::uint64_t limit, const CancelToken& cancel,
                             std::uint64_t expected = kChunkSize) {
  Sha256 sha;
  const std::size_t size = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min({kChunkSize, limit, expected})));
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::uint64_t copied = 0;
  while (copied < limit) {
    KELVO_TRY(cancel.check());
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit - copied));
    auto got = reader.read(buffer.get(), want);
    if (!got) {
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return fail(KelvoError::io("Read failed", std::move(got).error()));
    }
    if (*got == 0) break;
    sha.update(buffer.get(), *got);
    copied += *got;
  }
  return Identity{copied, sha.finish()};
}

}  // namespace

os::OsResult<void> FileWriter::write_all(const void* data, std::size_t size) {
  if (auto wrote = file_.write_all(data, size); !wrote) return wrote;
  since_writeback_ += size;
  if (since_writeback_ >= kWritebackStep) {
    file_.start_writeback();
    since_writeback_ = 0;
  }
  return {};
}

Result<Identity> copy_hashing(ByteReader& reader, ByteWriter* writer, std::uint64_t limit,
                              const CancelToken& cancel) {
  if (!writer) return hash_stream(reader, limit, cancel);
  // Most of what is copied is small (documents, receipts, a save's files): the first slice is
  // read into a buffer of its own, and a source that ends within it is hashed and written on
  // this thread. Only a larger one gets the ring, whose 4 MiB were a fresh mapping of the
  // system's for every copy (and in the sanitized build half a megabyte of shadow memory
  // written when it was made and again when it went).
  std::uint64_t copied = 0;
  auto first = std::make_unique_for_overwrite<std::uint8_t[]>(kRingSlice);
  bool ended = false;
  while (copied < std::min<std::uint64_t>(limit, kRingSlice)) {
    if (auto checked = cancel.check(); !checked) return fail(std::move(checked).error());
    auto got = reader.read(first.get() + copied,
                           static_cast<std::size_t>(std::min<std::uint64_t>(kRingSlice, limit) - copied));
    if (!got) {
      if (got.error().klass == os::IoClass::Interrupted) continue;
      // Bytes read before the failure are still written, and a failure to write them comes
      // first: it happened earlier in the stream.
      if (copied > 0) {
        if (auto wrote = writer->write_all(first.get(), static_cast<std::size_t>(copied)); !wrote)
          return fail(KelvoError::io("Write failed", std::move(wrote).error()));
      }
      return fail(KelvoError::io("Read failed", std::move(got).error()));
    }
    if (*got == 0) {
      ended = true;
      break;
    }
    copied += *got;
  }
  if (ended || copied == limit) {
    Sha256 sha;
    sha.update(first.get(), static_cast<std::size_t>(copied));
    if (copied > 0) {
      if (auto wrote = writer->write_all(first.get(), static_cast<std::size_t>(copied)); !wrote)
        return fail(KelvoError::io("Write failed", std::move(wrote).error()));
    }
    return Identity{copied, sha.finish()};
  }
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
  std::memcpy(buffer.get(), first.get(), kRingSlice);
  first.reset();
  CopyRing ring(buffer.get(), *writer);
  // The first slice is the ring's first read: its threads start with the next.
  if (auto handed = ring.publish(kRingSlice); !handed)
    return fail(KelvoError::io("Cannot start a copy thread", std::move(handed).error()));
  while (copied < limit) {
    const std::size_t want = ring.wait_for_space(limit - copied);
    if (want == 0) break;  // the writer failed; finish() reports it
    if (auto checked = cancel.check(); !checked) {
      ring.stop_threads();
      return fail(std::move(checked).error());
    }
    auto got = reader.read(ring.read_position(), want);
    if (!got) {
      if (got.error().klass == os::IoClass::Interrupted) continue;
      // Bytes read before the failure are still written, and a failure to write them comes
      // first: it happened earlier in the stream.
      if (auto wrote = ring.finish(); !wrote) return fail(KelvoError::io("Write failed", std::move(wrote).error()));
      return fail(KelvoError::io("Read failed", std::move(got).error()));
    }
    if (*got == 0) break;
    if (auto handed = ring.publish(*got); !handed)
      return fail(KelvoError::io("Cannot start a copy thread", std::move(handed).error()));
    copied += *got;
  }
  if (auto wrote = ring.finish(); !wrote) return fail(KelvoError::io("Write failed", std::move(wrote).error()));
  return Identity{copied, ring.digest()};
}

Result<Identity> sha256_open_file(os::File& file, const CancelToken& cancel) {
  FileReader reader(file);
  const auto size = file.size();
  return hash_stream(reader, kNoLimit, cancel, size ? std::max(*size, kSmallestFileBuffer) : kChunkSize);
}

Result<Identity> sha256_file(const std::filesystem::path& path, const CancelToken& cancel) {
  // Hashing reads to the end, which a FIFO or a device never reaches.
  auto file = os::File::open_read_regular(path);
  if (!file) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(file).error()));
  auto id = sha256_open_file(*file, cancel);
  file->close();
  return id;
}

namespace test_seam {
void refuse_copy_threads_from(int first) { refused_thread_from.store(first); }
}  // namespace test_seam

}  // namespace kelvo_base::hashing
