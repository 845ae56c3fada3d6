#include "kelvo_base/hashing.hpp"

#include <gcrypt.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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

// Writes chunks on a thread of its own so that hashing a chunk and writing the same chunk
// overlap; both only read the shared buffer, and the next read into it waits for both.
class OverlappedWriter {
 public:
  explicit OverlappedWriter(ByteWriter& writer) : writer_(writer), thread_([this] { run(); }) {}
  ~OverlappedWriter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void start(const void* data, std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      data_ = data;
      size_ = size;
      pending_ = true;
    }
    wake_.notify_all();
  }
  os::OsResult<void> wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !pending_; });
    return std::move(result_);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_ || stop_; });
      if (stop_) return;
      const void* data = data_;
      std::size_t size = size_;
      lock.unlock();
      auto r = writer_.write_all(data, size);
      lock.lock();
      result_ = std::move(r);
      pending_ = false;
      done_.notify_all();
    }
  }

  ByteWriter& writer_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  bool pending_ = false;
  bool stop_ = false;
  os::OsResult<void> result_;
  std::thread thread_;
};

}  // namespace

constexpr std::size_t kSlice = 256 * 1024;

Result<Identity> copy_hashing(ByteReader& reader, ByteWriter* writer, std::uint64_t limit,
                              const CancelToken& cancel) {
  Sha256 sha;
  // One buffer for the whole call, reused for every chunk. Left unfilled: only the bytes a read
  // put there are used, and a small file then touches one page of it, not 4 MiB.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
  std::optional<OverlappedWriter> overlapped;
  if (writer && limit > kChunkSize) overlapped.emplace(*writer);
  std::uint64_t copied = 0;
  while (copied < limit) {
    KELVO_TRY(cancel.check());
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, limit - copied));
    auto got = reader.read(buffer.get(), want);
    if (!got) {
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return fail(KelvoError::io("Read failed", std::move(got).error()));
    }
    if (*got == 0) break;
    os::OsResult<void> wrote;
    if (overlapped) {
      // Cache-sized slices: each slice is written on the writer's thread right after it was
      // hashed, while the next slice is hashed, so the data is read from the cache rather than
      // from memory, and hashing and writing overlap. The next read into the buffer waits
      // until the last slice is written.
      bool writing = false;
      for (std::size_t at = 0; at < *got; at += kSlice) {
        std::size_t n = std::min(kSlice, *got - at);
        sha.update(buffer.get() + at, n);
        if (writing && !(wrote = overlapped->wait())) break;
        overlapped->start(buffer.get() + at, n);
        writing = true;
      }
      if (writing) {
        auto last = overlapped->wait();
        if (wrote) wrote = std::move(last);
      }
    } else {
      sha.update(buffer.get(), *got);
      if (writer) wrote = writer->write_all(buffer.get(), *got);
    }
    if (!wrote) return fail(KelvoError::io("Write failed", std::move(wrote).error()));
    copied += *got;
  }
  return Identity{copied, sha.finish()};
}

Result<Identity> sha256_open_file(os::File& file, const CancelToken& cancel) {
  FileReader reader(file);
  return copy_hashing(reader, nullptr, kNoLimit, cancel);
}

Result<Identity> sha256_file(const std::filesystem::path& path, const CancelToken& cancel) {
  auto file = os::File::open_read(path);
  if (!file) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(file).error()));
  auto id = sha256_open_file(*file, cancel);
  file->close();
  return id;
}

}  // namespace kelvo_base::hashing
