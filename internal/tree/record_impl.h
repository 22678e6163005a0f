/*
 * Converts values to trees, to JSON text and back, choosing the conversion for each C++ type at
 * compile time. EncodeValue, AppendJSONValue and DecodeValue are parallel chains of type tests
 * that recurse into list items, map values, optionals and records. Records are handled by
 * unpacking the kFields tuple over a per-field helper. The two encoding routes have to agree, so a
 * change to the rules for leaving out or nulling a field belongs in both. While decoding, a chain
 * of Path nodes on the stack follows the recursion and is turned into text for failures and for
 * codecs.
 */
#ifndef OSTREL_INTERNAL_TREE_RECORD_IMPL_H_
#define OSTREL_INTERNAL_TREE_RECORD_IMPL_H_

// The templates behind record.h. Include record.h, not this file.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/tree/tree.h"

namespace ostrel::tree {

// For TreeCodec implementations: the failure "<path>: <message>" (just the
// message at the root).
failure::Error PathError(std::string_view path, std::string_view message);

// For TreeCodec implementations: "<path>: cannot read <value> as <what>",
// for example `port: cannot read string "x" as an integer`.
failure::Error CannotRead(std::string_view path, const Tree& value, std::string_view what);

namespace internal {

// A double as the YAML writer writes it, which is also the text a plain
// YAML scalar must have to be read as that float ("1.5", "1.0", "1e+06",
// ".inf").
std::string FloatText(double d);

// A double as WriteJSON writes it.
void AppendJSONFloat(std::string& out, double d);

// The key path of the value being decoded, built only when a failure names it.
struct Path {
  enum class Kind : unsigned char { kRoot, kKey, kIndex };
  // Not owned: it points at a node in a calling stack frame. A Path is therefore usable only
  // during the nested decode call, and errors carry rendered text instead.
  const Path* parent = nullptr;
  Kind kind = Kind::kRoot;
  std::string_view text;  // the root prefix or the key
  // Read only for kIndex; keys and the root use `text`.
  std::size_t index = 0;
};

std::string RenderPath(const Path& p);
failure::Error PathError(const Path& p, std::string_view message);
failure::Error CannotRead(const Path& p, const Tree& value, std::string_view what);
failure::Error UnknownField(const Path& p, std::string_view key, const std::type_info& type);

// These readers leave `out` unchanged both on null and on failure.
failure::Status ReadString(const Tree& t, std::string& out, const Path& p);
failure::Status ReadBool(const Tree& t, bool& out, const Path& p);
failure::Status ReadDouble(const Tree& t, double& out, const Path& p);
// Reads an integer in [min, max]; signed results go to `s`, unsigned to `u`.
failure::Status ReadInteger(const Tree& t, bool is_signed, std::int64_t min, std::uint64_t max,
                            std::int64_t& s, std::uint64_t& u, const Path& p);

// Appends to an object without searching its keys; the caller knows the key
// is new.
inline void AppendEntry(Tree& object, std::string_view key, Tree&& value) {
  // The cast to the base container selects its plain emplace_back, which compares no keys. A key
  // appended twice would be stored twice.
  static_cast<Tree::object_t::Container&>(object.get_ref<Tree::object_t&>())
      .emplace_back(std::string(key), std::move(value));
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Only maps keyed by std::string match, since tree objects have text keys. Any other key type
// needs a TreeCodec or hits the static_assert at the end of the chains.
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Both functions must be present with these signatures. A specialisation with just one of them
// does not count, and the type is then treated as if it had no codec.
template <class T>
concept HasCodec = requires(const T& v, T& out, const Tree& t, Form f, const DecodeOptions& o,
                            std::string_view path) {
  { TreeCodec<T>::Encode(v, f) } -> std::convertible_to<Tree>;
  { TreeCodec<T>::Decode(t, out, o, path) } -> std::convertible_to<failure::Status>;
};

// Empty is tested separately from HasCodec, so a codec may go without it. IsEmpty then falls back
// to its built-in rules.
template <class T>
concept HasCodecEmpty = requires(const T& v) {
  { TreeCodec<T>::Empty(v) } -> std::convertible_to<bool>;
};

// Depends on T so that the static_assert using it fires only when the final branch is instantiated
// for an unsupported type, not whenever the template is parsed.
template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class R, class Tuple>
struct CountExtra;
template <class R, class... F>
struct CountExtra<R, std::tuple<F...>> {
  // Adds 1 for each ExtraField<R> in the tuple: two Fields and one ExtraField give 0 + 0 + 0 + 1 =
  // 1. The leading zero keeps the fold valid for an empty list.
  static constexpr std::size_t value = (std::size_t{0} + ... + (std::is_same_v<F, ExtraField<R>> ? 1 : 0));
};

// kFields is constexpr and so its type is const. Without remove_cvref_t the std::tuple
// specialisation above would not match.
template <class R>
constexpr std::size_t kExtraCount = CountExtra<R, std::remove_cvref_t<decltype(R::kFields)>>::value;

// Declared ahead because the field and record helpers call these, and these call the helpers in
// turn.
template <class T>
Tree EncodeValue(const T& v, Form form);
template <class T>
failure::Status DecodeValue(const Tree& t, T& out, const DecodeOptions& opts, const Path& p);

// The order of the tests settles what appears. An empty optional is dropped even under
// Omit::kNever, then kEmpty drops empty values, and only then does an empty list that must be
// written become null for JSON. This applies to a list that is itself the field: an empty list
// inside another list stays [].
template <class R, class M>
void EncodeField(const Field<R, M>& f, const R& rec, Form form, Tree& obj) {
  const M& m = rec.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (!m.has_value()) return;
  }
  if (f.omit == Omit::kEmpty && IsEmpty(m)) return;
  if constexpr (IsVector<M>::value) {
    if (m.empty() && form == Form::kJSON) {
      AppendEntry(obj, f.key, Tree());
      return;
    }
  }
  AppendEntry(obj, f.key, EncodeValue(m, form));
}

template <class R>
void EncodeField(const ExtraField<R>& f, const R& rec, Form, Tree& obj) {
  const Tree& extra = rec.*(f.member);
  // A default Tree is null, so a record that collected no unknown keys adds nothing here.
  if (!extra.is_object()) return;
  for (const auto& kv : extra.get_ref<const Tree::object_t&>()) {
    // Entries already in `obj` win over an extra with the same key. Each extra is compared with
    // all the entries written so far, because AppendEntry itself does not look for duplicates.
    bool taken = false;
    for (const auto& have : obj.get_ref<const Tree::object_t&>()) {
      if (have.first == kv.first) {
        taken = true;
        break;
      }
    }
    if (!taken) AppendEntry(obj, kv.first, Tree(kv.second));
  }
}

template <class R>
Tree EncodeRecord(const R& rec, Form form) {
  Tree obj = Tree::object();
  obj.get_ref<Tree::object_t&>().reserve(std::tuple_size_v<std::remove_cvref_t<decltype(R::kFields)>>);
  // A fold over the comma operator runs left to right, so keys come out in the order kFields lists
  // them.
  std::apply([&](const auto&... f) { (EncodeField(f, rec, form, obj), ...); }, R::kFields);
  return obj;
}

// The order of the branches matters. HasCodec comes first so that a specialisation overrides the
// built-in handling, and bool comes before the integers because std::is_integral is true for it as
// well.
template <class T>
Tree EncodeValue(const T& v, Form form) {
  if constexpr (HasCodec<T>) {
    return TreeCodec<T>::Encode(v, form);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Tree(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Tree(v);
  } else if constexpr (std::is_integral_v<T>) {
    // Widening by signedness leaves two integer kinds in the tree, int64 and uint64, whatever the
    // width of T.
    if constexpr (std::is_signed_v<T>) {
      return Tree(static_cast<std::int64_t>(v));
    } else {
      return Tree(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return Tree(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Tree>) {
    return v;
  } else if constexpr (IsVector<T>::value) {
    Tree t = Tree::array();
    auto& arr = t.get_ref<Tree::array_t&>();
    arr.reserve(v.size());
    for (const auto& item : v) arr.push_back(EncodeValue<typename T::value_type>(item, form));
    return t;
  } else if constexpr (IsStringMap<T>::value) {
    Tree t = Tree::object();
    t.get_ref<Tree::object_t&>().reserve(v.size());
    for (const auto& [k, item] : v) AppendEntry(t, k, EncodeValue(item, form));
    return t;
  } else if constexpr (IsOptional<T>::value) {
    // Reached for optionals inside lists or maps, where the slot has to stay and is written as
    // null. EncodeField has already dropped an empty optional that is a field.
    if (!v.has_value()) return Tree();
    return EncodeValue(*v, form);
  } else if constexpr (IsRecord<T>) {
    return EncodeRecord(v, form);
  } else {
    static_assert(kAlwaysFalse<T>, "no tree encoding for this type: add a TreeCodec specialisation");
  }
}

// --- JSON text straight from values ---

template <class T>
concept HasCodecJSON = requires(std::string& out, const T& v) { TreeCodec<T>::AppendJSON(out, v); };

template <class I>
void AppendJSONInt(std::string& out, I v) {
  // The longest outputs, INT64_MIN with its sign and UINT64_MAX, take 20 characters, so to_chars
  // cannot run out of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class T>
void AppendJSONValue(std::string& out, const T& v);

// Follows the steps of EncodeField for Form::kJSON and has to be kept in line with it.
template <class R, class M>
void AppendJSONField(std::string& out, const Field<R, M>& f, const R& rec, bool& first) {
  const M& m = rec.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (!m.has_value()) return;
  }
  if (f.omit == Omit::kEmpty && IsEmpty(m)) return;
  // The comma is settled only after the field is known to be written. With a omitted, b = 1 and c
  // = 2 the result is "b":1,"c":2 with no stray comma.
  if (!first) out.push_back(',');
  first = false;
  AppendJSONString(out, f.key);
  out.push_back(':');
  if constexpr (IsVector<M>::value) {
    if (m.empty()) {
      out += "null";
      return;
    }
  }
  AppendJSONValue(out, m);
}

// The "key":value pairs of a record without the braces, each led by a
// comma unless `first` (which the first one written clears).
template <class R>
void AppendJSONFields(std::string& out, const R& rec, bool& first) {
  static_assert(kExtraCount<R> == 0, "records with an Extra field are written through their tree");
  std::apply([&](const auto&... f) { (AppendJSONField(out, f, rec, first), ...); }, R::kFields);
}

// Tests types in the same order as EncodeValue, so both routes treat a given T alike.
template <class T>
void AppendJSONValue(std::string& out, const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (HasCodecJSON<T>) {
      TreeCodec<T>::AppendJSON(out, v);
    } else {
      // A codec without AppendJSON still works here, at the price of building a tree for each
      // value.
      out += WriteJSON(TreeCodec<T>::Encode(v, Form::kJSON));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendJSONString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      AppendJSONInt(out, static_cast<std::int64_t>(v));
    } else {
      AppendJSONInt(out, static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendJSONFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Tree>) {
    out += WriteJSON(v);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    // `out` may already hold other text, so the size of the first item is measured from here. If
    // it takes 9 bytes in a list of 100, the estimate is (9 + 1 for the comma) * 100 * 9 / 8 =
    // 1125 bytes beyond `start`.
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJSONValue<typename T::value_type>(out, v[i]);
      // Room for the rest, judged by the first item, so that a long list
      // is not copied again each time the text outgrows its buffer.
      if (i == 0 && v.size() > 1) out.reserve(start + (out.size() - start + 1) * v.size() * 9 / 8);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, k);
      out.push_back(':');
      AppendJSONValue(out, item);
    }
    out.push_back('}');
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      out += "null";
    } else {
      AppendJSONValue(out, *v);
    }
  } else if constexpr (IsRecord<T>) {
    if constexpr (kExtraCount<T> > 0) {
      // Extra keys give way to declared ones: the tree's encoder sorts that out.
      out += WriteJSON(EncodeRecord(v, Form::kJSON));
    } else {
      out.push_back('{');
      bool first = true;
      AppendJSONFields(out, v, first);
      out.push_back('}');
    }
  } else {
    static_assert(kAlwaysFalse<T>, "no tree encoding for this type: add a TreeCodec specialisation");
  }
}

// The result says whether the key belongs to this field, not whether decoding worked. That goes
// into `st`, which the caller must check as well.
template <class R, class M>
bool DecodeField(const Field<R, M>& f, std::string_view key, const Tree& v, R& out, const DecodeOptions& opts,
                 const Path& p, failure::Status& st) {
  if (f.key != key) return false;
  const Path child{&p, Path::Kind::kKey, f.key};
  st = DecodeValue(v, out.*(f.member), opts, child);
  return true;
}

// Never claims a key, so the search moves on to the remaining fields and the key goes to the Extra
// member only if none of them takes it.
template <class R>
bool DecodeField(const ExtraField<R>&, std::string_view, const Tree&, R&, const DecodeOptions&, const Path&,
                 failure::Status&) {
  return false;
}

// Walks the keys of the tree rather than the fields, which is why fields the tree does not name
// keep their values. Fields are written as they are met, so a failure part way leaves the earlier
// ones changed.
template <class R>
failure::Status DecodeRecord(const Tree& t, R& out, const DecodeOptions& opts, const Path& p) {
  if (t.is_null()) return failure::Ok();
  if (!t.is_object()) return failure::Fail(CannotRead(p, t, "a map"));
  for (const auto& kv : t.get_ref<const Tree::object_t&>()) {
    failure::Status st;
    // The || fold stops at the first field that claims the key, so the remaining fields are not
    // tried.
    const bool matched = std::apply(
        [&](const auto&... f) { return (DecodeField(f, kv.first, kv.second, out, opts, p, st) || ...); },
        R::kFields);
    // Has to come before the test of `matched`, which is also true when the matching field failed
    // to decode.
    if (!st) return st;
    if (matched) continue;
    if constexpr (kExtraCount < R >> 0) {
      static_assert(kExtraCount<R> == 1, "a record has at most one Extra field");
      Tree& extra = out.*(std::get<ExtraField<R>>(R::kFields).member);
      // An object already in the member is kept and added to; anything else, such as the default
      // null, is replaced first. Records with an Extra field never reach the strict check, as
      // every unknown key has a place to go.
      if (!extra.is_object()) extra = Tree::object();
      extra[kv.first] = kv.second;
    } else if (opts.strict) {
      return failure::Fail(UnknownField(p, kv.first, typeid(R)));
    }
  }
  return failure::Ok();
}

// Null means different things by type: scalars and records without a codec keep their value, lists
// and maps are cleared, an optional is reset, and a Tree stores the null itself.
template <class T>
failure::Status DecodeValue(const Tree& t, T& out, const DecodeOptions& opts, const Path& p) {
  if constexpr (HasCodec<T>) {
    // A codec receives the path as a view, so the text is built for every such value, failing or
    // not. The local string keeps it alive until Decode returns.
    const std::string path = RenderPath(p);
    return TreeCodec<T>::Decode(t, out, opts, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ReadString(t, out, p);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ReadBool(t, out, p);
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    // The limits of T do the narrowing check, for example 0 to 255 for uint8_t, so the casts below
    // cannot lose digits.
    auto st = ReadInteger(t, std::is_signed_v<T>, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                          static_cast<std::uint64_t>(std::numeric_limits<T>::max()), s, u, p);
    // On null `s` and `u` are still 0, and copying them would wipe out a default held in `out`.
    if (!st || t.is_null()) return st;
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(s);
    } else {
      out = static_cast<T>(u);
    }
    return st;
  } else if constexpr (std::is_floating_point_v<T>) {
    // Starts from the current value because ReadDouble leaves `d` alone on null, and the
    // assignment below then writes the same value back.
    double d = static_cast<double>(out);
    auto st = ReadDouble(t, d, p);
    if (st) out = static_cast<T>(d);
    return st;
  } else if constexpr (std::is_same_v<T, Tree>) {
    out = t;
    return failure::Ok();
  } else if constexpr (IsVector<T>::value) {
    if (t.is_null()) {
      out.clear();
      return failure::Ok();
    }
    if (!t.is_array()) return failure::Fail(CannotRead(p, t, "a list"));
    const auto& arr = t.get_ref<const Tree::array_t&>();
    // Items are collected aside and moved into `out` only once all have decoded, so a failure
    // leaves the old list whole. On success the new list replaces the old one; the two are not
    // merged.
    T result;
    result.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      const Path child{&p, Path::Kind::kIndex, {}, i};
      typename T::value_type item{};
      if (auto st = DecodeValue(arr[i], item, opts, child); !st) return st;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return failure::Ok();
  } else if constexpr (IsStringMap<T>::value) {
    if (t.is_null()) {
      out.clear();
      return failure::Ok();
    }
    if (!t.is_object()) return failure::Fail(CannotRead(p, t, "a map"));
    T result;
    for (const auto& kv : t.get_ref<const Tree::object_t&>()) {
      const Path child{&p, Path::Kind::kKey, kv.first};
      typename T::mapped_type item{};
      if (auto st = DecodeValue(kv.second, item, opts, child); !st) return st;
      // If the tree holds a key twice, the later entry wins.
      result.insert_or_assign(kv.first, std::move(item));
    }
    out = std::move(result);
    return failure::Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (t.is_null()) {
      out.reset();
      return failure::Ok();
    }
    // A value already present is decoded into, not reset, so a record inside an optional keeps the
    // fields the tree does not name.
    if (!out.has_value()) out.emplace();
    return DecodeValue(t, *out, opts, p);
  } else if constexpr (IsRecord<T>) {
    return DecodeRecord(t, out, opts, p);
  } else {
    static_assert(kAlwaysFalse<T>, "no tree decoding for this type: add a TreeCodec specialisation");
  }
}

}  // namespace internal

template <class T>
Tree Encode(const T& value, Form form) {
  return internal::EncodeValue(value, form);
}

template <class T>
std::string EncodeJSON(const T& value) {
  std::string out;
  internal::AppendJSONValue(out, value);
  return out;
}

template <class T>
failure::Status DecodeInto(const Tree& t, T& out, const DecodeOptions& opts, std::string_view path) {
  // `path` becomes the prefix of every failure message and is only viewed, so it must outlive this
  // call. When it is empty, messages start at the first key.
  const internal::Path root{nullptr, internal::Path::Kind::kRoot, path};
  return internal::DecodeValue(t, out, opts, root);
}

// Decides what Omit::kEmpty leaves out. Zero is compared by value, so -0.0 is empty too. A Tree is
// empty only when null: one holding {} or "" is still written.
template <class T>
bool IsEmpty(const T& value) {
  if constexpr (internal::HasCodecEmpty<T>) {
    return TreeCodec<T>::Empty(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (std::is_same_v<T, Tree>) {
    return value.is_null();
  } else if constexpr (internal::IsVector<T>::value || internal::IsStringMap<T>::value) {
    return value.empty();
  } else if constexpr (internal::IsOptional<T>::value) {
    return !value.has_value();
  } else {
    return false;  // records are never left out for being empty
  }
}

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_TREE_RECORD_IMPL_H_
