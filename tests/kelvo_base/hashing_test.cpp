#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/hashing_seam.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "support/temp_dir.hpp"

namespace kb = kelvo_base;
namespace kh = kelvo_base::hashing;

namespace {

// A reader over bytes in memory that records the size of every read it was asked for.
class CountingReader : public kh::ByteReader {
 public:
  explicit CountingReader(std::string data, int interrupt_first = 0)
      : data_(std::move(data)), interrupts_left_(interrupt_first) {}
  kb::os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    requests.push_back(size);
    if (interrupts_left_ > 0) {
      --interrupts_left_;
      return std::unexpected(kb::os::OsError::custom(kb::os::IoClass::Interrupted, "operation interrupted"));
    }
    std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::vector<std::size_t> requests;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  int interrupts_left_;
};

class StringWriter : public kh::ByteWriter {
 public:
  kb::os::OsResult<void> write_all(const void* data, std::size_t size) override {
    if (fail_with) return std::unexpected(*fail_with);
    out.append(static_cast<const char*>(data), size);
    return {};
  }
  std::string out;
  std::optional<kb::os::OsError> fail_with;
};

const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

TEST(Hashing, HexAndKnownDigests) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(kh::hex(bytes), "000fa0ff");
  EXPECT_EQ(kh::sha256_hex(std::string_view()), kEmptyDigest);
  EXPECT_EQ(kh::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hashing, CopyHonoursTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::string expected;
  };
  const Case cases[] = {{4, "0123"}, {100, "0123456789"}, {10, "0123456789"}, {0, ""}};
  for (const Case& c : cases) {
    CountingReader reader("0123456789");
    StringWriter writer;
    auto r = kh::copy_hashing(reader, &writer, c.limit, kb::CancelToken());
    ASSERT_TRUE(r.has_value()) << c.limit;
    EXPECT_EQ(writer.out, c.expected);
    EXPECT_EQ(r->size, c.expected.size());
    EXPECT_EQ(kh::hex(r->digest), kh::sha256_hex(c.expected));
    if (c.limit == 0) {
      EXPECT_TRUE(reader.requests.empty());
    }
  }
}

TEST(Hashing, ExactMultipleOfTheChunkStopsAtTheLimitWithoutAnExtraRead) {
  std::string data(2 * kh::kChunkSize, 'x');
  {
    CountingReader reader(data);
    auto r = kh::copy_hashing(reader, nullptr, kh::kNoLimit, kb::CancelToken());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(reader.requests.size(), 3u) << "two full reads, then one read of 0 bytes";
  }
  {
    CountingReader reader(data);
    auto r = kh::copy_hashing(reader, nullptr, data.size(), kb::CancelToken());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(reader.requests.size(), 2u);
    EXPECT_EQ(r->size, data.size());
    EXPECT_EQ(kh::hex(r->digest), kh::sha256_hex(data));
  }
}

TEST(Hashing, InterruptedReadsAreRepeated) {
  CountingReader reader("hello", 2);
  auto r = kh::copy_hashing(reader, nullptr, kh::kNoLimit, kb::CancelToken());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size, 5u);
}

TEST(Hashing, CancelledBeforeAnyRead) {
  CountingReader reader("hello");
  kb::CancelToken token;
  token.cancel();
  auto r = kh::copy_hashing(reader, nullptr, kh::kNoLimit, token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kb::ErrorKind::Cancelled);
  EXPECT_TRUE(reader.requests.empty());
}

TEST(Hashing, WriteFailureIsWordedAsWriteFailed) {
  CountingReader reader("hello");
  StringWriter writer;
  writer.fail_with = kb::os::OsError::windows(112);
  auto r = kh::copy_hashing(reader, &writer, kh::kNoLimit, kb::CancelToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kb::ErrorKind::StorageFull);
  EXPECT_EQ(r.error().message.rfind("Write failed: ", 0), 0u);
  EXPECT_EQ(r.error().os_code, 112);
}

TEST(Hashing, FileIdentities) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "empty", "");
  auto empty = kh::sha256_file(dir / "empty", kb::CancelToken());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(kh::hex(empty->digest), kEmptyDigest);

  std::string big(kh::kChunkSize + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 13));
  kelvo_test::write_file(dir / "big", big);
  auto id = kh::sha256_file(dir / "big", kb::CancelToken());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size, big.size());
  EXPECT_EQ(kh::hex(id->digest), kh::sha256_hex(big));

  auto missing = kh::sha256_file(dir / "missing", kb::CancelToken());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, kb::ErrorKind::InvalidInput);
  EXPECT_EQ(missing.error().reason, kb::ErrorReason::NotFound);
  EXPECT_EQ(missing.error().message.rfind("Cannot read " + kb::os::path_to_utf8(dir / "missing") + ": ", 0), 0u)
      << missing.error().message;
}

