#include "internal/failure/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/failure/error.h"

namespace ostrel::failure {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(std::to_string(n) + " is odd", kInvalid);
  return n / 2;
}

// Halves twice; the first failure comes back as it was.
Result<int> Quarter(int n) {
  OSTREL_TRY_ASSIGN(int half, Half(n));
  OSTREL_TRY_ASSIGN(int quarter, Half(half));
  return quarter;
}

Status CheckQuarter(int n, int& calls) {
  ++calls;
  OSTREL_RETURN_IF_ERROR(Quarter(n));
  ++calls;
  return Ok();
}

Result<std::unique_ptr<int>> Boxed(bool ok) {
  if (!ok) return Fail("no box");
  return std::make_unique<int>(7);
}

Result<int> Unbox(bool ok) {
  std::unique_ptr<int> box;
  OSTREL_TRY_ASSIGN(box, Boxed(ok));  // assigns to an existing, move-only variable
  return *box;
}

TEST(TryTest, PropagatesTheFirstFailureUnchanged) {
  EXPECT_EQ(Quarter(8).value(), 2);
  auto odd = Quarter(6);  // 6 -> 3, odd on the second step
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "3 is odd");
  EXPECT_TRUE(odd.error().Is(kInvalid));

  int calls = 0;
  EXPECT_TRUE(CheckQuarter(4, calls));
  EXPECT_EQ(calls, 2);
  calls = 0;
  auto s = CheckQuarter(5, calls);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "5 is odd");
  EXPECT_EQ(calls, 1);  // stopped at the failure

  EXPECT_EQ(Unbox(true).value(), 7);
  EXPECT_EQ(Unbox(false).error().message, "no box");
}

}  // namespace
}  // namespace ostrel::failure
