/*
 * Exercises a file digest cache that answers from a recorded size, modification time and SHA-256
 * instead of reading the file again. The fixture pins file times and counts bytes read, so each
 * lookup can be judged a hit (0 bytes) or a miss (13 bytes for the standard input). Tests prepare
 * a cache file or start without one, construct a HashCache on it, ask for digests and then inspect
 * the entries or the saved text. The rest covers damaged cache files, a disabled cache, times
 * outside the range, cancellation and names that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/file_times.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_prepare::hash_cache::HashCache;
using kelvo_test::read_file;
using kelvo_test::write_file;

constexpr std::int64_t kSeconds = 1'700'000'000;
// Nanoseconds since 1970: 1.7e18, which still fits a signed 64-bit integer (limit about 9.22e18).
constexpr std::int64_t kMtimeNs = kSeconds * 1'000'000'000;

// Spells a path the way the cache spells its entry keys, so that tests can find and prepare
// entries. Both results are dereferenced unchecked, so the path must be one that resolves; a
// missing file in an existing folder does.
std::string key_of(const fs::path& p) { return *kelvo_prepare::paths::path_string(*kelvo_prepare::paths::resolve(p)); }

class HashCacheTest : public ::testing::Test {
 protected:
  // The "titles" folder is not created here. Tests that save without calling write_cache first
  // therefore also rely on save() creating it.
  void SetUp() override {
    file_ = tmp_ / "input.bin";
    cache_file_ = tmp_ / "titles" / ".hash-cache.json";
    put(file_, "first content");
  }
  // Writes the file and pins its time, so that a test controls whether the cache can tell.
  void put(const fs::path& p, const std::string& bytes, std::int64_t seconds = kSeconds) {
    write_file(p, bytes);
    // The time has to be set after the write, because writing moves it to the current time.
    ASSERT_EQ(kelvo_test::set_last_write_time(p, seconds, 0), "");
  }
  // The digest, and how many bytes were read to get it.
  std::pair<std::string, std::uint64_t> digest(HashCache& cache, const fs::path& p) {
    // The counter is a running total, so the cost of one lookup is the difference around it. Any
    // other counted read between the two samples would be charged to the digest.
    const std::uint64_t before = os::bytes_read_total();
    auto d = cache.digest(p, CancelToken());
    EXPECT_TRUE(d) << d.error().message;
    return {d ? *d : std::string(), os::bytes_read_total() - before};
  }
  // Call this before constructing the HashCache that is meant to see the document.
  void write_cache(const JsonValue& document) {
    fs::create_directories(cache_file_.parent_path());
    write_file(cache_file_, kelvo_base::legacy_json::pretty_file_bytes(document));
  }
  JsonObject one_entry(JsonValue value) { return JsonObject{{key_of(file_), std::move(value)}}; }

  kelvo_test::TempDir tmp_;
  fs::path file_;
  fs::path cache_file_;
};

// SHA-256 in lowercase hex of the 13 bytes that SetUp puts into the input file.
const std::string kFirst = kelvo_base::hashing::sha256_hex(std::string_view("first content"));

TEST_F(HashCacheTest, ASecondDigestOfAnUnchangedFileReadsNothing) {
  HashCache cache(cache_file_, true);
  auto [first, read_first] = digest(cache, file_);
  EXPECT_EQ(first, kFirst);
  EXPECT_EQ(read_first, 13u);
  auto [second, read_second] = digest(cache, file_);
  EXPECT_EQ(second, kFirst);
  EXPECT_EQ(read_second, 0u);

  // What was recorded survives a save and a new cache, which answers without reading too.
  ASSERT_TRUE(cache.save());
  // A separate object shares no memory with the first, so a hit here can only come from the saved
  // file.
  HashCache reloaded(cache_file_, true);
  auto [third, read_third] = digest(reloaded, file_);
  EXPECT_EQ(third, kFirst);
  EXPECT_EQ(read_third, 0u);

  // The cache trusts size and time: new bytes of the same length under the same time are not
  // seen. That is the bargain, and it proves that nothing was read.
  put(file_, "FIRST CONTENT");
  EXPECT_EQ(digest(reloaded, file_).first, kFirst);
}

TEST_F(HashCacheTest, ATouchedFileIsHashedAgainAndKeepsItsPlace) {
  put(tmp_ / "other.bin", "other");
  HashCache cache(cache_file_, true);
  digest(cache, file_);
  // Recorded second on purpose: if rehashing removed and appended the entry for file_, this one
  // would move to the front and the check of begin() below would fail.
  digest(cache, tmp_ / "other.bin");
  put(file_, "first content", kSeconds + 1);
  auto [d, read] = digest(cache, file_);
  EXPECT_EQ(d, kFirst);
  EXPECT_EQ(read, 13u);
  ASSERT_EQ(cache.entries().size(), 2u);
  EXPECT_EQ(cache.entries().begin()->first, key_of(file_));
  // One second later is 1,000,000,000 ns more; size and digest are unchanged because the content
  // is.
  EXPECT_EQ(cache.entries().begin()->second,
            JsonValue(JsonObject{{"bytes", 13}, {"mtime_ns", kMtimeNs + 1'000'000'000}, {"sha256", kFirst}}));
}

// An entry answers only when size, time and a well-formed digest are all there; anything else
// is a miss that hashes the file and replaces the entry.
TEST_F(HashCacheTest, OnlyACompleteEntryAnswers) {
  // Well formed, but not the digest of the file. Getting it back proves that the entry answered;
  // getting kFirst proves that the file was hashed.
  const std::string wrong = std::string(64, 'a');
  struct Case {
    const char* name;
    JsonValue entry;
    bool hit;
  };
  // Each miss differs from the complete entry in one respect. A size of 13.0 still equals 13,
  // while the text "13" does not, and a time off by a single nanosecond is already a miss.
  const Case cases[] = {
      {"complete", JsonObject{{"bytes", 13}, {"mtime_ns", kMtimeNs}, {"sha256", wrong}}, true},
      {"sizes equal as legacy values", JsonObject{{"bytes", 13.0}, {"mtime_ns", kMtimeNs}, {"sha256", wrong}}, true},
      {"other size", JsonObject{{"bytes", 14}, {"mtime_ns", kMtimeNs}, {"sha256", wrong}}, false},
      {"other time", JsonObject{{"bytes", 13}, {"mtime_ns", kMtimeNs + 1}, {"sha256", wrong}}, false},
      {"no time", JsonObject{{"bytes", 13}, {"sha256", wrong}}, false},
      {"size as text", JsonObject{{"bytes", "13"}, {"mtime_ns", kMtimeNs}, {"sha256", wrong}}, false},
      {"digest a number", JsonObject{{"bytes", 13}, {"mtime_ns", kMtimeNs}, {"sha256", 5}}, false},
      {"digest upper case", JsonObject{{"bytes", 13}, {"mtime_ns", kMtimeNs}, {"sha256", std::string(64, 'A')}}, false},
      {"digest not hex", JsonObject{{"bytes", 13}, {"mtime_ns", kMtimeNs}, {"sha256", "damaged"}}, false},
      {"entry not an object", JsonValue(kelvo_base::JsonArray{}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_cache(JsonObject{{"format", "ostrelin_kelvo_hash_cache_v1"}, {"entries", one_entry(c.entry)}});
    HashCache cache(cache_file_, true);
    auto [d, read] = digest(cache, file_);
    EXPECT_EQ(d, c.hit ? wrong : kFirst);
    EXPECT_EQ(read, c.hit ? 0u : 13u);
    if (!c.hit) {
      // After a miss the faulty entry must have been overwritten under the same key, with the real
      // size, time and digest.
      EXPECT_EQ(*cache.entries().find(key_of(file_)),
                JsonValue(JsonObject{{"bytes", 13}, {"mtime_ns", kMtimeNs}, {"sha256", kFirst}}));
    }
  }
}

TEST_F(HashCacheTest, AForeignOrDamagedCacheFileIsAnEmptyCache) {
  // This entry would be a valid hit if its document were accepted, so the 13 bytes read below show
  // that the whole file was rejected.
  const JsonObject entries = one_entry(JsonObject{{"bytes", 13}, {"mtime_ns", kMtimeNs}, {"sha256", kFirst}});
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"other format", kelvo_base::legacy_json::pretty_file_bytes(
                           JsonObject{{"format", "ostrelin_kelvo_hash_cache_v2"}, {"entries", entries}})},
      {"format not text", kelvo_base::legacy_json::pretty_file_bytes(JsonObject{{"format", 1}, {"entries", entries}})},
      {"entries an array", kelvo_base::legacy_json::pretty_file_bytes(JsonObject{
                               {"format", "ostrelin_kelvo_hash_cache_v1"}, {"entries", kelvo_base::JsonArray{}}})},
      {"not JSON", "{\"format\": "},
      {"not an object", "[1, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(cache_file_.parent_path());
    write_file(cache_file_, c.text);
    HashCache cache(cache_file_, true);
    EXPECT_TRUE(cache.entries().empty());
    EXPECT_EQ(digest(cache, file_).second, 13u);
    // Saving also has to work over a damaged file, replacing its text completely.
    ASSERT_TRUE(cache.save());
    // Only what this run recorded is written.
    EXPECT_EQ(read_file(cache_file_),
              kelvo_base::legacy_json::pretty_file_bytes(JsonObject{
                  {"entries", JsonObject{{key_of(file_), JsonObject{{"bytes", 13},
                                                                    {"mtime_ns", kMtimeNs},
                                                                    {"sha256", kFirst}}}}},
                  {"format", "ostrelin_kelvo_hash_cache_v1"}}));
  }
}

TEST_F(HashCacheTest, SaveWritesEveryEntryLoadedOrRecordedInFileForm) {
  // Could never answer a lookup, since its digest is malformed. It must still be written back
  // unchanged: entries are judged when looked up, not dropped on loading.
  const JsonObject unrelated{{"bytes", 1}, {"mtime_ns", -5}, {"sha256", "kept as it was"}};
  write_cache(JsonObject{{"format", "ostrelin_kelvo_hash_cache_v1"}, {"entries", JsonObject{{"~unrelated", unrelated}}}});
  HashCache cache(cache_file_, true);
  digest(cache, file_);
  ASSERT_TRUE(cache.save());
  const std::string key = key_of(file_);
  std::string escaped;
  // A path may hold characters that JSON escapes, such as the backslashes of a Windows path, so
  // the expected key goes through the string writer too.
  kelvo_base::legacy_json::write_string(escaped, key, true);
  // Keys come out sorted, not in insertion order: "~unrelated" was loaded first but is written
  // last, because "~" sorts after the start of an absolute path, and "entries" precedes "format".
  EXPECT_EQ(read_file(cache_file_),
            "{\n"
            "  \"entries\": {\n"
            "    " + escaped + ": {\n"
            "      \"bytes\": 13,\n"
            "      \"mtime_ns\": " + std::to_string(kMtimeNs) + ",\n"
            "      \"sha256\": \"" + kFirst + "\"\n"
            "    },\n"
            "    \"~unrelated\": {\n"
            "      \"bytes\": 1,\n"
            "      \"mtime_ns\": -5,\n"
            "      \"sha256\": \"kept as it was\"\n"
            "    }\n"
            "  },\n"
            "  \"format\": \"ostrelin_kelvo_hash_cache_v1\"\n"
            "}\n");
}

TEST_F(HashCacheTest, RememberedDigestsAreLowercasedAndAnswerWithoutReading) {
  HashCache cache(cache_file_, true);
  std::string upper = kFirst;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::uint64_t before = os::bytes_read_total();
  // The caller supplies the digest, so the file's content is not needed; the unchanged read
  // counter confirms it.
  ASSERT_TRUE(cache.remember(file_, upper));
  EXPECT_EQ(os::bytes_read_total(), before);
  auto [d, read] = digest(cache, file_);
  EXPECT_EQ(d, kFirst);
  EXPECT_EQ(read, 0u);
}

TEST_F(HashCacheTest, ADisabledCacheNeitherLoadsNorStoresButStillChecksThePath) {
  // The stored digest differs from the real one, so a disabled cache that loaded it would be
  // caught by the digest check below.
  write_cache(JsonObject{{"format", "ostrelin_kelvo_hash_cache_v1"},
                         {"entries", one_entry(JsonObject{{"bytes", 13}, {"mtime_ns", kMtimeNs}, {"sha256", std::string(64, 'b')}})}});
  const std::string stored = read_file(cache_file_);
  HashCache cache(cache_file_, false);
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_EQ(digest(cache, file_), std::make_pair(kFirst, std::uint64_t{13}));
  // The second lookup costs the full 13 bytes again, as the first one recorded nothing.
  EXPECT_EQ(digest(cache, file_).second, 13u);
  ASSERT_TRUE(cache.remember(tmp_ / "missing", "ab"));  // nothing is even looked up
  ASSERT_TRUE(cache.save());
  EXPECT_EQ(read_file(cache_file_), stored);
  auto missing = cache.digest(tmp_ / "missing", CancelToken());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidInput);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read " + key_of(tmp_ / "missing") + ": "))
      << missing.error().message;
}

TEST_F(HashCacheTest, TimesBeforeNineteenSeventyAreNegativeAndBeyondTheRangeRefused) {
  // The nanoseconds count forward from the second, also before 1970: the result is
  // -315,619,199,500,000,000, half a second after the whole second.
  ASSERT_EQ(kelvo_test::set_last_write_time(file_, -315'619'200, 500'000'000), "");  // 1960
  auto s = kelvo_prepare::hash_cache::stat(file_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mtime_ns, -315'619'200'000'000'000 + 500'000'000);
  EXPECT_EQ(s->bytes, 13u);

  // 10,413,792,000 s is about 1.04e19 ns, beyond the signed 64-bit limit, which is reached in the
  // year 2262.
  ASSERT_EQ(kelvo_test::set_last_write_time(file_, 10'413'792'000, 0), "");  // 2300
  HashCache cache(cache_file_, true);
  auto d = cache.digest(file_, CancelToken());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(d.error().message, key_of(file_) + " has an invalid mtime");
  EXPECT_TRUE(cache.entries().empty());  // a failed lookup changes nothing
}

TEST_F(HashCacheTest, CancellationStopsHashing) {
  HashCache cache(cache_file_, true);
  CancelToken cancel;
  // Cancelled before the lookup starts, so the outcome does not depend on timing. No partial
  // digest may be recorded.
  cancel.cancel();
  auto d = cache.digest(file_, cancel);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(cache.entries().empty());
}

}  // namespace

namespace {

#ifndef _WIN32
// Resolution spells an existing name in Unicode, so a name that is not UTF-8 is looked up under
// its lossy spelling and not found; either way it gets no entry and nothing is read.
TEST_F(HashCacheTest, ANameThatIsNotUnicodeIsNeitherHashedNorRecorded) {
  // The byte 0xFE never occurs in valid UTF-8. The hex escape ends at the dot, which is not a hex
  // digit.
  const fs::path odd = tmp_ / std::string("odd\xfe.bin");
  put(odd, "x");
  // A disabled cache must refuse the name as well, since it still resolves the path before
  // hashing.
  for (bool enabled : {true, false}) {
    HashCache cache(cache_file_, enabled);
    const std::uint64_t before = os::bytes_read_total();
    auto d = cache.digest(odd, CancelToken());
    ASSERT_FALSE(d);
    EXPECT_EQ(os::bytes_read_total(), before);
    EXPECT_TRUE(cache.entries().empty());
  }
}
#endif

}  // namespace
