/*
 * Runs mm::prepare on a small native archive and checks both things it returns: a freshly laid out
 * archive and the rows for dialogue edits and prices. natives lists the messages, native_spec
 * turns them into an archive description with or without gaps, and gx::build makes the bytes. Most
 * checks then reopen the prepared archive with mm::archive or compare it with one built directly.
 * Dialogue rows come from the edits of the spec; price rows come from the plan, which is used only
 * when the spec has no prices key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "gmsg_test_support.hpp"
#include "kelvo_base/hashing.hpp"

namespace message_prepare_test {

using namespace gmsg_test;
using assets_test::fails_plainly;
using assets_test::json;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::hashing::hex;

// Each message has a part to play: 0010 is edited as dialogue, 0100 belongs to the price plan, and
// the other two must come through untouched. The metadata of 0100 packs three values of ten bits,
// 10 in the lowest and 1023 in the two above, so a change to the low one can be told from damage
// to its neighbours.
std::vector<NativeMessage> natives() {
  return {
      {0x0005, {T("Keep me"), C(0)}, 0x11, 3},
      {0x0010, {T("Old help text"), C(0x02), T("page"), C(0)}, 0x22, 0},
      {0x0100, {T("Bomb: 90 rupees"), C(0)}, 10u | 1023u << 10 | 1023u << 20, 0},
      {0x0101, {T("Odd"), C(0)}, 0, 1},
  };
}

// Names no message, for tests in which the plan must not add rows of its own.
constexpr std::string_view kNoPlan = R"({"metadata_ids": [], "literal_ids": [], "special_literals": {}, "exempt_ids": []})";
// Lists 0100 for its metadata and for the number in its text, so one row has to carry both
// changes.
constexpr std::string_view kPlan =
    R"({"metadata_ids": ["0100"], "literal_ids": ["0100"], "special_literals": {}, "exempt_ids": []})";

// The native archive with its table entries, gaps and trailing bytes, and the archive that keeps
// the same messages laid out in table order without them.
gx::Archive native_spec(std::size_t gap) {
  // The gap is used between allocations and again as the count of trailing bytes. With gap 0 the
  // result is the compact archive that prepare is expected to produce.
  gx::Archive spec;
  spec.mask = 128;
  spec.gap = gap;
  spec.trailing = gap;
  std::uint16_t n = 0;
  for (const NativeMessage& m : natives()) {
    gx::Entry e;
    e.id = m.id;
    e.metadata = m.metadata;
    e.allocation = allocation_of(m);
    e.reserved_a = static_cast<std::uint16_t>(0xA000 + n);
    // The increment stands in the last use of n, so both reserved values of an entry share one
    // number: the third entry gets 0xA002 and 0xB0000002. Distinct values make swapped entries
    // show up.
    e.reserved_b = 0xB0000000u + n++;
    spec.entries.push_back(std::move(e));
  }
  return spec;
}

TEST(PrepareMessages, WithoutRowsTheArchiveIsLaidOutAfresh) {
  const gx::Bytes native = gx::build(native_spec(7));
  // An empty prices list counts as present, so kPlan adds no row for 0100 although it names it.
  const auto prepared = mm::prepare(native, 128, json(R"({"language_mask": 128, "prices": []})"), kPlan);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_TRUE(prepared->rows.empty());
  // Gaps and trailing bytes are gone; every allocation starts at an even offset in table order.
  EXPECT_EQ(prepared->archive, gx::build(native_spec(0)));
}

TEST(PrepareMessages, EditedMessagesGetRoomForBothVariants) {
  const gx::Bytes native = gx::build(native_spec(3));
  // Without a prices key the plan runs beside the edit, which gives two rows: the dialogue row for
  // 0x10 and then the price row for 0x100.
  const auto spec = json(R"({"language_masks": [128], "edits": [{"id": "0010", "section": 0, "text": "Hi"}]})");
  auto prepared = mm::prepare(native, 128, spec, kPlan);
  ASSERT_TRUE(prepared) << prepared.error().message;
  ASSERT_EQ(prepared->rows.size(), 2u);

  const auto messages = mm::archive(prepared->archive, 128);
  ASSERT_TRUE(messages) << messages.error().message;
  // A message without a row keeps its bytes and size.
  EXPECT_EQ(gx::Bytes(messages->at(0x0005).bytes.begin(), messages->at(0x0005).bytes.end()), allocation_of(natives()[0]));
  EXPECT_EQ(messages->at(0x0005).metadata, 0x11u);

  // A shorter edit: the native size, "edited" padded with zero bytes.
  JsonObject& dialogue = prepared->rows[0];
  const gx::Bytes native_10 = allocation_of(natives()[1]);
  gx::Bytes edited_10 = mm::encode({T("Hi"), C(0x02), T("page"), C(0)});
  // Makes sure the example really is shorter than the native message, since the resize below would
  // otherwise cut it instead of padding it.
  ASSERT_LT(edited_10.size(), native_10.size());
  edited_10.resize(native_10.size(), 0);
  EXPECT_EQ(dialogue["id"], 0x10);
  EXPECT_EQ(dialogue["original"], hex(native_10));
  EXPECT_EQ(dialogue["edited"], hex(edited_10));
  EXPECT_EQ(gx::Bytes(messages->at(0x0010).bytes.begin(), messages->at(0x0010).bytes.end()), native_10);

  // A longer edit: the allocation grows; the archive holds the native bytes padded to it.
  JsonObject& price = prepared->rows[1];
  std::vector<std::string> keys;
  for (const auto& [key, value] : price) keys.push_back(key);
  // The order of the keys is checked as well as their names. A price row has literal_changes and
  // the two metadata words on top of what a dialogue row holds.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "language", "price", "literal_changes", "original", "edited",
                                            "original_metadata", "edited_metadata", "original_hash", "edited_hash"}));
  // Doubling 90 to 180 adds a digit, and this is what forces the allocation to grow.
  const gx::Bytes edited_100 = mm::encode({T("Bomb: 180 rupees"), C(0)});
  gx::Bytes native_100 = allocation_of(natives()[2]);
  ASSERT_GT(edited_100.size(), native_100.size());
  native_100.resize(edited_100.size(), 0);
  EXPECT_EQ(price["original"], hex(native_100));
  EXPECT_EQ(price["edited"], hex(edited_100));
  EXPECT_EQ(gx::Bytes(messages->at(0x0100).bytes.begin(), messages->at(0x0100).bytes.end()), native_100);
  // The metadata stays native in the archive; the doubled word travels in the row.
  EXPECT_EQ(messages->at(0x0100).metadata, 10u | 1023u << 10 | 1023u << 20);
  // Only the lowest ten bits change, from 10 to 20; both 1023 fields keep their value.
  EXPECT_EQ(price["edited_metadata"], 20u | 1023u << 10 | 1023u << 20);
  // Hashes are recomputed from the padded bytes (FNV-1a 64 by Python over the padded native).
  EXPECT_EQ(price["original_hash"], "54e26c2995fab8ed");
  for (JsonObject* row : {&dialogue, &price}) {
    // Both variants must have equal length, so that either one fills the same allocation exactly.
    EXPECT_EQ(mm::unhex(row->find("original"))->size(), mm::unhex(row->find("edited"))->size());
  }

  // The header and every entry's id, reserved bytes and metadata stay native.
  ASSERT_GE(prepared->archive.size(), 16 + 20 * natives().size());
  // The header takes 16 bytes and each entry 20, so the last of the four entries starts at 16 + 20
  // * 3 = 76. Only the first 12 bytes of an entry are compared, because the new layout may change
  // the other eight.
  EXPECT_TRUE(std::equal(native.begin(), native.begin() + 16, prepared->archive.begin()));
  for (std::size_t i = 0; i < natives().size(); ++i) {
    const auto at = static_cast<std::ptrdiff_t>(16 + 20 * i);
    EXPECT_TRUE(std::equal(native.begin() + at, native.begin() + at + 12, prepared->archive.begin() + at)) << i;
  }
}

TEST(PrepareMessages, IsDeterministic) {
  const gx::Bytes native = gx::build(native_spec(5));
  const auto spec = json(R"({"language_masks": [128], "edits": [{"id": "0010", "section": 1, "text": "{A} longer text"}]})");
  const auto first = mm::prepare(native, 128, spec, kPlan);
  const auto second = mm::prepare(native, 128, spec, kPlan);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->archive, second->archive);
  EXPECT_EQ(first->rows, second->rows);
}

TEST(PrepareMessages, RefusesTwoOwnersOfOneMessage) {
  // The plan and the edit both claim 0100. Two rows for one message would each hold a complete
  // edited version, and neither would contain the other's change, so the pair is refused.
  const gx::Bytes native = gx::build(native_spec(0));
  const auto spec = json(R"({"language_masks": [128], "edits": [{"id": "0100", "section": 0, "text": "No prices"}]})");
  EXPECT_TRUE(fails_plainly(mm::prepare(native, 128, spec, kPlan), ErrorKind::InvalidInput,
                            messages_error("overlapping dialogue/price owner")));
  // With a "prices" key the plan does not run.
  const auto with_prices = json(R"({"language_masks": [128], "language_mask": 128, "prices": [],
                                    "edits": [{"id": "0100", "section": 0, "text": "No prices"}]})");
  EXPECT_TRUE(mm::prepare(native, 128, with_prices, kPlan));
}

TEST(PrepareMessages, PassesOnFailuresOfTheParts) {
  // One failure from each source: the archive's language, the plan's shape and the price part of
  // the spec. The first spec agrees with the requested mask 64, so only the archive, built for
  // 128, can be at odds with it.
  const gx::Bytes native = gx::build(native_spec(0));
  EXPECT_TRUE(fails_plainly(mm::prepare(native, 64, json(R"({"language_mask": 64, "prices": []})"), kPlan),
                            ErrorKind::InvalidInput, messages_error("invalid GMSG language/header")));
  EXPECT_TRUE(fails_plainly(mm::prepare(native, 128, json(R"({})"), "[]"), ErrorKind::InvalidInput,
                            messages_error("price plan list")));
  EXPECT_TRUE(fails_plainly(mm::prepare(native, 128, json(R"({"prices": []})"), kNoPlan), ErrorKind::InvalidInput,
                            messages_error("price spec language mismatch")));
}

TEST(PrepareMessages, RefusesAnArchiveThatOutgrowsTheLimit) {
  // A native archive of exactly 16 MiB: a longer edit makes the prepared one too large.
  gx::Archive spec;
  spec.mask = 128;
  gx::Entry big;
  big.id = 1;
  big.allocation = mm::encode({T("x"), C(0)});
  gx::Entry small;
  small.id = 2;
  small.allocation = mm::encode({T("ab"), C(0)});
  // The header takes 16 bytes and the two entries 40, so the big message fills whatever the small
  // one leaves and the file ends exactly on the limit.
  big.allocation.resize(mm::kMaxArchiveBytes - 16 - 40 - small.allocation.size(), 0);
  spec.entries = {big, small};
  const gx::Bytes native = gx::build(spec);
  ASSERT_EQ(native.size(), mm::kMaxArchiveBytes);
  // "cd" is as long as "ab", so the archive stays at the limit and is accepted. "abcdef" below
  // needs four more bytes and there is no gap to absorb them.
  const auto same = json(R"({"language_masks": [128], "edits": [{"id": "2", "section": 0, "text": "cd"}]})");
  EXPECT_TRUE(mm::prepare(native, 128, same, kNoPlan));
  const auto longer = json(R"({"language_masks": [128], "edits": [{"id": "2", "section": 0, "text": "abcdef"}]})");
  EXPECT_TRUE(fails_plainly(mm::prepare(native, 128, longer, kNoPlan), ErrorKind::InvalidInput,
                            messages_error("invalid GMSG language/header")));
}

TEST(PrepareMessages, Unhex) {
  const JsonValue digits("00aB7f");
  const JsonValue empty("");
  EXPECT_EQ(mm::unhex(&digits), (mm::Bytes{0x00, 0xAB, 0x7F}));
  EXPECT_EQ(mm::unhex(&empty), mm::Bytes{});
  struct Case {
    JsonValue value;
    std::string error;
  };
  // " 0" and "+1" have an even length and would pass a lenient number parser, so they show that
  // each character must itself be a hex digit.
  const std::vector<Case> cases = {
      {JsonValue(12), "expected string"}, {JsonValue("abc"), "odd hex extent"}, {JsonValue("0g"), "hex digit"},
      {JsonValue(" 0"), "hex digit"},     {JsonValue("+1"), "hex digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_TRUE(fails_plainly(mm::unhex(&c.value), ErrorKind::InvalidInput, messages_error(c.error)));
  }
  // A null pointer stands for a key that find did not locate, which lets callers pass the result
  // of find straight on.
  EXPECT_TRUE(fails_plainly(mm::unhex(nullptr), ErrorKind::InvalidInput, messages_error("expected string")));
}

}  // namespace message_prepare_test
