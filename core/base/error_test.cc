/*
 * Checks that a result holds either a value or an error, and that context and retry rules follow
 * the code.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace quorbelle {
namespace {

// Both returns convert implicitly to the result type, the way fallible functions are meant to be
// written.
Result<int> parse_positive(int v) {
  if (v <= 0) return invalid_argument("not positive");
  return v;
}

TEST(Error, ResultCarriesValueOrError) {
  EXPECT_EQ(parse_positive(3).value(), 3);
  auto bad = parse_positive(0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::kInvalidArgument);
  // Reading the value of a failed result ends in throw_exception_from_error, hence the
  // runtime_error.
  EXPECT_THROW((void)bad.value(), std::runtime_error);
}

TEST(Error, ContextAndRetry) {
  Error e(ErrorCode::kTimeout, "no answer");
  EXPECT_TRUE(e.retryable());
  EXPECT_EQ(e.with_context("dial").message(), "dial: no answer");
  EXPECT_EQ(e.with_context("dial").code(), ErrorCode::kTimeout);
  EXPECT_FALSE(invalid_data("x").retryable());
  // A reset is not retryable, although it may sound transient.
  EXPECT_FALSE(Error(ErrorCode::kReset, "stream reset").retryable());
  EXPECT_FALSE(Error(ErrorCode::kUnsupported, "protocol not supported").retryable());
  EXPECT_EQ(error_code_name(ErrorCode::kReset), "reset");
  EXPECT_EQ(error_code_name(ErrorCode::kUnsupported), "unsupported");
}

}  // namespace
}  // namespace quorbelle
