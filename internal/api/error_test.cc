/*
 * Pins down the status of each code, the retry rule and the exact JSON of a built Error.
 */
#include "internal/api/error.h"

#include <gtest/gtest.h>

namespace ostrel::api {
namespace {

TEST(ErrorCodes, StatusTable) {
  // The last two rows are no known codes, one of them empty, and both must fall back to 500.
  const std::pair<std::string_view, int> cases[] = {
      {"bad_request", 400}, {"unauthorized", 401}, {"not_found", 404},   {"conflict", 409}, {"invalid", 422},
      {"internal", 500},    {"unsupported", 501},  {"unavailable", 503}, {"teapot", 500},   {"", 500},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(HTTPStatus(code), status) << code;

  // The lower error says "not_found", yet the answer must say "internal" while message and details
  // pass through unchanged.
  failure::Error low{"not_found", "profile.yaml: no such file", {"a", "b"}};
  Error e = Internal(low);
  EXPECT_EQ(e.code, "internal");
  EXPECT_EQ(e.what(), "profile.yaml: no such file");
  EXPECT_EQ(e.details, low.details);
}

TEST(ErrorCodes, OneConstructorKeepsTheWireForm) {
  Error e = NewError(kUnavailable, "engine is starting", "try again in a moment", Retryable(kUnavailable));
  EXPECT_TRUE(e.Is(kUnavailable));
  // Details, reason fields and start issue are unset here and must leave no key.
  EXPECT_EQ(JSON(e),
            R"({"error":"unavailable","message":"engine is starting","suggestion":"try again in a moment","retryable":true})");
  EXPECT_TRUE(Retryable(kConflict));
  EXPECT_FALSE(Retryable(kNotFound));
  EXPECT_FALSE(Retryable(failure::kTimeout));
}

}  // namespace
}  // namespace ostrel::api
