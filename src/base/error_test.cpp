/*
 * Checks how errors compare, print and unwrap. Equality follows identity rather than text, and Is,
 * As and IsTimeout must find their target through wrapped and joined errors alike. The two local
 * error types give those searches a concrete class and a timeout flag to look for.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qev::base {
namespace {

class CodeError : public ErrorImpl {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

class SlowError : public ErrorImpl {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
};

TEST(Error, SuccessAndIdentity) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  Error a = NewError("boom"), b = NewError("boom");
  EXPECT_TRUE(a);
  EXPECT_EQ(a.Text(), "boom");
  EXPECT_NE(a, b) << "two errors with one text keep their own identity";
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(a, Error()));
}

TEST(Error, IsAndAsSeeThroughWrapping) {
  Error code = MakeError<CodeError>(7);
  // WrapWithText takes the complete text, so the cause's own text is put in by hand; the cause is
  // passed along for matching.
  Error wrapped = WrapWithText("read: " + code.Text(), code);
  Error outer = WrapWithText("login: " + wrapped.Text(), wrapped);
  EXPECT_EQ(outer.Text(), "login: read: code 7");
  EXPECT_TRUE(Is(outer, code));
  EXPECT_TRUE(Is(outer, wrapped));
  EXPECT_FALSE(Is(outer, kEOF));
  const CodeError* found = As<CodeError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(As<SlowError>(outer), nullptr);
}

TEST(Error, JoinKeepsEveryMemberMatchable) {
  Error a = NewError("first"), b = MakeError<SlowError>();
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_EQ(Join({Error(), a}).Text(), "first");
  // The empty error in the middle is dropped: two texts, one newline between them, and two members
  // from Unwrap.
  Error joined = Join({a, Error(), b});
  EXPECT_EQ(joined.Text(), "first\ni/o timeout");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
  EXPECT_TRUE(IsTimeout(WrapWithText("x", joined)));
  EXPECT_FALSE(IsTimeout(a));
  EXPECT_EQ(Unwrap(joined).size(), 2u);
}

}  // namespace
}  // namespace qev::base
