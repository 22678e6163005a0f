#ifndef OSTREL_INTERNAL_TREE_RECORD_H_
#define OSTREL_INTERNAL_TREE_RECORD_H_

// Records encoded to and decoded from trees by a declared field list.
//
//   struct Peer {
//     std::string server;
//     std::int64_t port = 0;
//     std::vector<std::string> allowed_ips;
//     static constexpr auto kFields = std::tuple{
//         tree::Omitempty("server", &Peer::server),
//         tree::Omitempty("port", &Peer::port),
//         tree::Always("allowed_ips", &Peer::allowed_ips)};
//   };
//   Tree t = tree::Encode(peer, tree::Form::kYAML);
//   auto peer2 = tree::Decode<Peer>(t);
//
// Member types: std::string, bool, every integer type, double, Tree (kept as
// it is), std::vector<T>, std::map<std::string, T> (written in key order),
// std::optional<T> (absent when empty), other records, and any type with a
// TreeCodec<T> specialisation. A field list may hold one tree::Extra(&R::m)
// whose member (a Tree object) keeps every unknown key on decoding and is
// written, key by key in its own order, at its place in the list.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/failure/error.h"
#include "internal/failure/try.h"
#include "internal/tree/tree.h"

namespace ostrel::tree {

// Which document the tree is for. The two differ only for a list field that
// is always written: an empty one is [] in YAML and null in JSON.
enum class Form { kYAML, kJSON };

enum class Omit { kNever, kEmpty };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Omit omit;
};

template <class R>
struct ExtraField {
  Tree R::*member;
};

template <class R, class M>
constexpr Field<R, M> Always(std::string_view key, M R::*member) {
  return {key, member, Omit::kNever};
}
template <class R, class M>
constexpr Field<R, M> Omitempty(std::string_view key, M R::*member) {
  return {key, member, Omit::kEmpty};
}
template <class R>
constexpr ExtraField<R> Extra(Tree R::*member) {
  return {member};
}

// Decoding options. Unknown keys of a record without an Extra field are
// ignored unless `strict` is set, which refuses them ("field x not found in
// type node.Node"-like message with the key path).
struct DecodeOptions {
  bool strict = false;
};

// Custom encodings: specialise with
//   static Tree Encode(const T&, Form);
//   static failure::Status Decode(const Tree&, T&, const DecodeOptions&, std::string_view path);
//   static bool Empty(const T&);
// and optionally, for EncodeJSON, the JSON text Encode(v, Form::kJSON)
// would write, appended straight to `out`:
//   static void AppendJSON(std::string& out, const T&);
template <class T>
struct TreeCodec;

template <class T>
concept IsRecord = requires { T::kFields; };

template <class T>
Tree Encode(const T& value, Form form);

// The text of WriteJSON(Encode(value, Form::kJSON)), written straight from
// the value without building the tree (much cheaper for long lists).
template <class T>
std::string EncodeJSON(const T& value);

// Decodes into `out`, keeping the values of fields the tree does not name
// (so defaults set before survive). Failures name the key path:
// "proxies[2].port: cannot read string \"x\" as an integer".
template <class T>
failure::Status DecodeInto(const Tree& t, T& out, const DecodeOptions& opts = {},
                           std::string_view path = {});

template <class T>
failure::Result<T> Decode(const Tree& t, const DecodeOptions& opts = {}) {
  T out{};
  OSTREL_RETURN_IF_ERROR(DecodeInto(t, out, opts));
  return out;
}

// True for the values an "omit" field leaves out: empty text, 0, false,
// empty list or map, an empty optional, a null Tree.
template <class T>
bool IsEmpty(const T& value);

}  // namespace ostrel::tree

#include "internal/tree/record_impl.h"

#endif  // OSTREL_INTERNAL_TREE_RECORD_H_
