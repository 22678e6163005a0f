#ifndef OSTREL_INTERNAL_COMPILE_BUILD_H_
#define OSTREL_INTERNAL_COMPILE_BUILD_H_

// Building document objects without the temporaries of the tree's
// initializer-list form (one two-element list per key). A large profile
// makes hundreds of thousands of these objects. Not part of the package's
// interface.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tree/tree.h"

namespace ostrel::compile::build {

using tree::Tree;

inline void Put(Tree::object_t&) {}

template <class K, class V, class... Rest>
void Put(Tree::object_t& m, K&& key, V&& value, Rest&&... rest) {
  m.emplace_back(std::string(std::forward<K>(key)), Tree(std::forward<V>(value)));
  Put(m, std::forward<Rest>(rest)...);
}

// Obj("type", "direct", "tag", "DIRECT"): keys and values taking turns; the
// keys must differ. Room for `spare` more keys is reserved.
template <class... A>
Tree ObjWithSpare(std::size_t spare, A&&... kv) {
  static_assert(sizeof...(A) % 2 == 0, "keys and values take turns");
  Tree o(Tree::value_t::object);
  auto& m = o.get_ref<Tree::object_t&>();
  m.reserve(sizeof...(A) / 2 + spare);
  Put(m, std::forward<A>(kv)...);
  return o;
}

template <class... A>
Tree Obj(A&&... kv) {
  return ObjWithSpare(0, std::forward<A>(kv)...);
}

// Room for `n` keys. An object whose keys outgrow their room copies every
// value to the new room (its keys are const, so the entries cannot move):
// reserve before adding keys after a large value.
inline void Reserve(Tree& o, std::size_t n) { o.get_ref<Tree::object_t&>().reserve(n); }

// A key that is not yet in the object.
template <class V>
void Add(Tree& o, std::string_view key, V&& value) {
  o.get_ref<Tree::object_t&>().emplace_back(std::string(key), Tree(std::forward<V>(value)));
}

template <class... A>
Tree Arr(A&&... items) {
  Tree a(Tree::value_t::array);
  auto& v = a.get_ref<Tree::array_t&>();
  v.reserve(sizeof...(A));
  (v.emplace_back(std::forward<A>(items)), ...);
  return a;
}

inline Tree Strings(const std::vector<std::string>& list) {
  Tree a(Tree::value_t::array);
  auto& v = a.get_ref<Tree::array_t&>();
  v.reserve(list.size());
  for (const auto& s : list) v.emplace_back(s);
  return a;
}

}  // namespace ostrel::compile::build

#endif  // OSTREL_INTERNAL_COMPILE_BUILD_H_