// A file is read through a buffer sized from what it holds (at least 64 KiB, at most a chunk),
// from wherever its position stands: every size around those bounds, from its start and from
// part-way, gives the size and digest of exactly the bytes from there to the end.
TEST(Hashing, OpenFilesAroundTheBufferBoundsAreHashedFromTheirPositionToTheEnd) {
  kelvo_test::TempDir dir;
  const std::size_t sizes[] = {1, 4096, 65535, 65536, 65537, 1024 * 1024 + 3, kh::kChunkSize - 1, kh::kChunkSize,
                               kh::kChunkSize + 1, 2 * kh::kChunkSize + 7};
  std::size_t number = 0;
  for (const std::size_t size : sizes) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 11));
    const auto path = dir / ("file-" + std::to_string(number++));
    kelvo_test::write_file(path, bytes);
    for (const std::size_t from : {std::size_t{0}, size / 2, size - 1}) {
      SCOPED_TRACE(std::to_string(size) + " bytes from " + std::to_string(from));
      auto file = kb::os::File::open_read(path);
      ASSERT_TRUE(file.has_value());
      std::string skipped(from, '\0');
      if (from > 0) {
        auto got = kb::os::read_exactly(*file, skipped.data(), from);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(*got, from);
      }
      auto id = kh::sha256_open_file(*file, kb::CancelToken());
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(id->size, size - from);
      EXPECT_EQ(kh::hex(id->digest), kh::sha256_hex(bytes.substr(from)));
    }
  }
}

// Copies longer than one chunk write on a second thread while hashing; the result must be the
// same bytes, and a failing writer must still stop the copy with "Write failed".
TEST(Hashing, MultiChunkCopyWithAWriter) {
  std::string data(2 * kh::kChunkSize + 99, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  {
    CountingReader reader(data);
    StringWriter writer;
    auto r = kh::copy_hashing(reader, &writer, kh::kNoLimit, kb::CancelToken());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(writer.out, data);
    EXPECT_EQ(kh::hex(r->digest), kh::sha256_hex(data));
  }
  {
    CountingReader reader(data);
    StringWriter writer;
    writer.fail_with = kb::os::OsError::windows(39);
    auto r = kh::copy_hashing(reader, &writer, kh::kNoLimit, kb::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, kb::ErrorKind::StorageFull);
    // Reading may run ahead of the failed write, but never past what the buffer holds.
    std::size_t requested = 0;
    for (std::size_t n : reader.requests) requested += n;
    EXPECT_LE(requested, kh::kChunkSize) << "reading goes on after a failed write";
  }
}

namespace {

std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  return data;
}

// A reader over bytes in memory whose reads return the sizes of a cycle (capped by what was
// asked), and that can fail a given read or run a hook before each read. Safe to watch from
// another thread.
class ScriptedReader : public kh::ByteReader {
 public:
  ScriptedReader(std::string data, std::vector<std::size_t> cycle) : data_(std::move(data)), cycle_(std::move(cycle)) {}
  kb::os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    const std::size_t index = reads.load();
    if (before_read) before_read(index);
    {
      std::lock_guard lock(mutex_);
      requests.push_back({pos_, size});
    }
    if (fail_at && index == *fail_at) {
      reads.store(index + 1);
      return std::unexpected(kb::os::OsError::custom(kb::os::IoClass::InvalidData, "bad sector"));
    }
    std::size_t n = std::min({size, data_.size() - pos_, cycle_[index % cycle_.size()]});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    reads.store(index + 1);
    return n;
  }
  struct Request {
    std::size_t at, size;
  };
  std::vector<Request> request_log() {
    std::lock_guard lock(mutex_);
    return requests;
  }
  std::size_t delivered() const { return pos_; }

  std::atomic<std::size_t> reads{0};
  std::optional<std::size_t> fail_at;
  std::function<void(std::size_t)> before_read;

 private:
  std::string data_;
  std::vector<std::size_t> cycle_;
  std::size_t pos_ = 0;
  std::mutex mutex_;
  std::vector<Request> requests;
};

// A writer that runs a hook before each write; the hook may hold the write back or fail it.
class HookedWriter : public kh::ByteWriter {
 public:
  kb::os::OsResult<void> write_all(const void* data, std::size_t size) override {
    if (before_write) {
      if (auto error = before_write(writes++, size)) return std::unexpected(*error);
    } else {
      ++writes;
    }
    out.append(static_cast<const char*>(data), size);
    return {};
  }
  std::string out;
  std::size_t writes = 0;
  std::function<std::optional<kb::os::OsError>(std::size_t index, std::size_t size)> before_write;
};

