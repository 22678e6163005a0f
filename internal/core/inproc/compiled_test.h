#ifndef OSTREL_INTERNAL_CORE_INPROC_COMPILED_TEST_H_
#define OSTREL_INTERNAL_CORE_INPROC_COMPILED_TEST_H_

// Test helpers for the engine on compiled profiles.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/compile/compile.h"
#include "internal/route/testing_test.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc::compiled {

// The engine document of a profile's YAML text ("" after a failed check).
inline std::string CompileProfile(const std::string& yaml) {
  auto r = route::testing::MustResolve(yaml);
  compile::CoreConfigOptions o;
  o.platform = "linux";
  o.log_level = "debug";
  auto c = compile::CoreConfig(r, o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
  return c ? tree::WriteJSON(c->config) : std::string();
}

// Whether `pred` holds within `limit`, asking every 10 ms.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ostrel::core::inproc::compiled

#endif  // OSTREL_INTERNAL_CORE_INPROC_COMPILED_TEST_H_
