/*
 * Pins down the error model: the text codes of its enums, the mapping from system error numbers to
 * a kind and reason, the message format, and how errors travel through results. Enum values are
 * turned into codes and looked up again, while tables of system codes are fed through
 * KelvoError::io and the resulting fields compared. The last tests cover the chained builders,
 * propagation with KELVO_TRY and the cancellation flag that copied tokens share.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "kelvo_base/kelvo_base.hpp"

namespace kb = kelvo_base;
using kb::ErrorKind;
using kb::ErrorReason;
using kb::KelvoError;
using kb::os::OsError;

namespace {

// Visits the values first to first + count - 1 by casting integers, so the enumerators must be
// numbered without gaps: first 1 and count 3 would visit 1, 2 and 3. The set stores views, not
// copies, so the text returned by code() has to outlive the loop.
template <class E>
void expect_round_trip(int first, int count, std::optional<E> (*from)(std::string_view)) {
  std::set<std::string_view> seen;
  for (int i = first; i < first + count; ++i) {
    E v = static_cast<E>(i);
    std::string_view c = kb::code(v);
    EXPECT_TRUE(seen.insert(c).second) << "duplicate code " << c;
    // Must stay an ASSERT, because the next line dereferences the optional. It leaves only this
    // helper, so the caller still goes on to the next enum.
    ASSERT_TRUE(from(c).has_value()) << c;
    EXPECT_EQ(*from(c), v) << c;
  }
}

}  // namespace

TEST(ErrorCodes, EveryVariantRoundTripsThroughItsCode) {
  // ErrorKind is numbered from 1 and the other three enums from 0, hence the different first
  // argument.
  expect_round_trip<ErrorKind>(1, kb::kErrorKindCount, kb::error_kind_from_code);
  expect_round_trip<kb::Subject>(0, kb::kSubjectCount, kb::subject_from_code);
  expect_round_trip<kb::ErrorOperation>(0, kb::kErrorOperationCount, kb::operation_from_code);
  expect_round_trip<ErrorReason>(0, kb::kErrorReasonCount, kb::reason_from_code);
}

// The round trip would still pass if a code were renamed consistently in both directions. These
// literals catch that, and the check on 16 catches a renumbering of Internal.
TEST(ErrorCodes, FixedWireCodes) {
  EXPECT_EQ(kb::code(ErrorKind::InvalidInput), "invalid_input");
  EXPECT_EQ(static_cast<int>(ErrorKind::Internal), 16);
  EXPECT_EQ(kb::code(ErrorKind::Internal), "internal");
  EXPECT_EQ(kb::code(kb::ErrorOperation::RequestValidation), "request_validation");
  EXPECT_EQ(kb::code(kb::ErrorOperation::Cleanup), "cleanup");
  EXPECT_EQ(kb::code(ErrorReason::NotFound), "not_found");
  EXPECT_EQ(kb::code(ErrorReason::InterruptedUpdate), "interrupted_update");
  EXPECT_EQ(kb::code(kb::Subject::Runtime), "runtime");
}

TEST(ErrorCodes, SubjectLookupIsExact) {
  EXPECT_EQ(kb::subject_from_code("package"), kb::Subject::Package);
  // Near misses in case, length and leading blank, plus the empty text: the lookup neither folds
  // case, trims nor accepts a longer word.
  for (const char* text : {"Package", "", "packages", " package"}) {
    EXPECT_FALSE(kb::subject_from_code(text).has_value()) << text;
  }
}

// Windows codes, their kind and reason, as a table; the classification is a pure function of
// the code, so it is checked on every build.
TEST(ErrorIo, WindowsCodeClassification) {
  struct Case {
    int code;
    ErrorKind kind;
    std::optional<ErrorReason> reason;
  };
  // Several codes may share one outcome: 32, 33 and 170 all give PreparationFailed with
  // FileLocked. The last two rows have a kind but no reason.
  const Case cases[] = {
      {2, ErrorKind::InvalidInput, ErrorReason::NotFound},
      {3, ErrorKind::InvalidInput, ErrorReason::NotFound},
      {5, ErrorKind::PermissionDenied, ErrorReason::AccessDenied},
      {10013, ErrorKind::PermissionDenied, ErrorReason::AccessDenied},
      {32, ErrorKind::PreparationFailed, ErrorReason::FileLocked},
      {33, ErrorKind::PreparationFailed, ErrorReason::FileLocked},
      {206, ErrorKind::PreparationFailed, ErrorReason::PathTooLong},
      {112, ErrorKind::StorageFull, ErrorReason::StorageFull},
      {39, ErrorKind::StorageFull, ErrorReason::StorageFull},
      {1295, ErrorKind::StorageFull, ErrorReason::StorageFull},
      {19, ErrorKind::PreparationFailed, ErrorReason::ReadOnlyDestination},
      {170, ErrorKind::PreparationFailed, ErrorReason::FileLocked},
      {1460, ErrorKind::PreparationFailed, ErrorReason::TimedOut},
      {258, ErrorKind::PreparationFailed, ErrorReason::TimedOut},
      {80, ErrorKind::PreparationFailed, std::nullopt},
      {87, ErrorKind::PreparationFailed, std::nullopt},
  };
  for (const Case& c : cases) {
    KelvoError e = KelvoError::io("ctx", OsError::windows(c.code));
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.reason, c.reason) << c.code;
    // The original number is kept because kind and reason alone cannot tell 32 from 33.
    EXPECT_EQ(e.os_code, c.code);
    // io() leaves paths, operation, subject and stage unset; the caller adds them with the with_
    // builders.
    EXPECT_TRUE(e.paths.empty());
    EXPECT_FALSE(e.operation.has_value());
    EXPECT_FALSE(e.subject.has_value());
    EXPECT_FALSE(e.stage.has_value());
  }
}

TEST(ErrorIo, ErrnoClassification) {
  struct Case {
    int code;
    ErrorKind kind;
    std::optional<ErrorReason> reason;
  };
  // Symbolic names are used because errno numbers differ between platforms. EROFS counts as a
  // failed preparation, not as a denied permission, and EEXIST yields no reason.
  const Case cases[] = {
      {ENOENT, ErrorKind::InvalidInput, ErrorReason::NotFound},
      {EACCES, ErrorKind::PermissionDenied, ErrorReason::AccessDenied},
      {EPERM, ErrorKind::PermissionDenied, ErrorReason::AccessDenied},
      {EROFS, ErrorKind::PreparationFailed, ErrorReason::ReadOnlyDestination},
      {ENOSPC, ErrorKind::StorageFull, ErrorReason::StorageFull},
      {EBUSY, ErrorKind::PreparationFailed, ErrorReason::FileLocked},
      {ETXTBSY, ErrorKind::PreparationFailed, ErrorReason::FileLocked},
      {ETIMEDOUT, ErrorKind::PreparationFailed, ErrorReason::TimedOut},
      {EEXIST, ErrorKind::PreparationFailed, std::nullopt},
  };
  for (const Case& c : cases) {
    KelvoError e = KelvoError::io("ctx", OsError::from_errno(c.code));
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.reason, c.reason) << c.code;
    EXPECT_EQ(e.os_code, c.code);
  }
}

TEST(ErrorIo, MessageIsContextColonText) {
  KelvoError e = KelvoError::io("Cannot read C:\\x\\a.json", OsError::windows(2));
  const std::string suffix = " (os error 2)";
  // Guards the subtraction below: with a shorter message the unsigned size would wrap around and
  // substr would throw. The text between prefix and suffix is left unchecked.
  ASSERT_GT(e.message.size(), suffix.size());
  EXPECT_EQ(e.message.rfind("Cannot read C:\\x\\a.json: ", 0), 0u) << e.message;
  EXPECT_EQ(e.message.substr(e.message.size() - suffix.size()), suffix);
  EXPECT_EQ(e.kind, ErrorKind::InvalidInput);
  EXPECT_EQ(e.reason, ErrorReason::NotFound);

  // An empty context still leaves the colon and blank in front. A custom error carries no system
  // number, so its kind follows from the IoClass and both os_code and reason stay empty.
  KelvoError empty = KelvoError::io("", OsError::custom(kb::os::IoClass::UnexpectedEof, "failed to fill whole buffer"));
  EXPECT_EQ(empty.message, ": failed to fill whole buffer");
  EXPECT_EQ(empty.kind, ErrorKind::InvalidInput);
  EXPECT_FALSE(empty.os_code.has_value());
  EXPECT_FALSE(empty.reason.has_value());
}

TEST(ErrorValue, BuildersAndCancellation) {
  KelvoError e = KelvoError::invalid("bad").with_path("a").with_path("b").with_operation(kb::ErrorOperation::Verify);
  EXPECT_EQ(e.kind, ErrorKind::InvalidInput);
  ASSERT_EQ(e.paths.size(), 2u);
  EXPECT_EQ(e.paths[0], "a");
  EXPECT_EQ(e.paths[1], "b");
  // The builders change the object itself, since the result is dropped here and e is read
  // afterwards. with_path appends, whereas a second with_operation replaces Verify.
  e.with_operation(kb::ErrorOperation::Extract).with_stage("extract");
  EXPECT_EQ(e.operation, kb::ErrorOperation::Extract);
  EXPECT_EQ(e.stage, "extract");

  KelvoError c = KelvoError::cancelled();
  EXPECT_EQ(c.kind, ErrorKind::Cancelled);
  EXPECT_EQ(c.message, "The operation was cancelled");
  EXPECT_FALSE(c.stage || c.os_code || c.operation || c.subject || c.reason);
  EXPECT_TRUE(c.paths.empty());
}

namespace {
kb::Result<int> half(int v) {
  if (v % 2) return kb::fail(KelvoError::invalid("odd"));
  return v / 2;
}
kb::Result<int> quarter(int v) {
  // KELVO_TRY yields the value on success and otherwise returns the error from quarter at once, so
  // the second half is not reached.
  int h = KELVO_TRY(half(v));
  return KELVO_TRY(half(h));
}
}  // namespace

TEST(ErrorValue, TryPropagates) {
  // 8 becomes 4 and then 2. 6 becomes 3, which the second call rejects as odd, so the error comes
  // from the inner step unchanged.
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message, "odd");
}

TEST(CancelToken, CopiesShareOneFlag) {
  kb::CancelToken a;
  kb::CancelToken b = a;
  EXPECT_TRUE(a.check().has_value());
  // Cancelling through the copy must also be seen by a, and repeating it must change nothing.
  b.cancel();
  b.cancel();
  for (const kb::CancelToken& t : {a, b}) {
    auto r = t.check();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(r.error().message, "The operation was cancelled");
  }
}
