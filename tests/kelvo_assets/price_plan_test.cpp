/*
 * These tests cover how prices in game messages are found, changed and written out as rows. The
 * first groups work on tokens: suffix gathers the text after a numeral, currency decides whether
 * it starts with a currency word, and price_tokens doubles or remaps the numerals that pass. The
 * later groups run whole archives built from small message lists. compile_inner applies explicit
 * rules bound to a message's hash and metadata, and planned_prices works from a plan of id lists.
 * Many cases check the exact error, which also fixes the order in which the checks run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "gmsg_test_support.hpp"
#include "kelvo_base/hashing.hpp"

namespace price_plan_test {

using namespace gmsg_test;
using assets_test::fails_plainly;
using assets_test::json;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::hashing::hex;

// The word is matched at the start, without regard to case, and more text may follow, as in
// "rubis!". The leading white space includes the UTF-8 forms of the no-break space and the em
// space, so a test for ASCII blanks alone would not do.
TEST(PriceCurrency, RecognisesCurrencyWordsAfterWhiteSpace) {
  for (const char* text : {"rupee", " Rupees", "\t\n RUPEE", "rubin", "Rubine", "rubis!", "rupia", "Rupien",
                           "rrrupia", "\xC2\xA0rupees", "\xE2\x80\x83Rupee", "RUPIE"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(mm::currency(text));
  }
  // Nothing but white space may stand before the word: a full stop, a hyphen or another word
  // blocks it. "rrupia" is refused although "rrrupia" above is accepted, and both results are
  // fixed here.
  for (const char* text : {"", "rupe", "coins", ". rupees", "-rupee", "r upee", "rrupia", "x rupee"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(mm::currency(text));
  }
}

TEST(PriceSuffix, CollectsWhatFollowsANumeral) {
  struct Case {
    std::string name;
    mm::Tokens tokens;
    // For "90 Rupees" this is 2, the offset just past the zero, so the collected suffix starts
    // with the space.
    std::size_t end;  // after the numeral in token 0
    bool price;
  };
  // After two leading bytes come the forms, each ended by a zero byte: "Rupee", then "Rupees".
  // Only the first form takes part in the suffix.
  const mm::Bytes plural = {1, 0, 'R', 'u', 'p', 'e', 'e', 0, 'R', 'u', 'p', 'e', 'e', 's', 0};
  // Colours and control 0x38 are skipped, while a line break or an icon ends the collection. A
  // plural ends it too: with an empty first form, the "rupees" in the next token is not reached.
  // In the last two rows the blanks add up to 40 + 41 = 81 bytes, which is too many, and 40 + 40 =
  // 80, which still lets the word through.
  const std::vector<Case> cases = {
      {"same token", {T("90 Rupees"), C(0)}, 2, true},
      {"colour between", {T("90 "), colour(1), T("Rubine"), C(0)}, 2, true},
      {"0x38 and colours between", {T("90"), C(0x38), colour(0), T(" rupees"), C(0)}, 2, true},
      {"word split by a colour", {T("90 ru"), colour(1), T("pees"), C(0)}, 2, true},
      {"line break between", {T("90"), C(mm::kLineBreak), T(" rupees"), C(0)}, 2, false},
      {"icon between", {T("90 "), icon(1), T("rupees"), C(0)}, 2, false},
      {"plural's first form", {T("90 "), C(mm::kPlural, plural), C(0)}, 2, true},
      {"plural ends the collection", {T("90 "), C(mm::kPlural, {1, 0, 0, 'R', 'u', 'p', 'e', 'e', 0}), T("rupees"), C(0)},
       2, false},
      {"more than 80 bytes before the word", {T("90" + std::string(40, ' ')), colour(0), T(std::string(41, ' ')),
                                              colour(0), T("rupees"), C(0)}, 2, false},
      {"80 bytes before the word", {T("90" + std::string(40, ' ')), colour(0), T(std::string(40, ' ')),
                                    colour(0), T("rupees"), C(0)}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mm::currency(mm::suffix(c.tokens, 0, c.end)), c.price);
  }
  // Only a text run has a suffix.
  EXPECT_EQ(mm::suffix({C(0), T("rupees")}, 0, 0), "");
  // A token index past the end yields an empty suffix instead of an error.
  EXPECT_EQ(mm::suffix({T("90 rupees")}, 3, 0), "");
}

// The separators are dropped, the digits doubled, and the result grouped again in threes with the
// first separator found. So "1.500" is read as 1500 and becomes "3.000", "1,5" is read as 15 and
// becomes a plain "30", and "1.0,00" is read as 1000 and becomes "2.000".
TEST(PriceTokens, DoublesNumeralsBeforeACurrencyWord) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
    std::uint64_t changes;
  };
  // The byte escapes are separate literals because a hexadecimal escape in C++ takes in every
  // hexadecimal digit that follows, so the digits of "90" would become part of it. The two glued
  // rows use a two-byte letter and a two-byte digit, which means the character before the numeral
  // has to be decoded, not just its last byte looked at.
  const std::vector<Case> cases = {
      {"plain", "It costs 90 rupees.", "It costs 180 rupees.", 1},
      {"two prices", "10 Rupees or 25 rupees", "20 Rupees or 50 rupees", 2},
      {"not a price", "Wait 90 seconds", "Wait 90 seconds", 0},
      {"glued to a letter", "x90 rupees", "x90 rupees", 0},
      {"glued to a Unicode letter", "\xC3\xA9" "90 rupees", "\xC3\xA9" "90 rupees", 0},
      {"glued to a Unicode number", "\xD9\xA3" "90 rupees", "\xD9\xA3" "90 rupees", 0},
      {"after punctuation", "(90 rupees)", "(180 rupees)", 1},
      {"German plural", "Das kostet 20 Rupien", "Das kostet 40 Rupien", 1},
      {"thousands with a full stop", "1.500 Rubine", "3.000 Rubine", 1},
      {"thousands with a comma", "999,999 rupees", "1,999,998 rupees", 1},
      {"old separators play no part", "1,5 rupees", "30 rupees", 1},
      {"first separator groups", "1.0,00 rupees", "2.000 rupees", 1},
      {"full stop then the word", "Only 5. Rupees", "Only 5. Rupees", 0},
      {"trailing separators given back", "500, rupees", "500, rupees", 0},
      {"largest doubled", "2147483647 rupees", "4294967294 rupees", 1},
      {"leading zeros", "007 rupees", "14 rupees", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null mapping selects doubling. The mapping test below passes an object instead.
    const auto priced = mm::price_tokens({T(c.text), C(0)}, nullptr);
    ASSERT_TRUE(priced) << priced.error().message;
    EXPECT_EQ(priced->tokens, (mm::Tokens{T(c.expected), C(0)}));
    EXPECT_EQ(priced->changes, c.changes);
  }
}

TEST(PriceTokens, RefusesNumeralsThatDoNotDouble) {
  // The first value fits 32 bits but its double, 4294967296, is one too large. The second does not
  // fit to begin with, and the third would not fit 64 bits either. The largest numeral that can be
  // doubled is 2147483647, as in the table above.
  for (const char* text : {"2147483648 rupees", "4294967296 rupees", "99999999999999999999999 rupees"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(fails_plainly(mm::price_tokens({T(text), C(0)}, nullptr), ErrorKind::InvalidInput,
                              messages_error("price numeral overflow")));
  }
  // A numeral that is no price is never read.
  const auto not_price = mm::price_tokens({T("99999999999 seconds"), C(0)}, nullptr);
  ASSERT_TRUE(not_price);
  // The numeral here is beyond 32 bits, yet there is no error, because the currency word is looked
  // for before the digits are converted.
  EXPECT_EQ(not_price->changes, 0u);
}

TEST(PriceTokens, SpecialMappingReplacesOnlyTheNumeralsItNames) {
  // Keys are bare digits, so "1500" matches the text "1.500", and the new value takes over its
  // separator as "2.500".
  const kelvo_base::JsonObject special = assets_test::object(R"({"20": "35", "1500": "2500"})");
  const auto priced = mm::price_tokens({T("20 rupees, 50 rupees, 1.500 rupees, 20 coins"), C(0)}, &special);
  ASSERT_TRUE(priced) << priced.error().message;
  // With a mapping nothing is doubled: 50 has no entry and stays as it is. The second 20 has an
  // entry but stays too, because "coins" is not a currency word.
  EXPECT_EQ(priced->tokens, (mm::Tokens{T("35 rupees, 50 rupees, 2.500 rupees, 20 coins"), C(0)}));
  EXPECT_EQ(priced->changes, 2u);

  // New values must be JSON strings; the number 35 is refused and not converted.
  const kelvo_base::JsonObject not_text = assets_test::object(R"({"20": 35})");
  EXPECT_TRUE(fails_plainly(mm::price_tokens({T("20 rupees"), C(0)}, &not_text), ErrorKind::InvalidInput,
                            messages_error("expected string")));
  // The digits must fit 32 bits even when the mapping would not use them.
  EXPECT_TRUE(fails_plainly(mm::price_tokens({T("4294967296 rupees"), C(0)}, &special), ErrorKind::InvalidInput,
                            messages_error("price numeral overflow")));
}

// ---- reviewed price rules -----------------------------------------------------------------

// Metadata fields (0, 10, 20): 90, 1023 (no price), 511.
constexpr std::uint32_t kMetadata = 0x80000000u | 90u | 1023u << 10 | 511u << 20;

// Tests refer to these messages by index. The second has "10" in two separate tokens and 512 in
// the field at bit 10, whose double, 1024, exceeds the ten-bit maximum of 1023.
std::vector<NativeMessage> shop_messages() {
  return {
      {0x0020, {T("Bombs: 90 rupees"), C(0)}, kMetadata, 2},
      {0x0021, {T("Arrows 10 rupees"), C(0x02), T("Buy 10?"), C(0)}, 512u << 10},
      {0x0022, {T("Hello"), C(0)}, 0},
  };
}

// The hash covers the message's whole allocation, not just its text. Rules built with it match the
// archive made from the same list.
std::string sha_of(std::size_t index) { return kelvo_base::hashing::sha256_hex(allocation_of(shop_messages()[index])); }

std::string price_spec(const std::string& rules) {
  return R"({"language_mask": 16, "prices": [)" + rules + "]}";
}

// Writes a rule whose hash and metadata match the message, so a test fails only on what it puts in
// extra, which must start with a comma. The id is written as its two low hexadecimal digits, each
// printed in decimal, so both digits must be below ten: 0x21 gives "21".
std::string rule(std::size_t index, const std::string& extra) {
  const NativeMessage m = shop_messages()[index];
  return R"({"id": ")" + std::to_string(m.id / 16 % 16) + std::to_string(m.id % 16) + R"(", "original_sha256": ")" +
         sha_of(index) + R"(", "original_metadata": )" + std::to_string(m.metadata) + extra + "}";
}

TEST(ReviewedPrices, ReplacesTextAndDoublesFields) {
  const gx::Bytes bytes = archive_of(16, shop_messages());
  auto rows = mm::compile_inner(
      bytes, 16,
      json(price_spec(rule(0, R"(, "replacements": [{"old": "90", "new": "180"}], "double_fields": [0, 10, 20, 0])"))));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  JsonObject& row = (*rows)[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : row) keys.push_back(key);
  // The order of the keys is compared as well as their names, so adding or moving a member in the
  // row breaks this test.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "language", "price", "original", "edited", "original_hash", "edited_hash",
                                            "original_metadata", "edited_metadata"}));
  // The rule names the message with the hexadecimal text "20", while the row carries the number
  // 0x20.
  EXPECT_EQ(row["id"], 0x20);
  EXPECT_EQ(row["price"], true);
  EXPECT_EQ(row["original"], hex(allocation_of(shop_messages()[0])));
  // The edit still fits the native allocation and is padded to it.
  gx::Bytes edited = mm::encode({T("Bombs: 180 rupees"), C(0)});
  // Guards the setup: the new text is one byte longer and must still be shorter than the
  // allocation, or the padding below would not be tested.
  ASSERT_LT(edited.size(), allocation_of(shop_messages()[0]).size());
  edited.resize(allocation_of(shop_messages()[0]).size(), 0);
  EXPECT_EQ(row["edited"], hex(edited));
  // 90 doubles, 1023 stays, 511 becomes 1022; bit 31 is kept; naming a field twice doubles it once.
  EXPECT_EQ(row["original_metadata"], kMetadata);
  EXPECT_EQ(row["edited_metadata"], 0x80000000u | 180u | 1023u << 10 | 1022u << 20);
}

TEST(ReviewedPrices, RefusesRulesThatDoNotFitTheNativeMessage) {
  const gx::Bytes bytes = archive_of(16, shop_messages());
  struct Case {
    std::string spec;
    std::string error;
  };
  // The rows also show the order of the checks. An unknown id is reported before the missing hash,
  // and a wrong hash before the metadata that is not a number. Replacements run one after another:
  // turning "9" into "99" makes "90" into "990", so the second "9" is found twice and refused.
  // Offset 5 is a number in range but not the start of a field, while 21 is already out of range.
  // The same id in a dialogue edit and a price rule counts as a duplicate.
  const std::vector<Case> cases = {
      {R"({"prices": []})", "price spec language mismatch"},
      {R"({"language_mask": 32, "prices": []})", "price spec language mismatch"},
      {R"({"language_mask": "16", "prices": []})", "price spec language mismatch"},
      {R"({"language_mask": 16, "prices": {}})", "prices must be an array"},
      {price_spec(rule(0, "") + "," + rule(0, "")), "duplicate/overlapping message owner"},
      {R"({"language_mask": 16, "language_masks": [16], "edits": [{"id": "20", "section": 0, "text": "x"}], "prices": [)" +
           rule(0, "") + "]}",
       "duplicate/overlapping message owner"},
      {price_spec(R"({"id": "0023"})"), "missing price message"},
      {price_spec(R"({"id": "0020", "original_sha256": 5})"), "expected string"},
      {price_spec(R"({"id": "0020", "original_sha256": ")" + sha_of(1) + R"(", "original_metadata": "x"})"),
       "unreviewed price source"},
      {price_spec(R"({"id": "0020", "original_sha256": ")" + sha_of(0) + R"(", "original_metadata": 1})"),
       "unreviewed price source"},
      {price_spec(R"({"id": "0020", "original_sha256": ")" + sha_of(0) + R"(", "original_metadata": 4294967296})"),
       "integer outside range"},
      {price_spec(rule(0, R"(, "replacements": {})")), "price replacements"},
      {price_spec(rule(0, R"(, "replacements": [{"old": "90"}])")), "expected string"},
      {price_spec(rule(0, R"(, "replacements": [{"old": "", "new": "1"}])")), "invalid price replacement"},
      {price_spec(rule(0, R"(, "replacements": [{"old": "90", "new": "1\u0000"}])")), "invalid price replacement"},
      {price_spec(rule(0, R"(, "replacements": [{"old": "90", "new": "\u007f"}])")), "invalid price replacement"},
      {price_spec(rule(0, R"(, "replacements": [{"old": "95", "new": "1"}])")), "price replacement must match exactly once"},
      {price_spec(rule(0, R"(, "replacements": [{"old": "9", "new": "99"}, {"old": "9", "new": "1"}])")),
       "price replacement must match exactly once"},
      // Once in each of two tokens is twice.
      {price_spec(rule(1, R"(, "replacements": [{"old": "10", "new": "20"}])")), "price replacement must match exactly once"},
      {price_spec(rule(0, R"(, "double_fields": 0)")), "price fields"},
      {price_spec(rule(0, R"(, "double_fields": [5])")), "price field offset"},
      {price_spec(rule(0, R"(, "double_fields": [21])")), "integer outside range"},
      {price_spec(rule(1, R"(, "double_fields": [10])")), "price overflow"},
      // A replacement that empties the only text leaves tokens that do not survive the bytes.
      {price_spec(rule(2, R"(, "replacements": [{"old": "Hello", "new": ""}])")), "price allocation/control mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_TRUE(fails_plainly(mm::compile_inner(bytes, 16, json(c.spec)), ErrorKind::InvalidInput, messages_error(c.error)));
  }
}

TEST(ReviewedPrices, RowsFollowDialogueRowsInDocumentOrder) {
  const gx::Bytes bytes = archive_of(16, shop_messages());
  // The dialogue edit for 0x22 comes first although its id is the highest, and the price rows keep
  // the order of the rules, 0x21 before 0x20. Sorting by id would give the reverse.
  const auto rows = mm::compile_inner(
      bytes, 16,
      json(R"({"language_mask": 16, "language_masks": [16], "edits": [{"id": "22", "section": 0, "text": "Hi"}], "prices": [)" +
           rule(1, "") + "," + rule(0, "") + "]}"));
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<JsonValue> ids;
  for (const JsonObject& row : *rows) ids.push_back(*row.find("id"));
  EXPECT_EQ(ids, (std::vector<JsonValue>{0x22, 0x21, 0x20}));
}

// ---- the price plan ------------------------------------------------------------------------

std::vector<NativeMessage> planned_messages() {
  // Indexes 0 and 5 are changed by later tests, so new messages belong at the end. 0102 has no
  // numeral at all, which makes it the case for metadata alone, and 0a2a has its price in
  // brackets.
  return {
      {0x0100, {T("Bomb: 90 rupees"), C(0)}, 10u | 1023u << 10 | 5u << 20},
      {0x0101, {T("Shield: 20 rupees, 50 rupees"), C(0)}, 0},
      {0x0102, {T("Come again"), C(0)}, 7u},
      {0x0200, {T("Exempt 5 rupees"), C(0)}, 0},
      {0x0670, {T("Nothing to double"), C(0)}, 0},
      {0x0a2a, {T("Preis"), C(0x02), T("Das kostet (20) Rubine"), C(0)}, 0},
  };
}

// A plan's lists as JSON texts; tests change one of them.
struct PlanText {
  // 0100 appears twice here and once more in the literal list, yet it must yield a single row.
  std::string metadata = R"(["0100", "0102", "0100"])";
  // "100" without the leading zero names the same message as "0100". 0670 is allowed to stay in
  // this list without a price to double, whereas 0102 in its place is an error.
  std::string literal = R"(["100", "0670"])";
  // 0101 is in none of the other lists, so an entry here is enough to plan a message.
  std::string special = R"({"0101": {"20": "30"}})";
  std::string exempt = R"(["0200"])";
  std::string text() const {
    return R"({"revision": "test-plan", "provenance": "tests", "metadata_ids": )" + metadata + R"(, "literal_ids": )" +
           literal + R"(, "special_literals": )" + special + R"(, "exempt_ids": )" + exempt + "}";
  }
};

const std::string kPlan = PlanText{}.text();

// The pointer to a member picks the list to replace, and the value is raw JSON, so a test can put
// in a wrong type. The other three lists keep their defaults.
std::string plan_with(std::string PlanText::*list, std::string value) {
  PlanText plan;
  plan.*list = std::move(value);
  return plan.text();
}

TEST(PlannedPrices, DoublesPlannedNumeralsAndMetadata) {
  const gx::Bytes bytes = archive_of(16, planned_messages());
  auto rows = mm::planned_prices(bytes, 16, kPlan);
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<JsonValue> ids;
  for (const JsonObject& row : *rows) ids.push_back(*row.find("id"));
  // The lists are merged into one row per message in ascending order of id. The exempt message
  // 0200 gets none.
  EXPECT_EQ(ids, (std::vector<JsonValue>{0x0100, 0x0101, 0x0102, 0x0670}));

  JsonObject& bombs = (*rows)[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : bombs) keys.push_back(key);
  // Unlike a reviewed row, this one has no hashes and adds literal_changes, the number of numerals
  // altered in the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "language", "price", "literal_changes", "original", "edited",
                                            "original_metadata", "edited_metadata"}));
  // The archive is built with language mask 16, which is bit 4, and the row gives the bit number.
  // The German test uses mask 32 and gets 5.
  EXPECT_EQ(bombs["language"], 4);
  EXPECT_EQ(bombs["literal_changes"], 1);
  // Unpadded: 90 -> 180 makes the message longer.
  const gx::Bytes edited = mm::encode({T("Bomb: 180 rupees"), C(0)});
  // A reviewed edit is padded to the native allocation, but a planned one may outgrow it, so code
  // that takes these rows must not assume that the new text fits in the old place.
  EXPECT_GT(edited.size(), allocation_of(planned_messages()[0]).size());
  EXPECT_EQ(bombs["edited"], hex(edited));
  EXPECT_EQ(bombs["original"], hex(allocation_of(planned_messages()[0])));
  // The fields double one by one: 10 becomes 20, 1023 marks no price and stays, and 5 becomes 10.
  EXPECT_EQ(bombs["edited_metadata"], 20u | 1023u << 10 | 10u << 20);

  JsonObject& shield = (*rows)[1];
  EXPECT_EQ(shield["edited"], hex(mm::encode({T("Shield: 30 rupees, 50 rupees"), C(0)})));
  // The mapping names 20 alone, so 50 is neither replaced nor counted.
  EXPECT_EQ(shield["literal_changes"], 1);
  EXPECT_EQ(shield["edited_metadata"], 0);

  // Metadata only: the text stays.
  JsonObject& again = (*rows)[2];
  EXPECT_EQ(again["literal_changes"], 0);
  EXPECT_EQ(again["edited"], again["original"]);
  EXPECT_EQ(again["edited_metadata"], 14);
  // 0670 may keep its numerals.
  EXPECT_EQ((*rows)[3]["literal_changes"], 0);
}

// With mask 32, message 0a2a does not go through the numeral search. Its second text run, "Das
// kostet (20) Rubine", is replaced by the shorter "40 Rubine", and that counts as one change.
TEST(PlannedPrices, GermanRuleRewordsOneMessage) {
  const gx::Bytes bytes = archive_of(32, planned_messages());
  const std::string plan = R"({"metadata_ids": [], "literal_ids": ["0a2a"], "special_literals": {}, "exempt_ids": []})";
  auto rows = mm::planned_prices(bytes, 32, plan);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["edited"], hex(mm::encode({T("Preis"), C(0x02), T("40 Rubine"), C(0)})));
  EXPECT_EQ((*rows)[0]["literal_changes"], 1);
  EXPECT_EQ((*rows)[0]["language"], 5);

  // The same message in another language is priced by its numerals, and "(20)" is no price.
  EXPECT_TRUE(fails_plainly(mm::planned_prices(archive_of(16, planned_messages()), 16, plan), ErrorKind::InvalidInput,
                            messages_error("price 0a2a: no reviewed currency literal matched")));
  auto changed = planned_messages();
  // The price is still there, but not as "(20) Rubine", so the special rule finds nothing to
  // reword and refuses the message instead of falling back to doubling.
  changed[5].tokens = {T("Preis: 20 Rubine"), C(0)};
  EXPECT_TRUE(fails_plainly(mm::planned_prices(archive_of(32, changed), 32, plan), ErrorKind::InvalidInput,
                            messages_error("German 0a2a price wording changed")));
  // The expected wording in two runs is refused as well, because it would be unclear which one to
  // change.
  changed[5].tokens = {T("(20) Rubine"), C(0x02), T("(20) Rubine"), C(0)};
  EXPECT_TRUE(fails_plainly(mm::planned_prices(archive_of(32, changed), 32, plan), ErrorKind::InvalidInput,
                            messages_error("German 0a2a price wording changed")));
}

TEST(PlannedPrices, RefusesPlansAndMessagesThatDoNotFit) {
  const gx::Bytes bytes = archive_of(16, planned_messages());
  struct Case {
    std::string name;
    std::string plan;
    std::string error;
  };
  // Each row spoils one part of an otherwise usable plan or leaves a list out. Ids must be
  // hexadecimal text of at most 16 bits: the number 512 is refused as not being text, and "10000"
  // is 65536, one too many. An exempt id may not appear in any list that changes a message, and
  // "100" is caught although the other lists may write it as "0100".
  const std::vector<Case> cases = {
      {"empty plan", "", "embedded price plan"},
      {"not JSON", "{", "embedded price plan"},
      {"list missing", R"({"literal_ids": [], "special_literals": {}, "exempt_ids": []})", "price plan list"},
      {"list not an array", plan_with(&PlanText::literal, R"("0100")"), "price plan list"},
      {"id not text", plan_with(&PlanText::exempt, R"([512])"), "expected string"},
      {"id not hexadecimal", plan_with(&PlanText::exempt, R"(["02g0"])"), "price plan id"},
      {"id too large", plan_with(&PlanText::metadata, R"(["10000"])"), "price plan id"},
      {"specials missing", R"({"metadata_ids": [], "literal_ids": [], "exempt_ids": []})", "special price plan"},
      {"specials not an object", plan_with(&PlanText::special, R"([])"), "special price plan"},
      {"special key", plan_with(&PlanText::special, R"({"x1": {}})"), "special id"},
      {"special entry not an object", plan_with(&PlanText::special, R"({"0101": "30"})"), "special price plan"},
      {"exempt listed", plan_with(&PlanText::exempt, R"(["100"])"), "price plan touches exempt message"},
      {"exempt special", plan_with(&PlanText::exempt, R"(["0101"])"), "price plan touches exempt message"},
      {"missing message", plan_with(&PlanText::metadata, R"(["0103"])"), "missing planned price message"},
      {"no numeral changed", plan_with(&PlanText::literal, R"(["0102"])"), "price 0102: no reviewed currency literal matched"},
      {"special without a matching numeral", plan_with(&PlanText::special, R"({"0101": {"21": "30"}})"),
       "price 0101: no reviewed currency literal matched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The archive is built for mask 16 and is valid in all these rows, so the errors come from the
    // plan or from how it fits the messages.
    EXPECT_TRUE(fails_plainly(mm::planned_prices(bytes, 16, c.plan), ErrorKind::InvalidInput, messages_error(c.error)));
  }
  // The archive is read after the plan.
  EXPECT_TRUE(fails_plainly(mm::planned_prices(bytes, 32, kPlan), ErrorKind::InvalidInput,
                            messages_error("invalid GMSG language/header")));
}

// Only the unsupported control is expected with the id in front of the inner message. The two
// overflow errors are expected without it.
TEST(PlannedPrices, ReportsMessageFailuresUnderTheId) {
  auto messages = planned_messages();
  messages[0].tokens = {T("Bombs"), C(0x3B)};
  EXPECT_TRUE(fails_plainly(mm::planned_prices(archive_of(16, messages), 16, kPlan), ErrorKind::InvalidInput,
                            messages_error("price 0100: MM messages: unsupported control 3b")));
  messages = planned_messages();
  // 600 fits a ten-bit field, but its double, 1200, is above 1023. The text is left as it was, so
  // the metadata is the one cause of failure.
  messages[0].metadata = 600;
  EXPECT_TRUE(fails_plainly(mm::planned_prices(archive_of(16, messages), 16, kPlan), ErrorKind::InvalidInput,
                            messages_error("planned price metadata overflow")));
  messages = planned_messages();
  // 3000000000 still fits 32 bits, so the numeral is read, and it is the doubling to 6000000000
  // that fails.
  messages[0].tokens = {T("Bomb: 3000000000 rupees"), C(0)};
  EXPECT_TRUE(fails_plainly(mm::planned_prices(archive_of(16, messages), 16, kPlan), ErrorKind::InvalidInput,
                            messages_error("price numeral overflow")));
}

TEST(PlannedPrices, BuildWithoutAPlanPlansNothing) {
  // Without a plan argument, planned_prices uses the plan built into the program. An empty one
  // gives the same error as the empty text in the refusal table above. A build that does carry a
  // plan would take another path, so the test is skipped there.
  if (!mm::embedded_price_plan().empty()) GTEST_SKIP() << "this build carries a price plan";
  EXPECT_TRUE(fails_plainly(mm::planned_prices(archive_of(16, planned_messages()), 16), ErrorKind::InvalidInput,
                            messages_error("embedded price plan")));
}

}  // namespace price_plan_test
