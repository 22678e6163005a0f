#include "internal/proxycore/adapter/options.h"

#include <algorithm>

namespace ostrel::proxycore::adapter {

std::string KeyPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string s(path);
  s.push_back('.');
  s.append(key);
  return s;
}

std::string KeyPath(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

failure::Status CheckKeys(const tree::Tree& object, std::string_view path,
                          std::initializer_list<std::span<const std::string_view>> known) {
  if (!object.is_object()) return failure::Fail(std::string(path) + ": expected an object");
  for (const auto& [key, value] : object.items()) {
    if (key == "type" || key == "tag") continue;
    bool found = false;
    for (const auto& list : known) {
      if (std::find(list.begin(), list.end(), key) != list.end()) {
        found = true;
        break;
      }
    }
    if (!found) return failure::Fail(KeyPath(path, key) + ": unknown field");
  }
  return {};
}

}  // namespace ostrel::proxycore::adapter
