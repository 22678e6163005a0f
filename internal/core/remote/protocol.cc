#include "internal/core/remote/protocol.h"

#include <utility>

#include "internal/text/text.h"

namespace ostrel::remote::internal {

void FoldObject(tree::Tree& t, std::initializer_list<std::string_view> keys) {
  if (!t.is_object()) return;
  bool differs = false;
  for (const auto& [k, v] : t.items()) {
    bool exact = false;
    for (auto key : keys) exact = exact || key == k;
    if (!exact) {
      differs = true;
      break;
    }
  }
  if (!differs) return;
  tree::Tree out = tree::Tree::object();
  // Exact keys first, so that a folded duplicate never replaces one.
  for (auto& [k, v] : t.items()) {
    for (auto key : keys) {
      if (key == k) {
        out[k] = std::move(v);
        break;
      }
    }
  }
  for (auto& [k, v] : t.items()) {
    std::string_view name = k;
    for (auto key : keys) {
      if (key != k && text::EqualFold(key, k)) {
        name = key;
        break;
      }
    }
    if (out.contains(std::string(name))) continue;
    out[std::string(name)] = std::move(v);
  }
  t = std::move(out);
}

}  // namespace ostrel::remote::internal
