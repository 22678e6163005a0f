/*
 * Checks that ExplainRequest keeps its flat shape through decoding and encoding, that WithHost
 * changes only the copy, and that a bad flag is reported by name.
 */
#include "internal/api/rules.h"

#include <gtest/gtest.h>

#include "internal/api/wire_testing.h"

namespace ostrel::api {
namespace {

using wiretest::At;
using wiretest::FromJSON;

TEST(ExplainRequest, RouteKeysAtTheTopLevel) {
  auto r = FromJSON<ExplainRequest>(R"({"host":"a.example","port":443,"resolve":true,"ips":["1.2.3.4"]})");
  EXPECT_EQ(r.host, "a.example");
  EXPECT_EQ(r.port, 443);
  EXPECT_TRUE(r.resolve);
  EXPECT_FALSE(r.verbose);
  // verbose is false and so absent; resolve moves behind ips because the base keys are encoded
  // first.
  EXPECT_EQ(JSON(r), R"({"host":"a.example","port":443,"ips":["1.2.3.4"],"resolve":true})");

  ExplainRequest other = r.WithHost("b.example");
  EXPECT_EQ(other.host, "b.example");
  EXPECT_EQ(other.port, 443);
  EXPECT_TRUE(other.resolve);
  EXPECT_EQ(other.ips, r.ips);
  EXPECT_EQ(r.host, "a.example");

  // An array cannot be read as a bool, so decoding must fail.
  auto bad = tree::Decode<ExplainRequest>(*tree::ReadJSON(R"({"host":"h","verbose":[1]})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("verbose"), std::string::npos) << bad.error().message;
}

}  // namespace
}  // namespace ostrel::api
