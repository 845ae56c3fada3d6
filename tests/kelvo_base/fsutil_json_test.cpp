/*
 * Exercises the JSON document helpers against real files in a fresh temporary folder per test: an
 * object is written and loaded back, then files that are malformed, missing, of the wrong kind or
 * too large are loaded and the exact error is checked. The last test drives a table in which a
 * case plants something at its own path, and the raw reader and the document reader are both run
 * on it with the same limit. The raw reader's error text must reappear inside the document
 * reader's message, so the two wordings have to change together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace kb = kelvo_base;

TEST(FsutilJson, WritesTheFileFormAndReadsItBack) {
  kelvo_test::TempDir dir;
  kb::JsonObject obj;
  obj["b"] = 1;
  obj["a"] = kb::JsonArray{true, nullptr};
  obj["c"] = kb::JsonObject();
  // The folder "sub" does not exist yet, so the write has to create it.
  auto target = dir / "sub/doc.json";
  ASSERT_TRUE(kb::fsutil::atomic_write_json(target, kb::JsonValue(obj)).has_value());
  // The keys were set in the order b, a, c but are expected sorted, with two-space indents, an
  // empty object kept on one line and a newline at the end.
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

  // The object takes up columns 1 to 8, so the stray x is reported at column 9, counted from 1.
  kelvo_test::write_file(dir / "bad.json", "{\"a\": 1}x");
  auto bad = kb::fsutil::load_json_object(dir / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, kb::os::path_to_utf8(dir / "bad.json") +
                                     " does not contain a JSON object: trailing characters at line 1 column 9");

  auto missing = kb::fsutil::load_json_object(dir / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().reason, kb::ErrorReason::NotFound);
  // A match at position 0 means "starts with"; the system's own reason after the prefix is left
  // unchecked.
  EXPECT_EQ(missing.error().message.rfind("Cannot read " + kb::os::path_to_utf8(dir / "missing.json") + ": ", 0), 0u);
  EXPECT_TRUE(missing.error().paths.empty());
}

// What may stand at a document's name instead of a document. Reading never waits on it, never
// reads it without end, and refuses it with an error that names it; a link to a document is
// read through.
TEST(FsutilRead, OnlyARegularFileWithinTheLimitIsRead) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "doc.json", R"({"a": 1})");
  // The refusals name the file in their own text.
  const std::string over = " is larger than 8 bytes";
  struct Case {
    const char* name;
    // An empty result means the entry was made and the case can run.
    std::function<std::string(const std::filesystem::path&)> make;  // the reason it cannot be made here
    // "<any>" demands a refusal but leaves its exact wording open.
    std::string error;  // empty: read as the document
  } cases[] = {
      {"a link to the document", [&](const auto& p) { return kelvo_test::make_symlink(dir / "doc.json", p); }, ""},
      {"a FIFO without a writer", [](const auto& p) { return kelvo_test::make_fifo(p); }, " is not a regular file"},
      {"a link to an endless device",
       [](const auto& p) {
         return kb::os::host_family() == kb::os::HostFamily::Windows ? "no /dev/zero"
                                                                     : kelvo_test::make_symlink("/dev/zero", p);
       },
       " is not a regular file"},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); return std::string(); }, "<any>"},
      {"a link loop",
       [](const auto& p) {
         auto other = std::filesystem::path(p).concat(".2");
         auto why = kelvo_test::make_symlink(other, p);
         // The loop needs both links, so the second is tried only when the first succeeded, and
         // either failure skips the case.
         return why.empty() ? kelvo_test::make_symlink(p, other) : why;
       },
       "<any>"},
      {"a file above the limit",
       [](const auto& p) {
         kelvo_test::write_file(p, "");
         std::filesystem::resize_file(p, std::uint64_t{1} << 30);  // sparse: costs no disk
         return std::string();
       },
       over},
      {"a file one byte above the limit", [](const auto& p) { kelvo_test::write_file(p, "123456789"); return std::string(); },
       over},
      {"a file of exactly the limit", [](const auto& p) { kelvo_test::write_file(p, "{\"a\": 1}"); return std::string(); },
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter also advances for skipped cases, so no case meets what an earlier one left
    // behind.
    const auto path = dir / ("case" + std::to_string(n++));
    if (const std::string why = c.make(path); !why.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << why << "\n";
      continue;
    }
    // The limit is inclusive: {"a": 1} is exactly 8 bytes and is read, while "123456789" with 9 is
    // refused.
    const auto bytes = kb::fsutil::read_file(path, 8);
    const auto loaded = kb::fsutil::load_json_object(path, 8);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
      EXPECT_EQ(*bytes, R"({"a": 1})");
      EXPECT_TRUE(loaded.has_value());
      continue;
    }
    ASSERT_FALSE(bytes.has_value());
    ASSERT_FALSE(loaded.has_value());
    // Checked in both directions: a refusal over the file's kind must not pass for one over its
    // size.
    EXPECT_EQ(kb::fsutil::is_over_limit(bytes.error()), c.error == over);
    // The document reader's own wording, with the refusal's text after it.
    EXPECT_EQ(loaded.error().message.rfind("Cannot read " + kb::os::path_to_utf8(path) + ": ", 0), 0u)
        << loaded.error().message;
    if (c.error != "<any>") {
      EXPECT_EQ(bytes.error().text, kb::os::path_to_utf8(path) + c.error);
      EXPECT_EQ(loaded.error().message,
                "Cannot read " + kb::os::path_to_utf8(path) + ": " + kb::os::path_to_utf8(path) + c.error);
    }
  }
}
