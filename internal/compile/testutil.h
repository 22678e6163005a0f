#ifndef OSTREL_INTERNAL_COMPILE_TESTUTIL_H_
#define OSTREL_INTERNAL_COMPILE_TESTUTIL_H_

// Helpers of the compile tests: a profile from YAML text, resolved and
// compiled.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/compile/compile.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/tree/tree.h"

namespace ostrel::compile::testutil {

inline profile::Resolved ResolveYAML(std::string_view yaml) {
  auto p = profile::Parse(yaml);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  if (!p) return {};
  auto r = profile::Resolve(*p, {});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(*r) : profile::Resolved{};
}

inline CoreConfigOptions Linux() {
  CoreConfigOptions o;
  o.platform = "linux";
  return o;
}

// Compiles and expects success.
inline Result MustCompile(std::string_view yaml, CoreConfigOptions options = Linux()) {
  auto r = CoreConfig(ResolveYAML(yaml), std::move(options));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(*r) : Result{};
}

// The failure's message, or "" when the compilation worked.
inline std::string CompileError(std::string_view yaml, CoreConfigOptions options = Linux()) {
  auto r = CoreConfig(ResolveYAML(yaml), std::move(options));
  return r ? std::string() : r.error().message;
}

// Key order carries no meaning in the core's document.
inline nlohmann::json Plain(const tree::Tree& t) { return nlohmann::json::parse(t.dump()); }
inline nlohmann::json JSON(std::string_view text) { return nlohmann::json::parse(text); }

// The first object of a list whose "tag" is `tag`, or an empty object.
inline tree::Tree Tagged(const tree::Tree& list, std::string_view tag) {
  for (const auto& o : list) {
    if (o.value("tag", "") == tag) return o;
  }
  return tree::Tree::object();
}

}  // namespace ostrel::compile::testutil

#endif  // OSTREL_INTERNAL_COMPILE_TESTUTIL_H_
