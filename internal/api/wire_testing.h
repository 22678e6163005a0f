/*
 * Turns JSON text into records and seconds into instants for the tests. A parse or decode failure
 * is reported to the running test with its text or message.
 */
#ifndef OSTREL_INTERNAL_API_WIRE_TESTING_H_
#define OSTREL_INTERNAL_API_WIRE_TESTING_H_

// Helpers of the records' wire tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/core/records.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::api::wiretest {

template <class T>
T FromJSON(std::string_view text) {
  auto tree = tree::ReadJSON(text);
  EXPECT_TRUE(tree.has_value()) << text;
  auto value = tree::Decode<T>(*tree);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message);
  // The failed decode is already recorded above, so a default T merely lets the test carry on.
  return value.value_or(T{});
}

inline core::Instant At(std::int64_t secs, std::int64_t nanos = 0) {
  core::Instant t;
  // At(1, 500) is 1,000,000,500 ns after the epoch.
  t.at = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos));
  return t;
}

}  // namespace ostrel::api::wiretest

#endif  // OSTREL_INTERNAL_API_WIRE_TESTING_H_
