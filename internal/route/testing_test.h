#ifndef OSTREL_INTERNAL_ROUTE_TESTING_TEST_H_
#define OSTREL_INTERNAL_ROUTE_TESTING_TEST_H_

// Test helpers: a resolved profile from its YAML text.

#include <string_view>

#include <gtest/gtest.h>

#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"

namespace ostrel::route::testing {

inline profile::Resolved MustResolve(std::string_view yaml) {
  auto p = profile::Parse(yaml);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  if (!p) return {};
  auto r = profile::Resolve(*p, {});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  if (!r) return {};
  return *std::move(r);
}

// Two shadowsocks nodes and a third, for profiles that need a few lines.
inline constexpr std::string_view kNodes = R"(proxies:
  - uri: ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.1:8388#HK1
  - uri: ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.2:8388#HK2
  - uri: ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.3:8388#JP1
  - uri: ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.4:8388#US1
)";

}  // namespace ostrel::route::testing

#endif  // OSTREL_INTERNAL_ROUTE_TESTING_TEST_H_
