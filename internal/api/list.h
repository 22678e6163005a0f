#ifndef OSTREL_INTERNAL_API_LIST_H_
#define OSTREL_INTERNAL_API_LIST_H_

// A list written as [] on the wire, the argument map of coded texts, and
// the compact JSON text of a record: what every record header builds on.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::api {

// A list written as [] when empty, never as null.
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}
};

using Args = std::map<std::string, std::string>;

// The compact JSON text of a record.
template <class T>
std::string JSON(const T& value) {
  return tree::WriteJSON(tree::Encode(value, tree::Form::kJSON));
}

}  // namespace ostrel::api

namespace ostrel::tree {

template <class T>
struct TreeCodec<api::List<T>> {
  static Tree Encode(const api::List<T>& v, Form form) {
    return tree::Encode(static_cast<const std::vector<T>&>(v), form);
  }
  static failure::Status Decode(const Tree& t, api::List<T>& out, const DecodeOptions& opts,
                                std::string_view path) {
    return tree::DecodeInto(t, static_cast<std::vector<T>&>(out), opts, path);
  }
  static bool Empty(const api::List<T>& v) { return v.empty(); }
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_API_LIST_H_
