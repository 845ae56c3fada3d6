#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo_base/hashing.hpp"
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
    EXPECT_EQ(reader.requests.size(), 1u) << "nothing more is read after a failed write";
  }
}
