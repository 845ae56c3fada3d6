// The Restart Manager query against a scripted session, so that the sizing rules are checked on
// every build (Wine's Restart Manager never reports a holder).
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "kelvo_base/file_holders.hpp"
#include "kelvo_base/os/restart_manager.hpp"

namespace rm = kelvo_base::os::restart_manager;

namespace {

// One scripted answer of RmGetList: the status, and the holders the system knows at that moment.
struct Answer {
  std::uint32_t status;
  // Reported in full as the needed size, even when the caller's buffer is too small to take them.
  std::vector<rm::ProcessRecord> holders;
};

// Plays the answers in order, one for each list call, and records the calls so that tests can
// check what was asked as well as what came back.
class ScriptedSession final : public rm::Session {
 public:
  std::uint32_t start_status = rm::kSuccess;
  std::uint32_t register_status = rm::kSuccess;
  std::deque<Answer> answers;
  // What the query did.
  int starts = 0, ends = 0, list_calls = 0;
  // The buffer size offered at each list call, in call order.
  std::vector<std::size_t> capacities;
  std::u16string registered;

  std::uint32_t start() override {
    ++starts;
    return start_status;
  }
  std::uint32_t register_file(const std::u16string& path) override {
    registered = path;
    return register_status;
  }
  std::uint32_t get_list(std::vector<rm::ProcessRecord>& records, std::uint32_t& needed,
                         std::uint32_t& count) override {
    ++list_calls;
    capacities.push_back(records.size());
    // A call beyond the script gets a failure status, since taking the front of an empty deque is
    // undefined.
    if (answers.empty()) return 87;
    Answer a = answers.front();
    answers.pop_front();
    needed = static_cast<std::uint32_t>(a.holders.size());
    const std::size_t filled = std::min(records.size(), a.holders.size());
    for (std::size_t i = 0; i < filled; ++i) records[i] = a.holders[i];
    // The count is zero unless the status is success, although records may already have been
    // written. With room for 1 and 2 holders under kMoreData, needed is 2, one record is filled
    // and count is 0.
    count = a.status == rm::kSuccess ? static_cast<std::uint32_t>(filled) : 0;
    return a.status;
  }
  void end() override { ++ends; }
};

std::vector<std::string> texts(const kelvo_base::os::HolderScan& answer) {
  std::vector<std::string> out;
  for (const auto& h : answer.holders) out.push_back(kelvo_base::file_holders::describe(h.name, h.pid));
  return out;
}

// A caller that waits for the answer for as long as it takes.
bool waits() { return true; }

// The ids let a case list Scanner (20) before Editor (10), so sorting by id would show up as a
// wrong order.
const rm::ProcessRecord kEditor{10, u"Editor"};
const rm::ProcessRecord kScanner{20, u"Scanner"};
const rm::ProcessRecord kGame{30, u"Game"};

}  // namespace

// The first call offers no room, and each later one offers what the previous answer said was
// needed: needed 1 then 2 gives capacities 0, 1, 2. After a third kMoreData the query gives up,
// returning no holders and marking the scan incomplete.
TEST(RestartManager, SizingOfTheListCalls) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::vector<std::string> expected;
    std::vector<std::size_t> capacities;
    bool incomplete;
  };
  const std::uint32_t more = rm::kMoreData;
  const Case cases[] = {
      {"nothing holds the file", {{rm::kSuccess, {}}}, {}, {0}, false},
      {"two holders, in the system's order",
       {{more, {kScanner, kEditor}}, {rm::kSuccess, {kScanner, kEditor}}},
       {"Scanner (process 20)", "Editor (process 10)"},
       {0, 2},
       false},
      {"a holder arrives between the first and second call",
       {{more, {kEditor}}, {more, {kEditor, kScanner}}, {rm::kSuccess, {kEditor, kScanner}}},
       {"Editor (process 10)", "Scanner (process 20)"},
       {0, 1, 2},
       false},
      // Unanswered questions: none of them may read as "nobody holds the file".
      {"the holders grow again before the third call",
       {{more, {kEditor}}, {more, {kEditor, kScanner}}, {more, {kEditor, kScanner, kGame}}},
       {},
       {0, 1, 2},
       true},
      {"the first call fails", {{5, {kEditor}}}, {}, {0}, true},
      {"the second call fails", {{more, {kEditor}}, {5, {}}}, {}, {0, 1}, true},
  };
  for (const Case& c : cases) {
    ScriptedSession s;
    // Copied because the session removes answers as it plays them, while the table is const.
    s.answers.assign(c.answers.begin(), c.answers.end());
    const auto answer = rm::list_holders(s, u"C:\\data\\file.bin", waits);
    EXPECT_EQ(texts(answer), c.expected) << c.name;
    EXPECT_EQ(answer.incomplete, c.incomplete) << c.name;
    EXPECT_EQ(s.capacities, c.capacities) << c.name;
    EXPECT_LE(s.list_calls, 3) << c.name;
    EXPECT_EQ(s.starts, 1) << c.name;
    // A session that was started is closed exactly once, whether the listing succeeded or failed.
    EXPECT_EQ(s.ends, 1) << c.name;
    // The path is registered with its NUL counted in the string, one unit longer than the
    // argument.
    EXPECT_EQ(s.registered, std::u16string(u"C:\\data\\file.bin") + u'\0') << c.name;
  }
}

