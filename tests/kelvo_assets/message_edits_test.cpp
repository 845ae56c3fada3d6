/*
 * Exercises the editing of message token lists, from a single markup string up to a whole archive.
 * markup turns replacement text into tokens, replace puts them over a span picked by section,
 * segment or start text, and flow reduces a message to the controls an edit may not change.
 * compile_inner joins these steps: it opens the archive, reads the rules, applies them message by
 * message and returns rows with the native and edited bytes in hex. The tests go in that order, so
 * a failure in an early test usually explains the later ones. kSections and english_messages are
 * shared inputs, and each test works on its own copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "gmsg_test_support.hpp"
#include "kelvo_base/hashing.hpp"

namespace message_edits_test {

using namespace gmsg_test;
using assets_test::fails_plainly;
using assets_test::json;
using assets_test::object;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::hashing::hex;

// Grows the bytes with zeros up to size but never shortens them: the max keeps a message that is
// already longer than size whole, where a plain resize would cut it.
gx::Bytes rows_padded(gx::Bytes bytes, std::size_t size) {
  bytes.resize(std::max(bytes.size(), size), 0);
  return bytes;
}

TEST(MessageMarkup, TurnsMarkupIntoTokens) {
  struct Case {
    std::string text;
    mm::Tokens tokens;
  };
  // Pins the edges of the grammar: a line feed becomes control 1, a closing brace without an
  // opening one stays text, a plus sign and leading zeros are accepted in a colour, and 65535 is
  // the largest colour. Bytes above 0x7F pass through as text.
  const std::vector<Case> cases = {
      {"", {}},
      {"Press", {T("Press")}},
      {"Press {A} to\ntalk", {T("Press "), icon(1), T(" to"), C(1), T("talk")}},
      {"{B}{X}{Y}{L}{R}{Dpad}{Stick}", {icon(2), icon(3), icon(4), icon(5), icon(6), icon(10), icon(17)}},
      {"{Color:11}red{Color:0}", {colour(11), T("red"), colour(0)}},
      {"{Color:+11}", {colour(11)}},
      {"{Color:65535}", {colour(65535)}},
      {"{Color:0007}", {colour(7)}},
      {"\n\n", {C(1), C(1)}},
      {"a}b", {T("a}b")}},
      {"\xC3\xA9t\xC3\xA9", {T("\xC3\xA9t\xC3\xA9")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mm::markup(c.text), c.tokens);
  }
}

TEST(MessageMarkup, RefusesUnknownNamesAndControlBytes) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The control byte check covers the whole string before any name is looked up, so "{a} \x7F"
  // reports the byte and not the unknown icon. The first case gives its length, 3, because the
  // string would otherwise end at its zero byte. Names are case sensitive: "{color:1}" does not
  // count as a colour and ends up in the icon lookup.
  const std::vector<Case> cases = {
      {std::string("a\0b", 3), "replacement introduces control bytes"},
      {"a\x7F", "replacement introduces control bytes"},
      {"{a} \x7F", "replacement introduces control bytes"},
      {"Press {A", "unterminated markup"},
      {"{Color:}", "color"},
      {"{Color:65536}", "color"},
      {"{Color:1x}", "color"},
      {"{Color:-1}", "color"},
      {"{Color:+}", "color"},
      {"{a}", "unknown icon"},
      {"{stick}", "unknown icon"},
      {"{}", "unknown icon"},
      {"{color:1}", "unknown icon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(fails_plainly(mm::markup(c.text), ErrorKind::InvalidInput, messages_error(c.error)));
  }
}

// Three sections: one opened at the start, one after 0x02, one after 0x31; a text after a plain
// control continues its section.
const mm::Tokens kSections = {T("Zero"),  C(0x27), T("still zero"), C(0x02),       T("One one"),   C(0x01),
                              T("two"),   C(0x31, {0, 0}),          T("Two"),      C(0x2B, {1, 0}), T("tail"), C(0)};

// A span starts at the selected text and runs to the next 0x02, 0x31, 0x2B or terminator, or to
// the end of the list. Controls such as 0x01 and 0x27 lie inside a span and vanish with it;
// replace itself accepts that loss, and compile_inner is where a changed flow is refused.
TEST(MessageReplace, SelectsAndReplacesASpan) {
  struct Case {
    std::string name;
    mm::Tokens tokens;
    std::string rule;
    mm::Tokens expected;
  };
  // Segments number the text tokens of kSections from zero: "still zero" is 1 and "tail" is 5.
  // With start "one" the first token that contains it is "One one", so "One " is kept and
  // everything from the match to 0x31 goes, including "two". Kept text and new text merge into one
  // token, "One ONE", unless the replacement begins with an icon. In "aa" the letter matches twice
  // but the token counts once, so occurrence 1 is the later "a".
  const std::vector<Case> cases = {
      {"section 0 ends at 0x02", kSections, R"({"section": 0, "text": "Z"})",
       {T("Z"), C(0x02), T("One one"), C(0x01), T("two"), C(0x31, {0, 0}), T("Two"), C(0x2B, {1, 0}), T("tail"), C(0)}},
      {"section 1 spans line breaks up to 0x31", kSections, R"({"section": 1, "text": "{A} 1"})",
       {T("Zero"), C(0x27), T("still zero"), C(0x02), icon(1), T(" 1"), C(0x31, {0, 0}), T("Two"), C(0x2B, {1, 0}),
        T("tail"), C(0)}},
      {"section 2 ends at 0x2B", kSections, R"({"section": 2, "text": ""})",
       {T("Zero"), C(0x27), T("still zero"), C(0x02), T("One one"), C(0x01), T("two"), C(0x31, {0, 0}),
        C(0x2B, {1, 0}), T("tail"), C(0)}},
      {"section wins over segment", kSections, R"({"section": 2, "segment": 0, "text": "x"})",
       {T("Zero"), C(0x27), T("still zero"), C(0x02), T("One one"), C(0x01), T("two"), C(0x31, {0, 0}), T("x"),
        C(0x2B, {1, 0}), T("tail"), C(0)}},
      {"segment counts every text", kSections, R"({"segment": 1, "text": "s"})",
       {T("Zero"), C(0x27), T("s"), C(0x02), T("One one"), C(0x01), T("two"), C(0x31, {0, 0}), T("Two"),
        C(0x2B, {1, 0}), T("tail"), C(0)}},
      {"segment after the last span end runs to the terminator", kSections, R"({"segment": 5, "text": "end"})",
       {T("Zero"), C(0x27), T("still zero"), C(0x02), T("One one"), C(0x01), T("two"), C(0x31, {0, 0}), T("Two"),
        C(0x2B, {1, 0}), T("end"), C(0)}},
      {"start keeps the text before the match", kSections, R"({"start": "one", "text": "ONE"})",
       {T("Zero"), C(0x27), T("still zero"), C(0x02), T("One ONE"), C(0x31, {0, 0}), T("Two"), C(0x2B, {1, 0}),
        T("tail"), C(0)}},
      {"start prefix before a control", kSections, R"({"start": "one", "text": "{B}"})",
       {T("Zero"), C(0x27), T("still zero"), C(0x02), T("One "), icon(2), C(0x31, {0, 0}), T("Two"), C(0x2B, {1, 0}),
        T("tail"), C(0)}},
      {"occurrence counts tokens, not matches", {T("aa"), C(0x02), T("a"), C(0)},
       R"({"start": "a", "occurrence": 1, "text": "b"})", {T("aa"), C(0x02), T("b"), C(0)}},
      {"empty start selects the first text", {T("aa"), C(0x02), T("a"), C(0)}, R"({"start": "", "text": "b"})",
       {T("b"), C(0x02), T("a"), C(0)}},
      {"no terminator: span to the end", {T("a"), C(0x01), T("b")}, R"({"section": 0, "text": "c"})", {T("c")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // replace edits the list in place, so each case needs a fresh copy.
    mm::Tokens tokens = c.tokens;
    const auto done = mm::replace(tokens, json(c.rule));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(tokens, c.expected);
  }
}

TEST(MessageReplace, RefusesRulesThatSelectNothing) {
  struct Case {
    std::string rule;
    std::string error;
  };
  // The limits sit right behind the valid values: kSections has sections 0 to 2 and segments 0 to
  // 5, and five of its texts contain "o", so occurrence 5 is the first that is missing. An index
  // up to 20000 is in range and merely not found, while 20001 is refused as a number. A section
  // key that is present but null is still refused and does not fall back to the segment. Without
  // section and segment, start becomes required.
  const std::vector<Case> cases = {
      {R"({"section": 3, "text": "x"})", "missing reviewed section"},
      {R"({"section": 20000, "text": "x"})", "missing reviewed section"},
      {R"({"section": 20001, "text": "x"})", "integer outside range"},
      {R"({"section": -1, "text": "x"})", "integer outside range"},
      {R"({"section": 1.0, "text": "x"})", "integer outside range"},
      {R"({"section": "1", "text": "x"})", "integer outside range"},
      {R"({"section": null, "segment": 0, "text": "x"})", "integer outside range"},
      {R"({"section": true, "text": "x"})", "integer outside range"},
      {R"({"segment": 6, "text": "x"})", "missing reviewed segment"},
      {R"({"segment": 20001, "text": "x"})", "integer outside range"},
      {R"({"start": "nowhere", "text": "x"})", "reviewed text does not match"},
      {R"({"start": "o", "occurrence": 5, "text": "x"})", "reviewed text does not match"},
      {R"({"start": "o", "occurrence": -1, "text": "x"})", "integer outside range"},
      {R"({"text": "x"})", "expected string"},
      {R"({"start": 5, "text": "x"})", "expected string"},
      {R"({"section": 0})", "expected string"},
      {R"({"section": 0, "text": 5})", "expected string"},
      {R"({"section": 0, "text": "{Q}"})", "unknown icon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    mm::Tokens tokens = kSections;
    EXPECT_TRUE(fails_plainly(mm::replace(tokens, json(c.rule)), ErrorKind::InvalidInput, messages_error(c.error)));
  }
}

TEST(MessageFlow, KeepsEveryControlButTextStyling) {
  const mm::Tokens tokens = {T("a"), C(1), icon(1), C(0x38), colour(3), C(0x27), C(0x20, {1, 0, 0, 0}), C(0)};
  // Text, the line break, the icon, 0x38 and the colour drop out, so an edit may add or remove
  // them freely. The arguments of 0x20 stay in the result, so a control with changed arguments
  // also counts as a changed flow.
  EXPECT_EQ(mm::flow(tokens), (mm::Tokens{C(0x27), C(0x20, {1, 0, 0, 0}), C(0)}));
}

// English archive: three messages with sections, a plural and a padded allocation.
std::vector<NativeMessage> english_messages() {
  // Message 0010 has spare room, which lets a shorter edit be padded, and 0100 has the controls
  // 0x20 and 0x27 between its texts, which a careless replacement would swallow.
  return {
      {0x0010, {T("Press "), icon(2), T(" to jump."), C(0)}, 0, 4},
      {0x003e, {T("Old help"), C(0x02), T("Second page"), C(0x01), T("more"), C(0)}, 0},
      {0x0100, {T("You have "), C(0x20, {1, 0, 'o', 'n', 'e', 0, 'm', 'a', 'n', 'y', 0}), T(" left"), C(0x27), T("!"), C(0)}, 0},
  };
}

TEST(CompileEdits, EmitsRowsInIdOrderWithBothVariants) {
  const gx::Bytes bytes = archive_of(16, english_messages());
  // The ids "003e" and "003E" name the same message, so three rules give two rows. The rules are
  // listed out of id order on purpose, and the mask list only has to contain 16, not begin with
  // it.
  const auto spec = json(R"({"language_masks": [32, 16], "edits": [
      {"id": "003e", "section": 1, "text": "Use {Dpad}\nto choose"},
      {"id": "0010", "section": 0, "text": "Hi"},
      {"id": "003E", "section": 0, "text": "New {Color:11}help{Color:0}"}]})");
  auto rows = mm::compile_inner(bytes, 16, spec);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);

  // A shorter edit is padded to the native allocation with zero bytes.
  const gx::Bytes native_10 = allocation_of(english_messages()[0]);
  gx::Bytes edited_10 = mm::encode({T("Hi"), C(0)});
  edited_10.resize(native_10.size(), 0);
  // The language 4 is the bit position of mask 16, since 1 << 4 is 16. Both hashes are taken from
  // the row under test, so this comparison says nothing about their values; the next test pins
  // those.
  EXPECT_EQ((*rows)[0], (JsonObject{{"id", 0x10}, {"language", 4}, {"price", false}, {"original", hex(native_10)},
                                    {"edited", hex(edited_10)}, {"original_hash", (*rows)[0]["original_hash"]},
                                    {"edited_hash", (*rows)[0]["edited_hash"]}}));
  // A longer edit stays longer; the rules of one id apply in document order.
  const gx::Bytes edited_3e = mm::encode({T("New "), colour(11), T("help"), colour(0), C(0x02), T("Use "), icon(10), C(1),
                                          T("to choose"), C(0)});
  EXPECT_EQ((*rows)[1]["id"], 0x3e);
  EXPECT_EQ((*rows)[1]["edited"], hex(edited_3e));
  EXPECT_EQ((*rows)[1]["original"], hex(allocation_of(english_messages()[1])));
}

TEST(CompileEdits, HashesArePublishedFnv1a) {
  const gx::Bytes bytes = archive_of(16, {{0x0001, {T("Hi"), C(0)}}});
  // Replacing "Hi" with "Hi" still produces a row, and both variants then have the same bytes and
  // the same hash.
  auto rows = mm::compile_inner(bytes, 16, json(R"({"language_masks": [16], "edits": [{"id": "1", "section": 0, "text": "Hi"}]})"));
  ASSERT_TRUE(rows) << rows.error().message;
  // 48 69 7f 00 00 00, hashed by Python.
  EXPECT_EQ((*rows)[0]["original_hash"], "b09b2b21e1058095");
  EXPECT_EQ((*rows)[0]["edited_hash"], "b09b2b21e1058095");
}

TEST(CompileEdits, SecondRuleCountsSectionsOnTheFirstRulesResult) {
  // A section exists only where a text opens it. After the first rule the tokens are "a", 0x02,
  // 0x02, "c", and the empty stretch between the two controls is not counted.
  const gx::Bytes bytes = archive_of(16, {{0x0001, {T("a"), C(0x02), T("b"), C(0x02), T("c"), C(0)}}});
  // The first rule empties section 1, so that "c" becomes section 1 for the second rule.
  auto rows = mm::compile_inner(bytes, 16, json(R"({"language_masks": [16], "edits": [
      {"id": "0001", "section": 1, "text": ""},
      {"id": "0001", "section": 1, "text": "z"}]})"));
  ASSERT_TRUE(rows) << rows.error().message;
  // The edited message is one text shorter than the native one, so it is filled up to the native
  // 12 bytes.
  EXPECT_EQ((*rows)[0]["edited"], hex(rows_padded(mm::encode({T("a"), C(0x02), C(0x02), T("z"), C(0)}), 12)));
}

TEST(CompileEdits, RefusesEditsThatChangeTheFlowOrCannotApply) {
  const gx::Bytes bytes = archive_of(16, english_messages());
  struct Case {
    std::string spec;
    std::string error;
  };
  // The mask check looks for the integer 16 inside an array, so a bare 16 and the string "16" both
  // fail. It also runs for an empty edit list. An id must be a string of hex digits: "g" is
  // malformed, while "0011" is well formed but absent from the archive. In the second case for
  // 0100 the span of " left" runs on through 0x27 to the terminator, so that control is lost.
  const std::vector<Case> cases = {
      {R"({"edits": []})", "dialogue spec language mismatch"},
      {R"({"language_masks": 16, "edits": []})", "dialogue spec language mismatch"},
      {R"({"language_masks": [32], "edits": []})", "dialogue spec language mismatch"},
      {R"({"language_masks": ["16"], "edits": []})", "dialogue spec language mismatch"},
      {R"({"language_masks": [16], "edits": {}})", "edits must be an array"},
      {R"({"language_masks": [16], "edits": [{"id": 16, "section": 0, "text": ""}]})", "expected string"},
      {R"({"language_masks": [16], "edits": [{"id": "g", "section": 0, "text": ""}]})", "message id"},
      {R"({"language_masks": [16], "edits": [{"id": "0011", "section": 0, "text": ""}]})", "missing dialogue message"},
      // The span of section 0 of 0100 holds the plural: replacing it drops a control.
      {R"({"language_masks": [16], "edits": [{"id": "0100", "section": 0, "text": "None left"}]})", "dialogue flow changed"},
      {R"({"language_masks": [16], "edits": [{"id": "0100", "segment": 1, "text": " gone"}]})", "dialogue flow changed"},
      // Every rule is read before any message is edited.
      {R"({"language_masks": [16], "edits": [{"id": "0010", "section": 0, "text": "x"}, {"id": 1}]})", "expected string"},
      {R"({"language_masks": [16], "edits": [{"id": "0010", "section": 9, "text": "x"}]})", "missing reviewed section"},
      {R"(["edits"])", "language specification must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_TRUE(fails_plainly(mm::compile_inner(bytes, 16, json(c.spec)), ErrorKind::InvalidInput, messages_error(c.error)));
  }
}

TEST(CompileEdits, WithoutEditsNothingIsChecked) {
  const gx::Bytes bytes = archive_of(16, english_messages());
  // The edits key decides whether the masks matter: without it even a mask of the wrong type
  // passes, while the test above refuses {"edits": []} for its missing masks.
  for (const char* spec : {R"({})", R"({"language_masks": "anything"})", R"({"language_masks": [16], "edits": []})"}) {
    SCOPED_TRACE(spec);
    const auto rows = mm::compile_inner(bytes, 16, json(spec));
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_TRUE(rows->empty());
  }
}

TEST(CompileEdits, ArchiveAndDecodeFailuresComeFirst) {
  const gx::Bytes bytes = archive_of(16, {{0x0001, {T("a"), C(0x03)}}});
  // The spec {"x": 1} would give no rows and no error with the right mask, so the failure shows
  // that the archive is opened even when there is nothing to edit.
  EXPECT_TRUE(fails_plainly(mm::compile_inner(bytes, 32, json(R"({"x": 1})")), ErrorKind::InvalidInput,
                            messages_error("invalid GMSG language/header")));
  EXPECT_TRUE(fails_plainly(
      mm::compile_inner(bytes, 16, json(R"({"language_masks": [16], "edits": [{"id": "1", "section": 0, "text": ""}]})")),
      ErrorKind::InvalidInput, messages_error("unsupported control 03")));
}

}  // namespace message_edits_test
