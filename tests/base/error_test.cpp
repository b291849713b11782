/*
 * Covers the error type: a null error means success, wrapping with %w keeps the inner error
 * reachable, and Is and As search along that chain. Is matches by identity and As by payload type,
 * so neither depends on the message text. Result is checked last, holding either a value or an
 * error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

struct CodeInfo {
  int code;
};

TEST(ErrorTest, NullMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(Is(e, Error()));
}

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error inner = Errorf("boom %d", 7);
  Error outer = Errorf("failed to create handler with middlewares: %w", inner);
  EXPECT_EQ(outer.Message(), "failed to create handler with middlewares: boom 7");
  EXPECT_TRUE(Is(outer, inner));
  // The search goes from the wrapper inward only, so an inner error does not match what wraps it.
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_TRUE(outer.Unwrap().SameAs(inner));
  // An equal text is not the same error.
  EXPECT_FALSE(Is(outer, Error::New("boom 7")));
}

TEST(ErrorTest, SentinelsMatchThroughWrapping) {
  Error e = Errorf("operation error: %w", Canceled());
  EXPECT_TRUE(Is(e, Canceled()));
  EXPECT_FALSE(Is(e, DeadlineExceeded()));
  EXPECT_EQ(Canceled().Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Message(), "context deadline exceeded");
}

TEST(ErrorTest, AsFindsPayloadAlongChain) {
  Error typed = Error::WithPayload(CodeInfo{42}, "typed");
  Error outer = Errorf("outer: %w", typed);
  // The payload sits on the inner error, so As has to look past the wrapper to find 42. Asking for
  // another type gives null, even though CodeInfo holds an int.
  const CodeInfo* info = As<CodeInfo>(outer);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 42);
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(As<CodeInfo>(Error::New("plain")), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 3;
    // Fail marks the return as the error side of the Result, while a plain value such as 3
    // converts directly.
    return Fail(Error::New("nope"));
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Message(), "nope");
}

}  // namespace
}  // namespace base