TEST(RestartManager, FailedSetupOpensNoListClosesWhatItOpenedAndIsIncomplete) {
  ScriptedSession refused_start;
  refused_start.start_status = 5;
  auto answer = rm::list_holders(refused_start, u"C:\\f", waits);
  EXPECT_TRUE(answer.holders.empty());
  EXPECT_TRUE(answer.incomplete);
  EXPECT_EQ(refused_start.list_calls, 0);
  // A start that was refused left no session to close; after the refused registration below, the
  // session is open and must be ended.
  EXPECT_EQ(refused_start.ends, 0);

  ScriptedSession refused_register;
  refused_register.register_status = 87;
  answer = rm::list_holders(refused_register, u"C:\\f", waits);
  EXPECT_TRUE(answer.holders.empty());
  EXPECT_TRUE(answer.incomplete);
  EXPECT_EQ(refused_register.list_calls, 0);
  EXPECT_EQ(refused_register.ends, 1);

  // A caller that has stopped waiting has nothing asked.
  ScriptedSession late;
  // The script would answer that nobody holds the file, so an incomplete result shows that the
  // wait check came before any question.
  late.answers = {{rm::kSuccess, {}}};
  answer = rm::list_holders(late, u"C:\\f", [] { return false; });
  EXPECT_TRUE(answer.incomplete);
  EXPECT_EQ(late.starts, 0);

  ScriptedSession empty_path;
  answer = rm::list_holders(empty_path, u"", waits);
  EXPECT_TRUE(answer.holders.empty());
  // An empty path is a complete answer of no holders, reached without opening a session.
  EXPECT_FALSE(answer.incomplete);
  EXPECT_EQ(empty_path.starts, 0);
}

TEST(RestartManager, NamesAreCutAtNulAndRepaired) {
  ScriptedSession s;
  rm::ProcessRecord unnamed{7, u""};
  // The explicit length 9 keeps the NUL and the text after it, which a plain literal would drop.
  rm::ProcessRecord padded{8, std::u16string(u"Tool\0junk", 9)};
  // 0xD800 opens a surrogate pair that B cannot finish, so it becomes U+FFFD while B survives.
  rm::ProcessRecord broken{9, std::u16string{u'A', char16_t(0xD800), u'B'}};
  rm::ProcessRecord long_name{11, std::u16string(300, u'x')};
  s.answers = {{rm::kMoreData, {unnamed, padded, broken, long_name}},
               {rm::kSuccess, {unnamed, padded, broken, long_name}}};
  auto got = texts(rm::list_holders(s, u"C:\\f", waits));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], " (process 7)");
  EXPECT_EQ(got[1], "Tool (process 8)");
  EXPECT_EQ(got[2], "A\xEF\xBF\xBD" "B (process 9)");
  // The 300 units are cut to 256 before the process id is added.
  EXPECT_EQ(got[3], std::string(256, 'x') + " (process 11)");
}