// Waits, with a generous bound against a hang, until the condition holds.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// Reads go on while earlier bytes are still being written: a write that is held back until
// three more reads have happened must not stall the copy.
TEST(HashingRing, ReadingOverlapsWriting) {
  const std::string data = patterned(3 * 1024 * 1024);
  ScriptedReader reader(data, {kh::kChunkSize});
  HookedWriter writer;
  bool overlapped = true;
  writer.before_write = [&](std::size_t index, std::size_t) -> std::optional<kb::os::OsError> {
    if (index == 0) overlapped = eventually([&] { return reader.reads.load() >= 4; });
    return std::nullopt;
  };
  auto r = kh::copy_hashing(reader, &writer, kh::kNoLimit, kb::CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(overlapped) << "reading waited for the first write";
  EXPECT_TRUE(writer.out == data);
  EXPECT_EQ(kh::hex(r->digest), kh::sha256_hex(data));
}

// Short, uneven and slice-sized reads, a writer that falls behind now and then, and limits that
// end mid-read: every byte is written once and in order, the digest is of exactly those bytes,
// no read asks for more than a chunk, and a copy that reaches its limit reads no further.
TEST(HashingRing, UnevenReadsKeepEveryByteInOrder) {
  const std::string data = patterned(9 * 1024 * 1024 + 13);
  struct Case {
    const char* name;
    std::vector<std::size_t> cycle;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"whole reads", {kh::kChunkSize}, kh::kNoLimit},
      {"uneven reads", {1, 7000, 300 * 1024, 100 * 1024, 3, 65536}, kh::kNoLimit},
      {"uneven reads, limit mid-read", {1, 7000, 300 * 1024, 100 * 1024, 3, 65536}, 5 * 1024 * 1024 + 3},
      {"limit at the end", {kh::kChunkSize}, data.size()},
      {"one short read", {kh::kChunkSize}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader(data, c.cycle);
    HookedWriter writer;
    writer.before_write = [](std::size_t index, std::size_t) -> std::optional<kb::os::OsError> {
      if (index % 7 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return std::nullopt;
    };
    auto r = kh::copy_hashing(reader, &writer, c.limit, kb::CancelToken());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::string expected = data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(c.limit, data.size())));
    EXPECT_EQ(r->size, expected.size());
    EXPECT_TRUE(writer.out == expected);
    EXPECT_EQ(kh::hex(r->digest), kh::sha256_hex(expected));
    for (const auto& request : reader.request_log()) {
      EXPECT_GT(request.size, 0u);
      EXPECT_LE(request.size, kh::kChunkSize);
      EXPECT_LE(request.at + request.size, c.limit) << "a read asked for more than the limit leaves";
    }
    EXPECT_EQ(reader.delivered(), expected.size());
  }
}

