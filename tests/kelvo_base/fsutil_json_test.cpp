#include <gtest/gtest.h>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "support/temp_dir.hpp"

namespace kb = kelvo_base;

TEST(FsutilJson, WritesTheFileFormAndReadsItBack) {
  kelvo_test::TempDir dir;
  kb::JsonObject obj;
  obj["b"] = 1;
  obj["a"] = kb::JsonArray{true, nullptr};
  obj["c"] = kb::JsonObject();
  auto target = dir / "sub/doc.json";
  ASSERT_TRUE(kb::fsutil::atomic_write_json(target, kb::JsonValue(obj)).has_value());
  EXPECT_EQ(kelvo_test::read_file(target),
            "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1,\n  \"c\": {}\n}\n");
  auto back = kb::fsutil::load_json_object(target);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 3u);
}

TEST(FsutilJson, LoadFailures) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "array.json", "[1, 2]");
  auto array = kb::fsutil::load_json_object(dir / "array.json");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().kind, kb::ErrorKind::InvalidInput);
  EXPECT_EQ(array.error().message,
            kb::os::path_to_utf8(dir / "array.json") + " does not contain a JSON object: JSON document is not an object");
  EXPECT_TRUE(array.error().paths.empty());

  kelvo_test::write_file(dir / "bad.json", "{\"a\": 1}x");
  auto bad = kb::fsutil::load_json_object(dir / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, kb::os::path_to_utf8(dir / "bad.json") +
                                     " does not contain a JSON object: trailing characters at line 1 column 9");

  auto missing = kb::fsutil::load_json_object(dir / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().reason, kb::ErrorReason::NotFound);
  EXPECT_EQ(missing.error().message.rfind("Cannot read " + kb::os::path_to_utf8(dir / "missing.json") + ": ", 0), 0u);
  EXPECT_TRUE(missing.error().paths.empty());
}
