/*
 * Serves two views of kNotificationDefaults, an ordered name list and a single default, so both
 * follow the same table.
 */
#include "internal/api/records.h"

namespace ostrel::api {

const std::array<std::string_view, 9>& Categories() {
  static const std::array<std::string_view, 9> kCategories = [] {
    std::array<std::string_view, 9> out{};
    for (std::size_t i = 0; i < kNotificationDefaults.size(); ++i) out[i] = kNotificationDefaults[i].category;
    return out;
  }();
  return kCategories;
}

std::optional<bool> NotificationDefault(std::string_view category) {
  for (const auto& d : kNotificationDefaults) {
    if (d.category == category) return d.on;
  }
  // nullopt keeps an unknown name apart from a known category that is off.
  return std::nullopt;
}

}  // namespace ostrel::api