// The bytes of earlier reads reach the writer before a read failure is reported, and a failed
// write of those bytes is what the copy reports, even when the read failed first in time.
TEST(HashingRing, AnEarlierWriteFailureComesBeforeALaterReadFailure) {
  const std::string data = patterned(2 * 1024 * 1024);
  {
    ScriptedReader reader(data, {100 * 1024});
    reader.fail_at = 4;
    HookedWriter writer;
    auto r = kh::copy_hashing(reader, &writer, kh::kNoLimit, kb::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("Read failed: ", 0), 0u) << r.error().message;
    EXPECT_GT(reader.delivered(), 0u);
    EXPECT_TRUE(writer.out == data.substr(0, reader.delivered())) << "what was read before the failure is written";
  }
  {
    ScriptedReader reader(data, {100 * 1024});
    reader.fail_at = 2;
    HookedWriter writer;
    writer.before_write = [&](std::size_t, std::size_t) -> std::optional<kb::os::OsError> {
      EXPECT_TRUE(eventually([&] { return reader.reads.load() > 2; }));  // the read has failed by now
      return kb::os::OsError::windows(112);
    };
    auto r = kh::copy_hashing(reader, &writer, kh::kNoLimit, kb::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("Write failed: ", 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().kind, kb::ErrorKind::StorageFull);
  }
}

// The token is checked before every read: once it is set during a read, no further read is
// made, however far the writer has got.
TEST(HashingRing, CancellationStopsBeforeTheNextRead) {
  const std::string data = patterned(3 * 1024 * 1024);
  kb::CancelToken token;
  ScriptedReader reader(data, {64 * 1024});
  reader.before_read = [&](std::size_t index) {
    if (index == 5) token.cancel();
  };
  HookedWriter writer;
  auto r = kh::copy_hashing(reader, &writer, kh::kNoLimit, token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kb::ErrorKind::Cancelled);
  EXPECT_EQ(reader.reads.load(), 6u);
}

// An exception thrown by the writer on its own thread reaches the caller instead of ending the
// process.
TEST(HashingRing, AWriterExceptionReachesTheCaller) {
  const std::string data = patterned(2 * 1024 * 1024);
  ScriptedReader reader(data, {256 * 1024});
  HookedWriter writer;
  writer.before_write = [](std::size_t index, std::size_t) -> std::optional<kb::os::OsError> {
    if (index == 1) throw std::bad_alloc();
    return std::nullopt;
  };
  EXPECT_THROW((void)kh::copy_hashing(reader, &writer, kh::kNoLimit, kb::CancelToken()), std::bad_alloc);
}

// The copy's threads start with its second read. When the system refuses the first or the
// second of them, the copy ends with an error value instead of ending the process, nothing is
// left running, and a copy after it works again.
TEST(HashingRing, AThreadThatCannotStartIsAnErrorValue) {
  struct RefusalOff {
    ~RefusalOff() { kh::test_seam::refuse_copy_threads_from(-1); }
  } off;
  const std::string data = patterned(1024 * 1024);
  for (int refused : {0, 1}) {
    SCOPED_TRACE(refused == 0 ? "the hashing thread refused" : "the writing thread refused");
    kh::test_seam::refuse_copy_threads_from(refused);
    ScriptedReader reader(data, {256 * 1024});
    HookedWriter writer;
    auto r = kh::copy_hashing(reader, &writer, kh::kNoLimit, kb::CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Cannot start a copy thread: ")) << r.error().message;
    EXPECT_EQ(r.error().kind, kb::ErrorKind::PreparationFailed);
    EXPECT_EQ(reader.reads.load(), 2u) << "reading went on after the threads were refused";
    EXPECT_EQ(writer.writes, 0u);
  }
  kh::test_seam::refuse_copy_threads_from(-1);
  ScriptedReader reader(data, {256 * 1024});
  HookedWriter writer;
  auto r = kh::copy_hashing(reader, &writer, kh::kNoLimit, kb::CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(writer.out, data);
  EXPECT_EQ(kh::hex(r->digest), kh::sha256_hex(data));
}

// A source that ends within the first slice is copied on the caller's thread, however many
// short reads bring it: with the copy threads refused it still copies, to the slice's last
// byte; one byte more needs the ring and its threads.
TEST(HashingRing, ASourceWithinTheFirstSliceNeedsNoThread) {
  struct RefusalOff {
    ~RefusalOff() { kh::test_seam::refuse_copy_threads_from(-1); }
  } off;
  kh::test_seam::refuse_copy_threads_from(0);
  constexpr std::size_t kSlice = 256 * 1024;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> cycle;
    std::uint64_t limit;
    bool copies;
  };
  const Case cases[] = {
      {0, {kh::kChunkSize}, kh::kNoLimit, true},
      {1, {kh::kChunkSize}, kh::kNoLimit, true},
      {100 * 1024, {1, 7000, 3}, kh::kNoLimit, true},
      {kSlice, {kh::kChunkSize}, kh::kNoLimit, true},
      {kSlice, {1000, 65536}, kh::kNoLimit, true},
      {kSlice + 1, {kh::kChunkSize}, 5000, true},
      {kSlice + 1, {kh::kChunkSize}, kh::kNoLimit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    const std::string data = patterned(c.size);
    ScriptedReader reader(data, c.cycle);
    HookedWriter writer;
    auto r = kh::copy_hashing(reader, &writer, c.limit, kb::CancelToken());
    if (!c.copies) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message.starts_with("Cannot start a copy thread: ")) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::string expected = data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(c.limit, c.size)));
    EXPECT_TRUE(writer.out == expected);
    EXPECT_EQ(r->size, expected.size());
    EXPECT_EQ(kh::hex(r->digest), kh::sha256_hex(expected));
    for (const auto& request : reader.request_log())
      EXPECT_LE(request.at + request.size, c.limit) << "a read asked for more than the limit leaves";
  }
}

// File to file through the OS layer, long enough for the writer to ask for write-back along
// the way.
TEST(HashingRing, FileToFileCopy) {
  kelvo_test::TempDir dir;
  const std::string data = patterned(20 * 1024 * 1024 + 5);
  kelvo_test::write_file(dir / "in", data);
  auto in = kb::os::File::open_read(dir / "in");
  auto out = kb::os::File::create_new(dir / "out");
  ASSERT_TRUE(in && out);
  kh::FileReader reader(*in);
  kh::FileWriter writer(*out);
  auto r = kh::copy_hashing(reader, &writer, kh::kNoLimit, kb::CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(out->flush());
  out->close();
  in->close();
  EXPECT_EQ(r->size, data.size());
  EXPECT_EQ(kh::hex(r->digest), kh::sha256_hex(data));
  EXPECT_TRUE(kelvo_test::read_file(dir / "out") == data);
}
